// Connect request and response codecs: byte layouts against Python's struct
// and hashlib, body sizes, decoders on truncated input, the header options
// carried in the version-3 padding and the authentication slot markers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tp/h/pkg_connect_pdu.h"

namespace {

using kpl::msg_db_holder_t;
using kpl::msg_db_t;
using packet_test::bytes_of;
using packet_test::chain_of;
using packet_test::chain_of_hex;
using packet_test::empty_chain;
using packet_test::hex_of;

// All sixteen bytes differ, so swapped halves or a wrong byte order show up in the hex comparison.
const kpl::uuid_t k_uid{0x0102030405060708ull, 0x1112131415161718ull};

// The request a Python client writes from the byte table: struct layout
// and hashlib.sha512 of the little-endian digest input.
const char* const k_request_script = R"(
import hashlib, struct, sys
ver, rand, mode, chan, ts = (int(a) for a in sys.argv[1:6])
hi, lo = 0x0102030405060708, 0x1112131415161718
digest = hashlib.sha512(struct.pack('<IQQI', rand, hi, lo, mode)).digest()
body = struct.pack('>HQQIIIII', ver, hi, lo, chan, mode, rand, ts, len(digest)) + digest
if ver >= 2:
    body += struct.pack('>I', 4)
if ver >= 3:
    body += struct.pack('>HHIHHH', 200, 300, 16, 1, 3, 64) + bytes(64)
head = struct.pack('>BH', 1, len(body) + 2)
print((head + body + b'OB').hex())
)";

// Computes the digest from the same rand, uid and mode that go into the request, so the result
// passes connect_request_digest_matches. Each version extends the one before: 2 adds the retry
// count 4, 3 adds the sizes 200 and 300 and the alive time 16. A version other than 1 or 2 gets
// the version-3 class.
std::unique_ptr<kpl::pdu_request_t> make_request(kpl::tp_pdu_base_t* h, int version, uint32_t rand, uint32_t mode,
                                                 uint32_t chan) {
    const std::vector<uint8_t> d = kpl::connect_request_digest(rand, k_uid, mode);
    switch (version) {
    case 1: return std::make_unique<kpl::pdu_request_t>(h, rand, k_uid, d.data(), 64, chan, mode);
    case 2: return std::make_unique<kpl::pdu_request_V2_t>(h, rand, k_uid, d.data(), 64, chan, mode, 4);
    default: return std::make_unique<kpl::pdu_request_V3_t>(h, rand, k_uid, d.data(), 64, chan, mode, 4, 200, 300, 16);
    }
}

