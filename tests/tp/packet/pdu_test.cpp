// Packet-protocol PDU codecs: varints, extension blocks, both header forms
// and their header options, keep-alive, close and data bodies, the checksum
// prefix (against Python's zlib) and the data sequence statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tp/h/pkg_pdu.h"

namespace {

using kpl::msg_db_holder_t;
using kpl::msg_db_t;
using packet_test::bytes_of;
using packet_test::chain_of;
using packet_test::chain_of_hex;
using packet_test::empty_chain;
using packet_test::hex_of;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// ---------------------------------------------------------------- varints

struct varint_row {
    uint32_t value;
    const char* hex;
};

TEST(PduVarint, EncodesSevenBitGroupsLeastSignificantFirst) {
    // The rows sit on both sides of each 7-bit boundary. 300 is 2 * 128 + 44: the low group 0x2c
    // goes first with the continuation bit 0x80, giving ac, then 02.
    const varint_row rows[] = {
        {0, "00"},           {127, "7f"},          {128, "8001"},           {300, "ac02"},
        {16383, "ff7f"},     {16384, "808001"},    {2097151, "ffff7f"},     {2097152, "80808001"},
        {268435455, "ffffff7f"}, {268435456, "8080808001"}, {0xFFFFFFFFu, "ffffffff0f"},
    };
    for (const varint_row& row : rows) {
        msg_db_holder_t c(empty_chain(16));
        ASSERT_EQ(kpl::write_varint(row.value, c.get()), 0) << row.value;
        EXPECT_EQ(hex_of(c.get()), row.hex) << row.value;
        EXPECT_EQ(kpl::varint_size(row.value), std::string(row.hex).size() / 2) << row.value;
        uint32_t back = 0;
        ASSERT_EQ(kpl::read_varint(c.get(), back), 0) << row.value;
        EXPECT_EQ(back, row.value);
        // The reader must consume exactly what the writer produced, or the next field would be
        // read from the wrong place.
        EXPECT_EQ(msg_db_t::length(c.get()), 0u);
    }
}

TEST(PduVarint, ReaderTakesAtMostFiveBytes) {
    struct row {
        const char* hex;
        int rc;
        uint32_t value;
    } rows[] = {
        {"ffffffff7f", 0, 0xFFFFFFFFu},  // five bytes, upper bits dropped
        {"8080808001", 0, 0x10000000u},
        {"ffffffffff01", 999, 0},        // a sixth byte is refused
        {"80", 11, 0},                   // runs out
        {"", 11, 0},
    };
    for (const row& r : rows) {
        msg_db_holder_t c(chain_of_hex(r.hex));
        uint32_t v = 0;
        EXPECT_EQ(kpl::read_varint(c.get(), v), r.rc) << r.hex;
        // On failure the output value is not part of the contract, so it is not checked.
        if (r.rc == 0) {
            EXPECT_EQ(v, r.value) << r.hex;
        }
    }
}

TEST(PduVarint, WriterReportsAFullChain) {
    msg_db_holder_t c(empty_chain(1));
    // 300 needs two bytes and the chain has room for one. The null chain below has a code of its
    // own, 2.
    EXPECT_EQ(kpl::write_varint(300, c.get()), 11);
    EXPECT_EQ(kpl::write_varint(1, nullptr), 2);
}

// ---------------------------------------------------------------- extension block

TEST(PduExtension, EncodesFlagsOptionsAndPadding) {
    struct row {
        const char* name;
        std::vector<uint8_t> flags;
        std::vector<std::pair<uint32_t, std::string>> options;
        int padding;  // -1: none
        const char* hex;
    } rows[] = {
        {"empty", {}, {}, -1, "00"},
        {"options bit, none held", {0x01}, {}, -1, "0100"},
        {"two flag bytes", {0x81, 0x01}, {}, -1, "810100"},
        {"one option", {0x01}, {{3, "ab"}}, -1, "01" "03" "02" "6162" "00"},
        {"wide type", {0x01}, {{300, ""}}, -1, "01" "ac02" "00" "00"},
        {"padding only", {0x02}, {}, 3, "02" "03" "000000"},
        {"both", {0x03}, {{7, "x"}}, 1, "03" "07" "01" "78" "00" "01" "00"},
        {"padding without its bit", {0x00}, {}, 4, "00"},
    };
    for (const row& r : rows) {
        kpl::tp_pdu_extension_t ext;
        for (uint8_t f : r.flags) {
            ASSERT_EQ(ext.append_flag(f), 0);
        }
        for (const auto& [type, text] : r.options) {
            ASSERT_EQ(ext.add_option(type, reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<uint32_t>(text.size())),
                      0);
        }
        // set_padding does not set the padding bit; the last row relies on this, holding 4 bytes
        // that the encoder leaves out.
        if (r.padding >= 0) {
            ASSERT_EQ(ext.set_padding(static_cast<uint32_t>(r.padding), nullptr), 0);
        }
        // Taken before encoding, since a caller needs the size for a length field that goes out
        // ahead of the block.
        const uint32_t size = ext.encoded_size();
        msg_db_holder_t c(empty_chain(64));
        ASSERT_EQ(ext.encode(c.get()), 0) << r.name;
        EXPECT_EQ(hex_of(c.get()), r.hex) << r.name;
        EXPECT_EQ(size, msg_db_t::length(c.get())) << r.name;

        kpl::tp_pdu_extension_t back;
        ASSERT_EQ(back.decode(c.get()), 0) << r.name;
        EXPECT_EQ(msg_db_t::length(c.get()), 0u) << r.name;
        // Options come back only if bit 0x01 announced them. The empty test must come first,
        // because flags[0] does not exist in the first row.
        EXPECT_EQ(back.option_count(), (r.flags.empty() || !(r.flags[0] & 1)) ? 0u : r.options.size()) << r.name;
    }
}

TEST(PduExtension, DecoderRefusesOversizedAndShortInput) {
    struct row {
        const char* name;
        std::string hex;
        int rc;
    } rows[] = {
        {"sixteen flag bytes", repeat("80", 15) + "00", 0},
        {"a 17th flag byte", repeat("80", 16) + "00", 999},
        {"a 17th after options bit", repeat("81", 16) + "01", 999},
        {"flag chain runs out", "8181", 11},
        {"option length 65536", "01" "01" "808004", 999},
        {"option data short", "01" "01" "05" "6162", 11},
        {"option list unterminated", "01" "01" "01" "61", 11},
        {"six-byte varint type", "01" "ffffffffff01", 999},
        {"padding length 65536", "02" "808004", 999},
        {"padding past the body", "02" "05" "0000", 11},
        {"option length 0xFFFFFFFF", "01" "01" "ffffffff0f", 999},
    };
    for (const row& r : rows) {
        msg_db_holder_t c(chain_of_hex(r.hex));
        kpl::tp_pdu_extension_t ext;
        EXPECT_EQ(ext.decode(c.get()), r.rc) << r.name;
    }
}

TEST(PduExtension, AcceptsTheLongestOption) {
    // Flag byte, type 9, then the length ff ff 03: 127 + 127 * 128 + 3 * 16384 = 65535. The 00
    // pushed at the end closes the option list; without it the decoder would return 11.
    std::vector<uint8_t> in = {0x01, 0x09, 0xff, 0xff, 0x03};
    in.resize(in.size() + 65535, 0x5a);
    in.push_back(0x00);
    msg_db_holder_t c(chain_of(in));
    kpl::tp_pdu_extension_t ext;
    ASSERT_EQ(ext.decode(c.get()), 0);
    uint32_t len = 0;
    ASSERT_EQ(ext.option_length(9, len), 0);
    EXPECT_EQ(len, 65535u);
    // Asking for a type that is not held gives 5, and the flag calls below use the same code for
    // an index past the chain.
    EXPECT_EQ(ext.option_length(8, len), 5);
    // The lookup compares the low 8 bits of the asked type.
    EXPECT_NE(ext.find_option(0x109), nullptr);
}

TEST(PduExtension, LimitsAndFlagOperations) {
    kpl::tp_pdu_extension_t ext;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(ext.append_flag(0x80), 0);
    EXPECT_EQ(ext.append_flag(0), 999);
    uint8_t f = 0;
    // The 16 bytes have indexes 0 to 15, so 16 is the first one outside.
    EXPECT_EQ(ext.get_flag(16, f), 5);
    EXPECT_EQ(ext.set_flag(16, 1), 5);

    kpl::tp_pdu_extension_t opts;
    const uint8_t b = 1;
    for (int i = 0; i < 512; ++i) ASSERT_EQ(opts.add_option(1, &b, 1), 0);
    EXPECT_EQ(opts.add_option(1, &b, 1), 999);
    // A null pointer with a nonzero length is refused as a bad argument.
    EXPECT_EQ(kpl::tp_pdu_extension_t().add_option(1, nullptr, 3), 2);

    kpl::tp_pdu_extension_t pad;
    pad.enable_padding();
    ASSERT_EQ(pad.get_flag(0, f), 0);
    EXPECT_EQ(f, 0x02);
    // The refused size must leave the padding unset, otherwise the valid call after it would fail
    // as a second one.
    EXPECT_EQ(pad.set_padding(65536, nullptr), 999);
    EXPECT_EQ(pad.set_padding(2, nullptr), 0);
    EXPECT_EQ(pad.set_padding(2, nullptr), 999);  // already holds bytes
    // Shrinking can only take from the two bytes held; asking for 3 changes nothing, and the next
    // call still finds both.
    EXPECT_EQ(pad.padding().shrink(3), 999);
    EXPECT_EQ(pad.padding().shrink(1), 0);
    EXPECT_EQ(pad.padding().length(), 1u);
}

TEST(PduExtension, AuthenticationSlotMarkersLocateTheOptionData) {
    kpl::tp_pdu_extension_t ext;
    ASSERT_EQ(ext.append_flag(0x01), 0);
    // The slot is encoded as 64 zero bytes. The markers tell a caller where these lie so that the
    // real value can be put there later.
    const std::vector<uint8_t> zeros(64, 0);
    ASSERT_EQ(ext.add_option(1, reinterpret_cast<const uint8_t*>("q"), 1), 0);
    ASSERT_EQ(ext.add_option(kpl::pdu_auth_option, zeros.data(), 64), 0);
    msg_db_holder_t c(chain_of_hex("aabb", 256));  // two bytes already in the chain
    ASSERT_EQ(ext.encode(c.get()), 0);
    // 2 + flag + (type, len, 'q') + (type 5, len 64) = 8 bytes before the slot.
    EXPECT_EQ(ext.marker_offset, 8u);
    // Measured before the skip, because the offset below is counted from the start of the whole
    // chain. The slot and the closing 00 make 65 bytes remaining of 73, and 73 - 65 = 8 is the
    // writer's offset again.
    const uint32_t total = msg_db_t::length(c.get());

    // The decoder starts at the read position, so the two leading bytes have to be passed first.
    ASSERT_EQ(msg_db_t::skip(c.get(), 2), 0);
    kpl::tp_pdu_extension_t back;
    ASSERT_EQ(back.decode(c.get()), 0);
    EXPECT_TRUE(back.marker_seen);
    EXPECT_EQ(total - back.marker_remaining, 8u);
}

// ---------------------------------------------------------------- headers

TEST(PduHeader, BothFormsCodeTypeAndLength) {
    kpl::pdu_with_length_t stream;
    kpl::tp_pdu_base_t datagram;
    EXPECT_FALSE(datagram.has_header(0));
    EXPECT_TRUE(datagram.has_header(1));
    EXPECT_FALSE(stream.has_header(2));
    EXPECT_TRUE(stream.has_header(3));
    EXPECT_EQ(datagram.header_size(), 1u);
    EXPECT_EQ(stream.header_size(), 3u);

    // The stream form is a type byte and a 16-bit length, high byte first: 05, then 0010 for 16.
    msg_db_holder_t in(chain_of_hex("050010" + repeat("11", 16)));
    ASSERT_EQ(stream.decode(in.get()), 0);
    EXPECT_EQ(stream.get_type(), 5);
    EXPECT_EQ(stream.body_length(in.get()), 16u);
    EXPECT_FALSE(stream.has_body(15));
    EXPECT_TRUE(stream.has_body(16));

    msg_db_holder_t dg(chain_of_hex("07" "00000009"));
    ASSERT_EQ(datagram.decode(dg.get()), 0);
    EXPECT_EQ(datagram.get_type(), 7);
    // The datagram form carries no length, so the body is whatever is left in the chain after the
    // type byte.
    EXPECT_EQ(datagram.body_length(dg.get()), 4u);

    struct row {
        const char* hex;
        int rc;
    } rows[] = {{"", 11}, {"05", 999}, {"0500", 999}};
    // An empty chain gives 11, while a header that has begun but is cut off gives 999.
    for (const row& r : rows) {
        kpl::pdu_with_length_t h;
        msg_db_holder_t c(chain_of_hex(r.hex));
        EXPECT_EQ(h.decode(c.get()), r.rc) << r.hex;
    }

    msg_db_holder_t out(empty_chain(8));
    stream.set(3, 0x0102);
    ASSERT_EQ(stream.encode(out.get()), 0);
    EXPECT_EQ(hex_of(out.get()), "030102");
    msg_db_holder_t tight(empty_chain(2));
    EXPECT_EQ(stream.encode(tight.get()), 999);
}

TEST(PduHeader, FlagChainFollowsTheContinuationBit) {
    kpl::tp_pdu_base_t h;
    EXPECT_EQ(h.set_flag(1, 0x04), 999);  // no byte 0 yet
    // set_flag adds bits to a byte and keeps those already there. Setting byte 1 also sets the
    // continuation bit in byte 0, which is why a byte can be added only directly after the last
    // one.
    ASSERT_EQ(h.set_flag(0, 0x2A), 0);
    ASSERT_EQ(h.set_flag(0, 0x01), 0);
    ASSERT_EQ(h.set_flag(1, 0x04), 0);
    uint8_t f = 0;
    // Here get_flag returns true on success, unlike the one of the extension block, which returns
    // 0.
    ASSERT_TRUE(h.get_flag(0, f));
    EXPECT_EQ(f, 0xAB);  // 0x2A | 0x01 | continuation
    ASSERT_TRUE(h.get_flag(1, f));
    EXPECT_EQ(f, 0x04);
    EXPECT_EQ(h.set_flag(2, 0x01), 0);  // byte 1 takes the link
    EXPECT_EQ(h.flag_count(), 3u);
    h.append_flag(0);
    EXPECT_EQ(h.flag_count(), 3u);  // a zero byte is not appended
    // An index beyond the chain is ignored without an error, so the count is the only way to see
    // it.
    h.set_flag_byte(9, 1);
    EXPECT_EQ(h.flag_count(), 3u);
}

TEST(PduHeader, OptionBlockRoundTripsAndMarksTheSlot) {
    kpl::tp_pdu_base_t h;
    // 0xA0 already has the continuation bit, which is what makes the reader take the next byte as
    // a flag too.
    h.append_flag(0xA0);
    h.append_flag(0x04);
    kpl::pdu_header_option_t tag;
    tag.type = 7;
    tag.length = 3;
    tag.data[0] = 1;
    tag.data[1] = 'a';
    tag.data[2] = 'b';
    h.add_option(tag);
    kpl::pdu_header_option_t slot;
    slot.type = 5;
    slot.length = 64;
    h.add_option(slot);
    uint8_t buf[256];
    // Returns the bytes written, not an error code. Unlike the extension block, this form puts a
    // count before the options and has no closing zero.
    const uint32_t n = h.write_options(buf, sizeof buf);
    // flags(2) count(1) tag(2+3) slot head(2) slot data(64)
    ASSERT_EQ(n, 74u);
    EXPECT_EQ(test_support::to_hex(buf, 10), "a00402" "0703016162" "0540");
    EXPECT_EQ(h.marker_offset, 10u);

    kpl::tp_pdu_base_t back;
    ASSERT_EQ(back.read_options(buf, n), 0);
    EXPECT_EQ(back.option_count(), 2u);
    EXPECT_TRUE(back.marker_seen);
    // Nothing follows the slot here, so exactly its 64 bytes remain; in the extension block the
    // closing zero would be one more.
    EXPECT_EQ(back.marker_remaining, 64u);
    kpl::pdu_header_option_t got;
    ASSERT_TRUE(back.find_option(7, got));
    EXPECT_EQ(got.length, 3);
    EXPECT_EQ(got.data[1], 'a');
    EXPECT_FALSE(back.find_option(2, got));

    // Truncated anywhere, the block is short.
    for (uint32_t cut = 0; cut < n; ++cut) {
        kpl::tp_pdu_base_t t;
        EXPECT_EQ(t.read_options(buf, cut), 11) << cut;
    }
    // A small buffer takes what fits.
    kpl::tp_pdu_base_t small;
    small.add_option(tag);
    EXPECT_EQ(small.write_options(buf, 3), 3u);
}

TEST(PduHeader, PeeksVersionAndKeepAliveChannel) {
    // Starts at 7 so that the check below proves that a body too short for 16 bits sets the value
    // to 0 while the call still returns 0.
    uint16_t v = 7;
    msg_db_holder_t one(chain_of_hex("00"));
    EXPECT_EQ(kpl::peek_body_u16(one.get(), v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(kpl::peek_body_u16(nullptr, v), 2);
    msg_db_holder_t ver(chain_of_hex("0003aa"));
    EXPECT_EQ(kpl::peek_body_u16(ver.get(), v), 0);
    EXPECT_EQ(v, 3);
    // Peeking leaves all three bytes unread for the decoder that follows.
    EXPECT_EQ(msg_db_t::length(ver.get()), 3u);

    msg_db_holder_t ka(chain_of_hex("00000001" "00000002" "0a0b0c0d"));
    // The channel is the third 32-bit field, bytes 8 to 11. With one byte less the result is 0, so
    // 0 also means that no channel could be read.
    EXPECT_EQ(kpl::peek_keepalive_channel(ka.get()), 0x0a0b0c0du);
    msg_db_holder_t short_ka(chain_of_hex("00000001" "00000002" "0a0b0c"));
    EXPECT_EQ(kpl::peek_keepalive_channel(short_ka.get()), 0u);
}

TEST(PduIdentifier, TextIsDashedUpperCaseHex) {
    std::string text;
    // The first number fills the three leading groups and the second the last two, each padded
    // with zeros: 1 ends the third group and 255 ends the text as FF.
    kpl::uuid_t::to_string(kpl::uuid_t{1, 255}, text);
    EXPECT_EQ(text, "00000000-0000-0001-0000-0000000000FF");
}

// ---------------------------------------------------------------- bodies

TEST(PduBodies, KeepAliveCloseAndDataBytes) {
    kpl::tp_pdu_base_t dg;
    kpl::pdu_with_length_t st;

    // The answers below are built from this decoded keep-alive and repeat its first two fields, 7
    // and 1000; the third is replaced by the channel given to encode_answer.
    kpl::pdu_keepalive_t received(&dg, false);
    msg_db_holder_t in(chain_of_hex("00000007" "000003e8" "00000042"));
    ASSERT_EQ(received.decode(in.get()), 0);

    struct row {
        const char* name;
        std::string hex;
        int rc;
    };
    std::vector<row> rows;

    {
        kpl::pdu_keepalive_resp_t resp(&dg, received);
        msg_db_holder_t c(empty_chain(64));
        rows.push_back({"response, datagram", "04" "00000007" "000003e8" "11223344", 0});
        EXPECT_EQ(resp.encode_answer(c.get(), 0x11223344), 0);
        EXPECT_EQ(hex_of(c.get()), rows.back().hex);
    }
    {
        // Same answer with a stream header and an empty extension: 12 bytes of fields and one 00
        // make the length 0x0d. The header object st is shared by the blocks here, and each one
        // must end up with its own type and length in it.
        kpl::pdu_keepalive_resp_ext_t resp(&st, received);
        msg_db_holder_t c(empty_chain(64));
        EXPECT_EQ(resp.encode_answer(c.get(), 0x11223344), 0);
        EXPECT_EQ(hex_of(c.get()), "04000d" "00000007" "000003e8" "11223344" "00");
        EXPECT_EQ(resp.body_length(), 13u);
    }
    {
        kpl::pdu_keepalive_t ka(&st, false);
        msg_db_holder_t c(empty_chain(64));
        // The arguments are not in wire order: 1000 is passed first but is written second, after
        // 9.
        EXPECT_EQ(ka.encode(c.get(), 1000, 9, 5), 0);
        EXPECT_EQ(hex_of(c.get()), "03000c" "00000009" "000003e8" "00000005");
        // Header and body need 3 + 12 = 15 bytes.
        msg_db_holder_t tight(empty_chain(10));
        EXPECT_EQ(ka.encode(tight.get(), 1000, 9, 5), 999);
    }
    {
        kpl::pdu_close_t close(&dg);
        msg_db_holder_t c(empty_chain(64));
        // Unlike the keep-alives, close writes only its body: 509 is 0x1fd and no type byte comes
        // before it.
        EXPECT_EQ(close.encode(c.get(), 509), 0);
        EXPECT_EQ(hex_of(c.get()), "000001fd");
        EXPECT_EQ(close.body_length(), 4u);
        kpl::pdu_close_ext_t cext(&dg, 0x99);
        msg_db_holder_t c2(empty_chain(64));
        EXPECT_EQ(cext.encode(c2.get(), 505), 0);
        EXPECT_EQ(hex_of(c2.get()), "000001f9" "00000099" "00");
        EXPECT_EQ(cext.body_length(), 9u);
        // Built with channel 0, so the 0x99 checked below can only come from the decoded bytes.
        kpl::pdu_close_ext_t back(&dg, 0);
        ASSERT_EQ(back.decode(c2.get()), 0);
        EXPECT_EQ(back.reason, 505u);
        EXPECT_EQ(back.channel_id, 0x99u);
    }
    {
        kpl::pdu_data_header_t dh(&st);
        // The caller fills in the header first, because the data header's encoder writes it as it
        // stands. The length covers 6 bytes of sequence and channel, 1 of empty extension and 3 of
        // payload.
        st.set(5, 6 + 1 + 3);
        msg_db_holder_t c(empty_chain(64));
        ASSERT_EQ(dh.encode(c.get(), 0xfffe, 0x01020304), 0);
        EXPECT_EQ(hex_of(c.get()), "05000a" "fffe" "01020304" "00");
        // 7 is the data header without the payload, which is less than the 10 in the length field.
        EXPECT_EQ(dh.body_length(), 7u);
        kpl::pdu_with_length_t h2;
        // Decoding takes two steps on the same chain: the PDU header consumes its 3 bytes, then
        // the data header reads on from there.
        ASSERT_EQ(h2.decode(c.get()), 0);
        kpl::pdu_data_header_t back(&h2);
        ASSERT_EQ(back.decode(c.get()), 0);
        EXPECT_EQ(back.sequence, 0xfffe);
        EXPECT_EQ(back.channel_id, 0x01020304u);
    }

    // Short bodies.
    struct bad {
        const char* name;
        const char* hex;
        int rc;
    } bads[] = {
        {"keep-alive longer", "0000000700000003e800000042", 0},  // 13 bytes: fine, extra stays
        {"keep-alive short", "00000007000003e80000", 999},
        {"close short", "000001", 999},
    };
    for (const bad& b : bads) {
        msg_db_holder_t c(chain_of_hex(b.hex));
        int rc = 0;
        // The name chooses the decoder: rows whose name starts with "keep" go to keep-alive, the
        // others to close. A new row has to follow this.
        if (std::string(b.name).rfind("keep", 0) == 0)
            rc = kpl::pdu_keepalive_t(&dg, false).decode(c.get());
        else
            rc = kpl::pdu_close_t(&dg).decode(c.get());
        EXPECT_EQ(rc, b.rc) << b.name;
    }
    // A complete plain keep-alive lacks the flag byte that the extended form needs, so even an
    // empty extension must be present on the wire.
    msg_db_holder_t no_ext(chain_of_hex("00000007" "000003e8" "00000042"));
    EXPECT_NE(kpl::pdu_keepalive_ext_t(&dg).decode(no_ext.get()), 0);
    msg_db_holder_t short_dh(chain_of_hex("0001" "0203"));
    EXPECT_EQ(kpl::pdu_data_header_t(&dg).decode(short_dh.get()), 11);
}

// ---------------------------------------------------------------- checksum prefix

TEST(PduChecksum, PrefixAndSeedMatchZlibWithoutInversion) {
    // Our CRC runs from the seed with no inversion: that is
    // ~zlib.crc32(data, ~seed) in Python.
    const kpl::uuid_t uid{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
    std::string text;
    kpl::uuid_t::to_string(uid, text);
    struct row {
        uint32_t channel;
        std::string pdu_hex;
    } rows[] = {
        {1, "05" "0001" "00000007" "00" "68656c6c6f"},
        {0x7fff, "03" "00000001" "00000002" "00000003" "aabbccdd" "eeff"},  // longer than 16
        {12345, "07"},
    };
    for (const row& r : rows) {
        // Two sums are chained: the channel starts the one over the identifier's text, and its
        // result starts the one over the PDU's first 16 bytes.
        const uint32_t seed = kpl::checksum_seed(r.channel, uid);
        msg_db_holder_t pdu(chain_of_hex(r.pdu_hex));
        const uint32_t prefix = kpl::checksum_prefix(seed, pdu.get());
        const auto py = test_support::run_python(
            "import sys, zlib\n"
            "ch = int(sys.argv[1]); text = sys.argv[2].encode(); pdu = bytes.fromhex(sys.argv[3])\n"
            "seed = ~zlib.crc32(text, ~ch & 0xffffffff) & 0xffffffff\n"
            "crc = ~zlib.crc32(pdu[:16], ~seed & 0xffffffff) & 0xffffffff\n"
            "print(seed, crc & 0xf0ffffff)\n",
            {std::to_string(r.channel), text, r.pdu_hex});
        ASSERT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out, std::to_string(seed) + " " + std::to_string(prefix) + "\n") << r.pdu_hex;

        msg_db_holder_t wire(empty_chain(8));
        // Computes the prefix again from the same PDU; it matches only if the first computation
        // left the PDU's bytes unread.
        ASSERT_EQ(kpl::write_checksum_prefix(wire.get(), seed, pdu.get()), 0);
        uint32_t read_back = 0;
        ASSERT_EQ(kpl::read_checksum_prefix(wire.get(), read_back), 0);
        EXPECT_EQ(read_back, prefix);
    }
}

TEST(PduChecksum, ReaderSkipsTheAnnouncedFiller) {
    struct row {
        const char* hex;
        int rc;
        uint32_t left;
    } rows[] = {
        {"a0112233" "07", 0, 1},                      // no filler
        {"a8112233" "01" "eeee" "07", 0, 1},          // L = 1: two filler bytes
        {"af112233" "00" "ee" "07", 0, 1},            // flag bits are not part of the value
        {"a8112233" "02" "eeee", 11, 0},              // filler past the end
        {"a81122", 11, 0},
    };
    for (const row& r : rows) {
        msg_db_holder_t c(chain_of_hex(r.hex));
        uint32_t p = 0;
        EXPECT_EQ(kpl::read_checksum_prefix(c.get(), p), r.rc) << r.hex;
        if (r.rc == 0) {
            EXPECT_EQ(p, 0xa0112233u) << r.hex;
            // One byte left means that the reader stopped exactly at the 07 where the PDU starts.
            EXPECT_EQ(msg_db_t::length(c.get()), r.left) << r.hex;
        }
    }
}

// ---------------------------------------------------------------- sequence statistics

TEST(PduSeqStat, CountsLossOutOfOrderAndGaps) {
    struct row {
        const char* name;
        std::vector<uint16_t> seq;
        uint16_t lowest, highest;
        uint32_t received, out_of_order, max_gap, loss;
    } rows[] = {
        {"nothing", {}, 0, 0, 0, 0, 0, 255},
        {"one missing of four", {1, 2, 4}, 1, 4, 3, 0, 0, 25},
        {"late arrival", {1, 2, 4, 3}, 1, 4, 4, 1, 1, 0},
        {"repeat", {5, 5}, 5, 5, 2, 1, 0, 0},
        {"older than lowest", {10, 12, 8}, 8, 12, 3, 1, 4, 40},
        {"wraps", {65534, 65535, 1}, 65534, 1, 3, 0, 0, 0},
    };
    for (const row& r : rows) {
        kpl::seq_stat_t s;
        for (uint16_t v : r.seq) s.add(v);
        EXPECT_EQ(s.lowest, r.lowest) << r.name;
        EXPECT_EQ(s.highest, r.highest) << r.name;
        EXPECT_EQ(s.received, r.received) << r.name;
        EXPECT_EQ(s.out_of_order, r.out_of_order) << r.name;
        EXPECT_EQ(s.max_gap, r.max_gap) << r.name;
        EXPECT_EQ(s.loss_percent(), r.loss) << r.name;
    }
    kpl::seq_stat_t s;
    for (uint16_t v : {1, 2, 4, 3}) s.add(v);
    // restart begins a new count of arrivals but keeps the out-of-order total; only reset clears
    // that as well.
    s.restart();
    EXPECT_TRUE(s.fresh);
    EXPECT_EQ(s.received, 0u);
    EXPECT_EQ(s.out_of_order, 1u);
    s.reset();
    EXPECT_EQ(s.out_of_order, 0u);
}

}  // namespace
