// The video mixer on the injected clock: ports scaled into their rectangles
// against libyuv compositions (I420Scale, I420Rect bars, I420Rotate), no
// output without a background, repetitions sharing the buffer, a YV12 port
// failing the picture until cleared, drawing order, overlays blended in
// number order against the numpy blend model, trigger mode, ports reaching
// past the background and ports outliving their mixer.
#include <libyuv.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/picture_elements.h"
#include "orrery/orrery/source/elements/video_mixer.h"
#include "tests/orrery/elements/blend_model_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using Bytes = std::vector<uint8_t>;
using element_test::recording_input;

constexpr uint64_t kStart = 1'000'000;
constexpr int W = 640, H = 360;

Bytes SmoothI420(int w, int h, int seed = 0) {
    Bytes v(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[size_t(y) * w + x] = static_cast<uint8_t>(16 + (x + 2 * y + seed * 7) * 200 / (w + 2 * h + seed * 7));
    uint8_t* u = v.data() + size_t(w) * h;
    uint8_t* vv = u + size_t(w) * h / 4;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            u[size_t(y) * (w / 2) + x] = static_cast<uint8_t>(64 + x * 100 / w + seed);
            vv[size_t(y) * (w / 2) + x] = static_cast<uint8_t>(90 + y * 100 / h);
        }
    return v;
}

Bytes Solid(int w, int h, uint8_t luma) {
    Bytes v(size_t(w) * h * 3 / 2, 128);
    std::memset(v.data(), luma, size_t(w) * h);
    return v;
}

com_ptr<IContainer> MakeFrame(int w, int h, const Bytes& bytes, int32_t format = kFormatI420, int32_t rotation = 0,
                              bool repeated = false) {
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
    SetFrameInt_69DF7BB1(f.get(), 1);
    if (rotation != 0) SetFrameRotation(f.get(), rotation);
    if (repeated) f->SetBool(key::video_repeated, true);
    SetFrameBuffer(f.get(), buffer.get());
    f->LockStore();
    return f;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

bool Flag(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

float Rate(IContainer* frame) {
    float rate = 0;
    frame->GetFloat(key::video_frame_rate, &rate);
    return rate;
}

Bytes BytesOf(IContainer* frame) {
    const uint8_t* d = GetFrameData(frame);
    return Bytes(d, d + GetFrameDataLength(frame));
}

VideoMixerLayout Layout(int l, int t, int r, int b, bool visible = true) {
    VideoMixerLayout layout;
    layout.visible = visible ? 1 : 0;
    layout.left = l, layout.top = t, layout.right = r, layout.bottom = b;
    return layout;
}

// Lets the worker reach its wait (no delivery may happen meanwhile).
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

class VideoMixerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterPictureElements();
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoMixer, CreateArgs{}, IID_IVideoMixer,
                                                       mixer.put_void()),
                  err::ok);
        ASSERT_EQ(mixer->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
        ASSERT_EQ(mixer->SetFrameRate(25), err::ok);
    }
    void TearDown() override {
        mixer->Stop();
        output->Disconnect();
        ports.clear();
        output.reset();
        mixer.reset();
        CContent::Instance(0)->Uninit();
    }
    IVideoMixerInputPort* AddPort(const VideoMixerLayout& layout) {
        com_ptr<IVideoMixerInputPort> port;
        EXPECT_EQ(mixer->CreateInputPort(port.put()), err::ok);
        EXPECT_EQ(port->SetLayout(&layout), err::ok);
        ports.push_back(port);
        return port.get();
    }
    // One period passes; the n-th output arrives.
    IContainer* Next(size_t n) {
        Settle();
        clock.advance_ms(40);
        EXPECT_TRUE(sink->wait_for(n));
        return sink->frames().back().get();
    }

    compat::manual_clock clock{kStart};
    compat::scoped_clock_source use_clock{clock};
    com_ptr<IVideoMixer> mixer;
    com_ptr<IVideoOutput> output;
    com_ptr<recording_input> sink = recording_input::make();
    std::vector<com_ptr<IVideoMixerInputPort>> ports;
    Bytes background = SmoothI420(W, H, 3);
};

