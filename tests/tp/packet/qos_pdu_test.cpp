// QoS PDU header, parameter values and tables, the QoS PDUs of types 0 to 3
// and 50 to 58, byte-exact against hand-made wire images.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/qos_pdu.h"

namespace {

using kpl::byte_reader_t;
using kpl::byte_writer_t;
using kpl::msg_db_holder_t;
using kpl::msg_db_t;
using kpl::para_value_t;
using packet_test::chain_of_hex;
using packet_test::empty_chain;
using packet_test::hex_of;

constexpr uint32_t k_range = kpl::qos_out_of_range;

// Returns whatever reached the chain even when encode fails, so a row can state how far a refused
// PDU got before the error. The 8192-byte chain leaves ample room for the PDUs encoded through it.
std::string encode_hex(kpl::pdu_base_t& pdu, uint32_t expect_rc = 0, bool body_only = false) {
    msg_db_holder_t c(empty_chain(8192));
    byte_writer_t w(c.get());
    EXPECT_EQ(pdu.encode(w, body_only), expect_rc);
    return hex_of(c.get());
}

// ---------------------------------------------------------------- header

TEST(QosHeader, TypeInOneOrTwoBytes) {
    // Types up to 127 take one byte. From 128 on, the first byte carries 0x80 plus the upper seven
    // bits: 128 becomes 80 80, followed by version byte 01. The field holds 15 bits, and a larger
    // type is clamped rather than masked, so 0x8000 is stored as 0x7FFF and not as 0.
    struct row {
        uint32_t type;
        uint16_t stored;
        const char* hex;
    } rows[] = {{0, 0, "0001"},       {127, 127, "7f01"},        {128, 128, "808001"},
                {0x7FFF, 0x7FFF, "ffff01"}, {0x8000, 0x7FFF, "ffff01"}, {0xFFFF, 0x7FFF, "ffff01"}};
    for (const row& r : rows) {
        kpl::qos_set_remote_bw_pdu_t pdu;
        pdu.set_type(static_cast<uint16_t>(r.type));
        EXPECT_EQ(pdu.type(), r.stored);
        msg_db_holder_t c(empty_chain(8));
        byte_writer_t w(c.get());
        EXPECT_EQ(pdu.encode_header(w, false), 0u);
        EXPECT_EQ(hex_of(c.get()), r.hex) << r.type;
        // Two hex digits stand for one byte, so "808001" means a header of three bytes.
        EXPECT_EQ(pdu.header_size(false), std::string(r.hex).size() / 2);
        byte_reader_t rd(c.get());
        kpl::qos_set_remote_bw_pdu_t back;
        EXPECT_EQ(back.decode_header(rd, false), 0u);
        EXPECT_EQ(back.type(), r.stored);
    }
    // In body-only mode the header takes no room and nothing is written, yet the call still
    // succeeds.
    kpl::qos_set_remote_bw_pdu_t pdu;
    EXPECT_EQ(pdu.header_size(true), 0u);
    msg_db_holder_t c(empty_chain(8));
    byte_writer_t w(c.get());
    EXPECT_EQ(pdu.encode_header(w, true), 0u);
    EXPECT_EQ(msg_db_t::length(c.get()), 0u);

    // The two-byte form is accepted for a small type as well: 80 05 decodes to 5, although the
    // encoder would write 05. In version byte 0x21 the bit 0x20 lies outside the version number,
    // which therefore reads 1.
    msg_db_holder_t two(chain_of_hex("800521"));
    byte_reader_t rd(two.get());
    ASSERT_EQ(pdu.decode_header(rd, false), 0u);
    EXPECT_EQ(pdu.type(), 5);
    EXPECT_EQ(pdu.version(), 1);
    EXPECT_EQ(pdu.version_byte(), 0x21);
    pdu.set_version_byte(0xE0);
    // set_version replaces the version number and keeps the upper three bits: 0xE0 turns into
    // 0xE1. Overwriting the whole byte would lose them.
    pdu.set_version();
    EXPECT_EQ(pdu.version_byte(), 0xE1);

    EXPECT_EQ(kpl::peek_header_size(nullptr), 0u);
    // One byte is enough to tell the header size, because its top bit selects the type form: 02
    // means one type byte plus the version byte, 80 means two plus the version byte. A null chain
    // gives 0.
    msg_db_holder_t p1(chain_of_hex("02"));
    msg_db_holder_t p2(chain_of_hex("80"));
    EXPECT_EQ(kpl::peek_header_size(p1.get()), 2u);
    EXPECT_EQ(kpl::peek_header_size(p2.get()), 3u);
}

// ---------------------------------------------------------------- values and tables

TEST(QosParams, ValuesAndTablesEncodeByteExact) {
    // A table is a 32-bit entry count, then for each entry a 32-bit key length, the key, a kind
    // byte, a 16-bit element count and the value, with numbers in big-endian order. A scalar has
    // element count 0: "010000" "07" is kind 1, no array, value 7. The array "hello" has count 5
    // and five bytes, so its in-memory terminator does not travel.
    struct row {
        const char* name;
        std::function<void(kpl::dyna_para_table_t&)> fill;
        const char* hex;
    } rows[] = {
        {"empty", [](kpl::dyna_para_table_t&) {}, "00000000"},
        {"ab = u8 7",
         [](kpl::dyna_para_table_t& t) {
             para_value_t v;
             v.set_scalar(para_value_t::kind_u8, 7);
             t.set("ab", v);
         },
         "00000001" "00000002" "6162" "010000" "07"},
        {"hello array",
         [](kpl::dyna_para_table_t& t) {
             para_value_t v;
             v.set_array(para_value_t::kind_u8, {'h', 'e', 'l', 'l', 'o'});
             t.set("s", v);
         },
         "00000001" "00000001" "73" "010005" "68656c6c6f"},
        {"key order and widths",
         [](kpl::dyna_para_table_t& t) {
             // One value object is refilled between the calls, so the expected bytes also prove
             // that set keeps its own copy. Entries leave in byte order of their keys, not in
             // insertion order: "b", "a", "B" are set, but 42, 61, 62 are written.
             para_value_t v;
             v.set_scalar(para_value_t::kind_u64, 0x0102030405060708ull);
             t.set("b", v);
             v.set_array(para_value_t::kind_u16, {0x1234, 0xabcd});
             t.set("a", v);
             v.set_scalar(para_value_t::kind_u32, 9);
             t.set("B", v);
         },
         "00000003" "00000001" "42" "030000" "00000009" "00000001" "61" "020002" "1234abcd" "00000001" "62"
         "040000" "0102030405060708"},
    };
    for (const row& r : rows) {
        kpl::dyna_para_table_t t;
        r.fill(t);
        msg_db_holder_t c(empty_chain(256));
        byte_writer_t w(c.get());
        ASSERT_EQ(t.encode(w), 0u);
        EXPECT_EQ(hex_of(c.get()), r.hex) << r.name;
        // The size is computed from the table alone and must match the written length, so a caller
        // can reserve room before encoding.
        EXPECT_EQ(t.encoded_size(), msg_db_t::length(c.get())) << r.name;
        kpl::dyna_para_table_t back;
        byte_reader_t rd(c.get());
        ASSERT_EQ(back.decode(rd), 0u) << r.name;
        EXPECT_EQ(back.count(), t.count());
        // Reading consumes the chain. A length of 0 proves that the decoder took the whole table
        // and left nothing for a following field.
        EXPECT_EQ(msg_db_t::length(c.get()), 0u);
    }
}

TEST(QosParams, DecoderKeepsFirstKeyAndChecksLengthsFirst) {
    // Result 11 reports data that is too short. A key length or an array size is compared with the
    // remaining bytes before reading: 65535 elements of four bytes need 262140, so the four
    // present bytes stay unread. A short scalar instead uses up its single byte. An unknown kind
    // such as 9 stores an entry but reads no value, which leaves "ee" behind. Entries decoded
    // before an error remain in the table, as the row with count 5 and one entry shows.
    struct row {
        const char* name;
        std::string hex;
        uint32_t rc;
        uint32_t entries;
        uint32_t left;
    } rows[] = {
        {"duplicate key", "00000002" "00000001" "6b" "01000001" "00000001" "6b" "01000002", 0, 1, 0},
        {"kind 9 count 3 is 3 bytes", "00000001" "00000001" "6b" "090003" "ee", 0, 1, 1},
        {"key length 0xFFFFFFFF", "00000001" "ffffffff" "6b", 11, 0, 1},
        {"value count 65535, short data", "00000001" "00000001" "6b" "03ffff" "00000001", 11, 0, 4},
        {"count beyond entries", "00000005" "00000001" "6b" "01000001", 11, 1, 0},
        {"short scalar", "00000001" "00000001" "6b" "020000" "01", 11, 0, 0},
    };
    for (const row& r : rows) {
        msg_db_holder_t c(chain_of_hex(r.hex));
        kpl::dyna_para_table_t t;
        byte_reader_t rd(c.get());
        EXPECT_EQ(t.decode(rd), r.rc) << r.name;
        EXPECT_EQ(t.count(), r.entries) << r.name;
        EXPECT_EQ(msg_db_t::length(c.get()), r.left) << r.name;
    }
    // The entry count alone cannot tell which duplicate was kept, so the value is read back: 1
    // came first on the wire and 2 is discarded, though its bytes are still consumed.
    msg_db_holder_t dup(chain_of_hex("00000002" "00000001" "6b" "01000001" "00000001" "6b" "01000002"));
    kpl::dyna_para_table_t t;
    byte_reader_t rd(dup.get());
    ASSERT_EQ(t.decode(rd), 0u);
    EXPECT_EQ(t.lookup("k").get_scalar(para_value_t::kind_u8), 1u);
}

TEST(QosParams, LookupGetAndIteration) {
    kpl::dyna_para_table_t t;
    para_value_t out;
    EXPECT_EQ(t.first(&out), nullptr);
    EXPECT_EQ(out.kind(), 0);
    // Gives out a known value, because get must not touch it when the key is absent. lookup
    // returns a value instead, and kind 0 is its sign for a missing key.
    out.set_scalar(para_value_t::kind_u16, 5);
    EXPECT_FALSE(t.get("x", out));
    EXPECT_EQ(out.get_scalar(para_value_t::kind_u16), 5u);  // left as it was
    EXPECT_EQ(t.lookup("x").kind(), 0);

    para_value_t v;
    v.set_scalar(para_value_t::kind_u8, 1);
    t.set("b", v);
    v.set_array(para_value_t::kind_u8, {'h', 'i'});
    t.set("a", v);
    const std::string* k = t.first(&out);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(*k, "a");
    EXPECT_EQ(out.text(), "hi");
    ASSERT_NE(out.get_array(para_value_t::kind_u8), nullptr);
    // The 8-bit array holds one element more than was set, a trailing zero that lets text() treat
    // it as a string. Code that walks the array must allow for it.
    EXPECT_EQ(out.get_array(para_value_t::kind_u8)->back(), 0u);  // terminated
    k = t.next(&out);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(*k, "b");
    // Past the end, next keeps returning null on repeated calls and resets out to kind 0, so the
    // last value is not mistaken for a current one.
    EXPECT_EQ(t.next(&out), nullptr);
    EXPECT_EQ(t.next(&out), nullptr);
    EXPECT_EQ(out.kind(), 0);
    t.remove("a");
    EXPECT_FALSE(t.contains("a"));
    // Reading a scalar from a kind 0 value gives 0 rather than an error, so callers that must tell
    // zero from absent have to check the kind.
    EXPECT_EQ(out.get_scalar(para_value_t::kind_u32), 0u);
}

// The table through its interface: the interface id answers the interface
// part, other ids nothing; removing the entry an iteration stands on ends
// the iteration instead of leaving it on a removed entry.
TEST(QosParams, TableInterfaceAndRemovalDuringIteration) {
    std::shared_ptr<kpl::dyna_para_table_t> table = kpl::dyna_para_table_t::create();
    ASSERT_NE(table, nullptr);
    auto* face = static_cast<kpl::dyna_para_table_it*>(table->query(kpl::iid_dyna_para_table));
    // The pointer from query has to equal the table converted to its interface base, since the
    // calls below go through it.
    ASSERT_EQ(face, static_cast<kpl::dyna_para_table_it*>(table.get()));
    EXPECT_EQ(table->query(0xd2714ae1ull), nullptr);
    para_value_t v;
    for (const char* key : {"a", "b", "c"}) {
        // The character code of the key serves as its value, so each entry can be told apart: "b"
        // holds 98.
        v.set_scalar(para_value_t::kind_u32, key[0]);
        face->set(key, v);
    }
    EXPECT_EQ(face->count(), 3u);
    EXPECT_EQ(face->lookup("b").get_scalar(para_value_t::kind_u32), uint64_t{'b'});
    para_value_t out;
    ASSERT_NE(face->first(&out), nullptr);
    const std::string* k = face->next(&out);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(*k, "b");
    // The iteration stands on "b" here. Although "c" still exists, the next step returns null, so
    // a loop that removes its current entry must start again with first.
    face->remove("b");
    EXPECT_EQ(face->next(&out), nullptr);
    EXPECT_EQ(out.kind(), 0);
    // Removing another entry leaves the iteration where it is.
    k = face->first(&out);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(*k, "a");
    // The iteration stands on "a", and "c" lies ahead of it. With "b" gone already, nothing
    // follows "a", so null here is the ordinary end of the table.
    face->remove("c");
    EXPECT_EQ(face->next(&out), nullptr);
    EXPECT_EQ(face->count(), 1u);
    EXPECT_TRUE(face->contains("a"));
}

// ---------------------------------------------------------------- PDUs

TEST(QosPdus, EncodeByteExact) {
    // The type is in the first byte, so 54 shows as 36 and 58 as 3a, and 01 is the version byte.
    // The closing "00000000" is the count of an empty parameter table; in type 51 the dummy bytes
    // come after it. Media and stream numbers have to be below 8.
    struct row {
        const char* name;
        std::function<std::unique_ptr<kpl::pdu_base_t>()> make;
        uint32_t rc;
        // An empty string for a refused PDU means the range check ran before the header was
        // written. Type 53 differs: a count of 8 leaves its header, and a bad second entry leaves
        // the header, the count and the complete first entry. A caller that gets an error must
        // therefore discard the chain.
        const char* hex;
    } rows[] = {
        {"54 media 2 bandwidth 300",
         [] { return std::make_unique<kpl::qos_set_remote_bw_pdu_t>(2, 300); }, 0, "3601" "02" "0000012c" "00000000"},
        {"54 media 8", [] { return std::make_unique<kpl::qos_set_remote_bw_pdu_t>(8, 300); }, k_range, ""},
        {"58 notification",
         [] { return std::make_unique<kpl::qos_media_value_pdu_t>(58, 3); }, 0, "3a01" "03" "00000000" "00000000"},
        {"56 capability",
         [] { return std::make_unique<kpl::qos_media_byte_pdu_t>(56, 1, 1); }, 0, "3801" "01" "01" "00000000"},
        {"55 media 9", [] { return std::make_unique<kpl::qos_media_byte_pdu_t>(55, 9, 3); }, k_range, ""},
        {"55 retransmission settings",
         [] { return std::make_unique<kpl::qos_retrans_info_pdu_t>(3, 2); }, 0, "3701" "03" "02" "00000000"},
        {"56 receiver capability",
         [] { return std::make_unique<kpl::qos_receiver_capability_pdu_t>(1); }, 0, "3801" "01" "01" "00000000"},
        {"56 receiver capability media 8",
         [] { return std::make_unique<kpl::qos_receiver_capability_pdu_t>(8); }, k_range, ""},
        {"57 confirm request",
         [] { return std::make_unique<kpl::qos_loss_congestion_confirm_request_pdu_t>(2, 0x01020304); }, 0,
         "3901" "02" "01020304" "00000000"},
        {"58 confirm notification",
         [] { return std::make_unique<kpl::qos_loss_congestion_confirm_notification_pdu_t>(3); }, 0,
         "3a01" "03" "00000000" "00000000"},
        {"58 confirm notification media 8",
         [] { return std::make_unique<kpl::qos_loss_congestion_confirm_notification_pdu_t>(8); }, k_range, ""},
        {"50 probe end",
         [] {
             auto p = std::make_unique<kpl::qos_probe_end_pdu_t>();
             p->probe_stream = 3;
             p->info1 = 0x0102;
             p->info2 = 0xfffe;
             return p;
         },
         0, "3201" "03" "0102" "fffe" "00000000"},
        {"50 stream 8",
         [] {
             auto p = std::make_unique<kpl::qos_probe_end_pdu_t>();
             p->probe_stream = 8;
             return p;
         },
         k_range, ""},
        {"52 monitor", [] { return std::make_unique<kpl::qos_monitor_pdu_t>("ok"); }, 0,
         "3401" "14" "00000002" "6f6b" "00000000"},
        {"53 two entries",
         [] {
             auto p = std::make_unique<kpl::qos_network_info_pdu_t>();
             p->count = 2;
             p->entries[0] = {1, 10, 20, 3};
             p->entries[1] = {3, 0xffffffff, 0, 255};
             return p;
         },
         0, "3501" "02" "01" "0000000a" "00000014" "03" "03" "ffffffff" "00000000" "ff" "00000000"},
        {"53 count 8 after the header",
         [] {
             auto p = std::make_unique<kpl::qos_network_info_pdu_t>();
             p->count = 8;
             return p;
         },
         k_range, "3501"},
        {"53 second entry media 8",
         [] {
             auto p = std::make_unique<kpl::qos_network_info_pdu_t>();
             p->count = 2;
             p->entries[0] = {1, 1, 1, 1};
             p->entries[1] = {8, 1, 1, 1};
             return p;
         },
         k_range, "3501" "02" "01" "00000001" "00000001" "01"},
        {"NACK empty", [] { return std::make_unique<kpl::nack_t>(1); }, 0, "0201" "01" "0000" "00000000"},
        {"NACK two",
         [] { return std::make_unique<kpl::nack_t>(3, std::vector<uint16_t>{7, 0xffff}); }, 0,
         "0201" "03" "0002" "0007" "ffff" "00000000"},
        {"NACK media 8", [] { return std::make_unique<kpl::nack_t>(8); }, k_range, ""},
        {"group ACK one",
         [] { return std::make_unique<kpl::group_ack_t>(2, std::vector<kpl::group_item_t>{{5, 0xdeadbeef}}); }, 0,
         "0301" "02" "0001" "0005" "deadbeef" "00000000"},
        {"51 dummy",
         [] {
             auto p = std::make_unique<kpl::qos_probe_dummy_data_pdu_t>();
             // The nine data header bytes come first, then the dummy length and the table. The
             // length is a field of its own, not derived from the attached chain, so it has to be
             // set to match the three bytes.
             p->data_header.byte0 = 0x0a;
             p->data_header.seq = 0x8001;
             p->data_header.time_stamp = 1000;
             p->dummy_length = 3;
             p->set_dummy(chain_of_hex("a1a2a3"));
             return p;
         },
         0, "3301" "0a" "00" "8001" "000003e8" "00" "00000003" "00000000" "a1a2a3"},
        {"51 dummy 1601",
         [] {
             auto p = std::make_unique<kpl::qos_probe_dummy_data_pdu_t>();
             p->dummy_length = 1601;
             return p;
         },
         k_range, ""},
    };
    for (const row& r : rows) {
        auto pdu = r.make();
        const uint32_t size = pdu->encoded_size(false);
        const std::string hex = encode_hex(*pdu, r.rc);
        EXPECT_EQ(hex, r.hex) << r.name;
        // A refused encode stops early, so its output cannot be compared with the size: type 53
        // with count 8 leaves just two bytes.
        if (r.rc == 0) {
            EXPECT_EQ(size, hex.size() / 2) << r.name;
        }
    }
}

TEST(QosPdus, DecodeRangesAndVersions) {
    // Range errors come up as soon as the field is read. For type 54 with media 8, one byte is
    // consumed and the 4-byte value and 4-byte table remain, which makes 8. max_tries 11 is
    // accepted because the decoder sets no such limit on it. A type 1 report whose map_bytes is
    // 0x0578 = 1400 decodes without a map, so the next four bytes are taken as the table.
    struct row {
        const char* name;
        uint16_t type;
        std::string hex;  // after the header
        // Version 0 bodies are read without a parameter table. In the type 51 rows this leaves 4
        // table bytes plus 5 dummy bytes, 9 in total, against 5 with version 1. The dummy bytes
        // stay in the chain either way.
        uint8_t version;
        uint32_t rc;
        // Bytes still in the chain after decode, which show exactly where the decoder stopped.
        uint32_t left;
    } rows[] = {
        {"54", 54, "02" "0000012c" "00000000", 1, 0, 0},
        {"54 media 8", 54, "08" "0000012c" "00000000", 1, k_range, 8},
        {"55 max_tries 11", 55, "01" "0b" "00000000", 1, 0, 0},
        {"56 version 0 leaves the table", 56, "01" "01" "00000000", 0, 0, 4},
        {"50 stream 8", 50, "08" "0000" "0000", 1, k_range, 4},
        {"51 version 0 stops after the length", 51, "000000000000000000" "00000005" "00000000" "0102030405", 0, 0, 9},
        {"51 version 1 reads the table", 51, "000000000000000000" "00000005" "00000000" "0102030405", 1, 0, 5},
        {"51 dummy 1601", 51, "000000000000000000" "00000641" "00000000", 1, k_range, 4},
        {"53 count 8", 53, "08", 1, k_range, 0},
        {"53 media 8", 53, "01" "08" "00000000" "00000000" "00" "00000000", 1, k_range, 13},
        {"52 text", 52, "14" "00000002" "6f6b" "00000000", 1, 0, 0},
        {"52 text longer than body", 52, "14" "00010000" "6f6b", 1, 11, 2},
        {"NACK count above 512", 2, "01" "ffff", 1, 11, 0},
        {"NACK media 8", 2, "08" "0000" "00000000", 1, k_range, 6},
        {"NACK version 0", 2, "01" "0001" "0003" "00000000", 0, 0, 4},
        {"group ACK short item", 3, "01" "0001" "0005" "dead", 1, 11, 0},
        {"0 count 8", 0, "08", 1, k_range, 0},
        {"1 map_bytes 1400 reads no map", 1, std::string("00" "01" "00") + std::string(64 + 16, '0') + "0000" "0578" "00000000", 1,
         0, 0},
    };
    for (const row& r : rows) {
        std::unique_ptr<kpl::pdu_base_t> pdu;
        // Types sharing a body layout share a class, so the number is passed to the constructor;
        // type 54 falls to the default branch.
        switch (r.type) {
        case 0:
        case 1: pdu = std::make_unique<kpl::qos_recv_report_pdu_t>(r.type); break;
        case 2: pdu = std::make_unique<kpl::nack_t>(); break;
        case 3: pdu = std::make_unique<kpl::group_ack_t>(); break;
        case 50: pdu = std::make_unique<kpl::qos_probe_end_pdu_t>(); break;
        case 51: pdu = std::make_unique<kpl::qos_probe_dummy_data_pdu_t>(); break;
        case 52: pdu = std::make_unique<kpl::qos_monitor_pdu_t>(); break;
        case 53: pdu = std::make_unique<kpl::qos_network_info_pdu_t>(); break;
        case 55:
        case 56: pdu = std::make_unique<kpl::qos_media_byte_pdu_t>(r.type); break;
        default: pdu = std::make_unique<kpl::qos_media_value_pdu_t>(r.type); break;
        }
        // Decoding in body-only mode skips the header, so the version that decides about the table
        // has to be set by hand first.
        pdu->set_version_byte(r.version);
        msg_db_holder_t c(chain_of_hex(r.hex));
        byte_reader_t rd(c.get());
        EXPECT_EQ(pdu->decode(rd, true), r.rc) << r.name;
        EXPECT_EQ(msg_db_t::length(c.get()), r.left) << r.name;
    }
}

TEST(QosPdus, ReceiverReportsSizesAndLimits) {
    kpl::qos_recv_report_pdu_t rr(kpl::qos_type::recv_report);
    rr.count = 1;
    rr.items[0].sub_stream = 2;
    rr.items[0].media = 3;
    rr.items[0].report.map_bytes = 2;
    // Nine map bits need two map bytes. 0x20 marks the third number, as bits run from the most
    // significant one down.
    rr.items[0].report.map_bits = 9;
    rr.items[0].report.loss_map[0] = 0x20;
    rr.items[0].report.expected = 9;
    // encoded_size counts 1451 bytes for the report, while encoding writes 48 fixed bytes and the
    // two map bytes. The result is 1458 against 57, so for this PDU the size is an upper bound and
    // not the exact length.
    EXPECT_EQ(rr.encoded_size(false), 2u + 1u + 1451u + 4u);
    msg_db_holder_t c(empty_chain(4096));
    byte_writer_t w(c.get());
    ASSERT_EQ(rr.encode(w, false), 0u);
    EXPECT_EQ(msg_db_t::length(c.get()), 2u + 1u + 48u + 2u + 4u);

    byte_reader_t rd(c.get());
    // No type is given to the receiving object; decode_header takes it from the wire, which is why
    // it has to run before the body is decoded.
    kpl::qos_recv_report_pdu_t back;
    ASSERT_EQ(back.decode_header(rd, false), 0u);
    ASSERT_EQ(back.decode(rd, true), 0u);
    EXPECT_EQ(back.count, 1);
    EXPECT_EQ(back.items[0].marker, 0xAA);
    EXPECT_EQ(back.items[0].media, 3);
    EXPECT_EQ(back.items[0].report.map_bits, 9);
    EXPECT_EQ(back.items[0].report.loss_map[0], 0x20);
    EXPECT_EQ(back.items[0].report.expected, 9u);

    struct bad {
        const char* name;
        std::function<void(kpl::qos_recv_report_pdu_t::item_t&)> spoil;
    } bads[] = {
        {"map_bytes 1400", [](auto& it) { it.report.map_bytes = 1400; }},
        {"map_bits 10000", [](auto& it) { it.report.map_bits = 10000; }},
        {"media 8", [](auto& it) { it.media = 8; }},
        {"sub_stream 8", [](auto& it) { it.sub_stream = 8; }},
    };
    for (const bad& b : bads) {
        kpl::qos_recv_report_pdu_t p(kpl::qos_type::recv_report);
        p.count = 2;
        // The second report is spoiled and the first left valid, so the test sees both the refusal
        // and what was written before it: header 2, count 1 and one report of 48 bytes without a
        // map, 51 in all.
        b.spoil(p.items[1]);
        msg_db_holder_t out(empty_chain(4096));
        byte_writer_t wr(out.get());
        EXPECT_EQ(p.encode(wr, false), k_range) << b.name;
        EXPECT_EQ(msg_db_t::length(out.get()), 2u + 1u + 48u) << b.name;  // the first report stays written
    }
    // Eight reports encode; a decoder refuses the count.
    kpl::qos_recv_report_pdu_t eight(kpl::qos_type::recv_report);
    eight.count = 8;
    msg_db_holder_t out(empty_chain(4096));
    byte_writer_t wr(out.get());
    ASSERT_EQ(eight.encode(wr, false), 0u);
    byte_reader_t rd8(out.get());
    kpl::qos_recv_report_pdu_t back8;
    ASSERT_EQ(back8.decode_header(rd8, false), 0u);
    EXPECT_EQ(back8.decode(rd8, true), k_range);

    // A probe report with an oversized map size travels without map bytes.
    kpl::qos_recv_report_pdu_t probe(kpl::qos_type::probe_report);
    // A type 1 PDU carries one report of 47 bytes and no count byte. The size 1500 does not fail
    // the encode as 1400 does in a type 0 report; the map is left out, giving 2 + 47 + 4 = 53
    // bytes.
    probe.items[0].report.map_bytes = 1500;
    msg_db_holder_t po(empty_chain(4096));
    byte_writer_t pw(po.get());
    ASSERT_EQ(probe.encode(pw, false), 0u);
    EXPECT_EQ(msg_db_t::length(po.get()), 2u + 47u + 4u);
}

TEST(QosPdus, ListsAreCutAndParametersRead) {
    // Encoding shortens the object itself, not just its output: 600 numbers become 512, and the
    // rest are gone from seqs afterwards. A caller that still needs them must keep its own copy.
    kpl::nack_t nack(1, std::vector<uint16_t>(600, 3));
    msg_db_holder_t c(empty_chain(4096));
    byte_writer_t w(c.get());
    ASSERT_EQ(nack.encode(w, false), 0u);
    EXPECT_EQ(nack.seqs.size(), 512u);
    EXPECT_EQ(msg_db_t::length(c.get()), 2u + 3u + 1024u + 4u);

    // A group item takes six bytes, two for the first field and four for the second, so the 170
    // that are kept fill 1020 bytes.
    kpl::group_ack_t ack(1, std::vector<kpl::group_item_t>(171));
    msg_db_holder_t c2(empty_chain(4096));
    byte_writer_t w2(c2.get());
    ASSERT_EQ(ack.encode(w2, false), 0u);
    EXPECT_EQ(ack.items.size(), 170u);
    EXPECT_EQ(msg_db_t::length(c2.get()), 2u + 3u + 1020u + 4u);

    // The NACK body has no fixed time stamp field, so the value travels in the parameter table.
    // While none is set, get_ts gives 0.
    kpl::nack_t ts(2, {9});
    EXPECT_EQ(ts.get_ts(), 0u);
    ts.set_ts(0x12345601);
    msg_db_holder_t c3(empty_chain(256));
    byte_writer_t w3(c3.get());
    ASSERT_EQ(ts.encode(w3, false), 0u);
    byte_reader_t r3(c3.get());
    kpl::nack_t back;
    ASSERT_EQ(back.decode_header(r3, false), 0u);
    ASSERT_EQ(back.decode(r3, true), 0u);
    EXPECT_EQ(back.get_ts(), 0x12345601u);
    EXPECT_EQ(back.seqs, std::vector<uint16_t>{9});

    kpl::qos_network_info_pdu_t info;
    // 255 means the level parameter is absent. A parameter that is present but not an 8-bit scalar
    // gives 0 instead: the 16-bit 3 under "bw_level_ds" makes media 2 report 0, while the 8-bit 4
    // under "bw_level_video" is returned for media 3.
    EXPECT_EQ(info.bandwidth_level(4), 255);
    EXPECT_EQ(info.bandwidth_level(2), 255);
    para_value_t v;
    v.set_scalar(para_value_t::kind_u16, 3);
    info.params()->set("bw_level_ds", v);
    v.set_scalar(para_value_t::kind_u8, 4);
    info.params()->set("bw_level_video", v);
    EXPECT_EQ(info.bandwidth_level(2), 0);
    EXPECT_EQ(info.bandwidth_level(3), 4);

    kpl::qos_data_header_t h;
    // With every bit set, the three-bit media and sub_stream fields both read their maximum of 7.
    h.byte0 = 0xff;
    h.seq = 0x8005;
    EXPECT_TRUE(h.mark());
    EXPECT_TRUE(h.is_probe());
    EXPECT_EQ(h.media(), 7);
    EXPECT_EQ(h.sub_stream(), 7);
    EXPECT_EQ(h.probe_cycle(), 1);
    kpl::group_item_t a{1, 2}, b{1, 2};
    EXPECT_TRUE(a == b);
    a.clear();
    EXPECT_FALSE(a == b);
}

}  // namespace

