// The capture sources: the aspect crop table, the cached crop, the dummy
// capturer's pushes (copy, stamps, crop, rotation, started flag, short
// buffers) and the unrestricted source's re-stamped copies of valid frames.
#include <gtest/gtest.h>

#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/capture_sources.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

// The manual clock's first reading in milliseconds. It is not zero, so a stamp that was never
// written cannot pass for the clock's time, and it still fits the int32_t that frames store.
constexpr uint64_t kStart = 7'000'000;

bool Equal(const OrreryRect& a, const OrreryRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

::testing::AssertionResult RectIs(const OrreryRect& got, const OrreryRect& want) {
    // On a mismatch both rectangles are printed in full, which a plain EXPECT_TRUE on Equal would
    // not do.
    if (Equal(got, want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "{" << got.x << "," << got.y << "," << got.width << "," << got.height
                                         << "} instead of {" << want.x << "," << want.y << "," << want.width << ","
                                         << want.height << "}";
}

TEST(AspectCrop, Table) {
    struct Case {
        int32_t mode;
        OrreryRect rect;
        bool cropped;
        OrreryRect crop;
    };
    // Mode 1 is 4:3, mode 2 is 16:9 and mode 3 is 3:4, centred in the input. For mode 1, 1280 x
    // 1024 keeps the width, 1280 * 3 / 4 = 960 rows remain and (1024 - 960) / 2 = 32 is the top.
    // Results are even: from {3, 5} the origin 3, 5 + 60 = 65 becomes 2, 64. The smallest even 4:3
    // size is 8 x 6 and the smallest even 16:9 size is 32 x 18, so 7 x 5 and a width of 31 give no
    // crop.
    const Case cases[] = {
        {1, {0, 0, 641, 480}, true, {0, 0, 640, 480}},
        {1, {0, 0, 1280, 1024}, true, {0, 32, 1280, 960}},
        {1, {0, 0, 7, 5}, false, {}},
        {1, {0, 0, 8, 6}, true, {0, 0, 8, 6}},
        {2, {0, 0, 1920, 1080}, true, {0, 0, 1920, 1080}},
        {2, {0, 0, 640, 480}, true, {0, 60, 640, 360}},
        {2, {3, 5, 640, 480}, true, {2, 64, 640, 360}},
        {2, {0, 0, 31, 1000}, false, {}},
        {3, {0, 0, 1280, 720}, true, {370, 0, 540, 720}},
        {7, {0, 0, 640, 480}, true, {0, 60, 640, 360}},  // other modes compute 16:9
    };
    for (const Case& c : cases) {
        CVideoCapCropping cropping;
        cropping.SetMode(c.mode);
        OrreryRect crop{-1, -1, -1, -1};
        EXPECT_EQ(cropping.GetCropRect(c.rect, &crop), c.cropped) << c.mode << " " << c.rect.width;
        // The crop is compared only on success; for a refused rectangle the table makes no promise
        // about the output.
        if (c.cropped) {
            EXPECT_TRUE(RectIs(crop, c.crop)) << c.mode;
        }
    }
    OrreryRect crop;
    // A ratio term of 0 has no meaning, and 0x80000000 would become 0 if doubled in 32 bits, so
    // both must be refused before any division.
    EXPECT_FALSE(ComputeAspectCrop(0, 3, {0, 0, 640, 480}, &crop));
    EXPECT_FALSE(ComputeAspectCrop(0x80000000u, 3, {0, 0, 640, 480}, &crop));
    EXPECT_TRUE(ComputeAspectCrop(16, 9, {0, 0, 1280, 720}, &crop));
    EXPECT_TRUE(RectIs(crop, {0, 0, 1280, 720}));
}

// The crop is cached while rectangle and mode stay; a new mode recomputes.
TEST(AspectCrop, CachedUntilTheModeOrRectangleChanges) {
    CVideoCapCropping cropping;
    cropping.SetMode(1);
    OrreryRect crop;
    ASSERT_TRUE(cropping.GetCropRect({0, 0, 1280, 1024}, &crop));
    EXPECT_TRUE(RectIs(crop, {0, 32, 1280, 960}));
    // The rectangle stays the same and only the mode changes, so a cache keyed on the rectangle
    // alone would return the 4:3 crop again. For 3:4 the height is kept: 1024 * 3 / 4 = 768 wide,
    // starting at (1280 - 768) / 2 = 256.
    cropping.SetMode(3);
    ASSERT_TRUE(cropping.GetCropRect({0, 0, 1280, 1024}, &crop));
    EXPECT_TRUE(RectIs(crop, {256, 0, 768, 1024}));
    // The same refused input is given twice, so the second call must still report failure if the
    // first result was remembered. The 6 x 8 rectangle that follows must then be computed afresh.
    EXPECT_FALSE(cropping.GetCropRect({0, 0, 5, 5}, &crop));
    EXPECT_FALSE(cropping.GetCropRect({0, 0, 5, 5}, &crop));
    ASSERT_TRUE(cropping.GetCropRect({0, 0, 6, 8}, &crop));
    EXPECT_TRUE(RectIs(crop, {0, 0, 6, 8}));
}

// Runs each test between Init and Uninit of the content object, with the video elements
// registered. Pointers local to a test body are released before TearDown runs, so elements made
// there are gone before Uninit.
class CaptureSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterVideoElements();
    }
    void TearDown() override { CContent::Instance(0)->Uninit(); }

    // Creates the capturer through the factory, with the format in the first pointer slot and the
    // frame rate in the first float slot. A null format is passed on as it is, which the creation
    // checks rely on. The const_cast is needed because the slot takes a non-const pointer.
    ErrorCode MakeCapturer(const VideoFormatDesc* format, float rate, com_ptr<IVideoCapturer>* out) {
        CreateArgs args;
        args.pointers[0] = const_cast<VideoFormatDesc*>(format);
        args.floats[0] = rate;
        return CContent::Instance(0)->CreateElement(FactorySlot::DummyVideoCapturer, args, IID_IVideoCapturer,
                                                   out->put_void());
    }

    // The clock is declared before the scoped source that refers to it; members are destroyed in
    // reverse order, so the source is gone before the clock.
    compat::manual_clock clock{kStart};
    compat::scoped_clock_source use_clock{clock};
    com_ptr<recording_input> sink = recording_input::make();
};

TEST_F(CaptureSourcesTest, CapturerCreationChecks) {
    struct Case {
        const char* what;
        bool given;
        VideoFormatDesc format;
        ErrorCode want;
    };
    // Odd sizes are refused where pixels share chroma: I420 in 2 x 2 blocks, YUY2 in horizontal
    // pairs. BGR24 stores three bytes for each pixel, so 641 x 481 is accepted. Colour ranges 0
    // and 1 pass and 2 does not.
    const Case cases[] = {
        {"no format", false, {}, err::failed},
        {"format 0", true, {0, 0, 640, 480}, err::failed},
        {"format 14", true, {14, 0, 640, 480}, err::failed},
        {"odd I420", true, {kFormatI420, 0, 641, 480}, err::failed},
        {"odd YUY2 width", true, {kFormatYUY2, 0, 641, 480}, err::failed},
        {"range 2", true, {kFormatI420, 2, 640, 480}, err::failed},
        {"zero height", true, {kFormatBGRA32, 0, 64, 0}, err::failed},
        {"odd BGR24", true, {kFormatBGR24, 1, 641, 481}, err::ok},
        {"I420", true, {kFormatI420, 0, 640, 480}, err::ok},
    };
    for (const Case& c : cases) {
        com_ptr<IVideoCapturer> capturer;
        EXPECT_EQ(MakeCapturer(c.given ? &c.format : nullptr, 30, &capturer), c.want) << c.what;
        // The pointer must agree with the code: an object on success and null on every failure.
        EXPECT_EQ(capturer.get() != nullptr, c.want == err::ok) << c.what;
    }
    const VideoFormatDesc format{kFormatI420, 0, 64, 48};
    EXPECT_EQ(CDummyVideoCapturer::Create(&format, 30, nullptr), err::invalid_argument);
}

TEST_F(CaptureSourcesTest, CapturerInterfaces) {
    const VideoFormatDesc format{kFormatNV12, 1, 64, 48};
    com_ptr<IVideoCapturer> capturer;
    ASSERT_EQ(MakeCapturer(&format, 12.5f, &capturer), err::ok);
    VideoFormatDesc got;
    float rate = 0;
    // Either output may be null when the caller wants only the other, but asking for neither is an
    // error.
    EXPECT_EQ(capturer->GetFormat(nullptr, nullptr), err::invalid_argument);
    EXPECT_EQ(capturer->GetFormat(&got, nullptr), err::ok);
    EXPECT_EQ(got.format, kFormatNV12);
    EXPECT_EQ(got.colour_range, 1);
    EXPECT_EQ(got.width, 64);
    EXPECT_EQ(got.height, 48);
    EXPECT_EQ(capturer->GetFormat(nullptr, &rate), err::ok);
    // 12.5 has an exact binary value, so the rate can be compared without a tolerance.
    EXPECT_EQ(rate, 12.5f);
    EXPECT_EQ(capturer->Reserved(), err::not_implemented);

    com_ptr<IVideoCapCropping> cropping;
    com_ptr<IVideoCapRotation> rotation;
    com_ptr<IVideoCapturer_ExternalSource> push;
    com_ptr<IVideoOutput> output;
    // All four interfaces are queried from the one capturer, so settings made through cropping and
    // rotation act on the frames that enter through push.
    ASSERT_EQ(capturer.query(IID_IVideoCapCropping, cropping), err::ok);
    ASSERT_EQ(capturer.query(IID_IVideoCapRotation, rotation), err::ok);
    ASSERT_EQ(capturer.query(IID_IVideoCapturer_ExternalSource, push), err::ok);
    ASSERT_EQ(capturer.query(IID_IVideoOutput, output), err::ok);
    int32_t value = -1;
    EXPECT_EQ(cropping->GetCropMode(nullptr), err::invalid_argument);
    EXPECT_EQ(cropping->SetCropMode(99), err::ok);  // kept as given
    EXPECT_EQ(cropping->GetCropMode(&value), err::ok);
    EXPECT_EQ(value, 99);
    EXPECT_EQ(rotation->GetRotation(nullptr), err::invalid_argument);
    // The setter accepts any number and the getter returns it unchanged. The effect is decided
    // when a frame is pushed, where an unknown rotation such as 7 counts as 0 degrees.
    EXPECT_EQ(rotation->SetRotation(-4), err::ok);
    EXPECT_EQ(rotation->GetRotation(&value), err::ok);
    EXPECT_EQ(value, -4);
}

// Pushes while stopped are dropped; started, each push is a copy stamped
// with the clock and rate, cropped and marked as the settings were then.
TEST_F(CaptureSourcesTest, CapturerPushes) {
    const VideoFormatDesc format{kFormatI420, 0, 1280, 1024};
    com_ptr<IVideoCapturer> capturer;
    ASSERT_EQ(MakeCapturer(&format, 30, &capturer), err::ok);
    com_ptr<IVideoCapturer_ExternalSource> push;
    com_ptr<IVideoCapCropping> cropping;
    com_ptr<IVideoCapRotation> rotation;
    ASSERT_EQ(capturer.query(IID_IVideoCapturer_ExternalSource, push), err::ok);
    ASSERT_EQ(capturer.query(IID_IVideoCapCropping, cropping), err::ok);
    ASSERT_EQ(capturer.query(IID_IVideoCapRotation, rotation), err::ok);
    ASSERT_EQ(capturer->Connect(sink.get()), err::ok);

    // An I420 picture takes 1.5 bytes a pixel, here 1,966,080 bytes. The vector has 5 more, so
    // that one case can push a buffer longer than its picture.
    const uint32_t bytes = 1280 * 1024 * 3 / 2;
    std::vector<uint8_t> picture(bytes + 5);
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so a copy shifted
    // by a few bytes would not compare equal.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
    // Bad arguments are reported even while the capturer is stopped; only a valid push is dropped
    // with ok.
    EXPECT_EQ(push->PushFrame(nullptr, bytes), err::invalid_argument);
    EXPECT_EQ(push->PushFrame(picture.data(), bytes - 1), err::invalid_argument);
    EXPECT_EQ(push->PushFrame(picture.data(), bytes), err::ok);  // stopped: dropped
    EXPECT_EQ(sink->count(), 0u);

    ASSERT_EQ(capturer->Start(), err::ok);
    struct Case {
        int32_t mode;
        int32_t rotation;
        uint32_t length;
        OrreryRect rect;
        int32_t degrees;
    };
    // Rotations 1, 2 and 3 become 90, 180 and 270 degrees. Mode 2 keeps 1280 * 9 / 16 = 720 rows
    // from (1024 - 720) / 2 = 152. Mode 4 gives the whole picture here, although CVideoCapCropping
    // computes 16:9 for modes it does not know.
    const Case cases[] = {
        {0, 0, bytes, {0, 0, 1280, 1024}, 0},
        {1, 1, bytes + 5, {0, 32, 1280, 960}, 90},
        {2, 2, bytes, {0, 152, 1280, 720}, 180},
        {3, 3, bytes, {256, 0, 768, 1024}, 270},
        {4, 7, bytes, {0, 0, 1280, 1024}, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(cropping->SetCropMode(c.mode), err::ok);
        ASSERT_EQ(rotation->SetRotation(c.rotation), err::ok);
        // The clock moves before each push, so every frame needs its own stamp and one kept from
        // the previous push would not match.
        clock.advance_ms(33);
        const size_t before = sink->count();
        ASSERT_EQ(push->PushFrame(picture.data(), c.length), err::ok);
        ASSERT_EQ(sink->count(), before + 1);
        // A borrowed pointer; the sink's list of frames keeps the container alive while it is
        // checked.
        IContainer* f = sink->frames().back().get();
        EXPECT_TRUE(RectIs(GetFrameRect(f), c.rect)) << c.mode;
        EXPECT_EQ(GetFrameRotationValue(f), c.degrees) << c.rotation;
        EXPECT_EQ(GetFrameInt_69DF7BB1(f), static_cast<int32_t>(clock.monotonic_ms()));
        EXPECT_EQ(GetFrameFormatValue(f), kFormatI420);
        // Cropping only sets the frame's rectangle; the size stays that of the whole picture,
        // because the samples are not moved.
        EXPECT_EQ(GetFrameSize(f).width, 1280);
        EXPECT_EQ(GetFrameSize(f).height, 1024);
        float rate = 0;
        EXPECT_EQ(f->GetFloat(key::video_frame_rate, &rate), err::ok);
        EXPECT_EQ(rate, 30.0f);
        // The data length is the pushed length, not the computed picture size, so the 5 extra
        // bytes of the second case are kept.
        ASSERT_EQ(GetFrameDataLength(f), c.length);
        // A different address with equal bytes proves a copy, so the caller may reuse its buffer
        // as soon as PushFrame returns.
        EXPECT_NE(GetFrameData(f), picture.data());
        EXPECT_TRUE(std::equal(picture.begin(), picture.begin() + c.length, GetFrameData(f)));
    }
    ASSERT_EQ(capturer->Stop(), err::ok);
    EXPECT_EQ(push->PushFrame(picture.data(), bytes), err::ok);
    // Still the five frames of the table: the push after Stop returned ok but delivered nothing.
    EXPECT_EQ(sink->count(), 5u);
    capturer->Disconnect();
}

TEST_F(CaptureSourcesTest, ExternalSourceForwardsValidCopies) {
    com_ptr<IUnrestrictedExternalVideoSource> source;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::UnrestrictedExternalVideoSource, CreateArgs{},
                                                  IID_IUnrestrictedExternalVideoSource, source.put_void()),
              err::ok);
    EXPECT_EQ(CUnrestrictedExternalVideoSource::Create(nullptr), err::invalid_argument);
    EXPECT_EQ(source->PushFrame(nullptr), err::invalid_argument);
    EXPECT_EQ(source->PushFrame(nullptr), err::invalid_argument);  // also without an input
    ASSERT_EQ(source->Connect(sink.get()), err::ok);

    // A 4 x 2 BGRA frame with its own stamp and an extra mark.
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CContent::Instance(0)->CreateMemoryBufferAllocator(false, 64, allocator.put()), err::ok);
    com_ptr<IMemoryBuffer> buffer;
    ASSERT_EQ(allocator->Alloc(32, buffer.put()), err::ok);
    buffer->SetLength(32);
    // Builds a frame around the one shared buffer. Setting the length changes it for frames made
    // earlier too, so everything about the good frame has to be checked before a 31-byte frame is
    // made.
    auto frame = [&](uint32_t length, int32_t rotation) {
        com_ptr<IContainer> f;
        EXPECT_EQ(CContent::Instance(0)->CreateContainer(f.put()), err::ok);
        buffer->SetLength(length);
        SetFrameBuffer(f.get(), buffer.get());
        SetFrameFormat(f.get(), kFormatBGRA32);
        SetFrameInt_27A82BF8(f.get(), 0);
        const OrrerySize size{4, 2};
        SetFrameSize(f.get(), &size);
        // The stamp 11 is far from the clock's time, so the copy's new stamp and the original's
        // untouched one can be told apart.
        SetFrameInt_69DF7BB1(f.get(), 11);
        SetFrameRotation(f.get(), rotation);
        f->SetBool(key::video_repeated, true);
        f->LockStore();
        return f;
    };
    clock.advance_ms(5);
    const com_ptr<IContainer> good = frame(32, 90);
    ASSERT_EQ(source->PushFrame(good.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* got = sink->frames()[0].get();
    // The source sends a new container with the clock's stamp and leaves the caller's frame at 11.
    // The sample memory is shared, not copied, and the other attributes, such as the rotation and
    // the repeated mark, come along.
    EXPECT_NE(got, good.get());
    EXPECT_EQ(GetFrameInt_69DF7BB1(got), static_cast<int32_t>(kStart + 5));
    EXPECT_EQ(GetFrameInt_69DF7BB1(good.get()), 11);
    EXPECT_EQ(GetFrameRotationValue(got), 90);
    EXPECT_EQ(GetFrameData(got), GetFrameData(good.get()));
    bool repeated = false;
    EXPECT_EQ(got->GetBool(key::video_repeated, &repeated), err::ok);
    EXPECT_TRUE(repeated);

    EXPECT_EQ(source->PushFrame(frame(31, 0).get()), err::invalid_argument);  // short buffer
    EXPECT_EQ(source->PushFrame(frame(32, 45).get()), err::invalid_argument);  // rotation 45
    com_ptr<IContainer> bare;
    ASSERT_EQ(CContent::Instance(0)->CreateContainer(bare.put()), err::ok);
    // A container with no attributes at all has neither a format nor a buffer and must be refused
    // as well.
    EXPECT_EQ(source->PushFrame(bare.get()), err::invalid_argument);
    // The count is still 1, so none of the refused frames reached the sink.
    EXPECT_EQ(sink->count(), 1u);
    source->Disconnect();
}

}  // namespace
