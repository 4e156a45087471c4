// The effector: effects blended in id order (against a numpy model of the
// blend), empty and out-of-range rectangles, the descriptor checks, the
// turned output (rotation 0, pixels as libyuv's I420Rotate), and effects
// changed from another thread while frames pass.
#include <libyuv.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/picture_elements.h"
#include "orrery/orrery/source/elements/video_effector.h"
#include "tests/orrery/elements/blend_model_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using Bytes = std::vector<uint8_t>;
using element_test::recording_input;
using element_test::Placed;
using element_test::Model;

// The standard fixes the output of mt19937 for a given seed, so the same bytes come out on every
// run and platform. Each byte is the low eight bits of one draw.
Bytes Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Builds a tightly packed I420 frame, so bytes must hold w * h * 3 / 2. Rotation and the repeat
// mark are set only when asked for, which leaves plain frames without those keys. The store is
// locked last, after every attribute is in.
com_ptr<IContainer> MakeFrame(int w, int h, const Bytes& bytes, int32_t rotation = 0, int32_t timestamp = 1,
                              bool repeated = false) {
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    com_ptr<IContainer> f(new CContainer());
    SetFrameFormat(f.get(), kFormatI420);
    const OrrerySize size{w, h};
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), timestamp);
    if (rotation != 0) SetFrameRotation(f.get(), rotation);
    if (repeated) f->SetBool(key::video_repeated, true);
    SetFrameBuffer(f.get(), buffer.get());
    f->LockStore();
    return f;
}

// An effect picture: alpha, luma, U, V; alpha takes 0, 255 and values between.
Bytes EffectPicture(int w, int h, uint32_t seed) {
    // Alpha and luma take w * h bytes each, U and V a quarter of that each: 5 / 2 in all, or 2560
    // bytes for 32 x 32.
    Bytes p = Noise(size_t(w) * h * 5 / 2, seed);
    // Every fifth alpha byte is forced, 0 at index 0, 255 at 5, 0 at 10 and so on; those between
    // keep their noise. Both ends of the blend are thus sure to occur.
    for (int i = 0; i < w * h; i += 5) p[i] = (i / 5) % 2 ? 255 : 0;
    return p;
}

Bytes BytesOf(IContainer* frame) {
    const uint8_t* d = GetFrameData(frame);
    return Bytes(d, d + GetFrameDataLength(frame));
}

// The descriptor only points at the picture's bytes, so the picture must outlive every frame
// blended with it. Edges are fractions of the frame, not pixels.
VideoEffectDesc Effect(const Bytes& picture, int w, int h, float l, float t, float r, float b) {
    VideoEffectDesc e;
    e.data = picture.data();
    e.width = w, e.height = h;
    e.left = l, e.top = t, e.right = r, e.bottom = b;
    return e;
}

class VideoEffectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        // The factory slot used next is filled by this call, so it has to come before
        // CreateElement.
        RegisterPictureElements();
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoEffector, CreateArgs{}, IID_IVideoEffector,
                                                       effector.put_void()),
                  err::ok);
        ASSERT_EQ(effector->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(effector->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        sink = recording_input::make();
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    void TearDown() override {
        // Parts the effector from the sink first; then all references are dropped before the
        // framework is shut down.
        output->Disconnect();
        output.reset();
        input.reset();
        effector.reset();
        CContent::Instance(0)->Uninit();
    }
    // The raw pointer carries no reference, so it is good only while the sink keeps the frame.
    IContainer* Last() { return sink->frames().back().get(); }

    com_ptr<IVideoEffector> effector;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<recording_input> sink;
};

TEST_F(VideoEffectorTest, WithoutEffectsFramesPassAndRepeat) {
    auto frame = MakeFrame(64, 48, Noise(64 * 48 * 3 / 2, 1));
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    // With no effect set the very same frame object is handed on, not a copy.
    EXPECT_EQ(Last(), frame.get());
    // The repeated frame brings different noise, seed 2, but what comes out is the first frame's
    // picture under the new stamp 9: a repeat takes its pixels from the held output.
    ASSERT_EQ(input->Receive(MakeFrame(64, 48, Noise(64 * 48 * 3 / 2, 2), 0, 9, true).get()), err::ok);
    EXPECT_EQ(GetFrameInt_69DF7BB1(Last()), 9);
    EXPECT_EQ(GetFrameData(Last()), GetFrameData(frame.get()));
}

// Ids 7 and 3 overlapping: 3 is drawn first, 7 over it; exact against the model.
TEST_F(VideoEffectorTest, EffectsBlendInIdOrder) {
    const Bytes frame = Noise(64 * 64 * 3 / 2, 3);
    const Bytes a = EffectPicture(32, 32, 4), b = EffectPicture(32, 32, 5);
    auto ea = Effect(a, 32, 32, 0.25f, 0.25f, 0.75f, 0.75f);  // (16, 16)-(48, 48)
    auto eb = Effect(b, 32, 32, 0.5f, 0.5f, 1.0f, 1.0f);      // (32, 32)-(64, 64)
    // Set in the reverse of the drawing order, so that blending in order of insertion would fail.
    // The two overlap in (32, 32)-(48, 48), where the order shows.
    ASSERT_EQ(effector->SetEffect(7, &eb), err::ok);
    ASSERT_EQ(effector->SetEffect(3, &ea), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(64, 64, frame).get()), err::ok);
    EXPECT_EQ(BytesOf(Last()), Model(64, 64, frame, {{16, 16, 32, 32, &a}, {32, 32, 32, 32, &b}}));
}

