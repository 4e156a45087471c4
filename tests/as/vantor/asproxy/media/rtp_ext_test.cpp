// Header extension elements: the block layout, the element walk (bounded to
// the element area), every element's wire bytes and the accessors.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "as/vantor/asproxy/media/rtp_ext.h"
#include "tests/support/hex.h"

namespace {

using bytes = std::vector<uint8_t>;

// Runs a builder through its size protocol: a null buffer with capacity 0 yields the size, one
// byte less is refused, and the exact size succeeds. The last call reads its capacity from the
// variable the refused call was also given, so a refusal may not leave a smaller value there. With
// ok false only the first call is made and the result is empty.
bytes Element(bool ok, const std::function<bool(uint8_t*, uint32_t, uint32_t*)>& build) {
    uint32_t size = 0;
    EXPECT_EQ(build(nullptr, 0, &size), ok);
    if (!ok) return {};
    bytes e(size);
    EXPECT_FALSE(build(e.data(), size - 1, &size));
    EXPECT_TRUE(build(e.data(), size, &size));
    return e;
}

TEST(RtpExt, BlockOfFrameInfoAndStreamId) {
    rtp_ext_frame_info_fields f{};
    f.frame_number = 1;
    const bytes info = Element(true, [&](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_frame_info(b, c, &f, s); });
    const bytes stream = Element(true, [](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_stream_id(b, c, 9, s); });
    ASSERT_EQ(info.size(), 7u);
    const uint8_t* list[2] = {info.data(), stream.data()};
    uint32_t size = 0;
    ASSERT_TRUE(rtp_ext_build(nullptr, 0, list, 2, &size));
    EXPECT_EQ(size, 16u);
    bytes block(16, 0xEE);
    ASSERT_TRUE(rtp_ext_build(block.data(), 16, list, 2, &size));
    // The elements take 7 + 2 = 9 bytes, zeros fill the area to 12, and the length word counts
    // that as 3 words. In 0x35 the high nibble is id 3 and the low nibble is the data length minus
    // one, so 5 means 6 data bytes.
    EXPECT_EQ(test_support::to_hex(block), "bede0003" "35000000010000" "7009" "000000");
    EXPECT_TRUE(rtp_ext_check(block.data(), 16));
    // The length word claims 4 + 3 * 4 = 16 bytes. rtp_ext_find takes no buffer size and relies on
    // that word, so the check has to come first.
    EXPECT_FALSE(rtp_ext_check(block.data(), 12));
    uint32_t esize = 0;
    const uint8_t* found = rtp_ext_find(block.data(), rtp_ext_id::stream_id, &esize);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, block.data() + 11);
    EXPECT_EQ(esize, 2u);
    EXPECT_TRUE(rtp_ext_check_stream_id(found, esize));
    EXPECT_EQ(rtp_ext_get_stream_id(found), 9);
    // esize still holds 2 from the hit above, so the 0 expected next shows that a miss resets it.
    EXPECT_EQ(rtp_ext_find(block.data(), rtp_ext_id::picture_size, &esize), nullptr);
    EXPECT_EQ(esize, 0u);
}

TEST(RtpExt, BuildRefusesDuplicatesId15AndFifteenElements) {
    // a and b share id 7 and differ only in their value, so it is the id that makes them
    // duplicates. 0xF0 carries id 15.
    const uint8_t a[2] = {0x70, 0}, b[2] = {0x70, 1}, fifteen[2] = {0xF0, 0};
    uint32_t size = 0;
    const uint8_t* dup[2] = {a, b};
    EXPECT_FALSE(rtp_ext_build(nullptr, 0, dup, 2, &size));
    const uint8_t* f[1] = {fifteen};
    EXPECT_FALSE(rtp_ext_build(nullptr, 0, f, 1, &size));
    uint8_t storage[15][2];
    const uint8_t* many[15];
    for (int i = 0; i < 15; ++i) {
        // i << 4 makes a header with id i and length nibble 0, meaning one data byte. The ids run
        // from 0 to 14, all different and none of them 15, so the full list is refused for its
        // count alone.
        storage[i][0] = static_cast<uint8_t>(i << 4);
        storage[i][1] = 0;
        many[i] = storage[i];
    }
    // Ids 0-13 (14 elements) are fine; a fifteenth fails whatever its id.
    EXPECT_TRUE(rtp_ext_build(nullptr, 0, many, 14, &size));
    EXPECT_FALSE(rtp_ext_build(nullptr, 0, many, 15, &size));
    const uint8_t* with_null[2] = {a, nullptr};
    EXPECT_FALSE(rtp_ext_build(nullptr, 0, with_null, 2, &size));
}

