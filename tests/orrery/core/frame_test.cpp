/*
 * Checks how frame items are stored in an attribute container and which frames the validity checks
 * accept. The attribute tests write through a named setter, read the raw item under its key, then
 * read it again through the matching getter, so a wrong key, type or packing shows up even when
 * setter and getter agree with each other. Tables of function pointers put whole families of
 * accessors through the same steps. The validity tests start from a complete frame made by a
 * helper and spoil one thing at a time, so a refusal can be traced to that one change.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"

namespace {

using namespace Orrery;

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed creation is
// therefore recorded, but the test goes on with whatever the pointer holds.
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
    // Range, rotation and rectangle are left out on purpose of no item being set: a frame from
    // here that passes a check shows that these three are optional.
    auto frame = NewContainer();
    const OrrerySize size{width, height};
    EXPECT_TRUE(SetFrameFormat(frame.get(), format));
    EXPECT_TRUE(SetFrameSize(frame.get(), &size));
    EXPECT_TRUE(SetFrameInt_69DF7BB1(frame.get(), 1234));
    // The temporary holder drops its reference at the end of this statement, so from then on the
    // buffer lives through the frame's own reference.
    EXPECT_TRUE(SetFrameBuffer(frame.get(), Buffer(length).get()));
    return frame;
}

TEST(FrameAttributes, SizePairsPackWidthHigh) {
    auto frame = NewContainer();
    const OrrerySize size{640, 480};
    ASSERT_TRUE(SetFrameSize(frame.get(), &size));
    uint64_t packed = 0;
    ASSERT_EQ(frame->GetUInt64(key::video_size, &packed), err::ok);
    // Width takes the upper 32 bits and height the lower: 640 is 0x280 and 480 is 0x1E0, giving
    // 0x00000280000001E0.
    EXPECT_EQ(packed, (uint64_t{640} << 32) | 480);

    // The negative second value is the point here. -3 is 0xFFFFFFFD in the lower half; if it were
    // sign-extended to 64 bits before packing, the upper half would become all ones and the 5
    // would be lost.
    ASSERT_TRUE(SetContainerSizePairSigned(frame.get(), key::cursor_hot_spot, 5, -3));
    int32_t first = 0, second = 0;
    ASSERT_EQ(GetContainerSizePairSigned(frame.get(), key::cursor_hot_spot, &first, &second), err::ok);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, -3);
}

TEST(FrameAttributes, RectangleDefaultsToThePicture) {
    auto frame = NewContainer();
    const OrrerySize size{320, 200};
    // The rectangle getter falls back on this size, so it has to be set before the first read.
    SetFrameSize(frame.get(), &size);
    OrreryRect rect = GetFrameRect(frame.get());
    EXPECT_TRUE(rect.Equals({0, 0, 320, 200}));
    // A rectangle without width counts as no rectangle, so the getter answers the whole picture
    // again although an item has been written.
    const OrreryRect zero_width{10, 10, 0, 50};
    SetFrameRect(frame.get(), &zero_width);
    EXPECT_TRUE(GetFrameRect(frame.get()).Equals({0, 0, 320, 200}));
    const OrreryRect part{10, 20, 30, 40};
    SetFrameRect(frame.get(), &part);
    EXPECT_TRUE(GetFrameRect(frame.get()).Equals(part));
}

TEST(FrameAttributes, ByteItemsKeepTheLowBits) {
    auto frame = NewContainer();
    // 0x120 is 256 + 32; only the low byte, 0x20, is kept.
    ASSERT_TRUE(SetFrameInt_0AE2E556(frame.get(), 0x120));
    EXPECT_EQ(GetFrameInt_0AE2E556(frame.get()), 0x20);
    frame->LockStore();
    EXPECT_FALSE(SetFrameInt_0AE2E556(frame.get(), 1)) << "a locked frame refuses";
}

// Each named accessor writes its own key with its own type, and its value
// getter answers 0 for a missing item or one of another type.
TEST(FrameAttributes, IntAccessorsUseTheirKeys) {
    // One row ties a key to the setter and getter that must use it. A setter and getter that
    // shared the same wrong key would agree with each other, so the key is also read directly.
    struct Case {
        const char* name;
        const IID* item;
        bool (*set)(IContainer*, int32_t);
        int32_t (*get)(IContainer*);
        int32_t stored;  // what a write of 0x1234 leaves in the frame
    };
    const Case cases[] = {
        {"video format", &key::video_format, SetFrameFormat, GetFrameFormatValue, 0x1234},
        {"video range", &key::video_range, SetFrameInt_27A82BF8, GetFrameInt_27A82BF8, 0x1234},
        {"video rotation", &key::video_rotation, SetFrameRotation, GetFrameRotationValue, 0x1234},
        {"video time stamp", &key::video_timestamp, SetFrameInt_69DF7BB1, GetFrameInt_69DF7BB1, 0x1234},
        {"AS format", &key::as_format, SetASFrameFormat, GetASFrameFormatValue, 0x1234},
        {"AS sequence", &key::as_sequence, SetASFrameInt_EFBF65FB, GetASFrameInt_EFBF65FB, 0x1234},
        {"AS time stamp", &key::as_timestamp, SetASFrameInt_9C24D870, GetASFrameInt_9C24D870, 0x1234},
        {"AS colour range", &key::as_color_range, SetASFrameInt_35CB1BE2, GetASFrameInt_35CB1BE2, 0x1234},
        {"cursor id", &key::cursor_id, SetFrameInt_62D4F9C0, GetFrameInt_62D4F9C0, 0x1234},
        {"cursor time stamp", &key::cursor_timestamp, SetFrameInt_62BCF985, GetFrameInt_62BCF985, 0x1234},
        {"cursor stride", &key::cursor_stride, SetFrameInt_B2F3410C, GetFrameIntValue_B2F3410C, 0x1234},
        {"cursor planes", &key::cursor_color_planes, SetFrameInt_33A172FE, GetFrameInt_33A172FE, 0x34},
        {"cursor depth", &key::cursor_bits_per_pixel, SetFrameInt_0AE2E556, GetFrameInt_0AE2E556, 0x34},
        {"audio channels", &key::audio_channels, SetFrameInt_02EC4DF7, GetFrameInt_02EC4DF7, 0x1234},
        {"audio rate", &key::audio_rate, SetFrameInt_1E0718BB, GetFrameInt_1E0718BB, 0x1234},
        {"audio layout", &key::audio_layout, SetFrameInt_B7DACB8C, GetFrameIntValue_B7DACB8C, 0x1234},
        {"audio time stamp", &key::audio_timestamp, SetFrameInt_02BE271A, GetFrameInt_02BE271A, 0x1234},
    };
    // 0x1234 has different high and low bytes, which separates accessors that keep the full value
    // from those that keep one byte: the planes and depth rows come back as 0x34.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new container for each row, so that an item left by an earlier row cannot hide a wrong
        // key.
        auto frame = NewContainer();
        EXPECT_EQ(c.get(frame.get()), 0) << "missing";
        ASSERT_TRUE(c.set(frame.get(), 0x1234));
        int32_t tag = 0, stored = 0;
        ASSERT_EQ(frame->GetItemType(*c.item, &tag), err::ok);
        // The byte-wide items are expected to carry the int32 tag too; only their value is
        // narrowed, not their type.
        EXPECT_EQ(tag, static_cast<int32_t>(ValueTag::int32));
        ASSERT_EQ(frame->GetInt32(*c.item, &stored), err::ok);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(c.get(frame.get()), c.stored);
        frame->LockStore();
        EXPECT_FALSE(c.set(frame.get(), 7)) << "a locked frame refuses";
        // Locking stops writes but not reads, and the refused 7 must not have replaced the stored
        // value.
        EXPECT_EQ(c.get(frame.get()), c.stored);

        auto other = NewContainer();
        // The number would fit in 32 bits, so a getter that converted it would answer 0x1234. The
        // expected 0 shows that the type tag decides, not the value.
        other->SetUInt64(*c.item, 0x1234);
        EXPECT_EQ(c.get(other.get()), 0) << "an item of another type";
    }

    auto audio = NewContainer();
    // This setter takes no value and writes 16 itself, so it does not fit the table above.
    ASSERT_TRUE(SetFrameBitsPerSample16(audio.get()));
    int32_t bits = 0;
    ASSERT_EQ(audio->GetInt32(key::audio_bits, &bits), err::ok);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(GetFrameInt_D6D467D5(audio.get()), 16);
}

TEST(FrameAttributes, SizeAndRectangleAccessorsUseTheirKeys) {
    struct SizeCase {
        const char* name;
        const IID* item;
        bool (*set)(IContainer*, const OrrerySize*);
        OrrerySize (*get)(IContainer*);
    };
    const SizeCase sizes[] = {
        {"video size", &key::video_size, SetFrameSize, GetFrameSize},
        {"AS size", &key::as_size, SetASFrameSize, GetASFrameSize},
        {"AS screen size", &key::as_screen_size, SetFrameSize_A7D81FA9, GetFrameSize_A7D81FA9},
        {"AS source size", &key::as_source_size, SetFrameSize_B75045DC, GetFrameSize_B75045DC},
        {"cursor hot spot", &key::cursor_hot_spot, SetFrameSize_064DFF84, GetFrameSize_064DFF84},
        {"cursor shape", &key::cursor_shape_size, SetFrameSize_C5550B6D, GetFrameSize_C5550B6D},
        {"cursor display size", &key::cursor_display_size, SetFrameSize_6983DA5F, GetFrameSize_6983DA5F},
        {"cursor position", &key::cursor_position, SetFrameSize_872A3203, GetFrameSize_872A3203},
    };
    for (const SizeCase& c : sizes) {
        SCOPED_TRACE(c.name);
        auto frame = NewContainer();
        EXPECT_TRUE(c.get(frame.get()).Equals({0, 0})) << "missing";
        // The negative height tests the packing: -7 becomes 0xFFFFFFF9 in the lower half and must
        // leave the 1920 in the upper half alone. Reading back has to restore the sign.
        const OrrerySize value{1920, -7};
        ASSERT_TRUE(c.set(frame.get(), &value));
        uint64_t packed = 0;
        ASSERT_EQ(frame->GetUInt64(*c.item, &packed), err::ok);
        EXPECT_EQ(packed, (uint64_t{1920} << 32) | 0xFFFFFFF9u);
        EXPECT_TRUE(c.get(frame.get()).Equals(value));
    }
    auto cursor = NewContainer();
    // This overload takes width and height separately. The table above can only hold the one
    // taking a pointer, which its function pointer type selects.
    ASSERT_TRUE(SetFrameSize_C5550B6D(cursor.get(), 32, 24));
    EXPECT_TRUE(GetFrameSize_C5550B6D(cursor.get()).Equals({32, 24}));

    struct RectCase {
        const char* name;
        const IID* item;
        bool (*set)(IContainer*, const OrreryRect*);
        OrreryRect (*get)(IContainer*);
        // Each rectangle getter falls back on the size of its own family, so the row also names
        // the setter for that size.
        bool (*set_size)(IContainer*, const OrrerySize*);
    };
    const RectCase rects[] = {
        {"video", &key::video_rect, SetFrameRect, GetFrameRect, SetFrameSize},
        {"AS", &key::as_rect, SetASFrameRect, GetASFrameRect, SetASFrameSize},
    };
    for (const RectCase& c : rects) {
        SCOPED_TRACE(c.name);
        auto frame = NewContainer();
        // With nothing to fall back on, the answer is an empty rectangle, not an error.
        EXPECT_TRUE(c.get(frame.get()).Equals({0, 0, 0, 0})) << "neither rectangle nor size";
        const OrrerySize size{64, 48};
        ASSERT_TRUE(c.set_size(frame.get(), &size));
        EXPECT_TRUE(c.get(frame.get()).Equals({0, 0, 64, 48}));
        // The negative y shows that signed coordinates survive: -2 is stored as the bytes FE FF FF
        // FF.
        const OrreryRect rect{1, -2, 30, 40};
        ASSERT_TRUE(c.set(frame.get(), &rect));
        // x, y, width, height as 32-bit little-endian values.
        const uint8_t expected[16] = {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 30, 0, 0, 0, 40, 0, 0, 0};
        uint8_t blob[16] = {};
        uint32_t length = 0;
        ASSERT_EQ(frame->GetBlob(*c.item, blob, sizeof(blob), &length), err::ok);
        EXPECT_EQ(length, 16u);
        // Comparing raw bytes fixes the field order and width of the stored blob, which a round
        // trip through setter and getter could not reveal.
        EXPECT_EQ(std::memcmp(blob, expected, sizeof(blob)), 0);
        EXPECT_TRUE(c.get(frame.get()).Equals(rect));
        const OrreryRect no_height{5, 5, 10, 0};
        // The setter accepts a rectangle without height; it is the getter that treats it as absent
        // and returns the 64 x 48 picture.
        ASSERT_TRUE(c.set(frame.get(), &no_height));
        EXPECT_TRUE(c.get(frame.get()).Equals({0, 0, 64, 48}));
    }
}

TEST(FrameAttributes, BufferAccessorsUseTheirKeys) {
    // Buffers have two getters, one for the address and one for the length, and both must follow
    // the same key as the setter.
    struct Case {
        const char* name;
        const IID* item;
        bool (*set)(IContainer*, IMemoryBuffer*);
        uint8_t* (*data)(IContainer*);
        uint32_t (*length)(IContainer*);
    };
    const Case cases[] = {
        {"video", &key::video_buffer, SetFrameBuffer, GetFrameData, GetFrameDataLength},
        {"AS", &key::as_buffer, SetASFrameBuffer, GetASFrameData, GetASFrameDataLength},
        {"cursor mask", &key::cursor_mask, SetFrameBuffer_D4B67E0D, GetFrameData_D4B67E0D,
         GetFrameDataLength_D4B67E0D},
        {"cursor colour", &key::cursor_color, SetFrameBuffer_A88B0B42, GetFrameData_A88B0B42,
         GetFrameDataLength_A88B0B42},
        {"audio", &key::audio_buffer, SetFrameBuffer_561D9C5A, GetFrameData_561D9C5A, GetFrameDataLength_561D9C5A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = NewContainer();
        // A missing buffer reads as a null address and length 0, so callers can test either one.
        EXPECT_EQ(c.data(frame.get()), nullptr);
        EXPECT_EQ(c.length(frame.get()), 0u);
        auto buffer = Buffer(100);
        ASSERT_TRUE(c.set(frame.get(), buffer.get()));
        com_ptr<IMemoryBuffer> held;
        ASSERT_EQ(frame->GetUnknown(*c.item, IID_IMemoryBuffer, held.put_void()), err::ok);
        // The very same object must come back: the frame keeps a reference to the buffer and does
        // not copy its bytes.
        EXPECT_EQ(held.get(), buffer.get());
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        EXPECT_EQ(c.data(frame.get()), data);
        EXPECT_EQ(c.length(frame.get()), 100u);

        auto other = NewContainer();
        // Puts a number under the buffer's key; the getters must notice the type and not take the
        // number for an object.
        other->SetInt32(*c.item, 1);
        EXPECT_EQ(c.data(other.get()), nullptr) << "an item of another type";
        EXPECT_EQ(c.length(other.get()), 0u);
    }
}

// A hardware frame's picture: answers its surface's shared handle.
class FakeAccelFrame : public CKplUnknown, public IVideoAccelFrame {
public:
    // The handle is borrowed: it is only handed back, never read through or released.
    explicit FakeAccelFrame(void* handle) : handle_(handle) {}
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        // Answers its own interface here and leaves the rest, including a null `out`, to the base
        // class.
        if (out != nullptr && iid == IID_IVideoAccelFrame) return Answer(static_cast<IVideoAccelFrame*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // Both calls go to the count in CKplUnknown, so references taken through either base class
    // govern one lifetime.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode GetSharedHandle(void** out) override {
        *out = handle_;
        return err::ok;
    }

private:
    void* handle_;
};

TEST(FrameAttributes, AcceleratedFrameAnswersItsSurface) {
    auto frame = NewContainer();
    EXPECT_EQ(GetFrameAccelHandle(frame.get()), nullptr);
    // Only the address of this local matters; it serves as a handle value that is easy to
    // recognise.
    int surface = 0;
    com_ptr<FakeAccelFrame> accel(new FakeAccelFrame(&surface));
    // The object has two base classes, and the cast states through which of them it is passed.
    ASSERT_TRUE(SetFrameAccelFrame(frame.get(), static_cast<IVideoAccelFrame*>(accel.get())));
    EXPECT_EQ(GetFrameAccelHandle(frame.get()), &surface);
    // An object that is not a hardware frame answers nothing.
    auto plain = NewContainer();
    // Replaces the item set above with a container, which is a valid object but does not offer the
    // hardware frame interface. The getter must then answer null and not the earlier handle.
    ASSERT_TRUE(SetFrameAccelFrame(frame.get(), plain.get()));
    EXPECT_EQ(GetFrameAccelHandle(frame.get()), nullptr);
}

TEST(FrameAttributes, ASPixelsFromRawPointerAreCopiedIntoAnOwnedBuffer) {
    auto source = NewContainer();
    std::vector<uint8_t> pixels = {9, 8, 7, 6, 5};
    ASSERT_TRUE(SetASFramePointer(source.get(), pixels.data()));
    ASSERT_TRUE(SetASFrameDataLength(source.get(), 5));
    // The address is the vector's own, so at this stage the frame merely points at memory it does
    // not own.
    EXPECT_EQ(GetASFrameData(source.get()), pixels.data());
    EXPECT_EQ(GetASFrameDataLength(source.get()), 5u);

    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CRecyclableMemoryBufferAllocator::Create("test", 64, allocator.put()), err::ok);
    auto target = NewContainer();
    ASSERT_EQ(CopyASFrameToOwnedBuffer(source.get(), allocator.get(), target.get()), err::ok);
    // Overwrites the source pixels in place. Had the copy only taken over the pointer, the
    // comparison below would find zeros.
    pixels.assign(5, 0);  // the delivery is over
    ASSERT_EQ(GetASFrameDataLength(target.get()), 5u);
    // Compared with a literal because the source vector no longer holds the original bytes.
    EXPECT_EQ(std::memcmp(GetASFrameData(target.get()), "\x09\x08\x07\x06\x05", 5), 0);
    int32_t type = 0;
    // The raw pointer and its length must not travel to the copy, since they describe memory that
    // is valid only during the delivery.
    EXPECT_EQ(target->GetItemType(key::as_pointer, &type), err::item_not_found);
    EXPECT_EQ(target->GetItemType(key::as_pointer_length, &type), err::item_not_found);
}

TEST(FrameChecks, FormatParityAndRegion) {
    struct Case {
        int32_t format, width, height;
        OrreryRect rect;
        bool valid;
    };
    // The rows show that the parity rule depends on the format. YUY2 refuses width 641 but takes
    // height 481, I420 refuses a region starting at x = 1, and BGRA32 takes odd values throughout.
    // Among the bounds rows, 600 + 100 = 700 passes the width of 640 and 400 + 100 = 500 passes
    // the height of 480. A region from -2 with width 640 would end at 638, inside the picture, and
    // is refused for its negative start.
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
        EXPECT_EQ(IsValidPictureDesc(c.format, 0, size, c.rect), c.valid)
            << c.format << " " << c.width << "x" << c.height << " rect " << c.rect.x << "," << c.rect.y << ","
            << c.rect.width << "," << c.rect.height;
    }
    // The rows above pass 0 as the range flag and a 4 x 4 BGRA32 picture has no parity problem, so
    // the 2 is what gets refused.
    EXPECT_FALSE(IsValidPictureFormat(kFormatBGRA32, 2, {4, 4})) << "range flag";
}

TEST(FrameChecks, VideoFrameDefaultsAndBufferSize) {
    // I420 needs one byte per pixel plus two quarter-size chroma planes: 3072 + 768 + 768 = 4608
    // bytes, exactly the buffer's length.
    auto frame = VideoFrame(kFormatI420, 64, 48, 64 * 48 * 3 / 2);
    EXPECT_TRUE(IsValidVideoFrame(frame.get(), 0));
    // The second argument selects what the check asks for: 0 and 1 accept this memory frame, 2
    // wants a hardware picture, and 3 is refused.
    EXPECT_TRUE(IsValidVideoFrame(frame.get(), 1));
    EXPECT_FALSE(IsValidVideoFrame(frame.get(), 2)) << "no hardware picture";
    EXPECT_FALSE(IsValidVideoFrame(frame.get(), 3));

    // The frame passed without any rotation, so the item is optional, but once present its value
    // counts: 45 fails and 270 passes.
    SetFrameRotation(frame.get(), 45);
    EXPECT_FALSE(IsValidVideoFrame(frame.get(), 0));
    SetFrameRotation(frame.get(), 270);
    EXPECT_TRUE(IsValidVideoFrame(frame.get(), 0));

    // One byte under the 4608 needed, which pins the exact limit.
    auto short_buffer = VideoFrame(kFormatI420, 64, 48, 64 * 48 * 3 / 2 - 1);
    EXPECT_FALSE(IsValidVideoFrame(short_buffer.get(), 0));
    // 4 x 4 pixels of 4 bytes fill the 64 bytes exactly, so the deleted time stamp is the only
    // reason for refusal.
    auto no_stamp = VideoFrame(kFormatBGRA32, 4, 4, 64);
    no_stamp->DeleteItem(key::video_timestamp);
    EXPECT_FALSE(IsValidVideoFrame(no_stamp.get(), 0));
    // An optional item of the wrong type fails the check.
    auto odd_range = VideoFrame(kFormatBGRA32, 4, 4, 64);
    // Leaving the range out is fine, and 0 is an accepted range, so here the 64-bit type alone
    // makes the check fail.
    odd_range->SetUInt64(key::video_range, 0);
    EXPECT_FALSE(IsValidVideoFrame(odd_range.get(), 0));
}

TEST(FrameChecks, CursorBits) {
    // A 1-bit cursor of width 33 has 8-byte mask rows.
    EXPECT_TRUE(IsValidCursorBits({33, 4}, 8, 1, 32, 32));
    // The mask needs 8 bytes x 4 rows = 32, so 31 is one short.
    EXPECT_FALSE(IsValidCursorBits({33, 4}, 8, 1, 31, 32));
    // Exact minimum for 32 bits: the stride is 10 x 4 = 40 and the colours take 40 x 2 = 80. A
    // mask row of 10 bits is padded to 4 bytes, so two rows take 8.
    EXPECT_TRUE(IsValidCursorBits({10, 2}, 40, 32, 8, 80));
    EXPECT_FALSE(IsValidCursorBits({10, 2}, 39, 32, 8, 80)) << "stride below width x 4";
    // A stride of 40 would be ample for 3 bytes a pixel, so it is the depth of 24 that is refused.
    EXPECT_FALSE(IsValidCursorBits({10, 2}, 40, 24, 8, 80));
    EXPECT_FALSE(IsValidCursorBits({0, 2}, 40, 32, 8, 80));
}

// A cursor frame with every item a check needs: a 33 x 4 shape, rows of
// `stride` bytes, `bits` bits a pixel (stored as given), and the two buffers.
com_ptr<IContainer> CursorFrame(int32_t bits, int32_t stride, uint32_t mask_length, uint32_t color_length) {
    auto frame = NewContainer();
    const OrrerySize zero{0, 0};
    SetFrameInt_62D4F9C0(frame.get(), 1);
    SetFrameInt_62BCF985(frame.get(), 2);
    SetFrameInt_33A172FE(frame.get(), 1);
    // Hot spot, display size and position are all zero; the check wants them present but accepts
    // zeros in them.
    SetFrameSize_064DFF84(frame.get(), &zero);
    SetFrameSize_C5550B6D(frame.get(), 33, 4);
    SetFrameSize_6983DA5F(frame.get(), &zero);
    SetFrameSize_872A3203(frame.get(), &zero);
    SetFrameInt_B2F3410C(frame.get(), stride);
    // Written with the general setter because the named one keeps only the low byte. That way a
    // depth such as 0x120 reaches the check unshortened.
    SetAttributeInt(frame.get(), key::cursor_bits_per_pixel, bits);
    SetFrameBuffer_D4B67E0D(frame.get(), Buffer(mask_length).get());
    SetFrameBuffer_A88B0B42(frame.get(), Buffer(color_length).get());
    return frame;
}

TEST(FrameChecks, CursorFrameNeedsEveryItemAndBigEnoughBuffers) {
    EXPECT_TRUE(IsValidCursorFrame(CursorFrame(1, 8, 32, 32).get()));
    EXPECT_FALSE(IsValidCursorFrame(CursorFrame(1, 8, 31, 32).get())) << "8-byte mask rows";
    EXPECT_TRUE(IsValidCursorFrame(CursorFrame(32, 132, 32, 528).get()));
    // A 33-pixel row of 4 bytes each gives the stride of 132, and four rows need 528 bytes; 527 is
    // one short.
    EXPECT_FALSE(IsValidCursorFrame(CursorFrame(32, 132, 32, 527).get())) << "colour rows of the stride";
    // The bit depth is read as a byte.
    EXPECT_TRUE(IsValidCursorFrame(CursorFrame(0x120, 132, 32, 528).get()));
    // The low byte of 0x101 is 1, so the colour buffer is measured in mask rows: 8 x 4 = 32 bytes
    // suffice, although the stride of 132 would ask for 528.
    EXPECT_TRUE(IsValidCursorFrame(CursorFrame(0x101, 132, 32, 32).get())) << "1 bit: colour rows are mask rows";
    // The buffers are big enough for 32 bits a pixel, so the depth is the only thing wrong.
    EXPECT_FALSE(IsValidCursorFrame(CursorFrame(24, 132, 32, 528).get()));
    for (const IID& missing : {key::cursor_id, key::cursor_timestamp, key::cursor_color_planes, key::cursor_hot_spot,
                               key::cursor_shape_size, key::cursor_display_size, key::cursor_position,
                               key::cursor_stride, key::cursor_bits_per_pixel, key::cursor_mask, key::cursor_color}) {
        SCOPED_TRACE(missing.data1);
        // Built anew on each pass with the values accepted at the top of the test, so the one
        // deleted item explains the refusal.
        auto frame = CursorFrame(1, 8, 32, 32);
        ASSERT_EQ(frame->DeleteItem(missing), err::ok);
        EXPECT_FALSE(IsValidCursorFrame(frame.get()));
    }
}

TEST(FrameChecks, AudioFrameNeedsItsItemsAndSamples) {
    auto frame = NewContainer();
    SetFrameInt_02BE271A(frame.get(), 1);
    SetFrameInt_02EC4DF7(frame.get(), 2);
    SetFrameInt_1E0718BB(frame.get(), 48000);
    // Bit depth and buffer are both still missing here.
    EXPECT_FALSE(IsValidAudioFrame(frame.get()));
    SetFrameBitsPerSample16(frame.get());
    // The buffer item exists now but is empty, which must count as having no samples.
    SetFrameBuffer_561D9C5A(frame.get(), Buffer(0).get());
    EXPECT_FALSE(IsValidAudioFrame(frame.get())) << "no samples";
    // Replaces the empty buffer. 1920 bytes are 480 samples for each of two 16-bit channels, or 10
    // ms at 48000 a second.
    SetFrameBuffer_561D9C5A(frame.get(), Buffer(1920).get());
    EXPECT_TRUE(IsValidAudioFrame(frame.get()));
}

}  // namespace
