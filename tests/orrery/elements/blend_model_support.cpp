#include "tests/orrery/elements/blend_model_support.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/python.h"

namespace element_test {
namespace {

// The blend of the video-processing library, per plane: luma centred on 16,
// chroma on 128, chroma alpha from the top-left sample of its 2 x 2 block,
// integer division truncated toward zero. Arguments: frame w h, then per
// effect x0 y0 w h (equal-sized, no scaling); stdin: frame, then effects.
const char* const kBlendModel = R"(
import sys, numpy as np
args = list(map(int, sys.argv[1:]))
W, H = args[0], args[1]
data = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8)
frame = data[:W * H * 3 // 2].astype(np.int64).copy()
Y = frame[:W * H].reshape(H, W)
U = frame[W * H:W * H * 5 // 4].reshape(H // 2, W // 2)
V = frame[W * H * 5 // 4:].reshape(H // 2, W // 2)
at = W * H * 3 // 2
def blend(b, f, a, c):
    return np.trunc((b - c) * (255 - a) / 255) + np.trunc(a * (f - c) / 255) + c
rest = args[2:]
for k in range(0, len(rest), 4):
    x, y, w, h = rest[k:k + 4]
    e = data[at:at + w * h * 5 // 2].astype(np.int64)
    at += w * h * 5 // 2
    a = e[:w * h].reshape(h, w)
    ey = e[w * h:2 * w * h].reshape(h, w)
    eu = e[2 * w * h:2 * w * h + w * h // 4].reshape(h // 2, w // 2)
    ev = e[2 * w * h + w * h // 4:].reshape(h // 2, w // 2)
    Y[y:y + h, x:x + w] = blend(Y[y:y + h, x:x + w], ey, a, 16)
    ca = a[0::2, 0::2]
    U[y // 2:(y + h) // 2, x // 2:(x + w) // 2] = blend(U[y // 2:(y + h) // 2, x // 2:(x + w) // 2], eu, ca, 128)
    V[y // 2:(y + h) // 2, x // 2:(x + w) // 2] = blend(V[y // 2:(y + h) // 2, x // 2:(x + w) // 2], ev, ca, 128)
sys.stdout.buffer.write(frame.astype(np.uint8).tobytes())
)";

}  // namespace

std::vector<uint8_t> Model(int W, int H, const std::vector<uint8_t>& frame, const std::vector<Placed>& effects) {
    std::vector<uint8_t> input = frame;
    std::vector<std::string> args{std::to_string(W), std::to_string(H)};
    for (const Placed& e : effects) {
        input.insert(input.end(), e.picture->begin(), e.picture->end());
        for (int v : {e.x, e.y, e.w, e.h}) args.push_back(std::to_string(v));
    }
    test_support::run_options options;
    options.input.assign(input.begin(), input.end());
    options.capture_err = true;
    const auto r = test_support::run_python(kBlendModel, args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

}  // namespace element_test
