// Reliable datagram packets: acknowledgement blocks in both forms, DATA
// headers with and without timestamp, circular pairs, complemented payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tp/h/rlb_packets.h"
#include "tp/h/rlb_socket.h"

namespace {

using kpl::msg_db_holder_t;
using kpl::msg_db_t;
using packet_test::chain_of_hex;
using packet_test::empty_chain;
using packet_test::hex_of;

// Checks the byte layout of reliable packets in both directions, with message chains written as
// hex. Table rows build or decode one packet each and compare return codes, fields and the bytes
// left in the chain. Decoding consumes what it reads, so the length left shows how far the decoder
// got. Plain and extended classes run through one base reference, so the same loop covers both
// layouts.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Every packet object carries the type byte written in front of its packet,
// seen through the common base; the layer knows the classes by its own name.
TEST(RlbPackets, TypesAndCapacitiesOfEachClass) {
    kpl::rlb_t::rlb_ack_t ack;
    kpl::rlb_t::rlb_ack_ext_t ack_ext;
    kpl::rlb_t::rlb_data_t data;
    kpl::rlb_t::rlb_data_ext_t data_ext;
    struct row {
        const char* name;
        const kpl::rlb_t::rlb_pkg_t* packet;
        uint8_t type;
        uint32_t capacity;
    } rows[] = {
        {"ack", &ack, 0x0A, 256},
        {"extended ack", &ack_ext, 0x0A, 256},
        {"data", &data, 0x0D, 32},
        {"extended data", &data_ext, 0x0D, 32},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.packet->type(), r.type) << r.name;
        EXPECT_EQ(dynamic_cast<const kpl::rlb_ack_t*>(r.packet)->capacity(), r.capacity) << r.name;
    }
    // The extended data header's piggybacked block is its embedded extended block.
    EXPECT_EQ(data.ack_part(), static_cast<kpl::rlb_ack_t*>(&data));
    EXPECT_NE(dynamic_cast<kpl::rlb_ack_ext_t*>(data_ext.ack_part()), nullptr);
    // An extended DATA object has two limits: 32 for the block it inherits, as the table above
    // shows, and 256 for the embedded block that ack_part() returns.
    EXPECT_EQ(data_ext.ack_part()->capacity(), 256u);
}

TEST(RlbAck, BothFormsEncodeByteExact) {
    // The count byte counts 16-bit values, not pairs, and values go out high byte first: {5, 5}
    // gives 02 0005 0005. The extended form then adds four zero bytes and one closing byte, but an
    // empty block drops the four and keeps the closing byte, hence 00 00.
    struct row {
        const char* name;
        bool extended;
        std::vector<std::pair<uint16_t, uint16_t>> pairs;
        const char* hex;
    } rows[] = {
        {"plain, empty", false, {}, "00"},
        {"extended, empty: no reserved pair", true, {}, "00" "00"},
        {"plain, two pairs", false, {{7, 9}, {65534, 1}}, "04" "0007" "0009" "fffe" "0001"},
        {"extended, one pair", true, {{5, 5}}, "02" "0005" "0005" "0000" "0000" "00"},
    };
    for (const row& r : rows) {
        kpl::rlb_ack_t plain;
        kpl::rlb_ack_ext_t ext;
        kpl::rlb_ack_t& block = r.extended ? static_cast<kpl::rlb_ack_t&>(ext) : plain;
        for (const auto& [a, b] : r.pairs) ASSERT_EQ(block.push_range(a, b), 0);
        msg_db_holder_t c(empty_chain(1024));
        ASSERT_EQ(block.encode(c.get()), 0) << r.name;
        EXPECT_EQ(hex_of(c.get()), r.hex) << r.name;

        kpl::rlb_ack_t plain_back;
        kpl::rlb_ack_ext_t ext_back;
        kpl::rlb_ack_t& back = r.extended ? static_cast<kpl::rlb_ack_t&>(ext_back) : plain_back;
        ASSERT_EQ(back.decode(c.get()), 0) << r.name;
        EXPECT_EQ(back.count(), r.pairs.size() * 2) << r.name;
        EXPECT_EQ(msg_db_t::length(c.get()), 0u) << r.name;
    }
}

