// The on-video mixer: main frames pass unchanged without ports; port
// pictures scaled into fractions of the canvas against libyuv compositions
// (I420Scale, I420Rect bars); BGRA pictures blended against the numpy blend
// model of libyuv's ARGBToI420 planes (chroma within 1); repeated main frames re-send the
// cached picture until something changes; YV12 stays YV12; the incoming
// frame is never written; formats the mixer does not draw on are dropped.
#include <libyuv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/picture_elements.h"
#include "orrery/orrery/source/elements/video_on_video_mixer.h"
#include "tests/orrery/elements/blend_model_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using Bytes = std::vector<uint8_t>;
using element_test::recording_input;

// Builds a tightly packed I420 picture of ramps: luma starts at 16 and stays below 216, U grows
// with x and V with y. For 64 x 36 and seed 0 the last luma sample is 16 + 133 * 200 / 136 = 211.
// The seed alters luma and U, while V is the same for all seeds. Width and height have to be even,
// because the chroma rows are w / 2 bytes long and each chroma plane takes w * h / 4 bytes.
Bytes SmoothI420(int w, int h, int seed = 0) {
    Bytes v(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[size_t(y) * w + x] = static_cast<uint8_t>(16 + (x + 2 * y + seed * 7) * 200 / (w + 2 * h + seed * 7));
    uint8_t* u = v.data() + size_t(w) * h;
    // V starts a quarter of the luma size after U; for 64 x 36 the planes begin at 0, 2304 and
    // 2880.
    uint8_t* vv = u + size_t(w) * h / 4;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            u[size_t(y) * (w / 2) + x] = static_cast<uint8_t>(64 + x * 100 / w + seed);
            vv[size_t(y) * (w / 2) + x] = static_cast<uint8_t>(90 + y * 100 / h);
        }
    return v;
}

// Wraps a copy of the bytes in a frame container. The helper does not compare the byte count with
// the format and size, so the caller must pass a matching amount. The optional arguments run
// timestamp, repeated, rotation.
com_ptr<IContainer> MakeFrame(int32_t format, int w, int h, const Bytes& bytes, int32_t timestamp = 1,
                              bool repeated = false, int32_t rotation = 0) {
    com_ptr<IMemoryBuffer> buffer;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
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
    // The flag and the rotation are written only when they differ from the default, so an ordinary
    // frame carries neither key.
    if (repeated) f->SetBool(key::video_repeated, true);
    if (rotation != 0) SetFrameRotation(f.get(), rotation);
    SetFrameBuffer(f.get(), buffer.get());
    // The store is locked last, once the attributes and the buffer are in place.
    f->LockStore();
    return f;
}

// Peak signal-to-noise ratio in decibels over n bytes. Samples that are all off by one give about
// 48.1, and the limit of 40 used below corresponds to a mean squared error of about 6.5.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Identical inputs would divide by zero, so they report 99, which passes the thresholds used
    // here.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// A key that is absent reads as false, which matches MakeFrame leaving it out for frames that are