TEST(ConnectRequest, BytesMatchAPythonClientOfEachVersion) {
    // The body column leaves out the header and the out-of-band bytes. Version 1 has 2 + 16 + 5 *
    // 4 = 38 bytes of fields and a 64-byte digest, 102 in all; version 2 adds 4 for the retries;
    // version 3 adds 14 bytes of fields and 64 of padding, which gives 184.
    struct row {
        int version;
        uint32_t rand, mode, chan;
        uint32_t body;
    } rows[] = {
        {1, 0x12345678, 0x0, 0, 102},
        {2, 0xdeadbeef, 0x4, 77, 106},
        {3, 1, 0x21, 0x7fff, 184},
    };
    for (const row& r : rows) {
        kpl::pdu_with_length_t h;
        auto req = make_request(&h, r.version, r.rand, r.mode, r.chan);
        EXPECT_EQ(req->body_size(), r.body) << r.version;
        // The length field counts the body and the two out-of-band bytes but not the 3-byte header
        // itself, so version 1 writes 104. The script computes it the same way.
        h.set(kpl::pdu_type::connect_request, static_cast<uint16_t>(req->body_size() + 2));
        msg_db_holder_t out(empty_chain(1024));
        ASSERT_EQ(req->encode(out.get(), chain_of_hex("4f42")), 0);
        // The timestamp is the one input the table doesn't fix, so the script is given the value
        // the request holds.
        const auto py = test_support::run_python(
            k_request_script, {std::to_string(r.version), std::to_string(r.rand), std::to_string(r.mode),
                               std::to_string(r.chan), std::to_string(req->timestamp)});
        ASSERT_EQ(py.status, 0) << py.err;
        // Python's print ends its line with a newline, hence the one added here.
        EXPECT_EQ(hex_of(out.get()) + "\n", py.out) << r.version;

        // Decoded by the class the peeked version picks; the out-of-band
        // bytes stay behind.
        kpl::pdu_with_length_t rh;
        ASSERT_EQ(rh.decode(out.get()), 0);
        uint16_t v = 0;
        // Peeking leaves the version in the chain; decode reads it again, which is why consumed
        // equals the full body size below.
        ASSERT_EQ(kpl::peek_body_u16(out.get(), v), 0);
        auto back = kpl::make_request_for_decoding(&rh, v);
        ASSERT_NE(back, nullptr);
        uint32_t consumed = 0;
        ASSERT_EQ(back->decode(out.get(), consumed), 0);
        EXPECT_EQ(consumed, r.body);
        EXPECT_EQ(hex_of(out.get()), "4f42");
        EXPECT_EQ(back->uid.first, k_uid.first);
        EXPECT_EQ(back->uid.second, k_uid.second);
        EXPECT_EQ(back->channel_id, r.chan);
        EXPECT_EQ(back->get_ver(), r.version);
        EXPECT_EQ(back->get_channel_id(), r.chan);
        EXPECT_EQ(back->get_mode(), r.mode);
        EXPECT_EQ(back->get_digest().size(), 64u);
        kpl::uuid_t copied;
        back->get_uid(copied);
        EXPECT_EQ(copied.first, k_uid.first);
        EXPECT_EQ(copied.second, k_uid.second);
        if (auto* v3 = dynamic_cast<kpl::pdu_request_V3_t*>(back.get())) {
            EXPECT_EQ(v3->get_rlb_rcv_size(), 200);
            EXPECT_EQ(v3->get_rlb_snd_size(), 300);
            EXPECT_EQ(v3->get_alive_time(), 16u);
        }
        // Version 1 has no retry field on the wire, and the getter answers 0xFFFFFFFF for it.
        EXPECT_EQ(back->get_retries(), r.version == 1 ? 0xFFFFFFFFu : 4u);
        // Version 3 carries a version range, here 1 to 3; the older requests answer their own
        // version for both ends.
        EXPECT_EQ(back->get_min_ver(), r.version == 3 ? 1 : r.version);
        EXPECT_EQ(back->get_max_ver(), r.version == 3 ? 3 : r.version);
        EXPECT_TRUE(kpl::connect_request_digest_matches(back->digest, back->rand, back->uid, back->mode));
        // The same digest with rand one higher must fail, which shows that the random value is
        // covered by it.
        EXPECT_FALSE(kpl::connect_request_digest_matches(back->digest, back->rand + 1, back->uid, back->mode));
    }
    // The factory knows versions 1 to 3; the values just outside that range give null instead of a
    // default class.
    EXPECT_EQ(kpl::make_request_for_decoding(nullptr, 0), nullptr);
    EXPECT_EQ(kpl::make_request_for_decoding(nullptr, 4), nullptr);
}

TEST(ConnectRequest, DigestOfSixtyFiveBytesNeverMatches) {
    std::vector<uint8_t> d = kpl::connect_request_digest(9, k_uid, 3);
    ASSERT_EQ(d.size(), 64u);
    EXPECT_TRUE(kpl::connect_request_digest_matches(d, 9, k_uid, 3));
    // The first 64 bytes are still the right digest, so a comparison of just that prefix would
    // accept it.
    d.push_back(0);
    EXPECT_FALSE(kpl::connect_request_digest_matches(d, 9, k_uid, 3));
    // Now one byte short: the 63 bytes left are all correct, yet the length alone must refuse
    // them.
    d.resize(63);
    EXPECT_FALSE(kpl::connect_request_digest_matches(d, 9, k_uid, 3));
}

TEST(ConnectRequest, TruncatedBodiesAreShort) {
    for (int version = 1; version <= 3; ++version) {
        kpl::tp_pdu_base_t h;
        auto req = make_request(&h, version, 5, 0, 0);
        h.set(kpl::pdu_type::connect_request, 0);
        msg_db_holder_t out(empty_chain(1024));
        ASSERT_EQ(req->encode(out.get(), nullptr), 0);
        // This header type writes a single byte, unlike the 3-byte one with a length; skipping it
        // leaves the body alone.
        ASSERT_EQ(msg_db_t::skip(out.get(), 1), 0);
        const std::vector<uint8_t> body = bytes_of(out.get());
        ASSERT_EQ(body.size(), req->body_size());
        // Tries each proper prefix, from the empty body to one byte short of the whole, so each
        // field boundary and the middle of each field is cut once. All must answer 11.
        for (size_t cut = 0; cut < body.size(); ++cut) {
            msg_db_holder_t in(chain_of(std::vector<uint8_t>(body.begin(), body.begin() + cut)));
            auto back = kpl::make_request_for_decoding(&h, static_cast<uint16_t>(version));
            uint32_t consumed = 0;
            EXPECT_EQ(back->decode(in.get(), consumed), 11) << version << " cut " << cut;
        }
    }
    // A digest length beyond the body is short before anything is taken for it.
    kpl::tp_pdu_base_t h;
    // A version-1 body by hand: version, 32 zero bytes for the uid and four 32-bit fields, then a
    // digest length of 0xffffffff with one byte behind it.
    msg_db_holder_t in(chain_of_hex("0001" + std::string(32 + 32, '0') + "ffffffff" + "00"));
    kpl::pdu_request_t req(&h);
    uint32_t consumed = 0;
    EXPECT_EQ(req.decode(in.get(), consumed), 11);
}