// libyuv's picture: the background, the port's area black when the picture
// does not fill it, the picture (turned first) scaled into `dst`.
Bytes Composed(const Bytes& bg, const Bytes& src, int w, int h, int rotation, const OrreryRect& area,
               const OrreryRect& dst) {
    Bytes picture = src;
    if (rotation == 90) {
        picture.assign(src.size(), 0);
        uint8_t* y = picture.data();
        uint8_t* u = y + size_t(w) * h;
        uint8_t* v = u + size_t(w) * h / 4;
        const uint8_t* sy = src.data();
        const uint8_t* su = sy + size_t(w) * h;
        const uint8_t* sv = su + size_t(w) * h / 4;
        libyuv::I420Rotate(sy, w, su, w / 2, sv, w / 2, y, h, u, h / 2, v, h / 2, w, h, libyuv::kRotate90);
        std::swap(w, h);
    }
    Bytes out = bg;
    uint8_t* y = out.data();
    uint8_t* u = y + size_t(W) * H;
    uint8_t* v = u + size_t(W) * H / 4;
    if (area.x != dst.x || area.y != dst.y || area.width != dst.width || area.height != dst.height) {
        libyuv::I420Rect(y, W, u, W / 2, v, W / 2, area.x, area.y, area.width, area.height, 0, 128, 128);
    }
    const uint8_t* sy = picture.data();
    const uint8_t* su = sy + size_t(w) * h;
    const uint8_t* sv = su + size_t(w) * h / 4;
    libyuv::I420Scale(sy, w, su, w / 2, sv, w / 2, w, h, y + dst.y * W + dst.x, W, u + dst.y / 2 * (W / 2) + dst.x / 2,
                      W / 2, v + dst.y / 2 * (W / 2) + dst.x / 2, W / 2, dst.width, dst.height, libyuv::kFilterBox);
    return out;
}

// One port over the whole background: 16:9 fills it, 4:3 gets bars left and
// right (exactly black), a tall picture turned by 90 fills it exactly.
TEST_F(VideoMixerTest, PortsScaleIntoTheirRectangles) {
    struct Row {
        int w, h, rotation;
        OrreryRect dst;
        double psnr;
    };
    const Row rows[] = {
        {1280, 720, 0, {0, 0, 640, 360}, 40.0},
        {640, 480, 0, {80, 0, 480, 360}, 40.0},
        {360, 640, 90, {0, 0, 640, 360}, 99.0},
    };
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    IVideoMixerInputPort* port = AddPort(Layout(0, 0, W, H));
    ASSERT_EQ(mixer->Start(), err::ok);
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.w * 10000 + row.h);
        const Bytes src = SmoothI420(row.w, row.h, 1);
        ASSERT_EQ(port->Receive(MakeFrame(row.w, row.h, src, kFormatI420, row.rotation).get()), err::ok);
        IContainer* out = Next(++n);
        EXPECT_FALSE(Flag(out, key::video_repeated));
        EXPECT_EQ(GetFrameFormatValue(out), kFormatI420);
        EXPECT_EQ(GetFrameInt_27A82BF8(out), 0);
        const OrrerySize size = GetFrameSize(out);
        EXPECT_EQ(size.width, W);
        EXPECT_EQ(size.height, H);
        float rate = 0;
        EXPECT_EQ(out->GetFloat(key::video_frame_rate, &rate), err::ok);
        EXPECT_EQ(rate, 25.0f);
        EXPECT_EQ(GetFrameInt_69DF7BB1(out), static_cast<int32_t>(kStart + 40 * n));
        const Bytes want = Composed(background, src, row.w, row.h, row.rotation, {0, 0, W, H}, row.dst);
        const Bytes got = BytesOf(out);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GE(Psnr(got.data(), want.data(), want.size()), row.psnr);
        // Bars and the untouched rest are exact.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                if (x >= row.dst.x && x < row.dst.x + row.dst.width) continue;
                ASSERT_EQ(got[size_t(y) * W + x], want[size_t(y) * W + x]) << x << "," << y;
            }
    }
}

