// The background blur: against OpenCV, the person (alpha 255, eroded) keeps
// its pixels within 2 and the background's Laplacian variance at least
// halves; the output is plain I420 of the rectangle with the input's items;
// the refusals; the second form keeps the input's alpha plane.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_alpha_composites.h"
#include "orrery/orrery/source/bgfx/bg_blur.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using bg_test::Bytes;
using lum_test::MakeFrame;
using lum_test::Noise;

// stdin: the input's Y plane, the output's, the mask (w x h each).
const char* const kCheck = R"(
import sys, numpy as np, cv2
w, h = int(sys.argv[1]), int(sys.argv[2])
d = np.frombuffer(sys.stdin.buffer.read(), np.uint8)
a = d[:w * h].reshape(h, w); b = d[w * h:2 * w * h].reshape(h, w); m = d[2 * w * h:].reshape(h, w)
k = np.ones((9, 9), np.uint8)
person = cv2.erode(m, k) == 255
background = cv2.dilate(m, k) == 0
diff = np.abs(a.astype(int) - b.astype(int))[person].max()
la = cv2.Laplacian(a, cv2.CV_64F)[background].var()
lb = cv2.Laplacian(b, cv2.CV_64F)[background].var()
print(diff, la, lb)
)";

// Holds one element made by the given create function, with a recording sink on its output, so
// both forms of the blur run through the same setup. The checks in the constructor do not stop the
// test, since gtest's ASSERT macros cannot be used there. The destructor disconnects the sink
// before the members are released.
struct Element {
    com_ptr<IKplUnknown> unknown;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<element_test::recording_input> sink = element_test::recording_input::make();