TEST(RlbAck, DecoderRefusesOddOversizedAndShortBlocks) {
    // A count must be even and below the capacity, not equal to it. It is checked before the
    // values are read, so a refusal with 15 has used up only the count byte: 03 leaves its 6
    // bytes, 20 (32 values) leaves all 64. A block that runs short gives 999 with the chain
    // drained: 04 needs 8 bytes and finds 6.
    struct row {
        const char* name;
        uint32_t capacity;
        std::string hex;
        int rc;
        uint32_t left;
    } rows[] = {
        {"odd count", 256, "03" "000100020003", 15, 6},
        {"count at capacity", 32, "20" + repeat("0001", 32), 15, 64},
        {"count 30 of 32", 32, "1e" + repeat("0001", 30), 0, 0},
        {"count 254 of 256", 256, "fe" + repeat("0001", 254), 0, 0},
        {"no count byte", 256, "", 999, 0},
        {"values run out", 256, "04" "000100020003", 999, 0},
    };
    for (const row& r : rows) {
        kpl::rlb_ack_t block(r.capacity);
        msg_db_holder_t c(chain_of_hex(r.hex));
        EXPECT_EQ(block.decode(c.get()), r.rc) << r.name;
        EXPECT_EQ(msg_db_t::length(c.get()), r.left) << r.name;
    }
    kpl::rlb_ack_ext_t ext;
    // After the pair four reserved bytes are due and one is there, so this fails like a short
    // block. The next chain is an empty block, which has no reserved bytes and lacks just the
    // closing byte: code 11.
    msg_db_holder_t no_reserved(chain_of_hex("02" "0001" "0001" "00"));
    EXPECT_EQ(ext.decode(no_reserved.get()), 999);
    msg_db_holder_t no_extension(chain_of_hex("00"));
    EXPECT_EQ(ext.decode(no_extension.get()), 11);
}

TEST(RlbAck, PairsAreCircularAndTheCountStaysBelowCapacity) {
    kpl::rlb_ack_t block;
    // The range runs forward through the wrap, 65534, 65535, 0, 1, so first may be greater than
    // last; 65533 and 2 are the neighbours just outside.
    ASSERT_EQ(block.push_range(65534, 1), 0);
    for (uint16_t s : {65534, 65535, 0, 1}) EXPECT_TRUE(block.acknowledges(s)) << s;
    for (uint16_t s : {65533, 2, 30000}) EXPECT_FALSE(block.acknowledges(s)) << s;

    kpl::rlb_ack_t full;
    // Pushes until the first refusal. With capacity 256 a 128th pair would bring the count to 256,
    // so it returns 3 and leaves the count at 254.
    int pushed = 0;
    while (full.push_range(1, 1) == 0) ++pushed;
    EXPECT_EQ(pushed, 127);  // 254 values: the count byte never wraps
    EXPECT_EQ(full.count(), 254);
    EXPECT_EQ(full.push_range(1, 1), 3);

    kpl::rlb_data_t data;
    pushed = 0;
    while (data.push_range(1, 1) == 0) ++pushed;
    EXPECT_EQ(data.count(), 30);
    data.reset();
    EXPECT_EQ(data.count(), 0);
}