// Without a background nothing is delivered; once one is set, a smaller one
// and pictures of odd or zero sides are refused, and overlays need it.
TEST_F(VideoMixerTest, NothingWithoutABackground) {
    IVideoMixerInputPort* port = AddPort(Layout(0, 0, W, H));
    ASSERT_EQ(port->Receive(MakeFrame(W, H, SmoothI420(W, H)).get()), err::ok);
    const Bytes overlay(8 * 8 * 5 / 2, 255);
    VideoMixerOverlay o{overlay.data(), 8, 8, 0, 0, 8, 8};
    EXPECT_EQ(mixer->SetOverlay(1, &o), err::failed);
    ASSERT_EQ(mixer->Start(), err::ok);
    EXPECT_EQ(mixer->Start(), err::ok);
    Settle();
    clock.advance_ms(40);
    Settle();
    clock.advance_ms(40);
    Settle();
    EXPECT_EQ(sink->count(), 0u);

    EXPECT_EQ(mixer->SetBackground(background.data(), 641, 360), err::invalid_argument);
    EXPECT_EQ(mixer->SetBackground(background.data(), 0, 360), err::invalid_argument);
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    const Bytes small = SmoothI420(320, 180);
    EXPECT_EQ(mixer->SetBackground(small.data(), 320, 180), err::invalid_argument);
    IContainer* out = Next(1);
    EXPECT_EQ(GetFrameSize(out).width, W);

    // A null picture stops the output.
    ASSERT_EQ(mixer->SetBackground(nullptr, W, H), err::ok);
    Settle();
    clock.advance_ms(40);
    Settle();
    EXPECT_EQ(sink->count(), 1u);
}

// A new rate ends the worker's wait without a picture and starts a period of
// its own at once; at rate 0 the output pauses until a rate is set again.
TEST_F(VideoMixerTest, ANewRateEndsTheWaitWithoutAPicture) {
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    ASSERT_EQ(mixer->Start(), err::ok);
    Next(1);
    Settle();
    ASSERT_EQ(mixer->SetFrameRate(10), err::ok);
    Settle();
    EXPECT_EQ(sink->count(), 1u) << "a wake by a setting delivers nothing";
    clock.advance_ms(99);
    Settle();
    EXPECT_EQ(sink->count(), 1u) << "the new period runs from the change";
    clock.advance_ms(1);
    ASSERT_TRUE(sink->wait_for(2));
    EXPECT_FLOAT_EQ(Rate(sink->frames().back().get()), 10.0f);

    Settle();
    ASSERT_EQ(mixer->SetFrameRate(0), err::ok);
    for (int i = 0; i < 3; ++i) {
        Settle();
        clock.advance_ms(1000);
    }
    Settle();
    EXPECT_EQ(sink->count(), 2u) << "rate 0 pauses the output";
    ASSERT_EQ(mixer->SetFrameRate(25), err::ok);
    Settle();
    clock.advance_ms(40);
    ASSERT_TRUE(sink->wait_for(3));
    EXPECT_TRUE(Flag(sink->frames().back().get(), key::video_repeated));
}

// Nothing changes: the last picture goes again, its buffer shared, with the
// repeat mark and a new time; a repeated port frame changes nothing; a new
// frame composes anew. The scaler flag travels on both.
TEST_F(VideoMixerTest, UnchangedPicturesRepeatSharingTheBuffer) {
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    ASSERT_EQ(mixer->SetScalerFlag(true), err::ok);
    IVideoMixerInputPort* port = AddPort(Layout(0, 0, W, H));
    ASSERT_EQ(port->Receive(MakeFrame(W, H, SmoothI420(W, H, 1)).get()), err::ok);
    ASSERT_EQ(mixer->Start(), err::ok);
    IContainer* first = Next(1);
    const uint8_t* pixels = GetFrameData(first);
    EXPECT_TRUE(Flag(first, key::video_keep_sharp));

    IContainer* again = Next(2);
    EXPECT_TRUE(Flag(again, key::video_repeated));
    EXPECT_TRUE(Flag(again, key::video_keep_sharp));
    EXPECT_EQ(GetFrameData(again), pixels);
    EXPECT_EQ(GetFrameInt_69DF7BB1(again), static_cast<int32_t>(kStart + 80));

    ASSERT_EQ(port->Receive(MakeFrame(W, H, SmoothI420(W, H, 2), kFormatI420, 0, true).get()), err::ok);
    IContainer* still = Next(3);
    EXPECT_TRUE(Flag(still, key::video_repeated));
    EXPECT_EQ(GetFrameData(still), pixels);

    const Bytes other = SmoothI420(W, H, 2);
    ASSERT_EQ(port->Receive(MakeFrame(W, H, other).get()), err::ok);
    IContainer* fresh = Next(4);
    EXPECT_FALSE(Flag(fresh, key::video_repeated));
    EXPECT_EQ(BytesOf(fresh), other);
}

