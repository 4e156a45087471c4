// The reshaper: output sizes by the limits (the worked examples), pictures
// against libyuv compositions (I420Scale into the destination rectangle,
// I420Rotate, RGB24ToI420), bars exactly black, repeated frames, and limits
// changed from another thread while frames flow.
#include <libyuv.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/picture_elements.h"
#include "orrery/orrery/source/elements/video_reshaper.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using Bytes = std::vector<uint8_t>;
using element_test::recording_input;

// A smooth I420 picture (ramps), so scaled comparisons measure the scaler, not noise.
Bytes SmoothI420(int w, int h) {
    // One and a half bytes per pixel, with no padding between rows or planes. Width and height
    // have to be even for the three planes to fit exactly: for 640 x 480, U starts at 307200 and V
    // at 384000.
    Bytes v(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[size_t(y) * w + x] = static_cast<uint8_t>(16 + (x + 2 * y) * 200 / (w + 2 * h));
    uint8_t* u = v.data() + size_t(w) * h;
    uint8_t* vv = u + size_t(w) * h / 4;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            u[size_t(y) * (w / 2) + x] = static_cast<uint8_t>(64 + x * 100 / w);
            vv[size_t(y) * (w / 2) + x] = static_cast<uint8_t>(90 + y * 100 / h);
        }
    return v;
}

// Wraps a copy of the bytes in a locked frame container. The optional arguments run rotation,
// timestamp, repeated, another order than in the mixer's tests. The byte count is not compared
// with the format and size, which the refusal test uses to build a frame that is too short.
com_ptr<IContainer> MakeFrame(int32_t format, int w, int h, const Bytes& bytes, int32_t rotation = 0,
                              int32_t timestamp = 1, bool repeated = false) {
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    com_ptr<IContainer> f(new CContainer());
    SetFrameFormat(f.get(), format);
    const OrrerySize size{w, h};
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), timestamp);
    // A rotation of 0 is not written at all, so an upright frame has no rotation key.
    if (rotation != 0) SetFrameRotation(f.get(), rotation);
    if (repeated) f->SetBool(key::video_repeated, true);
    SetFrameBuffer(f.get(), buffer.get());
    f->LockStore();
    return f;
}

// Peak signal-to-noise ratio in decibels; 40 means a mean squared error of about 6.5. Equal inputs
// give 99 instead of a division by zero. Both pointers must have n readable bytes.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// libyuv's picture of the output: black, with `src` (w x h I420) scaled into `dst`.
Bytes Composed(const Bytes& src, int w, int h, int W, int H, const OrreryRect& dst) {
    // Paints the whole output black and then scales the picture over it, so whatever dst leaves
    // uncovered becomes the bars. The position of dst has to be even for chroma and luma to line
    // up: x = 108 becomes 54 in the chroma planes.
    Bytes out(size_t(W) * H * 3 / 2);
    uint8_t* y = out.data();
    uint8_t* u = y + size_t(W) * H;
    uint8_t* v = u + size_t(W) * H / 4;
    libyuv::I420Rect(y, W, u, W / 2, v, W / 2, 0, 0, W, H, 0, 128, 128);
    const uint8_t* sy = src.data();
    const uint8_t* su = sy + size_t(w) * h;
    const uint8_t* sv = su + size_t(w) * h / 4;
    libyuv::I420Scale(sy, w, su, w / 2, sv, w / 2, w, h, y + dst.y * W + dst.x, W, u + dst.y / 2 * (W / 2) + dst.x / 2,
                      W / 2, v + dst.y / 2 * (W / 2) + dst.x / 2, W / 2, dst.width, dst.height, libyuv::kFilterBox);
    return out;
}

// Every pixel outside the destination rectangle is black, exactly.
void ExpectBars(const uint8_t* data, int W, int H, const OrreryRect& dst) {
    // The chroma planes are found from W and H alone, so the data has to be packed without row
    // padding. A failed assertion ends this helper but not the calling test.
    const uint8_t* u = data + size_t(W) * H;
    const uint8_t* v = u + size_t(W) * H / 4;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (x >= dst.x && x < dst.x + dst.width && y >= dst.y && y < dst.y + dst.height) continue;
            ASSERT_EQ(data[size_t(y) * W + x], 0) << x << "," << y;
            // One chroma sample covers 2 x 2 pixels, so it is looked at once, at the even
            // position, and only if the whole block lies outside the picture. With a left edge at
            // 5, the block at x = 2 is checked, while the one at x = 4 also holds picture and is
            // skipped.
            if ((x % 2) == 0 && (y % 2) == 0 && (x + 1 < dst.x || x >= dst.x + dst.width || y + 1 < dst.y ||
                                                 y >= dst.y + dst.height)) {
                ASSERT_EQ(u[size_t(y / 2) * (W / 2) + x / 2], 128) << x << "," << y;
                ASSERT_EQ(v[size_t(y / 2) * (W / 2) + x / 2], 128) << x << "," << y;
            }
        }
}