    explicit Element(ErrorCode (*create)(IKplUnknown**)) {
        EXPECT_EQ(create(unknown.put()), err::ok);
        EXPECT_EQ(unknown->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        EXPECT_EQ(unknown->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        EXPECT_EQ(output->Connect(sink.get()), err::ok);
    }
    ~Element() { output->Disconnect(); }
};

class Blur : public testing::Test {
protected:
    bg_test::Runtime runtime;
};

TEST_F(Blur, KeepsThePersonAndSoftensTheBackground) {
    Element blur(&CVideoBackgroundBlur::Create);
    const Bytes picture = bg_test::LavfiPicture("testsrc2", 640, 360, "yuv420p");
    // The test stops here without a picture, because the ranges taken from it below assume a full
    // luma plane of 230400 bytes.
    ASSERT_FALSE(picture.empty());
    const Bytes mask = bg_test::EllipseMask(640, 360, 110, 150);
    com_ptr<IContainer> frame(new CContainer());
    {
        auto made = MakeFrame(kFormatI420A, 640, 360, bg_test::WithAlpha(picture, mask), nullptr, 0, nullptr, 33);
        // The items are copied to a fresh container so that more can be added to the frame before
        // its store is locked.
        made->CopyAllItemsTo(frame.get());
        frame->SetBool(key::deliver_adaptor_flag, true);
        frame->SetInt32(key::video_range, 1);
        // The frame rate of 7 must come out again, while the adaptor flag set above must be gone
        // from the output.
        frame->SetInt32(key::video_frame_rate, 7);
        frame->LockStore();
    }
    ASSERT_EQ(blur.input->Receive(frame.get()), err::ok);
    ASSERT_EQ(blur.sink->count(), 1u);
    IContainer* out = blur.sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420);
    // 640 * 360 luma bytes and two chroma planes of 57600 make 345600. An alpha plane would have
    // added another 230400.
    EXPECT_EQ(GetFrameDataLength(out), 345600u);
    EXPECT_EQ(GetFrameSize(out).width, 640);
    EXPECT_EQ(GetFrameInt_69DF7BB1(out), 33);
    EXPECT_EQ(GetFrameInt_27A82BF8(out), 1);
    int32_t value = 0, type = 0;
    EXPECT_EQ(out->GetInt32(key::video_frame_rate, &value), err::ok);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(out->GetItemType(key::deliver_adaptor_flag, &type), err::item_not_found);
    EXPECT_EQ(out->GetItemType(key::video_rect, &type), err::item_not_found);

    const Bytes got = lum_test::BytesOf(out);
    test_support::run_options options;
    options.capture_err = true;
    // The script splits its input by size alone, so the order must be input luma, output luma,
    // mask, each 230400 bytes. Chroma is left out of the measurement.
    options.input.assign(picture.begin(), picture.begin() + 640 * 360);
    options.input.append(got.begin(), got.begin() + 640 * 360);
    options.input.append(mask.begin(), mask.end());
    const auto r = test_support::run_python(kCheck, {"640", "360"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream numbers(r.out);
    double diff = 0, before = 0, after = 0;
    numbers >> diff >> before >> after;
    // The first number is the largest difference at any person pixel, not an average. The script
    // shrinks the person and the background by a 9x9 square, so a band of 4 pixels on each side of
    // the mask's edge, where blending is expected, is not judged.
    EXPECT_LE(diff, 2.0);
    // The variance of the Laplacian measures fine detail, so blurring must bring it down, here to
    // half of the input's value or less.
    EXPECT_LE(after, before / 2) << before << " -> " << after;
}

TEST_F(Blur, OutputIsTheRectangleAndRefusalsDropTheFrame) {
    Element blur(&CVideoBackgroundBlur::Create);
    const Bytes picture = bg_test::WithAlpha(Noise(64 * 32 * 3 / 2, 1), Noise(64 * 32, 2));
    // The output has the size of the rectangle, 32x16 with 768 bytes, and not that of the 64x32
    // picture. The frame's rotation of 270 is accepted, unlike the 45 further down.
    const OrreryRect rect{8, 4, 32, 16};
    auto framed = MakeFrame(kFormatI420A, 64, 32, picture, &rect, 270, nullptr, 1);
    ASSERT_EQ(blur.input->Receive(framed.get()), err::ok);
    ASSERT_EQ(blur.sink->count(), 1u);
    EXPECT_EQ(GetFrameSize(blur.sink->frames()[0].get()).width, 32);
    EXPECT_EQ(GetFrameDataLength(blur.sink->frames()[0].get()), 32u * 16 * 3 / 2);

    // Columns 48 to 80 reach past the picture's width of 64.
    const OrreryRect outside{48, 0, 32, 16};
    struct Case {
        const char* name;
        com_ptr<IContainer> frame;
    };
    // Each frame has one fault: no alpha plane, a rotation that is no quarter turn, 3072 bytes
    // where 5120 are needed, or a rectangle that leaves the picture.
    const Case cases[] = {
        {"I420", MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 3))},
        {"rotation 45", MakeFrame(kFormatI420A, 64, 32, picture, nullptr, 45)},
        {"buffer too short", MakeFrame(kFormatI420A, 64, 32, Bytes(64 * 32 * 3 / 2, 0))},
        {"rectangle outside", MakeFrame(kFormatI420A, 64, 32, picture, &outside)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blur.input->Receive(c.frame.get()), err::failed);
    }
    EXPECT_EQ(blur.input->Receive(nullptr), err::invalid_argument);
    // Still the one frame from the start of the test, so none of the refused ones reached the
    // sink.
    EXPECT_EQ(blur.sink->count(), 1u);
}

TEST_F(Blur, SecondFormKeepsTheAlphaPlane) {
    Element blur2(&CVideoBackgroundBlur2::Create);
    const Bytes alpha = Noise(64 * 32, 5);
    const Bytes picture = bg_test::WithAlpha(Noise(64 * 32 * 3 / 2, 4), alpha);
    auto plain = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 6));
    // The second form answers a frame without alpha with invalid_argument, where the first form
    // answers failed.
    EXPECT_EQ(blur2.input->Receive(plain.get()), err::invalid_argument);
    auto frame = MakeFrame(kFormatI420A, 64, 32, picture, nullptr, 180, nullptr, 8);
    ASSERT_EQ(blur2.input->Receive(frame.get()), err::ok);
    ASSERT_EQ(blur2.sink->count(), 1u);
    IContainer* out = blur2.sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420A);
    EXPECT_EQ(GetFrameRotationValue(out), 180);
    const Bytes got = lum_test::BytesOf(out);
    ASSERT_EQ(got.size(), picture.size());
    // The alpha plane follows the 3072 bytes of luma and chroma, and its 2048 bytes must equal the
    // input's exactly, since only the picture is blurred.
    EXPECT_TRUE(std::equal(alpha.begin(), alpha.end(), got.begin() + 64 * 32 * 3 / 2));
    // A frame the blur refuses goes nowhere, and the composite still answers 0.
    auto turned = MakeFrame(kFormatI420A, 64, 32, picture, nullptr, 45);
    EXPECT_EQ(blur2.input->Receive(turned.get()), err::ok);
    EXPECT_EQ(blur2.sink->count(), 1u);
    // Pin-only: no interface of its own.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(blur2.unknown->QueryInterface(IID_IVideoAlphaRecover, &none), err::no_interface);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
