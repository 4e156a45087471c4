// The still-image source on the injected clock: the creation checks, the
// copied picture shared by every frame, periods of 33 and 80 ms, repeat
// marks after the first frame of each run, DeliverNow, and rate 0 meaning
// DeliverNow only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/still_image_source.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

// Small enough for the int32_t stamp that the tests compare it with.
constexpr uint64_t kStart = 2'000'000;

// Sleeps in real time because the test clock moves only when told to. The pause lets other threads
// reach their wait, or deliver a frame that should not come, before the test goes on.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// A missing key and a stored false both give false, so EXPECT_FALSE on a flag also passes when the
// frame never had it.
bool Flag(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

class StillImageSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterVideoElements();
    }
    void TearDown() override { CContent::Instance(0)->Uninit(); }

    // Through the factory slot, as the host builds it.
    ErrorCode Make(const std::vector<uint8_t>& pixels, const StillImageDesc& desc, const OrreryRect* rect, float rate,
                   com_ptr<IStillImageSource>* out) {
        // No byte count is passed: the description alone tells how much there is to read, so
        // `pixels` must be at least as large as the picture it describes.
        return CContent::Instance(0)->CreateStillImageSource(pixels.data(), &desc, rect, rate, 1, out->put());
    }

    // `use_clock` refers to `clock` and so is declared after it and destroyed before it. Both
    // exist before SetUp runs, so the content object is already initialised under the manual
    // clock.
    compat::manual_clock clock{kStart};
    compat::scoped_clock_source use_clock{clock};
    com_ptr<recording_input> sink = recording_input::make();
};

TEST_F(StillImageSourceTest, CreationChecks) {
    // Large enough for the biggest accepted case: 641 x 480 RGB24 has 1923 bytes a row, 1924 when
    // padded to four, thus 923,520 of the 927,360 bytes here.
    const std::vector<uint8_t> pixels(644 * 480 * 3, 7);
    struct Case {
        const char* what;
        StillImageDesc desc;
        float rate;
        bool has_rect;
        OrreryRect rect;
        ErrorCode want;
    };
    // The odd width 641 fails for the subsampled formats but passes for RGB24. A rectangle must
    // lie within the picture, yet the all-zero one is accepted.
    const Case cases[] = {
        {"4:2:0 of odd width", {kFormatI420, 0, 641, 480}, 25, false, {}, err::failed},
        {"NV12 of odd height", {kFormatNV12, 0, 640, 479}, 25, false, {}, err::failed},
        {"4:2:2 of odd width", {kFormatYUY2, 0, 641, 480}, 25, false, {}, err::failed},
        {"rate 30.5", {kFormatI420, 0, 640, 480}, 30.5f, false, {}, err::failed},
        {"rate -1", {kFormatI420, 0, 640, 480}, -1, false, {}, err::failed},
        {"range 2", {kFormatI420, 2, 640, 480}, 25, false, {}, err::failed},
        {"format 9", {kFormatRGBA32, 0, 64, 48}, 25, false, {}, err::failed},
        {"zero height", {kFormatI420, 0, 640, 0}, 25, false, {}, err::failed},
        {"rectangle wider", {kFormatI420, 0, 640, 480}, 25, true, {0, 0, 642, 480}, err::failed},
        {"rectangle x past the picture", {kFormatI420, 0, 640, 480}, 25, true, {641, 0, 2, 2}, err::failed},
        {"empty rectangle", {kFormatI420, 0, 640, 480}, 25, true, {0, 0, 0, 0}, err::ok},
        {"rate 0", {kFormatI420, 0, 640, 480}, 0, false, {}, err::ok},
        {"rate 30", {kFormatRGB24BottomUp, 1, 641, 480}, 30, false, {}, err::ok},
    };
    for (const Case& c : cases) {
        com_ptr<IStillImageSource> source;
        EXPECT_EQ(Make(pixels, c.desc, c.has_rect ? &c.rect : nullptr, c.rate, &source), c.want) << c.what;
        // A refused creation must also leave the out pointer null.
        EXPECT_EQ(source.get() != nullptr, c.want == err::ok) << c.what;
    }
    com_ptr<IStillImageSource> source;
    const StillImageDesc desc{kFormatI420, 0, 64, 48};
    // Called directly, since Make can pass neither a null picture nor a null out pointer. The two
    // give different error codes.
    EXPECT_EQ(CStillImageSource::Create(nullptr, &desc, nullptr, 25, false, source.put()), err::failed);
    EXPECT_EQ(CStillImageSource::Create(pixels.data(), &desc, nullptr, 25, false, nullptr), err::invalid_argument);
}

