/*
 * Builds owned chains from bytes or hex text and copies a chain's unread bytes back out by
 * peeking, so a test can compare a chain and still decode it afterwards.
 */
#include "tests/tp/packet/packet_chain_support.h"

#include "tests/support/hex.h"

namespace packet_test {

kpl::msg_db_t* empty_chain(uint32_t capacity) { return kpl::msg_db_t::new_instance(capacity, nullptr, 0, 0); }

kpl::msg_db_t* chain_of(const std::vector<uint8_t>& bytes, uint32_t room) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    // Without bytes or room the capacity is still 1, not 0.
    kpl::msg_db_t* c = empty_chain(n + room > 0 ? n + room : 1);
    if (n > 0) kpl::msg_db_t::write(c, bytes.data(), n, nullptr);
    return c;
}

kpl::msg_db_t* chain_of_hex(const std::string& hex, uint32_t room) {
    return chain_of(test_support::from_hex(hex), room);
}

std::vector<uint8_t> bytes_of(const kpl::msg_db_t* chain) {
    const uint32_t n = kpl::msg_db_t::length(chain);
    std::vector<uint8_t> out(n);
    // A failed peek returns an empty vector, just like an empty chain.
    if (n > 0 && kpl::msg_db_t::peek(chain, out.data(), n, 0) != 0) out.clear();
    return out;
}

std::string hex_of(const kpl::msg_db_t* chain) { return test_support::to_hex(bytes_of(chain)); }

}  // namespace packet_test