// not repeated.
bool Flag(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

// Copies the whole payload of a frame, so that comparing two results also compares their lengths.
// Rows are taken as stored, and the tests that index into the copy count on the row stride being
// the picture width.
Bytes BytesOf(IContainer* frame) {
    const uint8_t* d = GetFrameData(frame);
    return Bytes(d, d + GetFrameDataLength(frame));
}

// The edges are fractions of the canvas, not pixels. Nothing is checked or reordered here, which
// lets the argument test build out-of-range, NaN and reversed layouts with it.
VideoOnVideoLayout Layout(float l, float t, float r, float b) {
    VideoOnVideoLayout layout;
    layout.visible = 1;
    layout.left = l, layout.top = t, layout.right = r, layout.bottom = b;
    return layout;
}

// Holds one mixer through its three interfaces, with a recording sink behind its output. gtest
// builds a new fixture for each test, so the sink's count starts from nothing and the exact counts
// in the tests hold.
class VideoOnVideoMixerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        // The picture elements have to be registered before the factory is asked for the mixer.
        RegisterPictureElements();
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoOnVideoMixer, CreateArgs{},
                                                       IID_IVideoOnVideoMixer, mixer.put_void()),
                  err::ok);
        ASSERT_EQ(mixer->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(mixer->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    // Undoes SetUp in reverse: the sink is disconnected first, then the ports and the mixer's
    // interfaces are released, and the content is uninitialised last. The output is used without a
    // null check, so a test that releases it has to put another one in its place.
    void TearDown() override {
        output->Disconnect();
        ports.clear();
        output.reset();
        input.reset();
        mixer.reset();
        CContent::Instance(0)->Uninit();
    }
    // Returns a borrowed pointer. The ports vector holds the reference that keeps the port alive
    // until it is cleared, normally in TearDown.
    IVideoOnVideoMixerInputPort* AddPort(const VideoOnVideoLayout& layout) {
        com_ptr<IVideoOnVideoMixerInputPort> port;
        EXPECT_EQ(mixer->CreateInputPort(port.put()), err::ok);
        EXPECT_EQ(port->SetLayout(&layout), err::ok);
        ports.push_back(port);
        return port.get();
    }
    IContainer* Last() { return sink->frames().back().get(); }

    com_ptr<IVideoOnVideoMixer> mixer;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<recording_input> sink = recording_input::make();
    std::vector<com_ptr<IVideoOnVideoMixerInputPort>> ports;
};

TEST_F(VideoOnVideoMixerTest, WithoutPortsFramesPassUnchanged) {
    auto frame = MakeFrame(kFormatI420, 64, 36, SmoothI420(64, 36));
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    // The same container comes out, not an equal copy.
    EXPECT_EQ(Last(), frame.get());
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
}

// A 1280 x 720 canvas, the port at (0.75, 0.75)-(1, 1): a 16:9 picture fills
// x 960-1280, y 540-720; a 4:3 one gets bars left and right inside it. The
// rest of the canvas is untouched and the incoming frame is not written.
TEST_F(VideoOnVideoMixerTest, PicturesScaleIntoTheirFractions) {
    constexpr int W = 1280, H = 720;
    // The port covers 320 x 180 pixels from (960, 540). For 640 x 480 the height limits the scale:
    // 180 * 4 / 3 = 240 wide, leaving (320 - 240) / 2 = 40 on each side, so the picture starts at
    // x = 1000.
    const struct {
        int w, h;
        OrreryRect dst;
    } rows[] = {{640, 360, {960, 540, 320, 180}}, {640, 480, {1000, 540, 240, 180}}};
    IVideoOnVideoMixerInputPort* port = AddPort(Layout(0.75f, 0.75f, 1.0f, 1.0f));
    const Bytes canvas = SmoothI420(W, H, 2);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.h);
        const Bytes src = SmoothI420(row.w, row.h, 1);
        ASSERT_EQ(port->Receive(MakeFrame(kFormatI420, row.w, row.h, src).get()), err::ok);
        auto frame = MakeFrame(kFormatI420, W, H, canvas, 77);
        // Counted after the port has its picture, so the step of one below belongs to the main
        // frame alone.
        const size_t before = sink->count();
        ASSERT_EQ(input->Receive(frame.get()), err::ok);
        ASSERT_EQ(sink->count(), before + 1);
        IContainer* out = Last();
        // With a picture to draw, the output has to be another container, and the next check shows
        // that the main frame's own bytes were left alone.
        EXPECT_NE(out, frame.get());
        EXPECT_EQ(BytesOf(frame.get()), canvas);
        EXPECT_EQ(GetFrameInt_69DF7BB1(out), 77);
        EXPECT_EQ(GetFrameFormatValue(out), kFormatI420);

        Bytes want = canvas;
        uint8_t* y = want.data();
        uint8_t* u = y + W * H;
        uint8_t* v = u + W * H / 4;
        // The whole port area is painted black first and the picture scaled over it. For 16:9 the
        // picture hides all of it, for 4:3 the two side bars stay.
        libyuv::I420Rect(y, W, u, W / 2, v, W / 2, 960, 540, 320, 180, 0, 128, 128);
        const OrreryRect& d = row.dst;
        // Chroma offsets are half the luma ones in both directions; for the 4:3 row that is 270 *
        // 640 + 500 = 173300. The even target positions keep the chroma on the same pixels as the
        // luma.
        libyuv::I420Scale(src.data(), row.w, src.data() + row.w * row.h, row.w / 2,
                          src.data() + row.w * row.h * 5 / 4, row.w / 2, row.w, row.h, y + d.y * W + d.x, W,
                          u + d.y / 2 * (W / 2) + d.x / 2, W / 2, v + d.y / 2 * (W / 2) + d.x / 2, W / 2, d.width,
                          d.height, libyuv::kFilterBox);
        const Bytes got = BytesOf(out);
        ASSERT_EQ(got.size(), want.size());
        // The ratio leaves room for small differences between scalers inside the picture. The loop
        // below then demands exact luma outside it, bars included.
        EXPECT_GE(Psnr(got.data(), want.data(), want.size()), 40.0);
        for (int yy = 0; yy < H; ++yy)
            for (int x = 0; x < W; ++x) {
                if (x >= d.x && x < d.x + d.width && yy >= d.y && yy < d.y + d.height) continue;
                ASSERT_EQ(got[size_t(yy) * W + x], want[size_t(yy) * W + x]) << x << "," << yy;
            }
    }
}

