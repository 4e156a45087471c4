// The cursor decoder: the default arrow byte for byte, shape messages of
// types 0 and 2 plain and Huffman-coded by the test peer's coder, position
// messages with and without a shape, the refusals (short records, lengths
// past the record, depths, strides, overflowing sizes) and the report of a
// failed stream.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/cursor_decoder.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using bytes = std::vector<uint8_t>;
using Orrery::com_ptr;
using Orrery::IContainer;

// Appends in network order with shifts of 24, 16, 8 and 0. The counter has to be signed: the loop
// ends when it reaches -8.
void Put32(bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The defaults describe a shape the decoder accepts: 16 x 16 at 32 bits, so a stride of 16 x 4 =
// 64 and 16 x 64 = 1,024 colour bytes. The mask has one bit per pixel in rows of 4 bytes, 64 bytes
// in all. Tests change single fields and leave the rest consistent.
struct ShapeMsg {
    uint8_t type = 0;
    uint32_t x = 10, y = 20, id = 7, second_w = 48, second_h = 40, hot_x = 3, hot_y = 4, width = 16, height = 16,
             stride = 64;
    uint8_t flags = 2, depth = 32;
    bytes mask = bytes(16 * 4, 0xF0);
    bytes color = bytes(16 * 64, 0x5A);
    bool lie_mask = false;
    // Replaces the written mask length while the mask bytes stay as they are. Zero means no
    // override, so a false length of 0 cannot be asked for.
    uint32_t mask_length_override = 0;

    // Builds the record in wire order. A type 0 record has 35 bytes before the mask length (type,
    // eight words, flags, depth) and is 35 + 4 + 64 + 4 + 1,024 = 1,131 bytes long with the
    // defaults; type 2 adds two words after the id.
    bytes Record() const {
        bytes r = {type};
        Put32(r, x);
        Put32(r, y);
        Put32(r, id);
        if (type == 2) {
            Put32(r, second_w);
            Put32(r, second_h);
        }
        Put32(r, hot_x);
        Put32(r, hot_y);
        Put32(r, width);
        Put32(r, height);
        Put32(r, stride);
        r.push_back(flags);
        r.push_back(depth);
        Put32(r, mask_length_override != 0 ? mask_length_override : static_cast<uint32_t>(mask.size()));
        r.insert(r.end(), mask.begin(), mask.end());
        Put32(r, static_cast<uint32_t>(color.size()));
        r.insert(r.end(), color.begin(), color.end());
        return r;
    }
};

// The leading 0 is the compression byte for a record sent as it is.
bytes Plain(const bytes& record) {
    bytes p = {0};
    p.insert(p.end(), record.begin(), record.end());
    return p;
}

// Sends the record as hex to the peer script and puts compression byte 1 before the coded bytes it
// prints. The status is checked with EXPECT because gtest's ASSERT macros return without a value
// and cannot be used in a function that returns one.
bytes PeerCompressed(const bytes& record) {
    test_support::run_options o;
    o.input = "e " + test_support::to_hex(record) + "\n";
    const auto py = test_support::run_python_file(
        test_support::source_path("tests/as/vantor/asproxy/media/huffman_peer.py"), {}, o);
    EXPECT_EQ(py.status, 0);
    bytes p = {1};
    const bytes coded = test_support::from_hex(py.out);
    p.insert(p.end(), coded.begin(), coded.end());
    return p;
}

// A complete position message is 14 bytes: compression byte 0, the type, x, y and a zero word.
bytes Position(uint8_t type, uint32_t x, uint32_t y) {
    bytes r = {0, type};
    Put32(r, x);
    Put32(r, y);
    Put32(r, 0);
    return r;
}

// Copies the attribute, so the result stays valid after the container is released. A missing
// attribute gives an empty vector.
bytes BufferOf(IContainer* f, const Orrery::IID& key) {
    const uint8_t* d = Orrery::GetAttributeBufferData(f, key);
    return d == nullptr ? bytes{} : bytes(d, d + Orrery::GetAttributeBufferLength(f, key));
}

class Cursor : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps the folders of test processes running side by side apart.
        folder = std::filesystem::temp_directory_path() / ("asproxy_cursor_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        decoder.SetReportFolder(folder.string());
        ASSERT_TRUE(decoder.BuildDefaultCursor());
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Drops DecodeCursor's own answer. A refusal shows as an empty pointer, which the tests check
    // as false.
    com_ptr<IContainer> Decode(const bytes& payload) {
        com_ptr<IContainer> f;
        decoder.DecodeCursor(payload.data(), static_cast<uint32_t>(payload.size()), f.put());
        return f;
    }
    std::filesystem::path folder;
    Orrery::CASCursorDecoder decoder;
};

TEST_F(Cursor, PositionBeforeAnyShapeDrawsTheDefaultArrowByteForByte) {
    com_ptr<IContainer> f = Decode(Position(1, 100, 200));
    ASSERT_TRUE(f);
    // With no shape received, the frame carries id -1 and the default arrow: a 32 x 32 picture
    // with one bit per pixel, so a stride of 32 / 8 = 4 bytes.
    EXPECT_EQ(Orrery::GetFrameInt_62D4F9C0(f.get()), -1);
    EXPECT_EQ(Orrery::GetFrameSize_064DFF84(f.get()).width, 0);
    EXPECT_EQ(Orrery::GetFrameSize_C5550B6D(f.get()).width, 32);
    EXPECT_EQ(Orrery::GetFrameSize_C5550B6D(f.get()).height, 32);
    EXPECT_EQ(Orrery::GetFrameIntValue_B2F3410C(f.get()), 4);
    EXPECT_EQ(Orrery::GetFrameInt_33A172FE(f.get()), 1);
    EXPECT_EQ(Orrery::GetFrameInt_0AE2E556(f.get()), 1);
    EXPECT_EQ(Orrery::GetFrameSize_6983DA5F(f.get()).width, 32);
    EXPECT_EQ(Orrery::GetFrameSize_872A3203(f.get()).width, 100);
    EXPECT_EQ(Orrery::GetFrameSize_872A3203(f.get()).height, 200);
    // Each row is 4 bytes, or 8 hex digits, so both expected masks have 32 x 8 = 256 digits. The
    // repeated tail fills up the rows below the drawing: 13 here and 14 in the second mask.
    const std::string and_mask =
        "3fffffff1fffffff0fffffff07ffffff03ffffff01ffffff00ffffff007fffff003fffff001fffff000fffff000fffff000fffff"
        "007fffff007fffff083fffff183ffffffc3ffffffc3fffff" +
        std::string(13 * 8, 'f');
    const std::string xor_mask =
        std::string("0000000000000000400000006000000070000000780000007c0000007e0000007f0000007f8000007fc000007fe00000"
                    "7e000000760000006300000043000000018000000" "1800000") +
        std::string(14 * 8, '0');
    EXPECT_EQ(test_support::to_hex(BufferOf(f.get(), Orrery::key::cursor_mask)), and_mask);
    EXPECT_EQ(test_support::to_hex(BufferOf(f.get(), Orrery::key::cursor_color)), xor_mask);
}

TEST_F(Cursor, ShapesPlainAndHuffmanCoded) {
    ShapeMsg t0;
    // Each byte not overwritten by 0xFF holds its row number, i / 64 from 0 to 15, so rows that
    // were swapped or shifted in decoding would show in the comparison.
    for (size_t i = 0; i < t0.color.size(); ++i) t0.color[i] = static_cast<uint8_t>(i % 7 == 0 ? 0xFF : i / 64);
    ShapeMsg t2 = t0;
    t2.type = 2;
    t2.depth = 1;
    // The frame is expected to report this stride as sent, 2, while the colour data has rows of 4
    // bytes.
    t2.stride = 2;  // replaced by the 1-bit row length (4) for the check
    t2.color = bytes(16 * 4, 0x0F);
    t2.id = 9;
    struct Row {
        const char* name;
        bytes payload;
        // Points at t0 or t2, which must stay unchanged while the rows are used, since the
        // expectations are read from them.
        const ShapeMsg* shape;
    };
    const std::vector<Row> rows = {{"type 0 plain", Plain(t0.Record()), &t0},
                                   {"type 0 huffman", PeerCompressed(t0.Record()), &t0},
                                   {"type 2 plain", Plain(t2.Record()), &t2},
                                   {"type 2 huffman", PeerCompressed(t2.Record()), &t2}};
    for (const Row& row : rows) {
        com_ptr<IContainer> f = Decode(row.payload);
        ASSERT_TRUE(f) << row.name;
        const ShapeMsg& s = *row.shape;
        EXPECT_EQ(Orrery::GetFrameInt_62D4F9C0(f.get()), static_cast<int32_t>(s.id)) << row.name;
        // Width and height of this attribute carry the hot spot, hot_x 3 and hot_y 4.
        EXPECT_EQ(Orrery::GetFrameSize_064DFF84(f.get()).width, 3);
        EXPECT_EQ(Orrery::GetFrameSize_064DFF84(f.get()).height, 4);
        EXPECT_EQ(Orrery::GetFrameSize_C5550B6D(f.get()).width, 16);
        EXPECT_EQ(Orrery::GetFrameIntValue_B2F3410C(f.get()), static_cast<int32_t>(s.stride));
        EXPECT_EQ(Orrery::GetFrameInt_33A172FE(f.get()), 2);
        EXPECT_EQ(Orrery::GetFrameInt_0AE2E556(f.get()), s.depth);
        // For type 2 this size comes from the record's two extra words, 48 x 40; type 0 has no
        // such words and repeats the picture's width, 16.
        EXPECT_EQ(Orrery::GetFrameSize_6983DA5F(f.get()).width, s.type == 2 ? 48 : 16) << row.name;
        EXPECT_EQ(Orrery::GetFrameSize_872A3203(f.get()).width, 10);
        EXPECT_EQ(BufferOf(f.get(), Orrery::key::cursor_mask), s.mask);
        EXPECT_EQ(BufferOf(f.get(), Orrery::key::cursor_color), s.color) << row.name;
        // A position message now uses this shape.
        com_ptr<IContainer> moved = Decode(Position(3, 5, 6));
        ASSERT_TRUE(moved);
        EXPECT_EQ(Orrery::GetFrameInt_62D4F9C0(moved.get()), static_cast<int32_t>(s.id));
        EXPECT_EQ(Orrery::GetFrameSize_872A3203(moved.get()).width, 5);
        EXPECT_EQ(BufferOf(moved.get(), Orrery::key::cursor_color), s.color);
    }
    // The first decoder entry takes types 0 and 1 only.
    com_ptr<IContainer> f;
    const bytes t2_plain = Plain(t2.Record());
    // A failed call through the first entry is checked with the same type 2 bytes that
    // DecodeCursor accepted above, so the type alone makes the difference.
    EXPECT_FALSE(decoder.DecodeCursorV1(t2_plain.data(), static_cast<uint32_t>(t2_plain.size()), f.put()));
    const bytes t0_plain = Plain(t0.Record());
    EXPECT_TRUE(decoder.DecodeCursorV1(t0_plain.data(), static_cast<uint32_t>(t0_plain.size()), f.put()));
}

TEST_F(Cursor, RefusedRecordsKeepTheCurrentShape) {
    ShapeMsg good;
    good.id = 77;
    // This shape must survive each refusal below. Its id is 77 and the rows keep the default 7, so
    // a row that replaced it would be seen by its id.
    ASSERT_TRUE(Decode(Plain(good.Record())));
    struct Row {
        const char* name;
        ShapeMsg msg;
    };
    std::vector<Row> rows;
    // Starts from a fresh default message for each row, so changes do not add up from one row to
    // the next.
    auto add = [&](const char* name, auto change) {
        ShapeMsg m;
        change(m);
        rows.push_back({name, m});
    };
    add("mask length past the record", [](ShapeMsg& m) { m.mask_length_override = 100000; });
    // A sum in 32 bits would hide this length: the mask starts 39 bytes into the record, and 39 +
    // 0xFFFFFFF0 wraps to 23, which looks like a place inside it.
    add("mask length wrapping 32 bits", [](ShapeMsg& m) { m.mask_length_override = 0xFFFFFFF0u; });
    // A row of 16 pixels needs 16 x 4 = 64 bytes, so 63 is one short.
    add("32-bit stride below width x 4", [](ShapeMsg& m) { m.stride = 63; });
    add("depth 8", [](ShapeMsg& m) { m.depth = 8; });
    add("width 0", [](ShapeMsg& m) { m.width = 0; });
    add("height 0", [](ShapeMsg& m) { m.height = 0; });
    add("stride 0", [](ShapeMsg& m) { m.stride = 0; });
    // The stride grows with the width to 1,028, so the check of stride against width is met and
    // cannot be what refuses this row.
    add("width 257", [](ShapeMsg& m) { m.width = 257; m.stride = 257 * 4; });
    // 0x40000001 x 4 is 0x100000004, which wraps to 4 in 32 bits and would then agree with the
    // stride of 4.
    add("width wrapping x 4", [](ShapeMsg& m) { m.width = 0x40000001u; m.stride = 4; });
    // 17 rows of 4 mask bytes need 68, and the record carries 64.
    add("height over the mask rows", [](ShapeMsg& m) { m.height = 17; });
    add("colour rows short", [](ShapeMsg& m) { m.color.resize(16 * 64 - 1); });
    for (const Row& row : rows) {
        EXPECT_FALSE(Decode(Plain(row.msg.Record()))) << row.name;
        EXPECT_EQ(Orrery::GetFrameInt_62D4F9C0(decoder.CurrentShape()), 77) << row.name;
    }
    // Short records, other types and compression bytes.
    const bytes whole = Plain(good.Record());
    // Tries every proper prefix, from the empty payload to the record without its last byte. None
    // may be accepted or read past its end.
    for (size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_FALSE(Decode(bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)))) << cut;
    // Type 4, then compression byte 2. Both payloads have the 14 bytes of a valid position
    // message, so their length is not the reason for the refusal.
    EXPECT_FALSE(Decode({0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(Decode({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    bytes position = Position(1, 1, 1);
    position.pop_back();
    EXPECT_FALSE(Decode(position));
}

TEST_F(Cursor, AFailedHuffmanStreamGoesToACrashReportModuleOnlyWhenOneIsLoaded) {
    const bytes bad = {1, 0, 0, 0, 1, 0, 0, 0, 5, 'a', 1, 0};  // ends after its table
    const std::filesystem::path report = folder / "huffman_decode_error.dat";
    // The module the decoder looks for, loaded by the test (the decoder never loads it).
    void* module = ::dlopen(VANTOR_FAKE_FAULT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    using seen_fn = const uint8_t* (*)(int counts[2], const char** texts, uint32_t* flags);
    const auto seen = reinterpret_cast<seen_fn>(::dlsym(module, "fake_fault_module_seen"));
    ASSERT_NE(seen, nullptr);
    EXPECT_FALSE(Decode(bad));
    int counts[2] = {};
    const char* texts = nullptr;
    uint32_t flags = 0;
    // The module hands back its own copy of the last request along with the two call counts, the
    // texts joined by '|' and the flags.
    const uint8_t* request = seen(counts, &texts, &flags);
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(std::string(texts), report.string() + "|huffman_decode_error.dat|huffman decode error file");
    EXPECT_EQ(flags, 3u);
    // Comparing all 96 bytes also requires zeros wherever nothing is set here. Setting just the
    // lowest byte of each number fits a little-endian host.
    uint8_t expected[96] = {};
    expected[0] = 96;   // the record's size, 16 bits
    expected[16] = 14;  // the 32-bit word at offset 16
    expected[72] = 1;   // the 32-bit word at offset 72
    EXPECT_EQ(bytes(request, request + 96), bytes(expected, expected + 96));
    // A stream that decodes is not reported.
    EXPECT_TRUE(Decode(Position(1, 3, 4)));
    seen(counts, &texts, &flags);
    // Still 1 after a successful decode: the count covers the failed stream alone.
    EXPECT_EQ(counts[0], 1);
    ::dlclose(module);
    // Without the module only the file is written.
    std::filesystem::remove(report);
    EXPECT_FALSE(Decode(bad));
    EXPECT_TRUE(std::filesystem::is_regular_file(report));
    // RTLD_NOLOAD gives a handle only for a module that is already loaded, so null shows that the
    // failed decode did not bring it in.
    EXPECT_EQ(::dlopen("faultcatch.dll", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(Cursor, AFailedHuffmanStreamIsReportedWithoutFollowingLinks) {
    const std::filesystem::path report = folder / "huffman_decode_error.dat";
    const std::filesystem::path victim = folder / "victim";
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the link to it is made.
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, report);
    const bytes bad = {1, 0, 0, 0, 1, 0, 0, 0, 5, 'a', 1, 0};  // ends after its table
    EXPECT_FALSE(Decode(bad));
    // symlink_status looks at the link itself. A regular file here means the link was replaced,
    // not written through.
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(report)));
    std::ifstream in(report, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const bytes written((std::istreambuf_iterator<char>(in)), {});
    // The report holds the coded stream without the compression byte: 11 of the 12 payload bytes.
    EXPECT_EQ(written, bytes(bad.begin() + 1, bad.end()));
    std::ifstream v(victim);
    std::string kept;
    v >> kept;
    EXPECT_EQ(kept, "keep");
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    // No permission bit may be set for the group or for others.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
