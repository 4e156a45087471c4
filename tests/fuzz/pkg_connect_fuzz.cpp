// Hostile connect requests and responses: the version peek, every request
// and response class, their padding read back as header options.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/platform/util/h/msg_db.h"
#include "tp/h/pkg_connect_pdu.h"

// Uses the low bit of the first byte to choose response or request, and loads the rest into one
// message block. The version is peeked before decoding because it decides which class is built,
// and padding is turned into options only after a successful decode. Return codes just steer the
// flow; nothing is compared with an expected value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    const bool response = (data[0] & 1) != 0;
    ++data;
    --size;
    // The extra byte keeps the requested capacity above zero when only the selector byte was
    // given.
    kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(size) + 1, nullptr, 0, 0));
    if (!c.get()) return 0;
    if (size > 0) (void)kpl::msg_db_t::write(c.get(), data, static_cast<uint32_t>(size), nullptr);
    kpl::tp_pdu_base_t header;
    uint32_t consumed = 0;
    if (response) {
        // Stays 0 if the peek fails, which selects the base response class.
        uint16_t version = 0;
        (void)kpl::peek_body_u16(c.get(), version);
        std::unique_ptr<kpl::pdu_response_t> r;
        if (version >= 3)
            r = std::make_unique<kpl::pdu_response_V3_t>(&header);
        else
            r = std::make_unique<kpl::pdu_response_t>(&header);
        if (r->decode(c.get(), consumed) == 0) (void)r->padding_to_options();
        return 0;
    }
    uint16_t version = 0;
    (void)kpl::peek_body_u16(c.get(), version);
    auto req = kpl::make_request_for_decoding(&header, version);
    if (!req) return 0;
    if (req->decode(c.get(), consumed) != 0) return 0;
    (void)kpl::connect_request_digest_matches(req->digest, req->rand, req->uid, req->mode);
    if (req->padding_to_options() == 0) {
        kpl::pdu_header_option_t opt;
        (void)header.find_option(5, opt);
        (void)req->marker_remaining();
    }
    return 0;
}
