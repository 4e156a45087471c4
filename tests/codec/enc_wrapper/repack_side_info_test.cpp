// A direct access unit re-packed with the side-information records: the
// bits information (when due) and the regions in front of the first unit
// kept, the video assistance in front of the first SPS, each with its NAL
// entry; a full NAL table fails with the code of the place it filled up.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/avc/enc_wrapper/enc_repack.h"

namespace {

using ns_util::rvcResult;
// The codes are unsigned hex literals; the explicit cast lets them stand inside a braced row,
// where an implicit narrowing conversion would not compile.
constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

// SEI (dropped), SPS, PPS, IDR slice; the slice bytes are not parsed here.
const std::vector<std::vector<uint8_t>> kNals = {
    {0x06, 0x05, 0x01, 0xAA, 0x80},
    {0x67, 0x42, 0xC0, 0x0A, 0xDA, 0x0F, 0x88},
    {0x68, 0xCE, 0x3C, 0x80},
    {0x65, 0x88, 0x84, 0x21, 0xA0},
};

// The same NAL units as an access unit in either form: kind 2 is a table with one entry per unit,
// kind 0 one contiguous Annex-B buffer. The unit holds raw pointers into the vectors of this
// object, so the object must outlive the call, and a copy would still point at the original's
// storage.
struct Input {
    explicit Input(bool table) {
        for (const auto& n : kNals) {
            const size_t at = buffer.size();
            buffer.insert(buffer.end(), {0, 0, 0, 1});
            buffer.insert(buffer.end(), n.begin(), n.end());
            ns_util::rvcNalEntry e;
            e.data = nullptr;
            // The length counts the start code too: the SPS has 7 bytes, so its entry says 11.
            e.length = e.length2 = uint32_t(n.size() + 4);
            entries.push_back(e);
            // The offset is that of the start code, so an input entry begins at the start code,
            // while an output entry begins behind it.
            offsets.push_back(at);
        }
        // The pointers are set only after the last insertion, since a growing vector may move its
        // bytes and leave earlier pointers dangling.
        for (size_t k = 0; k < entries.size(); ++k) entries[k].data = buffer.data() + offsets[k];
        if (table) {
            unit.kind = 2;
            unit.list.entries = entries.data();
            unit.list.count = unit.list.count2 = uint32_t(entries.size());
        } else {
            unit.kind = 0;
            unit.single.data = buffer.data();
            unit.single.length = unit.single.length2 = uint32_t(buffer.size());
        }
    }
    std::vector<uint8_t> buffer;
    std::vector<size_t> offsets;
    std::vector<ns_util::rvcNalEntry> entries;
    ns_util::rvcAccessUnit unit;
};

// Storage for one re-packed unit. The table really has 8 entries, while the capacity told to the
// re-packer may be smaller, so a test can provoke a full table; a capacity above 8 would claim
// entries that do not exist.
struct Output {
    explicit Output(uint32_t capacity) : bytes(4096), table(8) {
        unit.data = bytes.data();
        unit.length = uint32_t(bytes.size());
        unit.nals = table.data();
        unit.nal_capacity = capacity;
    }
    // The low five bits of a NAL header are its type, for example 0x67 & 0x1F = 7 for the SPS.
    // This relies on each entry pointing at the header byte and not at the start code.
    std::vector<int> Types() const {
        std::vector<int> t;
        for (uint32_t i = 0; i < unit.nal_count; ++i) t.push_back(unit.nals[i].data[0] & 0x1F);
        return t;
    }
    std::vector<uint8_t> bytes;
    std::vector<ns_util::rvcNalEntry> table;
    ns_util::rvcEncAccessUnit unit;
};

std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> Writer() {
    rvcResult r = 0;
    std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> w(ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, &r));
    // A function that returns a value cannot use ASSERT, so a failed creation is only recorded
    // here; the null check guards the clock, and the caller tests the pointer.
    EXPECT_EQ(r, 0);
    if (w) w->clockMs = 5000;  // the bits information is due
    return w;
}

