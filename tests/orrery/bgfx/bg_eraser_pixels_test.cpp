// The extraction eraser on the real library: a green-screen scene (noisy key
// colour, a textured person-like ellipse) must give an alpha plane whose
// person matches the true mask (IoU at least 0.95) and OpenCV's inRange of
// the key in HSV (IoU at least 0.9). 640 x 360: the planes are padded below
// the picture to whole 16-row blocks.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_erasers.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using bg_test::Bytes;

// stdin: the BGR24 scene (w x h x 3) then the eraser's alpha plane.
const char* const kInRange = R"(
import sys, numpy as np, cv2
w, h = int(sys.argv[1]), int(sys.argv[2])
d = np.frombuffer(sys.stdin.buffer.read(), np.uint8)
bgr = d[:w * h * 3].reshape(h, w, 3); alpha = d[w * h * 3:].reshape(h, w)
hsv = cv2.cvtColor(bgr, cv2.COLOR_BGR2HSV)
key = cv2.inRange(hsv, (45, 80, 60), (75, 255, 255)) > 0
person = ~key; ours = alpha > 127
print((person & ours).sum() / max((person | ours).sum(), 1))
)";

TEST(ErasedPixels, GreenScreenMaskMatchesTheTruth) {
    // Declared first and so destroyed last, after the eraser, its interfaces and the sink have
    // been released.
    bg_test::Runtime runtime;
    const int w = 640, h = 360;
    const Bytes texture = bg_test::LavfiPicture("testsrc2", w, h, "bgr24");
    ASSERT_EQ(texture.size(), size_t{w} * h * 3);
    const Bytes truth = bg_test::EllipseMask(w, h, 120, 160);
    Bytes scene(size_t{w} * h * 3);
    // The fixed seed repeats the same noise on each run with the same standard library.
    std::mt19937 noise(7);
    std::uniform_int_distribution<int> jitter(-6, 6);
    for (size_t i = 0; i < truth.size(); ++i) {
        if (truth[i] != 0) {
            for (int c = 0; c < 3; ++c) scene[i * 3 + c] = texture[i * 3 + c];
        } else {
            // The key is B 40, G 180, R 50, each off by at most 6. In OpenCV's halved hue that is
            // about 58, and the noise moves it only between about 55 and 60, well inside the 45 to
            // 75 that the script takes as key.
            scene[i * 3 + 0] = static_cast<uint8_t>(40 + jitter(noise));
            scene[i * 3 + 1] = static_cast<uint8_t>(180 + jitter(noise));
            scene[i * 3 + 2] = static_cast<uint8_t>(50 + jitter(noise));
        }
    }
    com_ptr<IKplUnknown> eraser;
    // No key is passed, so the eraser has to detect the green on the frame itself.
    ASSERT_EQ(CreateVideoBackgroundEraser(nullptr, eraser.put()), err::ok);
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    ASSERT_EQ(eraser->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
    ASSERT_EQ(eraser->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
    auto sink = element_test::recording_input::make();
    ASSERT_EQ(output->Connect(sink.get()), err::ok);
    auto frame = lum_test::MakeFrame(kFormatBGR24, w, h, scene);
    const ErrorCode r = input->Receive(frame.get());
    // Disconnecting before the result is asserted keeps a failed ASSERT, which returns at once,
    // from skipping it.
    output->Disconnect();
    ASSERT_EQ(r, err::ok);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    const OrrerySize size = GetFrameSize(out);
    const uint8_t* data = GetFrameData(out);
    // Alpha follows the three colour planes of the padded layout: with 360 rows padded to 368 it
    // starts at 640 * 368 * 3 / 2 = 353280. Offsets therefore use the output's size, while the
    // loop reads only the picture's own 360 rows.
    const uint8_t* alpha = data + size_t(size.width) * size.height * 3 / 2;
    Bytes plane(size_t{w} * h);
    size_t both = 0, either = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t a = alpha[size_t(y) * size.width + x];
            plane[size_t(y) * w + x] = a;
            const bool ours = a > 127, real = truth[size_t(y) * w + x] != 0;
            // Intersection and union are counted in pixels, with alpha above 127 taken as person,
            // the same threshold as in the script.
            both += ours && real;
            either += ours || real;
        }
    }
    EXPECT_GE(static_cast<double>(both) / static_cast<double>(either), 0.95);
    test_support::run_options options;
    options.capture_err = true;
    // The script splits its input at w * h * 3 = 691200 bytes, so the scene must come first and
    // the unpadded alpha plane second.
    options.input.assign(scene.begin(), scene.end());
    options.input.append(plane.begin(), plane.end());
    const auto check = test_support::run_python(kInRange, {std::to_string(w), std::to_string(h)}, options);
    // A failed script has to stop the test here, because std::stod throws on output that holds no
    // number.
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_GE(std::stod(check.out), 0.9);
}

}  // namespace
