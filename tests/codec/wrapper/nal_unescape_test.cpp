// Emulation-prevention removal over a whole payload and up to the next start
// code, on hand-made byte rows (the zero counts around 0x03 and 0x01 are the
// point of every row).
#include "codec/avc/wrapper/nal_unescape.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the two routines that strip emulation-prevention bytes from NAL data: one takes a whole
// payload, the other stops at the next start code and reports how much input it used, so a caller
// can step through a stream. Both return a status and pass back the output length, and can list
// where a 03 was dropped. Mode 2 trims trailing zeros and mode 0 keeps them.
struct UnescapeRow {
    const char* name;
    Bytes in;
    int32_t mode;
    Bytes out;
    std::vector<int32_t> positions;
};

TEST(UnescapeNal, Rows) {
    // A 03 is dropped after exactly two zeros, and positions are input offsets. In 0 0 3 0 0 3 0
    // the count restarts after offset 2, so the 03 at offset 5 goes too.
    const std::vector<UnescapeRow> rows = {
        {"two zeros then 03", {0, 0, 3, 1}, 0, {0, 0, 1}, {2}},
        {"three zeros keep 03", {0, 0, 0, 3}, 0, {0, 0, 0, 3}, {}},
        {"count restarts after 03", {0, 0, 3, 0, 0, 3, 0}, 0, {0, 0, 0, 0, 0}, {2, 5}},
        {"03 after one zero stays", {0x65, 0, 3, 0}, 0, {0x65, 0, 3, 0}, {}},
        {"final 03 after two zeros", {0x41, 0, 0, 3}, 0, {0x41, 0, 0}, {3}},
        {"mode 2 trims trailing zeros", {0x65, 0x88, 0, 0}, 2, {0x65, 0x88}, {}},
        {"mode 0 keeps trailing zeros", {0x65, 0x88, 0, 0}, 0, {0x65, 0x88, 0, 0}, {}},
    };
    for (const auto& row : rows) {
        // The 0xEE filler keeps an unwritten byte from passing as a real zero.
        Bytes out(row.in.size() + 4, 0xEE);
        int32_t n = -1;
        std::vector<int32_t> positions;
        ASSERT_EQ(ns_base::UnescapeNal(out.data(), row.in.data(), &n, int32_t(row.in.size()), row.mode, &positions), 0)
            << row.name;
        out.resize(size_t(n));
        EXPECT_EQ(out, row.out) << row.name;
        EXPECT_EQ(positions, row.positions) << row.name;
    }
}

TEST(UnescapeNal, RefusesNullAndEmpty) {
    uint8_t b[4] = {};
    int32_t n = 0;
    EXPECT_EQ(ns_base::UnescapeNal(nullptr, b, &n, 4, 0), int32_t(0xFF10FFBF));
    EXPECT_EQ(ns_base::UnescapeNal(b, nullptr, &n, 4, 0), int32_t(0xFF10FFBF));
    // Zero and negative lengths share one code, distinct from the one for null pointers.
    EXPECT_EQ(ns_base::UnescapeNal(b, b, &n, 0, 0), int32_t(0xFF0DFFBD));
    EXPECT_EQ(ns_base::UnescapeNal(b, b, &n, -5, 0), int32_t(0xFF0DFFBD));
}

TEST(ExtractNal, StopsAtTheNextStartCode) {
    const Bytes in = {0, 0, 0, 1, 0x65, 0x88, 0, 0, 3, 0, 0, 1, 0x41};
    for (int32_t mode : {0, 2}) {
        Bytes out(in.size(), 0xEE);
        int32_t n = 0, consumed = 0;
        std::vector<int32_t> positions;
        ASSERT_EQ(ns_base::ExtractNal(out.data(), in.data(), &n, &consumed, int32_t(in.size()), mode, &positions), 0);
        out.resize(size_t(n));
        // Trimming comes after removal: dropping the 03 leaves two zeros at the end, which mode 2
        // then cuts.
        EXPECT_EQ(out, mode == 2 ? Bytes({0x65, 0x88}) : Bytes({0x65, 0x88, 0, 0})) << mode;
        // Counted from the unit's first byte, not the buffer's: the 03 at offset 8 follows a
        // four-byte start code.
        EXPECT_EQ(positions, std::vector<int32_t>({4}));
        // The next start code is consumed too, so the following call begins directly at 0x41.
        EXPECT_EQ(consumed, 12);
    }
}

TEST(ExtractNal, WalksAStreamUnitByUnit) {
    const Bytes in = {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 0, 0, 3, 0};
    std::vector<Bytes> units;
    size_t at = 0;
    while (at < in.size()) {
        Bytes out(in.size(), 0);
        int32_t n = 0, consumed = 0;
        ASSERT_EQ(ns_base::ExtractNal(out.data(), in.data() + at, &n, &consumed, int32_t(in.size() - at), 0), 0);
        // Without progress the loop would never end.
        ASSERT_GT(consumed, 0);
        out.resize(size_t(n));
        units.push_back(out);
        // Steps of 10, 5 and 5 bytes; the second and third calls begin on a header byte, with no
        // start code in front.
        at += size_t(consumed);
    }
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], Bytes({0x67, 1, 2}));  // all three zeros before the 0x01 belong to the start code
    EXPECT_EQ(units[1], Bytes({0x68, 3}));
    // No start code follows, so the unit runs to the end of the input; its 03 is dropped and mode
    // 0 keeps the last zero.
    EXPECT_EQ(units[2], Bytes({0x65, 0, 0, 0}));
}

TEST(ExtractNal, RefusesNullAndEmpty) {
    uint8_t b[4] = {};
    int32_t n = 0, c = 0;
    EXPECT_EQ(ns_base::ExtractNal(nullptr, b, &n, &c, 4, 0), int32_t(0xFEE8FFBF));
    // The consumed count is required, while the position list may be left out.
    EXPECT_EQ(ns_base::ExtractNal(b, b, &n, nullptr, 4, 0), int32_t(0xFEE8FFBF));
    EXPECT_EQ(ns_base::ExtractNal(b, b, &n, &c, 0, 0), int32_t(0xFEE5FFBD));
}

}  // namespace
