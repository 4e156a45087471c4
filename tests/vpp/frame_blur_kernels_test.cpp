// Frame blur's weighted 5-tap passes, every form the CPU allows: against a
// Python model (the weighted sums and integer quotients written out the
// direct way, no running sums), and the rows the passes must keep: one
// weight everywhere is the floor of the box mean, a flat plane stays flat,
// and a sample of weight 1 beside weights of 256 barely counts.
#include "vpp/frame_blur_kernels.h"

#include "common/platform/util/h/cpu_features.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fb = ns_vpp::kernels::frame_blur;

namespace {

struct planes {
    int w, h;
    std::vector<uint8_t> p, t;
    std::vector<uint16_t> wt;
    std::vector<uint8_t> o;
    planes(int w_, int h_) : w(w_), h(h_) {
        const size_t n = static_cast<size_t>(w + 4) * (h + 4);
        p.assign(n + 8, 0);
        t.assign(n, 0);
        wt.assign(n + 8, 1);
        o.assign(static_cast<size_t>(w) * h, 0);
    }
    uint8_t& pat(int x, int y) { return p[static_cast<size_t>(y) * (w + 4) + x]; }
    uint16_t& wat(int x, int y) { return wt[static_cast<size_t>(y) * (w + 4) + x]; }
    void run(const fb::table& k) {
        k.row_pass(p.data(), t.data(), wt.data(), w, h);
        k.column_pass(o.data(), t.data(), wt.data(), w, h);
    }
};

std::vector<const kpl::kernels::form<fb::fn>*> usable_forms() {
    std::vector<const kpl::kernels::form<fb::fn>*> out;
    for (const auto& f : fb::forms())
        if ((f.needs & kpl::cpu_features()) == f.needs) out.push_back(&f);
    return out;
}

// Reads P (bytes) and Wt (16-bit little-endian) of a (w+4) x (h+4) padded
// plane from standard input; prints the row pass's columns 2 .. w+1 of every
// row, then the output plane.
const char* kModel = R"PY(
import sys, struct
w, h = int(sys.argv[1]), int(sys.argv[2])
W, H = w + 4, h + 4
data = sys.stdin.buffer.read()
P = [list(data[r * W:(r + 1) * W]) for r in range(H)]
flat = struct.unpack("<%dH" % (W * H), data[W * H:W * H + 2 * W * H])
Wt = [list(flat[r * W:(r + 1) * W]) for r in range(H)]
def q(n, d):
    return n // d if d else 0
T = [[q(sum(P[r][i + t] * Wt[r][i + t] for t in range(5)), sum(Wt[r][i + t] for t in range(5)))
      for i in range(w)] for r in range(H)]
O = [[q(sum(T[y + t][i] * Wt[y + t][i + 2] for t in range(5)), sum(Wt[y + t][i + 2] for t in range(5)))
      for i in range(w)] for y in range(h)]
print(" ".join(str(v) for row in T for v in row))
print(" ".join(str(v) for row in O for v in row))
)PY";

std::vector<int> numbers(std::istream& in) {
    std::string line;
    std::getline(in, line);
    std::istringstream s(line);
    std::vector<int> out;
    for (int v; s >> v;) out.push_back(v);
    return out;
}

}  // namespace

TEST(VppFrameBlurKernels, PassesMatchTheWeightedQuotientModel) {
    std::mt19937 rng(33);
    // Working-picture luma and chroma, and 68 (eight AVX2 steps and a 4-output step).
    const std::pair<int, int> sizes[] = {{128, 72}, {64, 36}, {68, 5}};
    for (auto [w, h] : sizes) {
        planes base(w, h);
        const size_t n = static_cast<size_t>(w + 4) * (h + 4);
        for (size_t i = 0; i < n; ++i) {
            base.p[i] = static_cast<uint8_t>(rng());
            // Mostly weights near both ends, as a person mask gives them.
            const uint32_t r = rng() % 4;
            base.wt[i] = static_cast<uint16_t>(r == 0 ? 1 : r == 1 ? 256 : 1 + rng() % 256);
        }
        test_support::run_options opt;
        opt.input.assign(base.p.begin(), base.p.begin() + static_cast<std::ptrdiff_t>(n));
        for (size_t i = 0; i < n; ++i) {
            opt.input.push_back(static_cast<char>(base.wt[i] & 0xFF));
            opt.input.push_back(static_cast<char>(base.wt[i] >> 8));
        }
        const auto r = test_support::run_python(kModel, {std::to_string(w), std::to_string(h)}, opt);
        ASSERT_EQ(r.status, 0);
        std::istringstream out(r.out);
        const std::vector<int> t_model = numbers(out), o_model = numbers(out);
        ASSERT_EQ(t_model.size(), static_cast<size_t>(w) * (h + 4));
        ASSERT_EQ(o_model.size(), static_cast<size_t>(w) * h);
        for (const auto* f : usable_forms()) {
            SCOPED_TRACE(std::string(f->name) + " " + std::to_string(w) + "x" + std::to_string(h));
            planes got = base;
            got.run(*f->fn);
            for (int r2 = 0; r2 < h + 4; ++r2)
                for (int i = 0; i < w; ++i)
                    ASSERT_EQ(got.t[static_cast<size_t>(r2) * (w + 4) + i + 2], t_model[static_cast<size_t>(r2) * w + i])
                        << "row pass at " << i << "," << r2;
            for (size_t i = 0; i < got.o.size(); ++i) ASSERT_EQ(got.o[i], o_model[i]) << "column pass at " << i;
        }
    }
}