// BGRA pictures are blended with their alpha: against libyuv's ARGBToI420
// planes and the numpy blend model; alpha 0 everywhere leaves the canvas.
TEST_F(VideoOnVideoMixerTest, BgraPicturesBlendWithTheirAlpha) {
    constexpr int W = 640, H = 360, w = 160, h = 90;
    // The port covers 160 x 90 pixels from (160, 180), exactly the size of the picture, so no
    // scaling takes part and the luma can be compared byte for byte.
    IVideoOnVideoMixerInputPort* port = AddPort(Layout(0.25f, 0.5f, 0.5f, 0.75f));
    Bytes bgra(size_t(w) * h * 4);
    uint32_t s = 12345;
    // A linear congruential generator with a fixed start, so each run sees the same noise.
    for (auto& b : bgra) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
    // Alpha cycles through 0, 255 and a noise value, so fully transparent, opaque and partly
    // transparent pixels all lie next to each other.
    for (size_t i = 0; i < size_t(w) * h; ++i) bgra[4 * i + 3] = i % 3 == 0 ? 0 : (i % 3 == 1 ? 255 : bgra[4 * i + 3]);
    // The four-plane picture: alpha, then libyuv's I420 of the colours.
    Bytes stacked(size_t(w) * h * 5 / 2);
    for (size_t i = 0; i < size_t(w) * h; ++i) stacked[i] = bgra[4 * i + 3];
    uint8_t* py = stacked.data() + w * h;
    // libyuv's ARGB is stored as B, G, R, A in memory, which is the BGRA layout used here. The
    // planes follow the alpha: Y at w * h, U at 2 * w * h, V a quarter of w * h later, 36000 bytes
    // in total.
    libyuv::ARGBToI420(bgra.data(), w * 4, py, w, py + w * h, w / 2, py + w * h * 5 / 4, w / 2, w, h);

    const Bytes canvas = SmoothI420(W, H, 4);
    ASSERT_EQ(port->Receive(MakeFrame(kFormatBGRA32, w, h, bgra).get()), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, W, H, canvas).get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    {
        // Luma exact; chroma within 1 of libyuv's (its 2 x 2 colour averages
        // round differently before the blend).
        const Bytes got = BytesOf(Last()), want = element_test::Model(W, H, canvas, {{160, 180, w, h, &stacked}});
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + W * H, want.begin()));
        for (size_t i = size_t(W) * H; i < got.size(); ++i) ASSERT_LE(std::abs(int(got[i]) - int(want[i])), 1) << i;
    }

    // Only alpha is cleared and the colours stay noise, so a blend that let any colour through
    // would alter the canvas. The comparison is exact, chroma included.
    for (size_t i = 0; i < size_t(w) * h; ++i) bgra[4 * i + 3] = 0;
    ASSERT_EQ(port->Receive(MakeFrame(kFormatBGRA32, w, h, bgra).get()), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, W, H, canvas).get()), err::ok);
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(BytesOf(Last()), canvas);
}

