/*
 * Checks the conversion of cursor masks and colour rows to 32-bit pixels, and the building of
 * finished video frames from a solid colour or a bitmap. The mask tests work on text pictures:
 * Masks turns a drawing into AND and XOR bytes, Convert runs the conversion on them, and Picture
 * turns the pixels back into text for comparison. The frame tests compare the frame's bytes
 * directly, then try to set an attribute, which must fail because a finished frame is locked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"

namespace {

using namespace Orrery;

// A picture as text: '.' transparent, 'B' black, 'W' white, '?' anything else.
std::vector<std::string> Picture(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
    std::vector<std::string> rows;
    for (uint32_t y = 0; y < height; ++y) {
        std::string row;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &pixels[(y * width + x) * 4];
            // Alpha is tested first, so a fully transparent pixel reads as '.' whatever its colour
            // bytes hold.
            if (p[3] == 0) row += '.';
            else if (p[0] == 0 && p[1] == 0 && p[2] == 0) row += 'B';
            else if (p[0] == 255 && p[1] == 255 && p[2] == 255) row += 'W';
            else row += '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// Masks from a text shape: '.' transparent, 'B' black, 'W' white, 'I' inverting;
// one byte a row (width <= 8).
void Masks(const std::vector<std::string>& shape, std::vector<uint8_t>& and_mask, std::vector<uint8_t>& xor_mask) {
    for (const std::string& row : shape) {
        uint8_t a = 0, x = 0;
        for (size_t i = 0; i < row.size(); ++i) {
            // The leftmost pixel is the highest bit. The row ".BIB." gives an AND byte of 0xA8,
            // from pixels 0, 2 and 4, and an XOR byte of 0x20, from pixel 2. Past eight pixels the
            // bit would be shifted out and the pixel lost.
            const uint8_t bit = static_cast<uint8_t>(0x80 >> i);
            if (row[i] == '.' || row[i] == 'I') a |= bit;
            if (row[i] == 'W' || row[i] == 'I') x |= bit;
        }
        and_mask.push_back(a);
        xor_mask.push_back(x);
    }
}

std::vector<std::string> Convert(const std::vector<std::string>& shape) {
    std::vector<uint8_t> and_mask, xor_mask;
    Masks(shape, and_mask, xor_mask);
    // The width comes from the first row, so a shape needs at least one row and the others must be
    // as long.
    const auto width = static_cast<uint32_t>(shape[0].size()), height = static_cast<uint32_t>(shape.size());
    // The filler 0x77 reads back as '?', so a pixel that the conversion fails to write cannot pass
    // for a transparent or black one.
    std::vector<uint8_t> out(width * height * 4, 0x77);
    ConvertMonochromeCursor(width, height, 1, and_mask.data(), xor_mask.data(), out.data());
    return Picture(out, width, height);
}

// Inverting pixels turn black, and transparent pixels directly above, below or beside the shape
// turn white. Diagonal contact does not count: the corner at the top left touches a black pixel
// only diagonally and stays transparent.
TEST(CursorShapes, InvertingShapeWithoutWhiteGainsAnOutline) {
    const std::vector<std::string> beam = {
        ".....",
        ".BIB.",
        "..I..",
        ".BIB.",
        ".....",
    };
    EXPECT_EQ(Convert(beam), (std::vector<std::string>{
                                 ".WWW.",
                                 "WBBBW",
                                 ".WBW.",
                                 "WBBBW",
                                 ".WWW.",
                             }));
}

// One white pixel is enough to leave the outline out, but the inverting pixel still turns black.
TEST(CursorShapes, ShapeWithWhiteGainsNone) {
    const std::vector<std::string> arrow = {
        "....",
        ".WI.",
        ".BB.",
        "....",
    };
    EXPECT_EQ(Convert(arrow), (std::vector<std::string>{"....", ".WB.", ".BB.", "...."}));
}

TEST(CursorShapes, ColourRowsAreCopiedOrSwapped) {
    // The two 0xEE bytes pad the row. They must be skipped, as the output is packed and has room
    // for just 2 x 4 bytes.
    const uint8_t color[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE};  // one 2-pixel row, stride 10
    uint8_t out[8] = {};
    CopyCursorBits(2, 1, 10, 32, nullptr, color, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Swapping exchanges the first and third byte of a pixel and leaves the second and the alpha
    // in place.
    CopyCursorBitsSwapped(2, 1, 10, 32, nullptr, color, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
    // Mask bits count from the high end, so 0b10100000 has pixels 0 and 2 set.
    const uint8_t row[] = {0b10100000};
    EXPECT_TRUE(TestMaskBit(row, 0));
    EXPECT_FALSE(TestMaskBit(row, 1));
    EXPECT_TRUE(TestMaskBit(row, 2));
}

TEST(ReadyFrames, SolidColourFrameIsLockedBgra) {
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    com_ptr<IContainer> frame;
    ASSERT_TRUE(CreateSolidColorFrame(1, 2, 3, allocator.get(), frame.put()));
    // 16 bytes are four pixels of four bytes, which the loop below checks one by one.
    ASSERT_EQ(GetFrameDataLength(frame.get()), 16u);
    const uint8_t* data = GetFrameData(frame.get());
    for (int i = 0; i < 4; ++i) {
        // The arguments 1, 2, 3 come out reversed, as blue is stored first, followed by an opaque
        // alpha.
        EXPECT_EQ(std::vector<uint8_t>(data + i * 4, data + i * 4 + 4), (std::vector<uint8_t>{3, 2, 1, 255}));
    }
    EXPECT_EQ(frame->SetInt32(key::video_rotation, 90), err::failed) << "locked";
    EXPECT_TRUE(IsValidVideoFrame(frame.get(), 0));
}

// A bottom-up 24-bit bitmap becomes a locked top-down BGRA frame with opaque
// alpha; anything that is not a bitmap makes no frame.
TEST(ReadyFrames, BitmapBecomesATopDownBgraFrame) {
    namespace gdi = compat::win::gdi;
    gdi::bitmap_info info;
    info.header.width = 3;
    info.header.height = 2;  // bottom-up rows
    info.header.bit_count = 24;
    void* bits = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    ASSERT_NE(bitmap, nullptr);
    // Rows of 9 bytes padded to 12; the first stored row is the picture's bottom.
    const uint8_t stored[24] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0,
                                20, 21, 22, 23, 24, 25, 26, 27, 28, 0, 0, 0};
    // The source has 2 x 12 = 24 bytes and the frame 2 x 3 x 4 = 24 as well. The equal length
    // therefore proves little, and the byte comparison below is what shows that padding was
    // dropped and alpha added.
    std::memcpy(bits, stored, sizeof stored);

    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    com_ptr<IContainer> frame;
    ASSERT_TRUE(CreateVideoFrameFromImage(bitmap, allocator.get(), frame.put()));
    EXPECT_EQ(GetFrameFormatValue(frame.get()), 10);
    const OrrerySize size = GetFrameSize(frame.get());
    EXPECT_EQ(size.width, 3);
    EXPECT_EQ(size.height, 2);
    ASSERT_EQ(GetFrameDataLength(frame.get()), 24u);
    const uint8_t* data = GetFrameData(frame.get());
    const std::vector<uint8_t> expected = {20, 21, 22, 255, 23, 24, 25, 255, 26, 27, 28, 255,
                                           10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255};
    EXPECT_EQ(std::vector<uint8_t>(data, data + 24), expected);
    EXPECT_TRUE(IsValidVideoFrame(frame.get(), 0));
    EXPECT_EQ(frame->SetInt32(key::video_rotation, 90), err::failed) << "locked";

    com_ptr<IContainer> none;
    EXPECT_FALSE(CreateVideoFrameFromImage(nullptr, allocator.get(), none.put()));
    // A region is a live handle of the wrong kind, which tests more than null does: the kind of
    // object has to be checked as well.
    gdi::hrgn region = gdi::create_rect_rgn(0, 0, 4, 4);
    EXPECT_FALSE(CreateVideoFrameFromImage(reinterpret_cast<gdi::hbitmap>(region), allocator.get(), none.put()));
    EXPECT_EQ(none.get(), nullptr);
    gdi::delete_object(region);
    gdi::delete_object(bitmap);
}

}  // namespace