TEST(ConnectResponse, BytesSizesAndTruncation) {
    // After the type byte 02, which body doesn't count, come version, uid, channel 9, echo 42,
    // result and a text length of 0: 34 bytes. Result 507 appears as 000001fb. Version 3 appends
    // 300, 200 and a padding length of 64 with that many zero bytes, making 34 + 6 + 64 = 104.
    struct row {
        int version;
        uint32_t result;
        uint32_t body;
        std::string hex;
    } rows[] = {
        {1, 0, 34, "02" "0001" "0102030405060708" "1112131415161718" "00000009" "0000002a" "00000000" "00000000"},
        {1, 507, 34, "02" "0001" "0102030405060708" "1112131415161718" "00000009" "0000002a" "000001fb" "00000000"},
        {3, 0, 104, "02" "0003" "0102030405060708" "1112131415161718" "00000009" "0000002a" "00000000" "00000000"
                    "012c" "00c8" "0040" + std::string(128, '0')},
    };
    for (const row& r : rows) {
        kpl::tp_pdu_base_t h;
        std::unique_ptr<kpl::pdu_response_t> resp;
        if (r.version == 1)
            resp = std::make_unique<kpl::pdu_response_t>(&h, 42, k_uid, 9, 1);
        else
            resp = std::make_unique<kpl::pdu_response_V3_t>(&h, 42, k_uid, 9, 3, 300, 200);
        EXPECT_EQ(resp->body_size(), r.body);
        h.set(kpl::pdu_type::connect_response, 0);
        msg_db_holder_t out(empty_chain(1024));
        ASSERT_EQ(resp->encode(out.get(), r.result, nullptr), 0);
        EXPECT_EQ(hex_of(out.get()), r.hex) << r.version;

        kpl::tp_pdu_base_t rh;
        std::unique_ptr<kpl::pdu_response_t> back;
        if (r.version == 1)
            back = std::make_unique<kpl::pdu_response_t>(&rh);
        else
            back = std::make_unique<kpl::pdu_response_V3_t>(&rh);
        ASSERT_EQ(back->decode_header(out.get()), 0);
        // Copied while the chain holds exactly the body: the header is already taken and decode
        // below consumes the rest.
        const std::vector<uint8_t> body = bytes_of(out.get());
        uint32_t consumed = 0;
        ASSERT_EQ(back->decode(out.get(), consumed), 0);
        EXPECT_EQ(consumed, r.body);
        EXPECT_EQ(back->get_ver(), r.version);
        EXPECT_EQ(back->get_channel_id(), 9u);
        if (auto* v3 = dynamic_cast<kpl::pdu_response_V3_t*>(back.get())) {
            EXPECT_EQ(v3->get_rlb_rcv_size(), 300);
            EXPECT_EQ(v3->get_rlb_snd_size(), 200);
        }
        EXPECT_EQ(back->echo, 42u);
        EXPECT_EQ(back->result, r.result);
        for (size_t cut = 0; cut < body.size(); ++cut) {
            msg_db_holder_t in(chain_of(std::vector<uint8_t>(body.begin(), body.begin() + cut)));
            kpl::pdu_response_V3_t t(&rh);
            // Each cut goes to the decoder of the row's own version, since a complete version-1
            // body would be a short one for version 3.
            EXPECT_EQ(r.version == 1 ? kpl::pdu_response_t(&rh).decode(in.get(), consumed) : t.decode(in.get(), consumed),
                      11)
                << r.version << " cut " << cut;
        }
    }
    // A text length beyond the body.
    kpl::tp_pdu_base_t h;
    // The text length says 256 while a single byte follows; the 28 zero bytes before it stand for
    // the uid, channel, echo and result.
    msg_db_holder_t in(chain_of_hex("0001" + std::string(32 + 24, '0') + "00000100" + "41"));
    kpl::pdu_response_t resp(&h);
    uint32_t consumed = 0;
    EXPECT_EQ(resp.decode(in.get(), consumed), 11);
}