namespace {

// The retransmission settings read their two parameters the QoS way: 255
// when absent, the value of an 8-bit scalar, 0 for an entry of another kind.
TEST(QosPdus, RetransInfoSettingsFromTheWire) {
    // The two settings are looked up separately. In the last row the 16-bit 3 turns copies into 0,
    // while the missing group parameter still gives 255.
    struct row {
        const char* name;
        std::string table_hex;
        uint8_t copies;
        uint8_t groups;
    } rows[] = {
        {"no parameters", "00000000", 255, 255},
        // "peer_qos_fec_gr" = u8 1, "qos_mx_ack_num" = u8 3
        {"both 8-bit", "00000002" "0000000f" "706565725f716f735f6665635f6772" "01" "0000" "01"
                       "0000000e" "716f735f6d785f61636b5f6e756d" "01" "0000" "03", 3, 1},
        // "qos_mx_ack_num" as a 16-bit scalar
        {"copies of another kind", "00000001" "0000000e" "716f735f6d785f61636b5f6e756d" "02" "0000" "0003", 0, 255},
    };
    for (const row& r : rows) {
        kpl::qos_retrans_info_pdu_t pdu;
        msg_db_holder_t c(chain_of_hex("3701" "02" "04" + r.table_hex));
        byte_reader_t rd(c.get());
        // With body_only false, decode reads the header itself, so no separate decode_header call
        // is needed and the type can be checked afterwards.
        ASSERT_EQ(pdu.decode(rd, false), 0u) << r.name;
        EXPECT_EQ(pdu.type(), kpl::qos_type::retrans_info) << r.name;
        EXPECT_EQ(pdu.media, 2) << r.name;
        EXPECT_EQ(pdu.max_tries(), 4) << r.name;
        EXPECT_EQ(pdu.ack_copies(), r.copies) << r.name;
        EXPECT_EQ(pdu.peer_groups(), r.groups) << r.name;
        EXPECT_EQ(msg_db_t::length(c.get()), 0u) << r.name;
    }
}

}  // namespace