// A repeated main frame with nothing changed re-sends the cached picture
// (its buffer shared) with the new time stamp; a port frame in between
// composes anew.
TEST_F(VideoOnVideoMixerTest, RepeatedMainFramesReuseTheCachedPicture) {
    constexpr int W = 320, H = 180;
    IVideoOnVideoMixerInputPort* port = AddPort(Layout(0.0f, 0.0f, 0.5f, 0.5f));
    ASSERT_EQ(port->Receive(MakeFrame(kFormatI420, 64, 36, SmoothI420(64, 36, 1)).get()), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, W, H, SmoothI420(W, H), 10).get()), err::ok);
    // The later comparisons of addresses rely on the sink still holding this frame: its buffer
    // cannot be freed and its address handed to another one.
    const uint8_t* first = GetFrameData(Last());

    // The repeated frame carries other pixels (seed 3) than the first, yet the output must point
    // at the first composition's buffer: the flag decides, not the content.
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, W, H, SmoothI420(W, H, 3), 11, true).get()), err::ok);
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(GetFrameData(Last()), first);
    EXPECT_EQ(GetFrameInt_69DF7BB1(Last()), 11);
    EXPECT_TRUE(Flag(Last(), key::video_repeated));

    ASSERT_EQ(port->Receive(MakeFrame(kFormatI420, 64, 36, SmoothI420(64, 36, 5)).get()), err::ok);
    const Bytes third = SmoothI420(W, H, 3);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, W, H, third, 12, true).get()), err::ok);
    ASSERT_EQ(sink->count(), 3u);
    EXPECT_NE(GetFrameData(Last()), first);
    // The main frame was marked repeated, but the port's new picture changed the output, so the
    // flag must not be passed on.
    EXPECT_FALSE(Flag(Last(), key::video_repeated));
    // The canvas of the new composition is the repeated frame's own picture.
    EXPECT_EQ(GetFrameData(Last())[H * W - 1], third[H * W - 1]);
}

// A YV12 canvas with a YV12 picture stays YV12 (against the same composition
// done in I420 with the chroma planes swapped); RGBA canvases are dropped.
TEST_F(VideoOnVideoMixerTest, Yv12StaysYv12AndRgbaIsDropped) {
    constexpr int W = 320, H = 180;
    IVideoOnVideoMixerInputPort* port = AddPort(Layout(0.5f, 0.0f, 1.0f, 0.5f));
    const Bytes canvas = SmoothI420(W, H, 1), picture = SmoothI420(64, 36, 2);
    ASSERT_EQ(port->Receive(MakeFrame(kFormatI420, 64, 36, picture).get()), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, W, H, canvas).get()), err::ok);
    // The I420 result serves as the reference for the YV12 run below, with the same port and the
    // same pictures.
    const Bytes as_i420 = BytesOf(Last());

    // Exchanges the two chroma planes. The bytes are taken by value, so the originals stay as they
    // are, and applying it twice gives the input back.
    auto swap = [](Bytes b, int w, int h) {
        std::swap_ranges(b.begin() + w * h, b.begin() + w * h * 5 / 4, b.begin() + w * h * 5 / 4);
        return b;
    };
    ASSERT_EQ(port->Receive(MakeFrame(kFormatYV12, 64, 36, swap(picture, 64, 36)).get()), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatYV12, W, H, swap(canvas, W, H)).get()), err::ok);
    EXPECT_EQ(GetFrameFormatValue(Last()), kFormatYV12);
    // Exact equality is possible here because both runs do the same work on the same samples and
    // differ only in the plane order.
    EXPECT_EQ(BytesOf(Last()), swap(as_i420, W, H));

    const size_t before = sink->count();
    // Receive still reports ok for a format the mixer cannot draw on; the frame simply does not
    // reach the sink.
    ASSERT_EQ(input->Receive(MakeFrame(kFormatRGBA32, 64, 36, Bytes(64 * 36 * 4, 9)).get()), err::ok);
    EXPECT_EQ(sink->count(), before);
}