TEST(RlbData, HeaderBlockAndPayload) {
    // Fields come in the order timestamp (if with_ts), seq, acknowledgement block, payload;
    // payload is whatever remains in the chain. seq is set before the block is checked, so rows
    // that fail in the block still expect it.
    struct row {
        const char* name;
        bool extended;
        bool with_ts;
        std::string hex;  // after the type byte
        int rc;
        uint16_t seq;
        uint32_t payload;
    } rows[] = {
        {"plain", false, false, "0102" "02" "0001" "0001" "aabb", 0, 0x0102, 2},
        {"timestamp", false, true, "ffff" "0102" "00" "aa", 0, 0x0102, 1},
        {"extended", true, false, "0009" "02" "0003" "0004" "0000" "0000" "00" "cc", 0, 9, 1},
        {"extended, empty block", true, false, "0009" "00" "00", 0, 9, 0},
        {"wrong count", false, false, "0001" "03", 15, 1, 0},
        {"32 values in a plain DATA", false, false, "0001" "20" + repeat("0000", 32), 15, 1, 64},
        {"ends before the block", false, false, "0001", 999, 1, 0},
        {"ends inside seq", false, false, "01", 999, 0, 0},
        {"ends inside the values", false, false, "0001" "02" "0001", 999, 1, 0},
    };
    for (const row& r : rows) {
        kpl::rlb_data_t plain;
        kpl::rlb_data_ext_t ext;
        kpl::rlb_data_t& data = r.extended ? static_cast<kpl::rlb_data_t&>(ext) : plain;
        msg_db_holder_t c(chain_of_hex(r.hex));
        uint16_t ts = 0, seq = 0;
        EXPECT_EQ(data.decode_data(c.get(), ts, seq, r.with_ts), r.rc) << r.name;
        if (r.rc == 0 || r.seq != 0) {
            EXPECT_EQ(seq, r.seq) << r.name;
        }
        EXPECT_EQ(msg_db_t::length(c.get()), r.payload) << r.name;
        // Payload 1 picks the extended row with the pair 3..4, since the other extended row has no
        // payload.
        if (r.rc == 0 && r.extended && r.payload == 1) {
            EXPECT_TRUE(data.ack_part()->acknowledges(4));
            EXPECT_FALSE(data.ack_part()->acknowledges(5));
        }
    }
}

TEST(RlbData, EncodesHeaderAndComplementsRetransmissions) {
    kpl::rlb_data_t data;
    kpl::rlb_ack_t acks;
    ASSERT_EQ(acks.push_range(3, 3), 0);
    msg_db_holder_t c(empty_chain(1024));
    // encode_header writes neither the type byte nor the block, so the caller writes type, header,
    // block and payload in this order.
    uint8_t type = kpl::rlb_type::data_complemented;
    ASSERT_EQ(msg_db_t::write(c.get(), &type, 1, nullptr), 0);
    ASSERT_EQ(data.encode_header(c.get(), 0x1234, false), 0);
    ASSERT_EQ(acks.encode(c.get()), 0);
    msg_db_holder_t payload(chain_of_hex("00ff5a"));
    // Only the payload is complemented, 00ff5a to ff00a5; the header and block stay readable
    // before the receiver inverts anything.
    msg_db_t::invert(payload.get());
    ASSERT_EQ(msg_db_t::write(c.get(), packet_test::bytes_of(payload.get()).data(), 3, nullptr), 0);
    EXPECT_EQ(hex_of(c.get()), "52" "1234" "02" "0003" "0003" "ff00a5");

    uint8_t got = 0;
    // Takes the type byte off the chain, which leaves decode_data at seq. Once that has consumed
    // the block too, just the payload remains and can be inverted in place.
    ASSERT_EQ(kpl::read_rlb_type(c.get(), got), 0);
    EXPECT_EQ(got, kpl::rlb_type::data_complemented);
    uint16_t ts = 0, seq = 0;
    ASSERT_EQ(data.decode_data(c.get(), ts, seq, false), 0);
    msg_db_t::invert(c.get());
    EXPECT_EQ(hex_of(c.get()), "00ff5a");

    msg_db_holder_t tight(empty_chain(3));
    EXPECT_EQ(data.encode_header(tight.get(), 1, true), 3);
    msg_db_holder_t empty(empty_chain(4));
    EXPECT_EQ(kpl::read_rlb_type(empty.get(), got), 11);
}

}  // namespace
