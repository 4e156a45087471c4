#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"

namespace {

using namespace Orrery;

com_ptr<IContainer> NewContainer() {
    com_ptr<IContainer> c;
    EXPECT_EQ(CreateContainer(c.put()), err::ok);
    return c;
}

com_ptr<IMemoryBuffer> Buffer(uint32_t size) {
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(size, 64, buffer.put()), err::ok);
    return buffer;
}

// A memory video frame of the given format and size, with a buffer of `length`.
com_ptr<IContainer> VideoFrame(int32_t format, int32_t width, int32_t height, uint32_t length) {
    auto frame = NewContainer();
    const OrrerySize size{width, height};
    EXPECT_TRUE(SetFrameFormat(frame.get(), format));
    EXPECT_TRUE(SetFrameSize(frame.get(), &size));
    EXPECT_TRUE(SetFrameTimestamp(frame.get(), 1234));
    EXPECT_TRUE(SetFrameBuffer(frame.get(), Buffer(length).get()));
    return frame;
}

TEST(FrameAttributes, SizePairsPackWidthHigh) {
    auto frame = NewContainer();
    const OrrerySize size{640, 480};
    ASSERT_TRUE(SetFrameSize(frame.get(), &size));
    uint64_t packed = 0;
    ASSERT_EQ(frame->GetUInt64(key::video_size, &packed), err::ok);
    EXPECT_EQ(packed, (uint64_t{640} << 32) | 480);

    ASSERT_TRUE(SetContainerSizePairSigned(frame.get(), key::cursor_hot_spot, 5, -3));
    int32_t first = 0, second = 0;
    ASSERT_EQ(GetContainerSizePairSigned(frame.get(), key::cursor_hot_spot, &first, &second), err::ok);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, -3);
}

TEST(FrameAttributes, RectangleDefaultsToThePicture) {
    auto frame = NewContainer();
    const OrrerySize size{320, 200};
    SetFrameSize(frame.get(), &size);
    OrreryRect rect = GetFrameRect(frame.get());
    EXPECT_TRUE(rect.Equals({0, 0, 320, 200}));
    const OrreryRect zero_width{10, 10, 0, 50};
    SetFrameRect(frame.get(), &zero_width);
    EXPECT_TRUE(GetFrameRect(frame.get()).Equals({0, 0, 320, 200}));
    const OrreryRect part{10, 20, 30, 40};
    SetFrameRect(frame.get(), &part);
    EXPECT_TRUE(GetFrameRect(frame.get()).Equals(part));
}

TEST(FrameAttributes, ByteItemsKeepTheLowBits) {
    auto frame = NewContainer();
    ASSERT_TRUE(SetCursorFrameBitsPerPixel(frame.get(), 0x120));
    EXPECT_EQ(GetCursorFrameBitsPerPixel(frame.get()), 0x20);
    frame->LockStore();
    EXPECT_FALSE(SetCursorFrameBitsPerPixel(frame.get(), 1)) << "a locked frame refuses";
}

TEST(FrameAttributes, ASPixelsFromRawPointerAreCopiedIntoAnOwnedBuffer) {
    auto source = NewContainer();
    std::vector<uint8_t> pixels = {9, 8, 7, 6, 5};
    ASSERT_TRUE(SetASFramePointer(source.get(), pixels.data()));
    ASSERT_TRUE(SetASFrameDataLength(source.get(), 5));
    EXPECT_EQ(GetASFrameData(source.get()), pixels.data());
    EXPECT_EQ(GetASFrameDataLength(source.get()), 5u);

    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CRecyclableMemoryBufferAllocator::Create("test", 64, allocator.put()), err::ok);
    auto target = NewContainer();
    ASSERT_EQ(CopyASFrameToOwnedBuffer(source.get(), allocator.get(), target.get()), err::ok);
    pixels.assign(5, 0);  // the delivery is over
    ASSERT_EQ(GetASFrameDataLength(target.get()), 5u);
    EXPECT_EQ(std::memcmp(GetASFrameData(target.get()), "\x09\x08\x07\x06\x05", 5), 0);
    int32_t type = 0;
    EXPECT_EQ(target->GetItemType(key::as_pointer, &type), err::item_not_found);
    EXPECT_EQ(target->GetItemType(key::as_pointer_length, &type), err::item_not_found);
}