TEST_F(VideoOnVideoMixerTest, PortsCheckTheirArguments) {
    IVideoOnVideoMixerInputPort* port = AddPort(Layout(0.0f, 0.0f, 1.0f, 1.0f));
    // One value below 0, one above 1 and a NaN. NaN makes every ordered comparison false, so a
    // check written as "less than 0 or greater than 1" would let it through.
    for (const VideoOnVideoLayout& l : {Layout(-0.1f, 0, 1, 1), Layout(0, 0, 1.5f, 1), Layout(0, 0, 1, NAN)}) {
        EXPECT_EQ(port->SetLayout(&l), err::invalid_argument);
    }
    EXPECT_EQ(port->SetLayout(nullptr), err::invalid_argument);
    EXPECT_EQ(port->GetLayout(nullptr), err::invalid_argument);
    EXPECT_EQ(port->Receive(nullptr), err::invalid_argument);
    EXPECT_EQ(port->SetZOrder(2), err::invalid_argument);
    EXPECT_EQ(port->SetZOrder(1), err::ok);
    EXPECT_EQ(mixer->CreateInputPort(nullptr), err::invalid_argument);
    // A reversed layout passes and shows nothing.
    const VideoOnVideoLayout reversed = Layout(1.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(port->SetLayout(&reversed), err::ok);
    ASSERT_EQ(port->Receive(MakeFrame(kFormatI420, 64, 36, SmoothI420(64, 36)).get()), err::ok);
    const Bytes canvas = SmoothI420(128, 72);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, 128, 72, canvas).get()), err::ok);
    EXPECT_EQ(BytesOf(Last()), canvas);
    // A port outliving its mixer only holds frames.
    output->Disconnect();
    output.reset();
    input.reset();
    mixer.reset();
    EXPECT_EQ(port->SetZOrder(0), err::ok);
    EXPECT_EQ(port->ClearFrame(), err::ok);
    ports.clear();
    // TearDown disconnects the output without checking it, so a new mixer and output have to exist
    // before the test ends. The input may stay empty, as it is only reset.
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoOnVideoMixer, CreateArgs{},
                                                   IID_IVideoOnVideoMixer, mixer.put_void()),
              err::ok);
    ASSERT_EQ(mixer->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
}

// Turned pictures: a canvas turned by 90 is drawn upright (its picture
// exactly libyuv's I420Rotate, the rotation no longer on the frame); a BGRA
// picture turned by 90 blends as libyuv's ARGBRotate of it would.
TEST_F(VideoOnVideoMixerTest, TurnedCanvasesAndPictures) {
    constexpr int cw = 180, ch = 320;  // turned: 320 x 180
    // The port exists but has no picture yet, so the first main frame shows the turning of the
    // canvas by itself.
    IVideoOnVideoMixerInputPort* port = AddPort(Layout(0.25f, 0.5f, 0.75f, 1.0f));
    const Bytes canvas = SmoothI420(cw, ch, 6);
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, cw, ch, canvas, 1, false, 90).get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    Bytes upright(canvas.size());
    uint8_t* uy = upright.data();
    uint8_t* uu = uy + cw * ch;
    uint8_t* uv = uu + cw * ch / 4;
    // The rotation takes the source size (180 x 320), while the destination strides follow the
    // turned width: 320 for luma and 160 for chroma.
    libyuv::I420Rotate(canvas.data(), cw, canvas.data() + cw * ch, cw / 2, canvas.data() + cw * ch * 5 / 4, cw / 2,
                       uy, ch, uu, ch / 2, uv, ch / 2, cw, ch, libyuv::kRotate90);
    // Compares luma through the frame's rectangle and uses the full frame width as the stride, so
    // the picture may sit inside a larger buffer. The assertions leave only this lambda when they
    // fail, not the test.
    auto check_upright = [&](IContainer* out, const OrreryRect& skip) {
        const OrrerySize size = GetFrameSize(out);
        const OrreryRect rect = GetFrameRect(out);
        ASSERT_EQ(rect.width, ch);
        ASSERT_EQ(rect.height, cw);
        EXPECT_EQ(GetFrameRotationValue(out), 0);
        const uint8_t* y = GetFrameData(out);
        for (int r = 0; r < cw; ++r)
            for (int c = 0; c < ch; ++c) {
                if (c >= skip.x && c < skip.x + skip.width && r >= skip.y && r < skip.y + skip.height) continue;
                ASSERT_EQ(y[size_t(rect.y + r) * size.width + rect.x + c], uy[size_t(r) * ch + c]) << c << "," << r;
            }
    };
    check_upright(Last(), {0, 0, 0, 0});

    // A BGRA picture of 90 x 160 turned into 160 x 90, blended into (80, 90)-(240, 180).
    constexpr int bw = 90, bh = 160, tw = 160, th = 90;
    Bytes bgra(size_t(bw) * bh * 4);
    uint32_t s = 777;
    for (auto& b : bgra) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
    Bytes turned(bgra.size());
    // The reference is turned first and converted afterwards, so its chroma averages are taken
    // over 2 x 2 blocks of the upright picture.
    libyuv::ARGBRotate(bgra.data(), bw * 4, turned.data(), tw * 4, bw, bh, libyuv::kRotate90);
    Bytes stacked(size_t(tw) * th * 5 / 2);
    for (size_t i = 0; i < size_t(tw) * th; ++i) stacked[i] = turned[4 * i + 3];
    uint8_t* py = stacked.data() + tw * th;
    libyuv::ARGBToI420(turned.data(), tw * 4, py, tw, py + tw * th, tw / 2, py + tw * th * 5 / 4, tw / 2, tw, th);
    ASSERT_EQ(port->Receive(MakeFrame(kFormatBGRA32, bw, bh, bgra, 1, false, 90).get()), err::ok);
    // The canvas is already upright this time, so only the port's picture needs turning.
    ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, ch, cw, upright, 2).get()), err::ok);
    ASSERT_EQ(sink->count(), 2u);
    const Bytes want = element_test::Model(ch, cw, upright, {{80, 90, tw, th, &stacked}});
    const Bytes got = BytesOf(Last());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + ch * cw, want.begin()));
    for (size_t i = size_t(ch) * cw; i < got.size(); ++i) ASSERT_LE(std::abs(int(got[i]) - int(want[i])), 1) << i;
}