// A YV12 frame is taken by the port but fails the picture: nothing is
// delivered until it is cleared; a visible port without a frame is black.
TEST_F(VideoMixerTest, AYv12PortFailsThePictureUntilCleared) {
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    IVideoMixerInputPort* port = AddPort(Layout(100, 50, 300, 150));
    ASSERT_EQ(port->Receive(MakeFrame(W, H, SmoothI420(W, H), kFormatYV12).get()), err::ok);
    ASSERT_EQ(mixer->Start(), err::ok);
    Settle();
    clock.advance_ms(40);
    Settle();
    clock.advance_ms(40);
    Settle();
    EXPECT_EQ(sink->count(), 0u);
    ASSERT_EQ(port->ClearFrame(), err::ok);
    Bytes want = background;
    libyuv::I420Rect(want.data(), W, want.data() + W * H, W / 2, want.data() + W * H * 5 / 4, W / 2, 100, 50, 200,
                     100, 0, 128, 128);
    EXPECT_EQ(BytesOf(Next(1)), want);
}

// Later ports are drawn on top; SetZOrder(1) sends one to the bottom, 0 back
// to the top; other values are refused.
TEST_F(VideoMixerTest, ZOrderChoosesWhichPortIsOnTop) {
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    IVideoMixerInputPort* a = AddPort(Layout(0, 0, W, H));
    IVideoMixerInputPort* b = AddPort(Layout(0, 0, W, H));
    ASSERT_EQ(a->Receive(MakeFrame(64, 36, Solid(64, 36, 50)).get()), err::ok);
    ASSERT_EQ(b->Receive(MakeFrame(64, 36, Solid(64, 36, 200)).get()), err::ok);
    ASSERT_EQ(mixer->Start(), err::ok);
    EXPECT_EQ(GetFrameData(Next(1))[180 * W + 320], 200);
    ASSERT_EQ(b->SetZOrder(1), err::ok);
    EXPECT_EQ(GetFrameData(Next(2))[180 * W + 320], 50);
    ASSERT_EQ(b->SetZOrder(0), err::ok);
    EXPECT_EQ(GetFrameData(Next(3))[180 * W + 320], 200);
    EXPECT_EQ(b->SetZOrder(2), err::invalid_argument);
    EXPECT_EQ(b->SetZOrder(-1), err::invalid_argument);
}

// Overlays 5 and 2 overlapping: 2 is blended first, 5 over it, exactly as
// the numpy model. Odd, outside or reversed rectangles are refused.
TEST_F(VideoMixerTest, OverlaysBlendInNumberOrder) {
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    auto picture = [](int w, int h, int seed) {
        Bytes p(size_t(w) * h * 5 / 2);
        uint32_t s = 2654435761u * uint32_t(seed + 1);
        for (auto& b : p) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
        for (int i = 0; i < w * h; i += 7) p[i] = (i / 7) % 2 ? 255 : 0;
        return p;
    };
    const Bytes two = picture(64, 32, 1), five = picture(32, 64, 2);
    VideoMixerOverlay o2{two.data(), 64, 32, 100, 40, 164, 72};
    VideoMixerOverlay o5{five.data(), 32, 64, 140, 60, 172, 124};
    ASSERT_EQ(mixer->SetOverlay(5, &o5), err::ok);
    ASSERT_EQ(mixer->SetOverlay(2, &o2), err::ok);

    VideoMixerOverlay got;
    EXPECT_EQ(mixer->GetOverlay(2, &got), err::ok);
    EXPECT_EQ(got.left, 100);
    EXPECT_EQ(got.pixels, two.data());
    EXPECT_EQ(mixer->GetOverlay(3, &got), 1);
    EXPECT_EQ(mixer->GetOverlay(2, nullptr), err::invalid_argument);

    const struct {
        uint32_t w, h;
        int32_t l, t, r, b;
    } bad[] = {
        {64, 32, 101, 40, 165, 72},  // odd corner
        {63, 32, 100, 40, 164, 72},  // odd width
        {64, 32, 600, 40, 664, 72},  // past the right edge
        {64, 32, -2, 40, 62, 72},    // left of the picture
        {64, 32, 164, 40, 100, 72},  // reversed
        {0, 32, 100, 40, 164, 72},   // empty picture
    };
    for (const auto& c : bad) {
        VideoMixerOverlay o{two.data(), c.w, c.h, c.l, c.t, c.r, c.b};
        EXPECT_EQ(mixer->SetOverlay(9, &o), err::invalid_argument) << c.l << "," << c.w;
    }
    EXPECT_EQ(mixer->SetOverlay(9, nullptr), err::invalid_argument);
    EXPECT_EQ(mixer->GetOverlay(9, &got), 1);

    ASSERT_EQ(mixer->Start(), err::ok);
    IContainer* out = Next(1);
    EXPECT_EQ(BytesOf(out), element_test::Model(W, H, background, {{100, 40, 64, 32, &two}, {140, 60, 32, 64, &five}}));

    ASSERT_EQ(mixer->RemoveOverlay(5), err::ok);
    ASSERT_EQ(mixer->RemoveOverlay(5), err::ok);
    EXPECT_EQ(BytesOf(Next(2)), element_test::Model(W, H, background, {{100, 40, 64, 32, &two}}));
}