// Fractions outside [0, 1] are clamped (not-a-number as 0), so the effect
// stays inside the frame; an effect of zero width is skipped.
TEST_F(VideoEffectorTest, RectanglesAreClampedAndEmptyOnesSkipped) {
    const Bytes frame = Noise(32 * 32 * 3 / 2, 6);
    const Bytes whole = EffectPicture(32, 32, 7);
    // Left -0.5 becomes 0, the not-a-number top 0, right 2 and bottom 3 both 1, so the effect
    // covers the whole 32 x 32 frame.
    auto wide = Effect(whole, 32, 32, -0.5f, std::numeric_limits<float>::quiet_NaN(), 2.0f, 3.0f);
    ASSERT_EQ(effector->SetEffect(1, &wide), err::ok);
    const Bytes tiny = EffectPicture(2, 2, 8);
    // Left and right are equal while top and bottom are not: no width alone is enough for the
    // effect to be skipped.
    auto empty = Effect(tiny, 2, 2, 0.5f, 0.5f, 0.5f, 0.9f);
    ASSERT_EQ(effector->SetEffect(2, &empty), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(32, 32, frame).get()), err::ok);
    EXPECT_EQ(BytesOf(Last()), Model(32, 32, frame, {{0, 0, 32, 32, &whole}}));
    int32_t region[4];
    EXPECT_TRUE(CVideoEffector::EffectRegion(wide, 32, 32, region));
    EXPECT_EQ(region[0], 0);
    EXPECT_EQ(region[1], 0);
    EXPECT_EQ(region[2], 32);
    EXPECT_EQ(region[3], 32);
    EXPECT_FALSE(CVideoEffector::EffectRegion(empty, 32, 32, region));
}

TEST_F(VideoEffectorTest, DescriptorChecksAndTheTable) {
    const Bytes picture = EffectPicture(102, 10, 9);
    // The buffer is made for 102 x 10 and so is large enough for 101 x 10 as well; only the odd
    // width can be the cause of the refusal.
    auto odd = Effect(picture, 101, 10, 0, 0, 1, 1);
    EXPECT_EQ(effector->SetEffect(5, &odd), err::invalid_argument);
    auto null_data = Effect(picture, 102, 10, 0, 0, 1, 1);
    null_data.data = nullptr;
    EXPECT_EQ(effector->SetEffect(5, &null_data), err::invalid_argument);
    EXPECT_EQ(effector->SetEffect(5, nullptr), err::invalid_argument);
    VideoEffectDesc got;
    // Nothing is stored under id 5, so the three refused calls left no entry behind.
    EXPECT_EQ(effector->GetEffect(5, &got), err::nothing);
    auto good = Effect(picture, 102, 10, 0.1f, 0.2f, 0.3f, 0.4f);
    ASSERT_EQ(effector->SetEffect(5, &good), err::ok);
    ASSERT_EQ(effector->GetEffect(5, &got), err::ok);
    EXPECT_EQ(got.data, picture.data());
    EXPECT_EQ(got.width, 102);
    EXPECT_EQ(got.right, 0.3f);
    EXPECT_EQ(effector->GetEffect(5, nullptr), err::invalid_argument);
    EXPECT_EQ(effector->DelEffect(5), err::ok);
    EXPECT_EQ(effector->GetEffect(5, &got), err::nothing);
    // Deleting an id that is no longer there also answers ok.
    EXPECT_EQ(effector->DelEffect(5), err::ok);
}