// Ports fed, moved and cleared from other threads while main frames flow:
// every output is a whole canvas, and the sanitizers see no race.
TEST_F(VideoOnVideoMixerTest, PortsChangeWhileMainFramesFlow) {
    constexpr int W = 320, H = 180;
    IVideoOnVideoMixerInputPort* a = AddPort(Layout(0.0f, 0.0f, 0.5f, 0.5f));
    IVideoOnVideoMixerInputPort* b = AddPort(Layout(0.25f, 0.25f, 1.0f, 1.0f));
    std::atomic<bool> done{false};
    std::thread feed([&] {
        for (int i = 0; !done; ++i) {
            a->Receive(MakeFrame(kFormatI420, 64, 36, SmoothI420(64, 36, i % 5)).get());
            // The fill byte is also the alpha, so the picture runs from fully transparent to
            // opaque and starts over after 256 rounds.
            b->Receive(MakeFrame(kFormatBGRA32, 32, 32, Bytes(32 * 32 * 4, uint8_t(i))).get());
        }
    });
    std::thread change([&] {
        for (int i = 0; !done; ++i) {
            // The area keeps its width of half the canvas and slides right in five steps, from
            // 0-0.5 to 0.4-0.9, so the fractions stay within 0 and 1.
            const VideoOnVideoLayout l = Layout(0.1f * float(i % 5), 0.0f, 0.5f + 0.1f * float(i % 5), 0.5f);
            a->SetLayout(&l);
            b->SetZOrder(i % 2);
            if (i % 9 == 0) a->ClearFrame();
        }
    });
    const Bytes canvas = SmoothI420(W, H);
    for (int n = 0; n < 200; ++n) {
        // Each odd frame is marked repeated, so reuse of the cached picture also runs against the
        // port changes.
        ASSERT_EQ(input->Receive(MakeFrame(kFormatI420, W, H, canvas, n, n % 2 == 1).get()), err::ok);
    }
    // Both loops end only on this flag, so it has to be set before the joins.
    done = true;
    feed.join();
    change.join();
    // Odd targets (a quarter of 180 rows) are drawn, not refused: every main frame goes on.
    EXPECT_EQ(sink->count(), 200u);
    // 320 * 180 * 3 / 2 = 86400 bytes, whatever the ports were doing when the frame was composed.
    for (const auto& f : sink->frames()) EXPECT_EQ(GetFrameDataLength(f.get()), uint32_t(W * H * 3 / 2));
}

}  // namespace