// Holds a reshaper with its input and a recording sink. The output interface is not kept: SetUp
// and TearDown each query it when they need it.
class VideoReshaperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        // Registration comes before creation, because the factory has to know the reshaper when it
        // is asked for one.
        RegisterPictureElements();
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoReshaper, CreateArgs{}, IID_IVideoReshaper,
                                                       reshaper.put_void()),
                  err::ok);
        ASSERT_EQ(reshaper->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        com_ptr<IVideoOutput> output;
        ASSERT_EQ(reshaper->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        sink = recording_input::make();
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    void TearDown() override {
        com_ptr<IVideoOutput> output;
        reshaper->QueryInterface(IID_IVideoOutput, output.put_void());
        // The sink is disconnected while the reshaper is still held; the references go next and
        // the content is uninitialised last.
        output->Disconnect();
        input.reset();
        reshaper.reset();
        CContent::Instance(0)->Uninit();
    }
    IContainer* Last() { return sink->frames().back().get(); }

    com_ptr<IVideoReshaper> reshaper;
    com_ptr<IVideoInput> input;
    com_ptr<recording_input> sink;
};

// Calls the static size calculation directly, so this table needs no frames and does not touch the
// fixture's reshaper.
TEST_F(VideoReshaperTest, OutputSizesFollowTheLimits) {
    using L = CVideoReshaper::Limits;
    struct Case {
        const char* what;
        L limits;
        OrrerySize size;
        int32_t rotation;
        // False means that the frame can pass as it is; the two fields after it are then left
        // empty and not compared.
        bool reshaped;
        OrrerySize output;
        OrreryRect destination;
    };
    // Limits are maximum width and height, then minimum width and height, with 0 for none. In the
    // third row 864 x 486 is 54 times 16:9; the 4:3 picture is 486 * 4 / 3 = 648 wide, leaving
    // (864 - 648) / 2 = 108 on each side. In the fifth, 1280 x 720 turned is 720 x 1280, halved to
    // 360 x 640, with 4 columns left on each side of a width of 368.
    const Case cases[] = {
        {"no limits", {}, {1280, 720}, 0, false, {}, {}},
        {"maximum only", {640, 360, 0, 0}, {1280, 720}, 0, true, {640, 360}, {0, 0, 640, 360}},
        {"4:3 between 1080p and 180p", {1920, 1080, 320, 180}, {640, 480}, 0, true, {864, 486}, {108, 0, 648, 486}},
        {"minimum only, other aspect", {0, 0, 320, 180}, {640, 480}, 0, true, {320, 180}, {40, 0, 240, 180}},
        {"turned into a portrait maximum", {368, 640, 0, 0}, {1280, 720}, 90, true, {368, 640}, {4, 0, 360, 640}},
        {"turned, same aspect", {720, 1280, 0, 0}, {1280, 720}, 270, false, {}, {}},
        {"below the minimum", {0, 0, 640, 360}, {320, 180}, 0, true, {640, 360}, {0, 0, 640, 360}},
    };
    for (const Case& c : cases) {
        OrrerySize output;
        OrreryRect destination;
        // The rectangle passed in spans the full frame, so no cropping takes part in these cases.
        const bool reshaped = CVideoReshaper::OutputSize(c.limits, c.size, {0, 0, c.size.width, c.size.height},
                                                         c.rotation, &output, &destination);
        ASSERT_EQ(reshaped, c.reshaped) << c.what;
        if (!reshaped) continue;
        EXPECT_TRUE(output.Equals(c.output)) << c.what << ": " << output.width << "x" << output.height;
        EXPECT_TRUE(destination.Equals(c.destination))
            << c.what << ": " << destination.x << "," << destination.y << "," << destination.width << ","
            << destination.height;
    }
}

// A new reshaper has no limits set, and the very same container has to come out.
TEST_F(VideoReshaperTest, WithoutLimitsFramesPassAsTheyAre) {
    auto frame = MakeFrame(kFormatI420, 64, 48, SmoothI420(64, 48));
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(Last(), frame.get());
}

// 640 x 480 between the limits: 864 x 486 with the picture in the middle
// (libyuv's composition, PSNR >= 40) and exact black bars.
TEST_F(VideoReshaperTest, LetterboxesBetweenTheLimits) {
    // 640 x 480 already lies between the two limits, so it is the 4:3 shape against 16:9 limits
    // that forces the reshaping here.
    ASSERT_EQ(reshaper->SetSizeLimits(1920, 1080, 320, 180), err::ok);
    const Bytes src = SmoothI420(640, 480);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, 640, 480, src, 0, 77).get()), err::ok);
    IContainer* out = Last();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420);
    EXPECT_TRUE(GetFrameSize(out).Equals({864, 486}));
    EXPECT_EQ(GetFrameInt_69DF7BB1(out), 77);
    const OrreryRect dst{108, 0, 648, 486};
    const Bytes want = Composed(src, 640, 480, 864, 486, dst);
    // An assertion rather than an expectation, because the ratio below reads want.size() bytes
    // from the output: 864 * 486 * 3 / 2 = 629856.
    ASSERT_EQ(GetFrameDataLength(out), want.size());
    EXPECT_GE(Psnr(GetFrameData(out), want.data(), want.size()), 40.0);
    ExpectBars(GetFrameData(out), 864, 486, dst);
}