TEST(RtpExt, FindSkipsPaddingAndStaysInsideTheArea) {
    // Zero bytes before an element are skipped.
    const bytes padded = {0xBE, 0xDE, 0, 2, 0, 0, 0, 0x70, 5, 0, 0, 0};
    uint32_t size = 0;
    const uint8_t* e = rtp_ext_find(padded.data(), 7, &size);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e - padded.data(), 7);
    // An element whose length runs past 4 L is not handed out, even when
    // bytes follow in the buffer.
    bytes past = {0xBE, 0xDE, 0, 1, 0, 0, 0x35, 1, 2, 3, 4, 5, 6, 7};
    // The one-word area covers offsets 4 to 7. The header 0x35 at offset 6 asks for 7 bytes, up to
    // offset 12, which the 14-byte vector does hold; only the end of the area makes this a miss.
    EXPECT_EQ(rtp_ext_find(past.data(), 3, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // A frame-information element with header 0x36 (length 7) fails its check.
    const bytes wrong = {0x36, 0, 0, 0, 0, 0, 0, 0};
    // Size 8 agrees with the header's own length but not with the fixed 7 bytes of this element,
    // and size 7 disagrees with the header, so both calls fail.
    EXPECT_FALSE(rtp_ext_check_frame_info(wrong.data(), 8));
    EXPECT_FALSE(rtp_ext_check_frame_info(wrong.data(), 7));
}

TEST(RtpExt, NibbleLists) {
    const uint8_t three[3] = {1, 2, 3};
    const bytes list = Element(true, [&](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtp_ext_build_nibble_list(b, c, 3, three, s);
    });
    // 0x11 is id 1 with two data bytes, which pack the count 3 and the values 1, 2, 3 as four
    // nibbles, high nibble first.
    EXPECT_EQ(test_support::to_hex(list), "113123");
    EXPECT_TRUE(rtp_ext_check_nibble_list(list.data(), 3));
    uint8_t values[16] = {};
    EXPECT_EQ(rtp_ext_parse_nibble_list(list.data(), values), 3);
    EXPECT_EQ(bytes(values, values + 3), bytes(three, three + 3));
    const bytes empty = Element(true, [](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtp_ext_build_nibble_list(b, c, 0, nullptr, s);
    });
    EXPECT_EQ(test_support::to_hex(empty), "1000");
    uint8_t untouched[2] = {0xAA, 0xAA};
    EXPECT_EQ(rtp_ext_parse_nibble_list(empty.data(), untouched), 0);
    EXPECT_EQ(untouched[0], 0xAA);
    uint8_t fifteen[15];
    for (int i = 0; i < 15; ++i) fifteen[i] = static_cast<uint8_t>(i);
    const bytes full = Element(true, [&](uint8_t* b, uint32_t c, uint32_t* s) {
        return rtp_ext_build_nibble_list(b, c, 15, fifteen, s);
    });
    // Fifteen values and the count make 16 nibbles, so 8 data bytes and the header byte. No list
    // is longer, as the count itself has four bits.
    EXPECT_EQ(full.size(), 9u);
    EXPECT_EQ(rtp_ext_parse_nibble_list(full.data(), values), 15);
    EXPECT_EQ(bytes(values, values + 15), bytes(fifteen, fifteen + 15));
    const uint8_t big[1] = {16};
    Element(false, [&](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_nibble_list(b, c, 1, big, s); });
    Element(false, [&](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_nibble_list(b, c, 16, fifteen, s); });
}

TEST(RtpExt, ElementBytesAndRanges) {
    struct Row {
        const char* name;
        std::function<bool(uint8_t*, uint32_t, uint32_t*)> build;
        bool ok;
        const char* hex;
    };
    // The initialisers are positional, so a field inserted into the struct shifts the values after
    // it. The first flag byte is 1 101 1 0 10 = 0xDA (protect, three-bit value 5, fec first, fec
    // last, transform 2); the second is 1 0 1 1 1 110 = 0xBE, ending in layer 6.
    rtp_ext_frame_info_fields all{true, 5, true, false, 2, true, false, true, true, true, 0, 6, 0xABCD, 0x0102, 0};
    // Element 4 splits the low four bits of the second flag byte into a two-bit value and a
    // two-bit layer: end 0x40, 3 << 2 and layer 2 give 0x4E. Layer 4 is therefore too large here,
    // though element 3 has room for it.
    rtp_ext_frame_info_fields ex{false, 7, false, true, 3, false, true, false, false, false, 3, 2, 1, 2, 0xFFFE};
    rtp_ext_frame_info_fields bad_layer{};
    bad_layer.layer = 8;
    rtp_ext_frame_info_fields bad_ex_layer{};
    bad_ex_layer.layer = 4;
    rtp_ext_frame_info_fields bad_transform{};
    bad_transform.transform = 4;
    // The lambdas capture the field structs by reference, so these have to outlive the table.
    // Short values sit in the top bits of their data byte: nibble 9 gives 0x90, two-bit value 3
    // gives 0xC0.
    const std::vector<Row> rows = {
        {"nibble", [](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_nibble(b, c, 9, s); }, true, "2090"},
        {"nibble 16", [](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_nibble(b, c, 16, s); }, false, ""},
        {"frame info", [&](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_frame_info(b, c, &all, s); }, true,
         "35da" "be" "abcd0102"},
        {"frame info ex", [&](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_frame_info_ex(b, c, &ex, s); },
         true, "47" "77" "4e" "00010002fffe"},
        {"layer 8", [&](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_frame_info(b, c, &bad_layer, s); },
         false, ""},
        {"ex layer 4",
         [&](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_frame_info_ex(b, c, &bad_ex_layer, s); }, false,
         ""},
        {"transform 4",
         [&](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_frame_info(b, c, &bad_transform, s); }, false,
         ""},
        {"two bit", [](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_two_bit(b, c, 3, s); }, true, "50c0"},
        {"two bit 4", [](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_two_bit(b, c, 4, s); }, false, ""},
        {"picture size", [](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_picture_size(b, c, 1920, 1080, s); },
         true, "6307800438"},
        {"stream id", [](uint8_t* b, uint32_t c, uint32_t* s) { return rtp_ext_build_stream_id(b, c, 255, s); }, true,
         "70ff"},
    };
    for (const Row& row : rows) {
        const bytes e = Element(row.ok, row.build);
        EXPECT_EQ(test_support::to_hex(e), row.hex) << row.name;
    }
    // Accessors on the built elements, and setters that touch only their bits.
    bytes info(7);
    uint32_t size = 0;
    ASSERT_TRUE(rtp_ext_build_frame_info(info.data(), 7, &all, &size));
    EXPECT_TRUE(rtp_ext_check_frame_info(info.data(), 7));
    EXPECT_TRUE(rtp_ext_get_protected(info.data()));
    EXPECT_EQ(rtp_ext_get_three_bit(info.data()), 5);
    EXPECT_TRUE(rtp_ext_get_fec_first(info.data()));
    EXPECT_FALSE(rtp_ext_get_fec_last(info.data()));
    EXPECT_EQ(rtp_ext_get_transform(info.data()), 2);
    EXPECT_TRUE(rtp_ext_get_frame_start(info.data()));
    EXPECT_FALSE(rtp_ext_get_frame_end(info.data()));
    EXPECT_TRUE(rtp_ext_get_refresh(info.data()));
    EXPECT_TRUE(rtp_ext_get_stream_flag(info.data()));
    EXPECT_TRUE(rtp_ext_get_one_bit(info.data()));
    EXPECT_EQ(rtp_ext_get_layer(info.data()), 6);
    EXPECT_EQ(rtp_ext_get_frame_number(info.data()), 0xABCD);
    EXPECT_EQ(rtp_ext_get_reference_frame_number(info.data()), 0x0102);
    rtp_ext_set_layer(info.data(), 1);
    rtp_ext_set_frame_end(info.data(), true);
    rtp_ext_set_fec_first(info.data(), false);
    rtp_ext_set_transform(info.data(), 0);
    // 0xDA loses the fec first bit 0x08 and transform 2 to become 0xD0; 0xBE gains the end bit
    // 0x40 and has layer 6 replaced by 1 to become 0xF9.
    EXPECT_EQ(test_support::to_hex(info), "35d0" "f9" "abcd0102");
    bytes exb(9);
    ASSERT_TRUE(rtp_ext_build_frame_info_ex(exb.data(), 9, &ex, &size));
    EXPECT_TRUE(rtp_ext_check_frame_info_ex(exb.data(), 9));
    EXPECT_FALSE(rtp_ext_check_frame_info(exb.data(), 9));
    EXPECT_EQ(rtp_ext_get_two_bit_ex(exb.data()), 3);
    EXPECT_EQ(rtp_ext_get_layer_ex(exb.data()), 2);
    EXPECT_EQ(rtp_ext_get_base_frame_number(exb.data()), 0xFFFE);
    rtp_ext_set_layer_ex(exb.data(), 1);
    EXPECT_EQ(rtp_ext_get_two_bit_ex(exb.data()), 3);
}

// Payload type 99 reads element 4, else element 3 (the block bits are the
// same); 98 reads element 3; other types have none.
TEST(RtpExt, BlockInformationElementByPayloadType) {
    rtp_ext_frame_info_fields f{};
    f.protect = true;
    uint8_t e3[7], e4[9];
    uint32_t size = 0;
    ASSERT_TRUE(rtp_ext_build_frame_info(e3, 7, &f, &size));
    ASSERT_TRUE(rtp_ext_build_frame_info_ex(e4, 9, &f, &size));
    auto block_of = [](std::vector<const uint8_t*> list) {
        bytes block(64);
        uint32_t n = 0;
        EXPECT_TRUE(rtp_ext_build(block.data(), 64, list.data(), static_cast<uint32_t>(list.size()), &n));
        block.resize(n);
        return block;
    };
    const bytes only3 = block_of({e3});
    const bytes both = block_of({e3, e4});
    EXPECT_EQ(rtp_ext_find_frame_info_for(only3.data(), 99), only3.data() + 4);
    // Element 4 follows the 4-byte block header and the 7 bytes of element 3, so it starts at 11.
    // It wins although it comes second: the type decides, not the order.
    EXPECT_EQ(rtp_ext_find_frame_info_for(both.data(), 99), both.data() + 11);
    EXPECT_EQ(rtp_ext_find_frame_info_for(both.data(), 98), both.data() + 4);
    // The result is null even with both elements present, so a caller has to test it before
    // handing it to an accessor.
    EXPECT_EQ(rtp_ext_find_frame_info_for(both.data(), 97), nullptr);
    EXPECT_TRUE(rtp_ext_get_protected(rtp_ext_find_frame_info_for(only3.data(), 99)));
}

}  // namespace