TEST(FrameChecks, FormatParityAndRegion) {
    struct Case {
        int32_t format, width, height;
        OrreryRect rect;
        bool valid;
    };
    const Case cases[] = {
        {kFormatYUY2, 641, 480, {0, 0, 641, 480}, false},
        {kFormatYUY2, 640, 481, {0, 0, 640, 481}, true},
        {kFormatI420, 640, 480, {2, 2, 100, 100}, true},
        {kFormatI420, 640, 480, {1, 2, 100, 100}, false},
        {kFormatBGRA32, 3, 3, {1, 1, 1, 1}, true},
        {kFormatBGRA32, 640, 480, {0, 0, 0, 480}, false},
        {42, 640, 480, {0, 0, 640, 480}, false},
        // The rectangle must end inside the picture, without wrapping.
        {kFormatBGRA32, 640, 480, {600, 0, 100, 480}, false},
        {kFormatBGRA32, 640, 480, {0, 400, 640, 100}, false},
        {kFormatBGRA32, 640, 480, {-2, 0, 640, 480}, false},
        {kFormatBGRA32, 640, 480, {0, 0, 640, 480}, true},
    };
    for (const auto& c : cases) {
        const OrrerySize size{c.width, c.height};
        EXPECT_EQ(IsValidVideoRegion(c.format, 0, size, c.rect), c.valid)
            << c.format << " " << c.width << "x" << c.height << " rect " << c.rect.x << "," << c.rect.y << ","
            << c.rect.width << "," << c.rect.height;
    }
    EXPECT_FALSE(IsValidVideoFormatForSize(kFormatBGRA32, 2, {4, 4})) << "range flag";
}

TEST(FrameChecks, VideoFrameDefaultsAndBufferSize) {
    auto frame = VideoFrame(kFormatI420, 64, 48, 64 * 48 * 3 / 2);
    EXPECT_TRUE(IsValidVideoFrame(frame.get(), 0));
    EXPECT_TRUE(IsValidVideoFrame(frame.get(), 1));
    EXPECT_FALSE(IsValidVideoFrame(frame.get(), 2)) << "no hardware picture";
    EXPECT_FALSE(IsValidVideoFrame(frame.get(), 3));

    SetFrameRotation(frame.get(), 45);
    EXPECT_FALSE(IsValidVideoFrame(frame.get(), 0));
    SetFrameRotation(frame.get(), 270);
    EXPECT_TRUE(IsValidVideoFrame(frame.get(), 0));

    auto short_buffer = VideoFrame(kFormatI420, 64, 48, 64 * 48 * 3 / 2 - 1);
    EXPECT_FALSE(IsValidVideoFrame(short_buffer.get(), 0));
    auto no_stamp = VideoFrame(kFormatBGRA32, 4, 4, 64);
    no_stamp->DeleteItem(key::video_timestamp);
    EXPECT_FALSE(IsValidVideoFrame(no_stamp.get(), 0));
    // An optional item of the wrong type fails the check.
    auto odd_range = VideoFrame(kFormatBGRA32, 4, 4, 64);
    odd_range->SetUInt64(key::video_range, 0);
    EXPECT_FALSE(IsValidVideoFrame(odd_range.get(), 0));
}

TEST(FrameChecks, CursorBits) {
    // A 1-bit cursor of width 33 has 8-byte mask rows.
    EXPECT_TRUE(IsValidCursorBits({33, 4}, 8, 1, 32, 32));
    EXPECT_FALSE(IsValidCursorBits({33, 4}, 8, 1, 31, 32));
    EXPECT_TRUE(IsValidCursorBits({10, 2}, 40, 32, 8, 80));
    EXPECT_FALSE(IsValidCursorBits({10, 2}, 39, 32, 8, 80)) << "stride below width x 4";
    EXPECT_FALSE(IsValidCursorBits({10, 2}, 40, 24, 8, 80));
    EXPECT_FALSE(IsValidCursorBits({0, 2}, 40, 32, 8, 80));
}