TEST(ConnectOptions, FlagBytesAndCipherModes) {
    // With agreement the security value is shifted left by one and joined with 0x20: 5 becomes
    // 0x0A and then 0x2A. For 0xFF, bits 0 and 7 stay clear, which gives 0x7E. Without agreement
    // the security value is left out and 0x20 remains.
    struct row {
        bool agree;
        uint8_t security;
        uint8_t flag;
    } rows[] = {{true, 0x05, 0x2A}, {true, 0x00, 0x20}, {true, 0xFF, 0x7E}, {false, 0x05, 0x20}};
    for (const row& r : rows) EXPECT_EQ(kpl::connect_flag_byte(r.agree, r.security), r.flag) << int(r.security);
    // Indexed by the requested mode: 0 stays 0, 1 to 4 are answered with 1, and 5 to 7 with 5.
    const uint8_t answered[] = {0, 1, 1, 1, 1, 5, 5, 5};
    for (uint8_t m = 0; m < 8; ++m) EXPECT_EQ(kpl::answered_cipher_mode(m), answered[m]) << int(m);
    // Ties both tables together: 0x2A shifted right by one is 0x15, its low three bits are 5, and
    // mode 5 is answered with 5.
    EXPECT_EQ(kpl::answered_cipher_mode((0x2A >> 1) & 7), 5);
}

TEST(ConnectOptions, ResumedChannelCarriesOneAuthenticationSlot) {
    kpl::tp_pdu_base_t h;
    auto req = make_request(&h, 3, 7, 0x20, 12);
    h.append_flag(0x20);
    kpl::pdu_header_option_t slot;
    slot.type = kpl::pdu_auth_option;
    slot.length = 64;
    h.add_option(slot);
    // Turns the flag and option held by the header into the request's padding. It has to precede
    // encode, because the padding then grows from the plain request's 64 bytes to 68 and shifts
    // the sizes checked below.
    ASSERT_EQ(req->options_to_padding(), 0);
    EXPECT_EQ(req->padding_length(), 1u + 1u + 2u + 64u);
    h.set(kpl::pdu_type::connect_request, 0);
    msg_db_holder_t out(empty_chain(1024));
    ASSERT_EQ(req->encode(out.get(), chain_of_hex("ee")), 0);
    // The marker counts from the first byte of the PDU: header, 118 bytes of
    // fixed fields and digest, the 2-byte padding length, then 4 option bytes.
    EXPECT_EQ(req->marker_offset(), 1u + 118u + 2u + 4u);
    const std::vector<uint8_t> wire = bytes_of(out.get());
    // One header byte, a body of 118 + 2 + 68 = 188 and the one out-of-band byte: 190.
    ASSERT_EQ(wire.size(), 1u + req->body_size() + 1u);
    // The marker points at the slot's first content byte, so the option's length is one byte
    // before it and its type two before.
    EXPECT_EQ(wire[req->marker_offset() - 2], kpl::pdu_auth_option);
    EXPECT_EQ(wire[req->marker_offset() - 1], 64);

    kpl::tp_pdu_base_t rh;
    ASSERT_EQ(rh.decode(out.get()), 0);
    kpl::pdu_request_V3_t back(&rh);
    uint32_t consumed = 0;
    ASSERT_EQ(back.decode(out.get(), consumed), 0);
    // The reverse way: the decoded padding fills the option list and flags of rh, the header this
    // request was built on.
    ASSERT_EQ(back.padding_to_options(), 0);
    EXPECT_EQ(rh.option_count(), 1u);
    uint8_t f = 0;
    ASSERT_TRUE(rh.get_flag(0, f));
    EXPECT_EQ(f, 0x20);
    EXPECT_TRUE(back.marker_seen());
    // The whole 64-byte slot still lies behind the marker.
    EXPECT_EQ(back.marker_remaining(), 64u);

    kpl::pdu_request_V3_t empty(&rh);
    // Without padding there is no flag byte to read, so the conversion is refused with 999. A
    // version-1 request has no padding field and refuses the opposite conversion the same way.
    empty.set_padding(nullptr, 0);
    EXPECT_EQ(empty.padding_to_options(), 999);
    kpl::pdu_request_t v1(&rh);
    EXPECT_EQ(v1.options_to_padding(), 999);
}

TEST(ConnectCamouflage, TextsHaveTheirFixedLengths) {
    EXPECT_EQ(kpl::camouflage_request_text().size(), 96u);
    EXPECT_EQ(kpl::camouflage_response_text().size(), 92u);
    // rfind with start position 0 can match just at the beginning, so this is a prefix test.
    EXPECT_EQ(kpl::camouflage_request_text().rfind("GET /tarn.jpg HTTP/1.1\r\nHost: ", 0), 0u);
    // The text must end with the blank line that closes an HTTP header.
    EXPECT_EQ(kpl::camouflage_response_text().substr(kpl::camouflage_response_text().size() - 4), "\r\n\r\n");
}

}  // namespace