TEST(RepackSideInfo, RecordsGoInFrontOfTheFirstUnitAndTheFirstSps) {
    // Both input forms must give the same output bytes.
    for (bool table : {false, true}) {
        SCOPED_TRACE(table ? "table" : "buffer");
        auto writer = Writer();
        ASSERT_TRUE(writer);
        Input in(table);
        Output out(8);
        ns_codec::rvcRepackSideInfo side;
        side.writer = writer.get();
        side.bits_info = 1;
        side.video_assist = 1;
        ns_codec::rvcRepackResult result;
        ASSERT_EQ(ns_codec::RepackNals(&out.unit, &in.unit, 0, false, &result, false, &side), 0);
        // The input types are 6, 7, 8, 5. Its own SEI is dropped, so the two leading sixes are the
        // records: the bits information first, then the video assistance directly before the SPS.
        EXPECT_EQ(out.Types(), (std::vector<int>{6, 6, 7, 8, 5}));
        EXPECT_EQ(result.picture_type, 2);
        // Every entry starts after a four-byte start code and the entries tile the output.
        uint32_t at = 0;
        for (uint32_t i = 0; i < out.unit.nal_count; ++i) {
            const auto& e = out.unit.nals[i];
            EXPECT_EQ(e.data, out.unit.data + at + 4) << i;
            EXPECT_EQ(out.unit.data[at + 3], 1);
            at += 4 + e.length;
        }
        EXPECT_EQ(at, out.unit.filled);
        // The records are the writer's own SEI units, byte for byte.
        auto again = Writer();
        // The first writer has already given out its bits information, so a fresh one with the
        // same clock produces the bytes to compare with.
        std::vector<uint8_t> bits(4096), assist(4096);
        int32_t nb = 0, na = 0;
        // Here 1 selects the bits information and 0 the video assistance; they are joined below in
        // the order they have in the output.
        ASSERT_EQ(again->InsertSideInfoNal(1, bits.data(), &nb, 4096), 0);
        ASSERT_EQ(again->InsertSideInfoNal(0, assist.data(), &na, 4096), 0);
        std::vector<uint8_t> want(bits.begin(), bits.begin() + nb);
        want.insert(want.end(), assist.begin(), assist.begin() + na);
        // Entry 2 is the SPS, and four bytes before its data its start code begins, so everything
        // in front of that point belongs to the two records.
        const size_t records_end = size_t((out.unit.nals[2].data - 4) - out.unit.data);
        EXPECT_EQ(std::vector<uint8_t>(out.unit.data, out.unit.data + records_end), want);
        // A second unit within the same second gets no bits information.
        Output second(8);
        // The writer is the same one and its clock still stands at 5000, so only the video
        // assistance is added and the table shrinks from five entries to four.
        ASSERT_EQ(ns_codec::RepackNals(&second.unit, &in.unit, 0, false, &result, false, &side), 0);
        EXPECT_EQ(second.Types(), (std::vector<int>{6, 7, 8, 5}));
    }
}

TEST(RepackSideInfo, AFullTableFailsWithThePlacesCode) {
    // The capacity decides which unit finds the table full. With 2, the two records fit and the
    // SPS fails; with 4, the records, SPS and PPS fit and the slice fails. The code also depends
    // on the input form, though the low 16 bits are FFBD in all rows.
    struct Row {
        uint32_t capacity;
        rvcResult table_code, buffer_code;
    };
    const Row rows[] = {
        {0, C(0xFB24FFBD), C(0xFABCFFBD)},  // after the bits information
        {1, C(0xFB01FFBD), C(0xFA9EFFBD)},  // after the video assistance
        {2, C(0xFAE1FFBD), C(0xFA75FFBD)},  // a copied unit (the SPS)
        {4, C(0xFAE1FFBD), C(0xFA75FFBD)},  // a copied unit (the slice)
    };
    for (const Row& row : rows)
        for (bool table : {true, false}) {
            // A fresh writer for each case keeps the bits information due; a reused one would skip
            // it and shift every later unit by one entry.
            auto writer = Writer();
            Input in(table);
            Output out(row.capacity);
            ns_codec::rvcRepackSideInfo side;
            side.writer = writer.get();
            side.bits_info = 1;
            side.video_assist = 1;
            ns_codec::rvcRepackResult result;
            EXPECT_EQ(ns_codec::RepackNals(&out.unit, &in.unit, 0, false, &result, false, &side),
                      table ? row.table_code : row.buffer_code)
                << row.capacity << (table ? " table" : " buffer");
        }
}

// Random units into small outputs with the records on: every write stays
// inside the output and the counts within the capacities.
TEST(RepackSideInfo, RandomUnitsStayInsideTheOutput) {
    // The fixed seed repeats the same units on each run, so a failing round can be reproduced.
    std::mt19937 rng(1234);
    auto writer = Writer();
    ASSERT_TRUE(writer);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes(rng() % 200);
        // Zeros and ones are made frequent, about 1/4 and 3/16 of the bytes before the random
        // rest, so that start codes turn up often in such short input.
        for (auto& b : bytes) b = uint8_t(rng() % 4 == 0 ? 0 : rng() % 4 == 0 ? 1 : rng());
        // The output has 16 to 315 bytes for an input of 0 to 199, and the table 1 to 8 entries,
        // so either can run out.
        const uint32_t capacity = 16 + rng() % 300;
        std::vector<uint8_t> buffer(capacity);
        std::vector<ns_util::rvcNalEntry> table(1 + rng() % 8);
        ns_util::rvcEncAccessUnit out;
        out.data = buffer.data();
        out.length = capacity;
        out.nals = table.data();
        out.nal_capacity = uint32_t(table.size());
        ns_util::rvcAccessUnit unit;
        unit.kind = 0;
        unit.single.data = bytes.data();
        unit.single.length = unit.single.length2 = uint32_t(bytes.size());
        // A step of 700 ms is shorter than a second, so a round can come before the next bits
        // information is due.
        writer->clockMs += 700;
        ns_codec::rvcRepackSideInfo side;
        side.writer = writer.get();
        side.bits_info = 1;
        side.video_assist = int32_t(rng() % 2);
        ns_codec::rvcRepackResult result;
        // The result is ignored on purpose: running out of room is a valid answer here, and the
        // limits below must hold after a failure as well.
        ns_codec::RepackNals(&out, &unit, int32_t(rng() % 3), false, &result, false, &side);
        ASSERT_LE(out.filled, out.length);
        ASSERT_LE(out.nal_count, out.nal_capacity);
        for (uint32_t i = 0; i < out.nal_count; ++i) {
            // Four bytes of start code must fit before each entry, and its end must lie within the
            // filled part, not merely within the buffer.
            ASSERT_GE(out.nals[i].data, out.data + 4);
            ASSERT_LE(out.nals[i].data + out.nals[i].length, out.data + out.filled);
        }
    }
}

}  // namespace