// A 3 x 2 RGB24 picture is stored with rows of 12 bytes: 24 bytes copied;
// the empty rectangle travels as it is; frames share the one buffer.
TEST_F(StillImageSourceTest, CopiesThePictureOnceAndSharesIt) {
    std::vector<uint8_t> pixels(24);
    // Values run from 1 to 24, so no byte is zero and none can match the cleared vector below.
    // Each row is 9 pixel bytes and 3 of padding, and the padding is compared too.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i + 1);
    const StillImageDesc desc{kFormatRGB24, 1, 3, 2};
    const OrreryRect empty{0, 0, 0, 0};
    com_ptr<IStillImageSource> source;
    ASSERT_EQ(Make(pixels, desc, &empty, 10, &source), err::ok);
    // Same size, so the vector keeps its storage: a source still pointing at it would now deliver
    // zeros.
    pixels.assign(24, 0);  // the source holds its own copy
    ASSERT_EQ(source->Connect(sink.get()), err::ok);
    // Works without Start, and the frames are in the sink when the call returns, so no wait is
    // needed.
    ASSERT_EQ(source->DeliverNow(), err::ok);
    ASSERT_EQ(source->DeliverNow(), err::ok);
    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 2u);
    IContainer* f = frames[0].get();
    ASSERT_EQ(GetFrameDataLength(f), 24u);
    for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(GetFrameData(f)[i], i + 1);
    EXPECT_EQ(GetFrameData(frames[1].get()), GetFrameData(f));
    // Filled with nines so that a blob left unwritten fails; the OR below is zero only if all four
    // values are.
    int32_t rect[4] = {9, 9, 9, 9};
    ASSERT_EQ(f->GetBlob(key::video_rect, rect, sizeof rect, nullptr), err::ok);
    EXPECT_EQ(rect[0] | rect[1] | rect[2] | rect[3], 0);
    EXPECT_EQ(GetFrameFormatValue(f), kFormatRGB24);
    EXPECT_EQ(GetFrameInt_27A82BF8(f), 1);
    EXPECT_TRUE(Flag(f, key::video_keep_sharp));
    EXPECT_FALSE(Flag(f, key::video_repeated));
    EXPECT_EQ(GetFrameInt_69DF7BB1(f), static_cast<int32_t>(kStart));
    source->Disconnect();
}

// Rates 30 and 12.5: frames 33 and 80 ms apart, the first one period after
// Start; after Stop and Start the first frame is fresh again.
TEST_F(StillImageSourceTest, DeliversOncePerPeriod) {
    const std::vector<uint8_t> pixels(16 * 8 * 3 / 2, 3);
    const StillImageDesc desc{kFormatI420, 0, 16, 8};
    // The period is 1000 / rate in whole milliseconds: 1000 / 30 gives 33, 1000 / 12.5 gives 80.
    for (const auto& [rate, period] : {std::pair{30.0f, 33u}, std::pair{12.5f, 80u}}) {
        com_ptr<IStillImageSource> source;
        ASSERT_EQ(Make(pixels, desc, nullptr, rate, &source), err::ok);
        auto target = recording_input::make();
        ASSERT_EQ(source->Connect(target.get()), err::ok);
        // Read anew for each rate because the clock is not reset: the first pass moves it on by
        // 132 ms.
        const uint64_t begun = clock.monotonic_ms();
        ASSERT_EQ(source->Start(), err::ok);
        // A second Start while running is accepted and must not shift the schedule checked below.
        ASSERT_EQ(source->Start(), err::ok);
        // The source has to take its starting time before the clock moves, or its first frame
        // would fall due later than `begun + period`.
        Settle();
        clock.advance_ms(period - 1);
        Settle();
        EXPECT_EQ(target->count(), 0u) << rate;
        for (size_t n = 1; n <= 3; ++n) {
            // The clock already stands at period - 1, so one more millisecond makes the first
            // frame due. At rate 30 the stamps are begun + 33, + 66 and + 99.
            clock.advance_ms(n == 1 ? 1 : period);
            ASSERT_TRUE(target->wait_for(n)) << rate;
            IContainer* f = target->frames().back().get();
            EXPECT_EQ(GetFrameInt_69DF7BB1(f), static_cast<int32_t>(begun + period * n)) << rate;
            EXPECT_EQ(Flag(f, key::video_repeated), n > 1);
            float got = 0;
            EXPECT_EQ(f->GetFloat(key::video_frame_rate, &got), err::ok);
            // Exact comparison is fine: 30 and 12.5 have exact float values and the rate is passed
            // on unchanged.
            EXPECT_EQ(got, rate);
        }
        ASSERT_EQ(source->Stop(), err::ok);
        ASSERT_EQ(source->Start(), err::ok);
        Settle();
        // The new run counts a full period from its own Start. Its first frame is the target's
        // fourth, and it must carry no repeat mark.
        clock.advance_ms(period);
        ASSERT_TRUE(target->wait_for(4));
        EXPECT_FALSE(Flag(target->frames().back().get(), key::video_repeated));
        ASSERT_EQ(source->Stop(), err::ok);
        source->Disconnect();
    }
}

// Rate 0: running sends nothing however far the clock goes; DeliverNow does.
TEST_F(StillImageSourceTest, RateZeroMeansDeliverNowOnly) {
    // UYVY takes two bytes a pixel, so 16 x 8 needs 256 bytes.
    const std::vector<uint8_t> pixels(16 * 8 * 2, 3);
    const StillImageDesc desc{kFormatUYVY, 0, 16, 8};
    com_ptr<IStillImageSource> source;
    ASSERT_EQ(Make(pixels, desc, nullptr, 0, &source), err::ok);
    ASSERT_EQ(source->Connect(sink.get()), err::ok);
    ASSERT_EQ(source->Start(), err::ok);
    Settle();
    // Ten seconds would bring about 300 frames at rate 30, so any timer left running would show.
    clock.advance_ms(10'000);
    Settle();
    EXPECT_EQ(sink->count(), 0u);
    ASSERT_EQ(source->DeliverNow(), err::ok);
    // Counted without waiting, as DeliverNow hands the frame over before it returns, here while
    // the source is started.
    EXPECT_EQ(sink->count(), 1u);
    ASSERT_EQ(source->Stop(), err::ok);
    source->Disconnect();
}

}  // namespace