// A turned 720p picture into a portrait maximum: 368 x 640, the picture
// 360 wide at x = 4, no rotation left on the output.
TEST_F(VideoReshaperTest, TurnsAndScalesIntoAPortraitMaximum) {
    ASSERT_EQ(reshaper->SetSizeLimits(368, 640, 0, 0), err::ok);
    const Bytes src = SmoothI420(1280, 720);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, 1280, 720, src, 90).get()), err::ok);
    IContainer* out = Last();
    EXPECT_TRUE(GetFrameSize(out).Equals({368, 640}));
    int32_t rotation = -1;
    // The key must be missing altogether, not merely 0; a consumer that still found 90 there would
    // turn the picture a second time.
    EXPECT_EQ(out->GetInt32(key::video_rotation, &rotation), err::item_not_found);
    Bytes turned(size_t(720) * 1280 * 3 / 2);
    uint8_t* ty = turned.data();
    uint8_t* tu = ty + 720 * 1280;
    uint8_t* tv = tu + 720 * 1280 / 4;
    // The source size is given as 1280 x 720, while the destination strides follow the turned
    // width: 720 for luma and 360 for chroma.
    libyuv::I420Rotate(src.data(), 1280, src.data() + 1280 * 720, 640, src.data() + 1280 * 720 * 5 / 4, 640, ty, 720,
                       tu, 360, tv, 360, 1280, 720, libyuv::kRotate90);
    const OrreryRect dst{4, 0, 360, 640};
    const Bytes want = Composed(turned, 720, 1280, 368, 640, dst);
    EXPECT_GE(Psnr(GetFrameData(out), want.data(), want.size()), 40.0);
    ExpectBars(GetFrameData(out), 368, 640, dst);
    // A turned frame of the target's aspect passes unchanged, still turned.
    ASSERT_EQ(reshaper->SetSizeLimits(720, 1280, 0, 0), err::ok);
    auto same = MakeFrame(kFormatI420, 1280, 720, src, 90);
    ASSERT_EQ(input->Receive(same.get()), err::ok);
    EXPECT_EQ(Last(), same.get());
}

// A bottom-up BGR24 picture arrives upright as video-range I420.
TEST_F(VideoReshaperTest, BottomUpBgrBecomesUprightI420) {
    // Only a minimum is set. The picture already has its height of 64, so it keeps its size and
    // gets (128 - 96) / 2 = 16 black columns on each side.
    ASSERT_EQ(reshaper->SetSizeLimits(0, 0, 128, 64), err::ok);
    const int w = 96, h = 64;  // 3:2 into 2:1
    Bytes bgr(size_t(w) * 3 * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) bgr[size_t(y) * w * 3 + x * 3 + k] = static_cast<uint8_t>(40 + x + y * k);
    auto frame = MakeFrame(kFormatBGR24BottomUp, w, h, bgr);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    IContainer* out = Last();
    EXPECT_TRUE(GetFrameSize(out).Equals({128, 64}));
    EXPECT_EQ(GetFrameInt_27A82BF8(out), 0);
    Bytes upright(size_t(w) * h * 3 / 2);
    // A negative height makes libyuv read the source from its last row upwards, which turns the
    // bottom-up picture upright. Its RGB24 is stored as B, G, R, the order of this frame.
    libyuv::RGB24ToI420(bgr.data(), w * 3, upright.data(), w, upright.data() + w * h, w / 2,
                        upright.data() + w * h * 5 / 4, w / 2, w, -h);
    const OrreryRect dst{16, 0, 96, 64};
    const Bytes want = Composed(upright, w, h, 128, 64, dst);
    EXPECT_GE(Psnr(GetFrameData(out), want.data(), want.size()), 40.0);
    ExpectBars(GetFrameData(out), 128, 64, dst);
}