// Trigger mode: a frame on the largest visible port composes at once; a
// frame on a smaller one waits; without frames the mixer sends every 80 ms.
TEST_F(VideoMixerTest, TriggerModeFollowsTheLargestPort) {
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    IVideoMixerInputPort* small = AddPort(Layout(0, 0, 320, 180));
    IVideoMixerInputPort* large = AddPort(Layout(0, 0, 640, 360));
    ASSERT_EQ(mixer->SetTriggerMode(true), err::ok);
    ASSERT_EQ(mixer->Start(), err::ok);
    Settle();
    ASSERT_EQ(small->Receive(MakeFrame(64, 36, Solid(64, 36, 50)).get()), err::ok);
    Settle();
    EXPECT_EQ(sink->count(), 0u);
    ASSERT_EQ(large->Receive(MakeFrame(64, 36, Solid(64, 36, 200)).get()), err::ok);
    ASSERT_TRUE(sink->wait_for(1));
    IContainer* first = sink->frames().back().get();
    EXPECT_EQ(GetFrameInt_69DF7BB1(first), static_cast<int32_t>(kStart));
    EXPECT_FALSE(Flag(first, key::video_repeated));
    // The small port lies under the large one.
    EXPECT_EQ(GetFrameData(first)[10 * W + 10], 200);

    Settle();
    clock.advance_ms(79);
    Settle();
    EXPECT_EQ(sink->count(), 1u);
    clock.advance_ms(1);
    ASSERT_TRUE(sink->wait_for(2));
    IContainer* second = sink->frames().back().get();
    EXPECT_TRUE(Flag(second, key::video_repeated));
    EXPECT_EQ(GetFrameInt_69DF7BB1(second), static_cast<int32_t>(kStart + 80));

    // An invisible large port hands the trigger to the small one.
    VideoMixerLayout hidden = Layout(0, 0, 640, 360, false);
    ASSERT_EQ(large->SetLayout(&hidden), err::ok);
    Settle();
    ASSERT_EQ(small->Receive(MakeFrame(64, 36, Solid(64, 36, 90)).get()), err::ok);
    ASSERT_TRUE(sink->wait_for(3));
    EXPECT_EQ(GetFrameData(sink->frames().back().get())[10 * W + 10], 90);
}