// A cursor frame with every item a check needs: a 33 x 4 shape, rows of
// `stride` bytes, `bits` bits a pixel (stored as given), and the two buffers.
com_ptr<IContainer> CursorFrame(int32_t bits, int32_t stride, uint32_t mask_length, uint32_t color_length) {
    auto frame = NewContainer();
    const OrrerySize zero{0, 0};
    SetCursorFrameId(frame.get(), 1);
    SetCursorFrameTimestamp(frame.get(), 2);
    SetCursorFrameColorPlanes(frame.get(), 1);
    SetCursorFrameHotSpot(frame.get(), &zero);
    SetCursorFrameShapeSize(frame.get(), 33, 4);
    SetCursorFrameDisplaySize(frame.get(), &zero);
    SetCursorFramePosition(frame.get(), &zero);
    SetCursorFrameStride(frame.get(), stride);
    SetAttributeInt(frame.get(), key::cursor_bits_per_pixel, bits);
    SetCursorFrameMaskBuffer(frame.get(), Buffer(mask_length).get());
    SetCursorFrameColorBuffer(frame.get(), Buffer(color_length).get());
    return frame;
}

TEST(FrameChecks, CursorFrameNeedsEveryItemAndBigEnoughBuffers) {
    EXPECT_TRUE(IsValidCursorFrame(CursorFrame(1, 8, 32, 32).get()));
    EXPECT_FALSE(IsValidCursorFrame(CursorFrame(1, 8, 31, 32).get())) << "8-byte mask rows";
    EXPECT_TRUE(IsValidCursorFrame(CursorFrame(32, 132, 32, 528).get()));
    EXPECT_FALSE(IsValidCursorFrame(CursorFrame(32, 132, 32, 527).get())) << "colour rows of the stride";
    // The bit depth is read as a byte.
    EXPECT_TRUE(IsValidCursorFrame(CursorFrame(0x120, 132, 32, 528).get()));
    EXPECT_TRUE(IsValidCursorFrame(CursorFrame(0x101, 132, 32, 32).get())) << "1 bit: colour rows are mask rows";
    EXPECT_FALSE(IsValidCursorFrame(CursorFrame(24, 132, 32, 528).get()));
    for (const IID& missing : {key::cursor_id, key::cursor_timestamp, key::cursor_color_planes, key::cursor_hot_spot,
                               key::cursor_shape_size, key::cursor_display_size, key::cursor_position,
                               key::cursor_stride, key::cursor_bits_per_pixel, key::cursor_mask, key::cursor_color}) {
        SCOPED_TRACE(missing.data1);
        auto frame = CursorFrame(1, 8, 32, 32);
        ASSERT_EQ(frame->DeleteItem(missing), err::ok);
        EXPECT_FALSE(IsValidCursorFrame(frame.get()));
    }
}

TEST(FrameChecks, AudioFrameNeedsItsItemsAndSamples) {
    auto frame = NewContainer();
    SetAudioFrameTimestamp(frame.get(), 1);
    SetAudioFrameChannels(frame.get(), 2);
    SetAudioFrameSampleRate(frame.get(), 48000);
    EXPECT_FALSE(IsValidAudioFrame(frame.get()));
    SetFrameBitsPerSample16(frame.get());
    SetAudioFrameBuffer(frame.get(), Buffer(0).get());
    EXPECT_FALSE(IsValidAudioFrame(frame.get())) << "no samples";
    SetAudioFrameBuffer(frame.get(), Buffer(1920).get());
    EXPECT_TRUE(IsValidAudioFrame(frame.get()));
}

}  // namespace