TEST(VppFrameBlurKernels, OneWeightEverywhereIsTheFloorOfTheBoxMean) {
    std::mt19937 rng(5);
    const int w = 68, h = 6;
    for (uint16_t weight : {1, 77, 256}) {
        planes base(w, h);
        for (auto& v : base.p) v = static_cast<uint8_t>(rng());
        for (auto& v : base.wt) v = weight;
        for (const auto* f : usable_forms()) {
            SCOPED_TRACE(std::string(f->name) + " weight " + std::to_string(weight));
            planes got = base;
            got.run(*f->fn);
            for (int y = 0; y < h + 4; ++y)
                for (int i = 0; i < w; ++i) {
                    int sum = 0;
                    for (int t = 0; t < 5; ++t) sum += got.pat(i + t, y);
                    ASSERT_EQ(got.t[static_cast<size_t>(y) * (w + 4) + i + 2], sum / 5);
                }
            for (int y = 0; y < h; ++y)
                for (int i = 0; i < w; ++i) {
                    int sum = 0;
                    for (int t = 0; t < 5; ++t) sum += got.t[static_cast<size_t>(y + t) * (w + 4) + i + 2];
                    ASSERT_EQ(got.o[static_cast<size_t>(y) * w + i], sum / 5);
                }
        }
    }
}

TEST(VppFrameBlurKernels, FlatStaysFlatAndLightWeightsBarelyCount) {
    std::mt19937 rng(9);
    const int w = 64, h = 36;
    for (const auto* f : usable_forms()) {
        SCOPED_TRACE(f->name);
        planes flat(w, h);
        for (auto& v : flat.p) v = 173;
        for (auto& v : flat.wt) v = static_cast<uint16_t>(1 + rng() % 256);
        flat.run(*f->fn);
        for (uint8_t v : flat.o) ASSERT_EQ(v, 173);
        // A white sample of weight 1 in a black field of weight 256: it adds
        // 255 / 1025 to its neighbours, less than one level.
        planes spot(w, h);
        for (auto& v : spot.wt) v = 256;
        spot.pat(20, 20) = 255;
        spot.wat(20, 20) = 1;
        spot.run(*f->fn);
        for (uint8_t v : spot.o) ASSERT_EQ(v, 0);
        // The same sample at full weight shows: 255 / 5 along its row, / 25 around it.
        spot.wat(20, 20) = 256;
        spot.run(*f->fn);
        EXPECT_EQ(spot.o[static_cast<size_t>(18) * w + 18], 10);
    }
}

// The passes against OpenCV: each is the integer quotient of two sepFilter2D
// results, samples x weights over weights, with the edges replicated.
TEST(VppFrameBlurKernels, PassesAreQuotientsOfOpenCvSeparableFilters) {
    std::mt19937 rng(71);
    for (auto [w, h] : {std::pair{128, 72}, std::pair{64, 36}, std::pair{68, 11}}) {
        std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
        std::vector<uint16_t> weights(plane.size());
        for (size_t i = 0; i < plane.size(); ++i) {
            plane[i] = static_cast<uint8_t>(rng());
            weights[i] = static_cast<uint16_t>((i / 7) % 3 == 0 ? 1 : 256 - rng() % 40);
        }
        // The owner's padded buffers: edges repeated two deep, corners included.
        planes base(w, h);
        for (int y = 0; y < h + 4; ++y)
            for (int x = 0; x < w + 4; ++x) {
                const int sy = std::clamp(y - 2, 0, h - 1), sx = std::clamp(x - 2, 0, w - 1);
                base.pat(x, y) = plane[static_cast<size_t>(sy) * w + sx];
                base.wat(x, y) = weights[static_cast<size_t>(sy) * w + sx];
            }
        test_support::run_options opt;
        opt.input.assign(plane.begin(), plane.end());
        for (uint16_t v : weights) opt.input.push_back(static_cast<char>(v & 0xFF)), opt.input.push_back(static_cast<char>(v >> 8));
        const auto r = test_support::run_python(R"PY(
import sys, cv2, numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
data = sys.stdin.buffer.read()
p = np.frombuffer(data[:w * h], dtype=np.uint8).reshape(h, w).astype(np.float64)
wt = np.frombuffer(data[w * h:], dtype="<u2").reshape(h, w).astype(np.float64)
one, five = np.ones(1), np.ones(5)
def box(img, kx, ky):
    return cv2.sepFilter2D(img, cv2.CV_64F, kx, ky, borderType=cv2.BORDER_REPLICATE)
t = np.floor(box(p * wt, five, one) / box(wt, five, one))
o = np.floor(box(t * wt, one, five) / box(wt, one, five)).astype(np.uint8)
sys.stdout.buffer.write(o.tobytes())
)PY",
                                                {std::to_string(w), std::to_string(h)}, opt);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.out.size(), plane.size());
        for (const auto* f : usable_forms()) {
            SCOPED_TRACE(std::string(f->name) + " " + std::to_string(w) + "x" + std::to_string(h));
            planes got = base;
            got.run(*f->fn);
            for (size_t i = 0; i < got.o.size(); ++i) ASSERT_EQ(got.o[i], static_cast<uint8_t>(r.out[i])) << i;
        }
    }
}