namespace {

// One Annex-B buffer re-packed without side information: what is dropped,
// how start codes come out, which PPS stays, the picture type left.
TEST(RepackSideInfo, BufferUnitsStartCodesAndPpsChoice) {
    using Bytes = std::vector<uint8_t>;
    // One input buffer with the PPS choice and the exact bytes, picture type and entry count
    // expected from it.
    struct Row {
        const char* what;
        Bytes in;
        int32_t pps_index;
        bool keep_all_pps;
        Bytes out;
        int32_t picture_type;
        uint32_t nals;
    };
    // In the trailing-zeros row the four zeros after 0x9A belong to the next start code, which is
    // copied as found, while the first start code grows from 3 to 4 bytes: 12 bytes in, 13 out.
    // With index 1 the first PPS is dropped unless all are kept.
    const Row rows[] = {
        {"shorter than 5 bytes", {0, 0, 1, 0x65}, 0, false, {}, 0, 0},
        {"delimiter, SEI and prefix only",
         {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80, 0, 0, 1, 0x0E, 0x80, 0x01, 0x02},
         0,
         false,
         {},
         0,
         0},
        {"3-byte start code gains a zero", {0, 0, 1, 0x65, 0x88, 0x84}, 0, false, {0, 0, 0, 1, 0x65, 0x88, 0x84}, 2, 1},
        {"5-byte start code as found",
         {0, 0, 0, 0, 1, 0x41, 0x9A, 0x02},
         0,
         false,
         {0, 0, 0, 0, 1, 0x41, 0x9A, 0x02},
         0,
         1},
        {"trailing zeros go with the next start code",
         {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 1, 0x41, 0x9B},
         0,
         false,
         {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 1, 0x41, 0x9B},
         0,
         2},
        {"second PPS in use",
         {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x68, 0x53, 0x8F, 0x20, 0, 0, 0, 1, 0x65, 0x88},
         1,
         false,
         {0, 0, 0, 1, 0x68, 0x53, 0x8F, 0x20, 0, 0, 0, 1, 0x65, 0x88},
         2,
         2},
        {"every PPS kept",
         {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x68, 0x53, 0x8F, 0x20, 0, 0, 0, 1, 0x65, 0x88},
         1,
         true,
         {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x68, 0x53, 0x8F, 0x20, 0, 0, 0, 1, 0x65, 0x88},
         2,
         3},
    };
    for (const Row& row : rows) {
        Bytes in = row.in;
        ns_util::rvcAccessUnit unit;
        unit.kind = 0;
        unit.single.data = in.data();
        unit.single.length = unit.single.length2 = uint32_t(in.size());
        Output out(8);
        ns_codec::rvcRepackResult result;
        // No row expects 7, so a picture type of 0 shows that the call wrote it, even when nothing
        // was copied.
        result.picture_type = 7;
        ASSERT_EQ(ns_codec::RepackNals(&out.unit, &unit, row.pps_index, row.keep_all_pps, &result), 0) << row.what;
        // Only the filled bytes count; the rest of the 4096 is unused storage.
        EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + out.unit.filled), row.out) << row.what;
        EXPECT_EQ(result.picture_type, row.picture_type) << row.what;
        EXPECT_EQ(out.unit.nal_count, row.nals) << row.what;
        // Every entry points after its start code.
        for (uint32_t k = 0; k < out.unit.nal_count; ++k) {
            const uint8_t* d = out.unit.nals[k].data;
            // This has to be an ASSERT, because the reads at d[-1] and d[-2] would otherwise fall
            // before the buffer.
            ASSERT_GE(d - out.unit.data, 4) << row.what;
            EXPECT_EQ(d[-1], 1) << row.what;
            EXPECT_EQ(d[-2], 0) << row.what;
        }
    }
}

}  // namespace