// Ports check their arguments; a port reaching past the background is drawn
// in the part that lies on it; ports released after their mixer still work.
TEST_F(VideoMixerTest, PortsPastTheEdgeAndPortsOutlivingTheMixer) {
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    IVideoMixerInputPort* port = AddPort(Layout(600, 300, 1000, 800));
    EXPECT_EQ(port->Receive(nullptr), err::invalid_argument);
    EXPECT_EQ(port->Receive(MakeFrame(64, 36, Bytes(64 * 36 * 2, 0), kFormatNV12).get()), err::invalid_argument);
    for (const VideoMixerLayout& l : {Layout(-2, 0, 10, 10), Layout(10, 0, 10, 10), Layout(0, 10, 10, 4)}) {
        EXPECT_EQ(port->SetLayout(&l), err::invalid_argument);
    }
    EXPECT_EQ(port->SetLayout(nullptr), err::invalid_argument);
    EXPECT_EQ(port->GetLayout(nullptr), err::invalid_argument);
    VideoMixerLayout stored;
    ASSERT_EQ(port->GetLayout(&stored), err::ok);
    EXPECT_EQ(stored.right, 1000);
    EXPECT_EQ(mixer->CreateInputPort(nullptr), err::invalid_argument);

    ASSERT_EQ(port->Receive(MakeFrame(64, 36, Solid(64, 36, 200)).get()), err::ok);
    ASSERT_EQ(mixer->Start(), err::ok);
    const Bytes got = BytesOf(Next(1));
    // The visible part {600, 300, 40, 60} is filled (bars above and below the
    // 16:9 picture), the rest is the background.
    EXPECT_EQ(got[330 * W + 620], 200);
    EXPECT_EQ(got[302 * W + 620], 0);
    EXPECT_EQ(got[350 * W + 598], background[350 * W + 598]);

    mixer->Stop();
    output->Disconnect();
    output.reset();
    mixer.reset();
    // The mixer is gone: the ports hold frames and answer, nothing more.
    EXPECT_EQ(port->Receive(MakeFrame(64, 36, Solid(64, 36, 10)).get()), err::ok);
    EXPECT_EQ(port->SetZOrder(1), err::ok);
    EXPECT_EQ(port->ClearFrame(), err::ok);
    ports.clear();
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoMixer, CreateArgs{}, IID_IVideoMixer,
                                                   mixer.put_void()),
              err::ok);
    ASSERT_EQ(mixer->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
}

}  // namespace

namespace {

// Frames, layouts, drawing order and overlays change from three threads while
// the worker composes every period: every output is a whole picture of the
// background's size, and the sanitizers see no race.
TEST_F(VideoMixerTest, ChangesFromOtherThreadsWhileComposing) {
    ASSERT_EQ(mixer->SetBackground(background.data(), W, H), err::ok);
    IVideoMixerInputPort* a = AddPort(Layout(0, 0, 320, 180));
    IVideoMixerInputPort* b = AddPort(Layout(160, 90, 640, 360));
    const Bytes overlay(32 * 32 * 5 / 2, 200);
    ASSERT_EQ(mixer->Start(), err::ok);
    std::atomic<bool> done{false};
    std::thread feed_a([&] {
        for (int i = 0; !done; ++i) a->Receive(MakeFrame(64, 36, Solid(64, 36, uint8_t(i))).get());
    });
    std::thread feed_b([&] {
        for (int i = 0; !done; ++i) {
            b->Receive(MakeFrame(48, 48, Solid(48, 48, uint8_t(255 - i)), kFormatI420, (i % 4) * 90).get());
            if (i % 5 == 0) b->ClearFrame();
        }
    });
    std::thread change([&] {
        for (int i = 0; !done; ++i) {
            const VideoMixerLayout l = Layout(2 * (i % 50), 0, 320 + 2 * (i % 50), 180, i % 3 != 0);
            a->SetLayout(&l);
            b->SetZOrder(i % 2);
            VideoMixerOverlay o{overlay.data(), 32, 32, 2 * (i % 100), 10, 2 * (i % 100) + 32, 42};
            mixer->SetOverlay(uint32_t(i % 3), &o);
            if (i % 7 == 0) mixer->RemoveOverlay(1);
            mixer->SetTriggerMode(i % 11 == 0);
            std::this_thread::yield();
        }
    });
    for (size_t n = 1; n <= 10; ++n) {
        clock.advance_ms(80);
        ASSERT_TRUE(sink->wait_for(n));
    }
    done = true;
    feed_a.join();
    feed_b.join();
    change.join();
    // The overlay's pixels must outlive its use.
    mixer->Stop();
    for (const auto& f : sink->frames()) {
        EXPECT_EQ(GetFrameSize(f.get()).width, W);
        EXPECT_EQ(GetFrameDataLength(f.get()), uint32_t(W * H * 3 / 2));
    }
}

}  // namespace
