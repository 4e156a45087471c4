// The two side records byte for byte, read back by Python's struct module
// from the layout written in the test (not from our header).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "as/vantor/asproxy/media/side_record.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

// Reads the record and prints its fields, one per line.
constexpr const char* kReader = R"PY(
import struct, sys
record = bytes.fromhex(sys.argv[2])
if sys.argv[1] == "picture":
    assert len(record) == 72, len(record)
    # sar w, h; dar w, h; range byte; picture type byte; 2 reserved; display w, h;
    # rect x, y, w, h (signed); 4 reserved; 8 reserved; ROI pointer; mask word
    fields = struct.unpack("<4I B B 2x 2I 4i 4x Q Q Q", record)
else:
    assert len(record) == 36, len(record)
    # frame number; 1 byte; layer; words 1, 2; the word 1 at 12; five more words
    fields = struct.unpack("<H B B 2I I 5I", record)
print("\n".join(str(f) for f in fields))
)PY";

// Passes the record as hex text to the Python reader and returns one field per line. A wrong
// record length trips the reader's assert, which shows up here as a non-zero status with Python's
// error text.
std::string read_with_python(const char* kind, const void* record, size_t size) {
    const auto r = test_support::run_python(kReader, {kind, test_support::to_hex(record, size)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Neighbouring fields mostly get different values, so a swapped or shifted field changes the
// printed list. The negative rectangle values check that those fields are signed.
TEST(SideRecord, PictureRecordFieldsSitWherePythonReadsThem) {
    static const uint8_t roi[64] = {};
    ns_util::rvcDecodedSideInfo side;
    side.sar_width = 4;
    side.sar_height = 3;
    side.dar_width = 16;
    side.dar_height = 9;
    side.video_range = 2;
    side.picture_type = ns_util::kSidePictureKey;
    side.display_width = 1920;
    side.display_height = 1080;
    side.rect_x = 8;
    side.rect_y = -2;
    side.rect_width = 1904;
    side.rect_height = -1;
    side.roi_record = roi;
    // Eight different bytes, so a wrong offset or width gives another number.
    side.no_postprocess = 0x0102030405060708ull;
    uint8_t bytes[sizeof(side)];
    std::memcpy(bytes, &side, sizeof(bytes));
    // The 0 after -1 is the reserved eight-byte word, which the test never sets; the four padding
    // bytes before it are skipped by the reader and print nothing.
    const std::string expected = "4\n3\n16\n9\n2\n2\n1920\n1080\n8\n-2\n1904\n-1\n0\n" +
                                 std::to_string(reinterpret_cast<uintptr_t>(roi)) + "\n" +
                                 std::to_string(0x0102030405060708ull) + "\n";
    EXPECT_EQ(read_with_python("picture", bytes, sizeof(bytes)), expected);
}

TEST(SideRecord, CameraViewOfTheBlockReadsTheSameBytes) {
    ns_util::rvcDecodedSideInfo side;
    side.sar_width = 40;
    side.sar_height = 33;
    side.video_range = 1;
    side.picture_type = ns_util::kSidePictureNonKey;
    side.rect_x = 2;
    side.rect_y = 4;
    side.rect_width = 640;
    side.rect_height = 360;
    ns_util::rvcDecodedPictureInfo camera;
    // The copy is sized by the camera type, so the camera view covers the leading bytes of the
    // side record.
    std::memcpy(static_cast<void*>(&camera), &side, sizeof(camera));
    EXPECT_EQ(camera.sar_num, 40u);
    EXPECT_EQ(camera.sar_den, 33u);
    EXPECT_EQ(camera.range_code, 1);
    EXPECT_EQ(camera.visible_x, 2);
    EXPECT_EQ(camera.visible_y, 4);
    EXPECT_EQ(camera.visible_w, 640);
    EXPECT_EQ(camera.visible_h, 360);
}

TEST(SideRecord, UnitRecordCarriesFrameNumberLayerAndTheOne) {
    struct row {
        uint16_t number;
        uint8_t layer;
    };
    // The rows take the frame number to both ends of its 16 bits, which would expose a number
    // spilling into the byte or layer beside it.
    for (const row r : {row{0, 0}, row{7, 2}, row{0xFFFF, 1}, row{0x1234, 4}}) {
        ns_util::rvcDecodeSideInput side;
        // Filling the words first exposes one that FillShareUnitSide leaves alone: it would print
        // 4008636142 instead of 0 or 1.
        for (uint32_t& w : side.words) w = 0xEEEEEEEEu;
        ns_util::FillShareUnitSide(&side, r.number, r.layer);
        // For number 0x1234 and layer 4 the lines are 4660, 0, 4, 0, 0, 1 and five zeros; the 1 is
        // the word at byte 12.
        const std::string expected = std::to_string(r.number) + "\n0\n" + std::to_string(r.layer) + "\n0\n0\n1\n0\n0\n0\n0\n0\n";
        EXPECT_EQ(read_with_python("unit", &side, sizeof(side)), expected);
        EXPECT_EQ(ns_util::ShareUnitFrameNumber(side), r.number);
        EXPECT_EQ(ns_util::ShareUnitLayer(side), r.layer);
    }
}

}  // namespace