// A turned 1280 x 720 frame with one effect: 720 x 1280, rotation 0 on the
// output, the picture outside the effect as libyuv turns it.
TEST_F(VideoEffectorTest, TurnsTheFrameAndSaysSo) {
    const Bytes src = Noise(1280 * 720 * 3 / 2, 10);
    const Bytes picture = EffectPicture(64, 64, 11);
    // The fractions refer to the turned picture, 720 wide and 1280 high, so the effect lands on 64
    // x 64 pixels in its top left corner, the size of its own picture.
    auto corner = Effect(picture, 64, 64, 0, 0, 64.0f / 720, 64.0f / 1280);
    ASSERT_EQ(effector->SetEffect(1, &corner), err::ok);
    ASSERT_EQ(input->Receive(MakeFrame(1280, 720, src, 90).get()), err::ok);
    IContainer* out = Last();
    EXPECT_TRUE(GetFrameSize(out).Equals({720, 1280}));
    EXPECT_EQ(GetFrameRotationValue(out), 0);
    Bytes turned(720 * 1280 * 3 / 2);
    // In the source U starts after 1280 * 720 luma bytes and V a quarter of that further on, hence
    // the 5 / 4. The turned planes have rows of 720 and 360 bytes.
    libyuv::I420Rotate(src.data(), 1280, src.data() + 1280 * 720, 640, src.data() + 1280 * 720 * 5 / 4, 640,
                       turned.data(), 720, turned.data() + 720 * 1280, 360, turned.data() + 720 * 1280 * 5 / 4, 360,
                       1280, 720, libyuv::kRotate90);
    const Bytes got = BytesOf(out);
    // Must hold before the comparisons below, which read both buffers up to the same offsets.
    ASSERT_EQ(got.size(), turned.size());
    // Luma below the effect's rows is libyuv's turned picture.
    EXPECT_EQ(0, std::memcmp(got.data() + 64 * 720, turned.data() + 64 * 720, (1280 - 64) * 720));
    // The same for the U plane: 64 luma rows are 32 chroma rows, which leaves 640 - 32 = 608 rows
    // of 360 bytes to compare.
    EXPECT_EQ(0, std::memcmp(got.data() + 720 * 1280 + 32 * 360, turned.data() + 720 * 1280 + 32 * 360,
                             (640 - 32) * 360));
}

// Effects change on another thread while frames pass (ThreadSanitizer
// watches the table and the held output).
TEST_F(VideoEffectorTest, EffectsMayChangeWhileFramesPass) {
    const Bytes picture = EffectPicture(16, 16, 12);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        auto e = Effect(picture, 16, 16, 0, 0, 0.5f, 0.5f);
        // Only ids 1 and 3 are touched, each deleted and then set: i = 0 deletes 1, i = 1 sets 1,
        // i = 2 deletes 3, i = 3 sets 3, and so on round.
        for (uint32_t i = 0; !stop.load(); ++i) {
            if (i % 2) {
                effector->SetEffect(i % 4, &e);
            } else {
                effector->DelEffect((i + 1) % 4);
            }
        }
    });
    const Bytes frame = Noise(64 * 48 * 3 / 2, 13);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(input->Receive(MakeFrame(64, 48, frame, 0, i).get()), err::ok);
    stop = true;
    // The changer uses the picture and the effector, so it has to end before the test lets go of
    // them.
    changer.join();
    // Only the number of frames is checked; which effects a frame met depends on how the threads
    // ran.
    EXPECT_EQ(sink->count(), 40u);
}

}  // namespace