// A repeated frame copies the held output with the new time stamp; limits set
// to the same values keep it, other limits drop it.
TEST_F(VideoReshaperTest, RepeatedFramesCopyTheHeldOutput) {
    ASSERT_EQ(reshaper->SetSizeLimits(640, 360, 0, 0), err::ok);
    const Bytes src = SmoothI420(1280, 720);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, 1280, 720, src, 0, 1).get()), err::ok);
    // A borrowed pointer that is used again after later frames, so the test relies on the sink
    // keeping what it has received.
    IContainer* first = Last();
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, 1280, 720, src, 0, 2, true).get()), err::ok);
    IContainer* repeat = Last();
    // Another container around the same buffer: the time stamp and the repeated flag can differ
    // while the pixels are shared, as the check of the data pointers shows.
    ASSERT_NE(repeat, first);
    EXPECT_EQ(GetFrameInt_69DF7BB1(repeat), 2);
    bool repeated = false;
    EXPECT_EQ(repeat->GetBool(key::video_repeated, &repeated), err::ok);
    EXPECT_TRUE(repeated);
    EXPECT_EQ(GetFrameData(repeat), GetFrameData(first));
    ASSERT_EQ(reshaper->SetSizeLimits(640, 361, 0, 0), err::ok);  // the same once rounded
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, 1280, 720, src, 0, 3, true).get()), err::ok);
    EXPECT_EQ(GetFrameData(Last()), GetFrameData(first));
    ASSERT_EQ(reshaper->SetSizeLimits(320, 180, 0, 0), err::ok);
    // The frame is marked repeated, but the held output has the old size, so it must not be sent
    // again.
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, 1280, 720, src, 0, 4, true).get()), err::ok);
    EXPECT_TRUE(GetFrameSize(Last()).Equals({320, 180}));  // processed anew
}

TEST_F(VideoReshaperTest, RefusesFramesItDoesNotTake) {
    // The frames below are 4:3 and the maximum is 16:9, so they would need reshaping and cannot
    // simply pass through.
    ASSERT_EQ(reshaper->SetSizeLimits(640, 360, 0, 0), err::ok);
    // The buffer has the right length for YUY2, two bytes per pixel, so the format alone is the
    // reason for the refusal.
    EXPECT_EQ(input->Receive(MakeFrame(kFormatYUY2, 64, 48, Bytes(64 * 48 * 2, 0)).get()), err::invalid_argument);
    // 64 x 48 in I420 needs 4608 bytes and the buffer has 100; accepting the frame would mean
    // reading past its end.
    EXPECT_EQ(input->Receive(MakeFrame(kFormatI420, 64, 48, Bytes(100, 0)).get()), err::invalid_argument);
    // Size and data are valid here and only the angle is not a quarter turn.
    EXPECT_EQ(input->Receive(MakeFrame(kFormatI420, 64, 48, SmoothI420(64, 48), 45).get()), err::invalid_argument);
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
    EXPECT_EQ(sink->count(), 0u);
}

// Limits change on another thread while frames pass: every output has the
// size of one of the two maximums (ThreadSanitizer watches the shared state).
TEST_F(VideoReshaperTest, LimitsMayChangeWhileFramesPass) {
    const Bytes src = SmoothI420(320, 240);
    // Set before the other thread starts, so that the first frame already meets one of the two
    // maximums.
    ASSERT_EQ(reshaper->SetSizeLimits(160, 90, 0, 0), err::ok);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        // Odd rounds set 160 x 90 and even ones 128 x 96. The two differ in width as well as
        // height, so a mixture of both can be told from either.
        for (int i = 0; !stop.load(); ++i) reshaper->SetSizeLimits(i % 2 ? 160 : 128, i % 2 ? 90 : 96, 0, 0);
    });
    for (int i = 0; i < 40; ++i) ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, 320, 240, src, 0, i).get()), err::ok);
    // The loop ends only on this flag, so it has to be set before the join.
    stop = true;
    changer.join();
    for (const auto& f : sink->frames()) {
        const OrrerySize s = GetFrameSize(f.get());
        // Width and height have to come from the same call; 160 x 96 or 128 x 90 would mean that a
        // frame saw half of a change.
        EXPECT_TRUE(s.Equals({160, 90}) || s.Equals({128, 96})) << s.width << "x" << s.height;
    }
    EXPECT_EQ(sink->count(), 40u);
}

}  // namespace
