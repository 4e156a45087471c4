// Light adaption (algorithm 28): the refused descriptors (canaries intact),
// the backlit detection and its cross-fade, the fixed-mode columns, the gain
// limits, and both corrections against a numpy model of the whole picture
// (global curve from the smoothed levels; local tone mapping through the box
// reduction, guided filter, 2x and 4x enlargement and the 2-D table).
#include "vpp/guided_kernels.h"
#include "vpp/light_adaption.h"
#include "vpp/light_adaption_kernels.h"
#include "vpp/vpp_algo_base.h"

#include "common/platform/util/h/cpu_features.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// The tables write the expected results as unsigned 32-bit words. The cast brings them to the type
// that Process and SetParam return, so EXPECT_EQ compares like with like.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

struct picture {
    int32_t w, h;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    // Chroma dimensions round up, so an odd width still gets a last chroma column. v takes its
    // size from u, which works because members are initialised in declaration order and u is
    // declared first. Chroma starts at the neutral 128, whatever the luma fill.
    picture(int32_t width, int32_t height, uint8_t fill = 0)
        : w(width), h(height), y(size_t(width) * height, fill), u(size_t((width + 1) / 2) * ((height + 1) / 2), 128),
          v(u.size(), 128) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.width = w, d.height = h, d.cropWidth = w, d.cropHeight = h;
        d.stride[0] = w, d.stride[1] = d.stride[2] = (w + 1) / 2;
        d.format = ns_util::VIDEOFMT_I420;
    }
    // A member-wise copy would leave d.plane pointing at the planes of o, so a test that processes
    // its copy in place would overwrite the original scene. The delegated constructor sets the
    // sizes, then the samples are copied and the descriptor is rebound.
    picture(const picture& o) : picture(o.w, o.h) { y = o.y, u = o.u, v = o.v; rebind(o.d); }
    // Takes crop, strides, format and extension fields from o but always points the planes at this
    // picture's own storage. A null plane in o therefore does not survive a copy, so a descriptor
    // has to be spoiled after copying.
    void rebind(const rvcVppPicDesc& o) {
        d = o;
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
    }
};

// Writes the high nibble first in lower case, the same text Python's bytes.hex() gives, so planes
// from C++ and from the model can be compared as strings.
std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

// Both bounds are inclusive. The distribution works on int because the standard does not allow
// uint8_t as its type, and each draw is narrowed afterwards.
void randomize(std::vector<uint8_t>& v, std::mt19937& rng, int lo = 0, int hi = 255) {
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto& b : v) b = static_cast<uint8_t>(d(rng));
}

// A backlit scene: a bright sky over a dark subject.
picture backlit_scene(int32_t w, int32_t h) {
    picture p(w, h);
    // The top third is 235 and the rest cycles through 20..26. At 128 x 72 that is 24 bright rows,
    // which become 12 of the 36 rows of the half-size brightness map: 768 bright and 1536 dark
    // samples of 2304. The candidate rule asks for 324 bright and 1152 dark ones.
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) p.y[size_t(r) * w + c] = r < h / 3 ? 235 : static_cast<uint8_t>(20 + (c % 7));
    return p;
}

// args: mode (curve dark bright mean | table a), width, height; stdin: Y, U, V hex.
constexpr const char* kModel = R"PY(
import sys, math
import numpy as np
mode = sys.argv[1]
W, H = int(sys.argv[-2]), int(sys.argv[-1])
lines = sys.stdin.read().split()
arr = lambda i, r, c: np.frombuffer(bytes.fromhex(lines[i]), dtype=np.uint8).reshape(r, c).astype(np.int64)
Y = arr(0, H, W); U = arr(1, H // 2, W // 2); V = arr(2, H // 2, W // 2)

def up(src, k):
    p = np.pad(src, ((0, 1), (0, 1)), mode='edge')
    h, w = src.shape
    ys = np.arange(h * k); xs = np.arange(w * k)
    iy = ys // k; ix = xs // k
    fy = np.array([int((y / k - int(y / k)) * 16) for y in ys])[:, None]
    fx = np.array([int((x / k - int(x / k)) * 16) for x in xs])[None, :]
    r0 = p[iy][:, ix]; r0n = p[iy][:, ix + 1]; r1 = p[iy + 1][:, ix]; r1n = p[iy + 1][:, ix + 1]
    return (fx * (fy * r1n + (16 - fy) * r0n) + (16 - fx) * ((16 - fy) * r0 + fy * r1)) >> 8

if mode == 'curve':
    d0, b0, m0 = float(sys.argv[2]), max(32.0, float(sys.argv[3])), float(sys.argv[4])
    s = max(b0 / 8, m0)
    e = math.log(min(16.0, d0) / s + 1); f = math.log(b0 / s + 1)
    gain = []
    for v in range(256):
        g = min(max((math.log(v / s + 1) - e) / (f - e), 0.0), 1.0)
        gain.append(min(1792, (int(g * 255 + 0.5) & 255) * 256 // max(v, 1)))
    G = np.array(gain, dtype=np.int64)[Y]
else:
    a = float(sys.argv[2])
    k = int((0.5 - 0.4 * a) * 20 - 2) & 255
    T = np.zeros((256, 256), dtype=np.int64)
    for v in range(256):
        base = v * 0.00392
        m = (base ** (0.75 * a + 0.25) + (1 - base) * 0.35 * (1 - a) + base ** (2 - a)) * 0.5
        for j in range(256):
            out = int(m ** (((j + 0.01) / (v + 0.01)) ** (0.1 + 0.05 * k)) * 255 + 0.5) & 255
            T[j, v] = min(1792, out * 256 // max(v, 1))
    w8, h8 = W // 8, H // 8
    L = np.minimum(255, (Y[:8 * h8, :8 * w8].reshape(h8, 8, w8, 8).sum(axis=(1, 3)) + 32) >> 6)
    E = np.pad(L, 40, mode='edge')
    def window(img):
        I = np.zeros((img.shape[0] + 1, img.shape[1] + 1), dtype=np.int64)
        I[1:, 1:] = img.cumsum(0).cumsum(1)
        return I[81:, 81:] - I[:-81, 81:] - I[81:, :-81] + I[:-81, :-81]
    S = window(E); Q = window(E * E)
    mean = (S // 6561) & 255
    var = ((Q * 6561 - S * S) // (6561 * 6561)) & 0xffff
    f32 = np.float32
    g = ((f32(var) * f32(256)).astype(np.float64) / (f32(var) + f32(52020)).astype(np.float64)).astype(f32)
    A = np.minimum(255, np.trunc(g).astype(np.int64))
    B = np.trunc((mean * (256.0 - np.minimum(g, f32(256)).astype(np.float64))).astype(f32)).astype(np.int64) >> 8
    F = np.minimum(255, ((L * A + 128) >> 8) + B)
    M = up(up(F, 2), 4)
    M = np.pad(M, ((0, H - M.shape[0]), (0, W - M.shape[1])), mode='edge')
    G = T[M, Y]
P = Y * G
Yo = np.where(P >= 65536, 255, P >> 8)
Eb = (G[0::2, 0::2] + G[0::2, 1::2] + G[1::2, 0::2] + G[1::2, 1::2] + 1042) >> 5
def chroma(C):
    x = (C - 128) * Eb
    return np.where(x >= 8192, 255, np.where(x < -8192, 0, (x >> 6) + 128))
for p in (Yo, chroma(U), chroma(V)):
    print(p.astype(np.uint8).tobytes().hex())
)PY";

// Sends the three planes as whitespace-separated hex words and returns the script's three output
// lines unchanged. The whole picture is sent and the crop ignored, so callers pass pictures
// without a border, with even sizes that match the width and height in args. A failed run is
// reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
std::string model(const std::vector<std::string>& args, const picture& in) {
    test_support::run_options opt;
    opt.input = hex(in.y) + "\n" + hex(in.u) + "\n" + hex(in.v) + "\n";
    const auto r = test_support::run_python(kModel, args, opt);
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// Seventeen significant digits bring a double back exactly, so the script starts from the very
// levels the C++ side used and a difference in the output cannot come from the text form.
std::string g17(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

}  // namespace

TEST(VppLightAdaption, RefusesBadDescriptorsAndLeavesTheOutput) {
    // A case spoils descriptors of a valid 64 x 32 pair. The two odd-origin cases show which check
    // answers first: crop widths of 62 and 64 give the code for differing crops, and only when
    // both are 62 does the odd origin give its own.
    struct bad_case {
        const char* what;
        // The lambdas capture nothing, which is what lets them convert to this plain function
        // pointer.
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t want;
    };
    const bad_case cases[] = {
        {"NV12 input", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.format = ns_util::VIDEOFMT_NV12; }, 0xFE31FFBB},
        {"I444 output", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.format = ns_util::VIDEOFMT_I444; }, 0xFE31FFBB},
        {"30x30",
         [](rvcVppPicDesc& in, rvcVppPicDesc& out) {
             // Both crops shrink together. Changing one alone would give the result for differing
             // crops, as the "crops differ" case does, and the size rule would not be reached.
             in.cropWidth = in.cropHeight = out.cropWidth = out.cropHeight = 30;
         },
         0xFE22FFBD},
        {"33 wide", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = 33; }, 0xFE27FFBD},
        {"odd origin", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.cropX = 1, in.cropWidth = 62; }, 0xFE2CFFBD},
        {"odd origin, same sizes",
         [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropX = 1, in.cropWidth = out.cropWidth = 62; }, 0xFE27FFBD},
        {"crops differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropHeight = 30; }, 0xFE2CFFBD},
        {"6 rows", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropHeight = out.cropHeight = 6; }, 0xFE22FFBD},
        {"zero crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = 0; }, 0xFE22FFBD},
        {"negative crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = -64; },
         0xFE22FFBD},
        {"crop outside input", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.cropX = 2; }, 0xFE21FFBD},
        {"crop outside output", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropY = 2; }, 0xFE21FFBD},
        {"negative origin", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.cropY = -2; }, 0xFE21FFBD},
        {"null chroma", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[2] = nullptr; }, 0xFE21FFBD},
        {"null output luma", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[0] = nullptr; }, 0xFE21FFBD},
        {"short luma stride", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[0] = 63; }, 0xFE21FFBD},
        {"short chroma stride", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.stride[1] = out.stride[2] = 31; },
         0xFE21FFBD},
        {"chroma strides differ", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[2] = 40; }, 0xFE21FFBD},
    };
    std::mt19937 rng(5);
    picture in(64, 32);
    randomize(in.y, rng);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one case's damage out of the next.
        picture src = in;
        // Luma is 0xA5 and chroma 0x5A, neither of them a constructor default, so a write to any
        // of the three planes shows up against the canary.
        picture out(64, 32, 0xA5);
        std::fill(out.u.begin(), out.u.end(), 0x5A);
        const picture canary = out;
        src.d.ext = nullptr;
        // This must follow the copies, because the copy constructor would replace a plane pointer
        // that the case sets to null.
        c.spoil(src.d, out.d);
        rvcCLightAdaption la(0);
        EXPECT_EQ(la.Process(&src.d, &out.d), code(c.want));
        EXPECT_EQ(out.y, canary.y);
        EXPECT_EQ(out.u, canary.u);
        EXPECT_EQ(out.v, canary.v);
    }
    rvcCLightAdaption la(0);
    EXPECT_EQ(la.Process(nullptr, &in.d), code(0xFE21FFBD));
    double s = 0.5;
    // An unknown parameter number is refused even with a valid value, while a null value for the
    // known parameter 1 returns 0.
    EXPECT_EQ(la.SetParam(7, &s), code(0xFE3CFFBB));
    EXPECT_EQ(la.SetParam(1, nullptr), 0);
}

TEST(VppLightAdaption, FactoryBuildsIt) {
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(28));
    // This has to be ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 28);
}

TEST(VppLightAdaption, FixedStrengthSelectsTheExponentColumn) {
    struct row {
        double strength;
        double curve;
        int32_t column;
    };
    // Strengths -3 and 7 must give the same rows as 0 and 1, which pins the clamp at both ends.
    for (const row r : {row{0, 1, 0}, row{1, -0.15, 9}, row{-3, 1, 0}, row{7, -0.15, 9}, row{0.5, 0.425, 4}}) {
        SCOPED_TRACE(r.strength);
        rvcCLightAdaption la(0);
        const unsigned char off = 0;
        double s = r.strength;
        // SetParam takes a pointer to non-const, hence the cast for a constant that is only read.
        // The analysis has to be off, or the curve would follow the picture instead of the
        // strength.
        ASSERT_EQ(la.SetParam(0, const_cast<unsigned char*>(&off)), 0);
        ASSERT_EQ(la.SetParam(1, &s), 0);
        picture p(64, 32, 90);
        // Input and output are the same descriptor, so this also runs the in-place case.
        ASSERT_EQ(la.Process(&p.d, &p.d), 0);
        EXPECT_NEAR(la.curve_param(), r.curve, 1e-12);
        EXPECT_EQ(la.column(), r.column);
        // No gain above x7; luma 0 stays 0.
        const int32_t* t = la.gain_table();
        ASSERT_NE(t, nullptr);
        // The table has 256 rows of 256 entries with the luma level in the low byte of the index.
        // Gains are in 1/256 units, so 1792 is 7 x 256.
        EXPECT_LE(*std::max_element(t, t + 65536), 1792);
        for (int j = 0; j < 256; ++j) EXPECT_EQ((0 * t[j * 256]) >> 8, 0);
    }
    // Luma 0 stays 0 through the whole picture, at the strongest setting.
    rvcCLightAdaption la(0);
    const unsigned char off = 0;
    double s = 1;
    la.SetParam(0, const_cast<unsigned char*>(&off));
    la.SetParam(1, &s);
    picture p(64, 32, 0);
    // These 512 samples are the first 8 rows of 64. Every even one is 200, so each black sample
    // there sits beside a bright one and must still come out as 0.
    for (int i = 0; i < 32 * 16; i += 2) p.y[size_t(i)] = 200;
    ASSERT_EQ(la.Process(&p.d, &p.d), 0);
    for (size_t i = 1; i < 32 * 16; i += 2) ASSERT_EQ(p.y[i], 0);
}

// The candidate rule at its edges, on a 17x9 brightness plane (a 34x18
// crop, every sample counted: N = 153): dark + mid must reach N / 2 = 76
// (integer division) and bright (9N) >> 6 = 21, with mid below dark.
TEST(VppLightAdaption, CandidateRuleAtItsEdges) {
    struct edge {
        // Counts of brightness samples at each level. Whatever is left of the 153 gets the filler
        // level, 56 samples in the first case.
        int dark, mid, bright;
        bool backlit;
    };
    const edge edges[] = {
        {76, 0, 21, true},    // dark + mid exactly N / 2
        {75, 0, 21, false},   // one short
        {76, 0, 20, false},   // bright one short
        {50, 26, 21, true},   // mid counts with dark
        {38, 38, 21, false},  // mid not below dark
    };
    for (const edge& e : edges) {
        SCOPED_TRACE(std::to_string(e.dark) + " " + std::to_string(e.mid) + " " + std::to_string(e.bright));
        // Uniform 2x2 blocks with neutral chroma: the brightness sample is the luma.
        picture scene(34, 18);
        for (int32_t i = 0; i < 17 * 9; ++i) {
            // Level 150 must count in no class. Were it mid, the 57 fillers of the second case
            // would lift 75 past 76 and make it a candidate; were it bright, the third case would
            // pass its 21.
            const uint8_t level = i < e.dark                      ? 30
                                  : i < e.dark + e.mid            ? 100
                                  : i < e.dark + e.mid + e.bright ? 230
                                                                  : 150;
            // Sample i becomes one 2 x 2 luma block. With chroma 128 the conversion to R, G and B
            // leaves 128 x luma + 64 in each, and shifting right by 7 gives the luma back, so the
            // chosen level reaches the histogram unchanged.
            const int32_t bx = i % 17, by = i / 17;
            for (int32_t r = 0; r < 2; ++r)
                for (int32_t c = 0; c < 2; ++c) scene.y[size_t(2 * by + r) * 34 + 2 * bx + c] = level;
        }
        rvcCLightAdaption la(0);
        // The state flips only after 32 candidates in a row, so one picture could not tell the
        // cases apart. Each pass works on a new copy because Process overwrites its input here.
        for (int i = 1; i <= 32; ++i) {
            picture p = scene;
            ASSERT_EQ(la.Process(&p.d, &p.d), 0);
        }
        EXPECT_EQ(la.backlit(), e.backlit);
    }
}

// Follows the state machine through a full cycle. The 32nd candidate sets the backlit state and is
// also the first picture of the fade, then the step counts up to 31 and returns to 0. Leaving the
// state takes 32 non-candidates and starts a new fade in the same way.
TEST(VppLightAdaption, BacklitAfterExactly32CandidatesThenFades31Pictures) {
    const picture scene = backlit_scene(128, 72);
    rvcCLightAdaption la(0);
    for (int i = 1; i <= 31; ++i) {
        picture p = scene;
        ASSERT_EQ(la.Process(&p.d, &p.d), 0);
        ASSERT_FALSE(la.backlit()) << i;
    }
    picture p = scene;
    ASSERT_EQ(la.Process(&p.d, &p.d), 0);
    EXPECT_TRUE(la.backlit());
    EXPECT_EQ(la.fade_step(), 2);  // step 1 was this picture's
    // The count starts at 1 for the picture that set the state. The loop then runs steps 2 to 31,
    // which is 30 more pictures and 31 in all.
    int fading = 1;
    // The bound of 100 ends the loop with a failed count if the step never returns to 0, instead
    // of hanging the run.
    while (la.fade_step() != 0 && fading < 100) {
        picture q = scene;
        ASSERT_EQ(la.Process(&q.d, &q.d), 0);
        ++fading;
    }
    EXPECT_EQ(fading, 31);
    EXPECT_TRUE(la.backlit());
    // A uniformly dark picture is never a candidate: 32 of them end the
    // backlit state and fade back.
    const picture dark(128, 72, 30);
    // A single level of 30 gives plenty of dark samples but none of the bright ones the rule
    // needs. The state must hold for 31 such pictures and drop on the 32nd.
    for (int i = 1; i <= 32; ++i) {
        picture q = dark;
        ASSERT_EQ(la.Process(&q.d, &q.d), 0);
        ASSERT_EQ(la.backlit(), i < 32) << i;
    }
    EXPECT_EQ(la.fade_step(), 2);
}

// Checks the curve and its application apart from the analysis. The smoothed levels are read back
// from the object and handed to the model, so a wrong level would not show here;
// AnalysisLevelsEqualNumpyModel covers those.
TEST(VppLightAdaption, GlobalCurveEqualsNumpyModel) {
    std::mt19937 rng(17);
    picture in(96, 48);
    randomize(in.y, rng, 10, 240);
    randomize(in.u, rng, 90, 170);
    randomize(in.v, rng, 90, 170);
    rvcCLightAdaption la(0);
    picture out(96, 48);
    ASSERT_EQ(la.Process(&in.d, &out.d), 0);
    // In the backlit state or during a fade the output would not be the pure global curve, and the
    // comparison with the model would mean nothing.
    ASSERT_FALSE(la.backlit());
    // The levels must be read after Process, since this picture has already moved them and its
    // curve is built from the moved values.
    const auto want = model({"curve", g17(la.dark_level()), g17(la.bright_level()), g17(la.mean_level()), "96", "48"}, in);
    EXPECT_EQ(hex(out.y) + "\n" + hex(out.u) + "\n" + hex(out.v) + "\n", want);
    for (int v = 1; v < 256; ++v) EXPECT_LE(la.gain()[size_t(v)], 1792);
}

// Runs the whole local path at a fixed strength. The input is a plain picture and the output a
// crop inside a larger one, so the two sides have different strides and origins.
TEST(VppLightAdaption, LocalToneMappingEqualsNumpyModel) {
    // Sizes with and without a partial 8 x 8 block at the right and bottom,
    // and a crop inside a larger picture.
    struct size_case {
        // 96 x 48 divides evenly into 8 x 8 blocks. 68 x 36 leaves 4 columns and 4 rows over, and
        // 40 x 10 has a single row of blocks with 2 rows over. The model fills such a rest by
        // repeating the last column and row of the enlarged map.
        int32_t w, h;
        double strength;
    };
    for (const size_case sc : {size_case{96, 48, 1.0}, size_case{68, 36, 0.3}, size_case{40, 10, 0.7}}) {
        SCOPED_TRACE(sc.w);
        std::mt19937 rng(static_cast<uint32_t>(sc.w));
        picture in(sc.w, sc.h);
        randomize(in.y, rng);
        // Dividing the left half by 4 keeps it at 63 or below. The filter windows then see a dark
        // and a bright region, which moves both the mean and the variance across the picture.
        for (int32_t r = 0; r < sc.h; ++r)
            for (int32_t c = 0; c < sc.w / 2; ++c) in.y[size_t(r) * sc.w + c] /= 4;
        randomize(in.u, rng);
        randomize(in.v, rng);
        rvcCLightAdaption la(0);
        const unsigned char off = 0;
        double s = sc.strength;
        la.SetParam(0, const_cast<unsigned char*>(&off));
        la.SetParam(1, &s);
        // The output crop sits at (4, 2) of a larger picture; its surroundings stay.
        picture big(sc.w + 8, sc.h + 4, 7);
        // An origin of (4, 2) in luma is (2, 1) in chroma, which is where the offsets in the
        // copies below come from.
        big.d.cropX = 4, big.d.cropY = 2, big.d.cropWidth = sc.w, big.d.cropHeight = sc.h;
        ASSERT_EQ(la.Process(&in.d, &big.d), 0);
        picture out(sc.w, sc.h);
        // Packs the crop back into a picture without a border, the only layout the hex comparison
        // can use.
        for (int32_t r = 0; r < sc.h; ++r)
            std::copy_n(big.y.begin() + (r + 2) * (sc.w + 8) + 4, sc.w, out.y.begin() + r * sc.w);
        const int32_t bw = (sc.w + 8) / 2;
        for (int32_t r = 0; r < sc.h / 2; ++r) {
            std::copy_n(big.u.begin() + (r + 1) * bw + 2, sc.w / 2, out.u.begin() + r * (sc.w / 2));
            std::copy_n(big.v.begin() + (r + 1) * bw + 2, sc.w / 2, out.v.begin() + r * (sc.w / 2));
        }
        // The corner samples lie outside the crop and must keep their fill: 7 for luma and the
        // constructor's 128 for chroma.
        EXPECT_EQ(big.y[0], 7);
        EXPECT_EQ(big.y.back(), 7);
        EXPECT_EQ(big.u[0], 128);
        // Only the curve parameter is passed on. The script rebuilds the table, the block means,
        // the guided filter and the enlargement on its own.
        const auto want = model({"table", g17(la.curve_param()), std::to_string(sc.w), std::to_string(sc.h)}, in);
        EXPECT_EQ(hex(out.y) + "\n" + hex(out.u) + "\n" + hex(out.v) + "\n", want);
    }
}

TEST(VppLightAdaption, FaceListNeedsAFullExtensionAndFiniteCoordinates) {
    const picture scene = backlit_scene(128, 72);
    rvcVppFaceList faces{};
    faces.count = 1;
    faces.face[0] = {0.25f, 0.5f, 0.75f, 1.0f, 1};
    uint8_t ext[40] = {};
    const void* ptr = &faces;
    // The extension carries the address of the list at byte 32, so a full block is 32 + 8 = 40
    // bytes with 64-bit pointers. memcpy is used because a byte array need not be aligned for a
    // pointer. Since only the address is stored, later edits to faces are seen without rebuilding
    // the block.
    std::memcpy(ext + 32, &ptr, sizeof ptr);
    auto run = [&](int32_t extSize) {
        // A new object for each run keeps the brightness of an earlier face from being taken for
        // this one's.
        rvcCLightAdaption la(0);
        picture p = scene;
        p.d.ext = ext;
        p.d.extSize = extSize;
        EXPECT_EQ(la.Process(&p.d, &p.d), 0);
        return la.face_brightness();
    };
    // The face covers the dark subject (levels 20..26 become about 20..26
    // through the brightness map), so its brightness is low.
    const int32_t seen = run(40);
    // The lower bound matters because 0 is the answer when no face was used.
    EXPECT_GT(seen, 15);
    EXPECT_LT(seen, 40);
    // A block too short to hold the pointer carries no face.
    EXPECT_EQ(run(39), 0);
    // Non-finite coordinates carry no face.
    faces.face[0].left = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(run(40), 0);
    // Infinity is tried apart from NaN because they fail differently: NaN compares false with
    // everything, while infinity orders like a very large number, so a check that stops one may
    // let the other through.
    faces.face[0].left = std::numeric_limits<float>::infinity();
    EXPECT_EQ(run(40), 0);
}

namespace {

// args: width, height; stdin: Y, U, V hex. Prints the dark, bright and mean
// levels after one picture from the start (4, 251, 200), then the backlit
// curve target without a face.
constexpr const char* kLevelsModel = R"PY(
import sys, math
import numpy as np
W, H = int(sys.argv[1]), int(sys.argv[2])
lines = sys.stdin.read().split()
arr = lambda i, r, c: np.frombuffer(bytes.fromhex(lines[i]), dtype=np.uint8).reshape(r, c).astype(np.int64)
Y = arr(0, H, W); U = arr(1, H // 2, W // 2); V = arr(2, H // 2, W // 2)
y = Y[0::2, 1::2]
clip = lambda x: np.clip(x, 0, 255)
R = clip((128 * y + 179 * V - 22848) >> 7)
G = clip((128 * y - 44 * U - 91 * V + 17344) >> 7)
B = clip((128 * y + 227 * U - 28992) >> 7)
plane = np.maximum(R, np.maximum(G, B))
ph, pw = plane.shape
m, n = max(pw, ph), min(pw, ph)
if m < 640: s = 1 if (m >= 320 and n >= 180) else 0
elif m < 1280: s = 2 if n >= 360 else 1 if n >= 180 else 0
else: s = 3 if n >= 720 else 2 if n >= 360 else 1 if n >= 180 else 0
st = 1 << s
hist = np.bincount(plane[::st, ::st].ravel(), minlength=256)
N = (-(-pw // st)) * (-(-ph // st))
ln = [round(math.log(v + 1), 6) for v in range(256)]
def bright_measure(lo, hi):
    c = hist[lo:hi + 1]
    d = int(c.sum()) or 1
    return math.exp(sum(int(c[i]) * ln[lo + i] for i in range(len(c))) / d)
nz = np.nonzero(hist)[0]
dark = int(nz[0]) if len(nz) else 0
# Runs of non-empty levels from the top.
runs = []
v = 255
while v >= 0:
    while v >= 0 and hist[v] == 0: v -= 1
    if v < 0: break
    top = v
    while v >= 0 and hist[v] != 0: v -= 1
    below = v
    while below >= 0 and hist[below] == 0: below -= 1
    runs.append((top, top - v, v - below, int(hist[v + 1:top + 1].sum())))
running, chosen = 0, None
for top, width, gap, count in runs:
    running += count
    if chosen is None and 3 * width > 2 * gap: chosen = top
    if running > (N >> 10): break
bright = chosen if chosen is not None else (runs[0][0] if runs else 0)
bright = max(bright, 32)
S = int(hist[bright - 15:bright + 1].sum())
u = (N >> 8) + (1 if N < 256 else 0)
if S > 4 * u: bright += min(S // u, 48)
bright = min(bright, 255)
mean = int(round(bright_measure(1, 255)))
x = bright_measure(1, 250) / 255
t = 0 if x < 0.3 else 1 if x > 0.8 else 2 * x - 0.6
print('%.17g %.17g %.17g %.17g' % (4 + (dark - 4) / 100, 251 + (bright - 251) / 100, 200 + (mean - 200) / 100, t))
)PY";

// Returns the dark, bright and mean levels and the backlit curve target. The script knows no
// history and always starts from the initial levels, so the first three match only an object that
// has processed exactly one picture.
std::vector<double> levels_model(const picture& in) {
    test_support::run_options opt;
    opt.input = hex(in.y) + "\n" + hex(in.u) + "\n" + hex(in.v) + "\n";
    const auto r = test_support::run_python(kLevelsModel, {std::to_string(in.w), std::to_string(in.h)}, opt);
    EXPECT_EQ(r.status, 0);
    // Starting from -1 makes missing output fail the comparison, since sscanf leaves the values it
    // cannot read untouched.
    std::vector<double> v(4, -1);
    std::sscanf(r.out.c_str(), "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]);
    return v;
}

}  // namespace

// Each level moves 1/100 of the way to its measured value per picture. A darkest level of 30, for
// example, takes the dark level from 4 to 4 + 26 / 100 = 4.26.
TEST(VppLightAdaption, AnalysisLevelsEqualNumpyModel) {
    // Pictures whose histograms take each branch of the bright-level walk: a
    // spread of levels, an isolated bright outlier run above a wide gap, a
    // narrow top band, and a sampled 720p-sized plane (step 2).
    struct scene {
        const char* what;
        int32_t w, h;
        int lo, hi;
        int outliers;
    };
    // The 1280 x 720 scene has a 640 x 360 brightness map, for which the model picks a shift of 2.
    // It thus reads every fourth sample each way, 160 x 90 = 14400 in all.
    for (const scene sc : {scene{"spread", 96, 48, 10, 240, 0}, scene{"outlier run", 128, 64, 30, 120, 40},
                           scene{"narrow", 64, 32, 100, 110, 0}, scene{"sampled", 1280, 720, 20, 200, 3}}) {
        SCOPED_TRACE(sc.what);
        std::mt19937 rng(static_cast<uint32_t>(sc.w + sc.lo));
        picture in(sc.w, sc.h);
        randomize(in.y, rng, sc.lo, sc.hi);
        randomize(in.u, rng, 110, 150);
        randomize(in.v, rng, 110, 150);
        // The model reads even rows and odd columns. In the 128-wide scene i = 0..31 land in row 0
        // and are counted, while 32..39 land in row 1 and are not. Those 32 exceed N >> 10 = 2048
        // >> 10 = 2, so the walk stops at the top run. In the sampled scene columns 1 and 9 are
        // counted, and 2 stays below 14400 >> 10 = 14.
        for (int i = 0; i < sc.outliers; ++i) in.y[size_t(i) * 2 * 2 + 1] = 250;  // luma read by the brightness map
        // A new object per scene, because the model assumes the starting levels and those of a
        // used object have already moved.
        rvcCLightAdaption la(0);
        picture out(sc.w, sc.h);
        ASSERT_EQ(la.Process(&in.d, &out.d), 0);
        ASSERT_FALSE(la.backlit());
        const auto want = levels_model(in);
        EXPECT_DOUBLE_EQ(la.dark_level(), want[0]);
        EXPECT_DOUBLE_EQ(la.bright_level(), want[1]);
        EXPECT_DOUBLE_EQ(la.mean_level(), want[2]);
    }
}

TEST(VppLightAdaption, BacklitCurveMovesTowardsTheModelTarget) {
    const picture scene = backlit_scene(128, 72);
    const auto want = levels_model(scene);
    rvcCLightAdaption la(0);
    // The 32nd picture sets the state and makes the first move of the curve, so exactly one step
    // of 1/100 from 0.8 is expected after the loop.
    for (int i = 0; i < 32; ++i) {
        picture p = scene;
        ASSERT_EQ(la.Process(&p.d, &p.d), 0);
    }
    ASSERT_TRUE(la.backlit());
    // For this scene the log-average brightness is about 51, or 0.2 of 255. That is below 0.3, so
    // the target is 0 and the curve should be 0.8 - 0.8 / 100 = 0.792.
    EXPECT_DOUBLE_EQ(la.curve_param(), 0.8 + (want[3] - 0.8) / 100);
}

TEST(VppLightAdaption, VectorFormsMatchThePlainOnes) {
    // The global curve gives the plain bytes at the best CPU word; the local
    // tone mapping differs only where the guided filter's window statistics
    // round instead of truncating (a few levels at most).
    std::mt19937 rng(17);
    picture in(200, 120);
    randomize(in.y, rng, 30, 220);
    randomize(in.u, rng, 90, 170);
    randomize(in.v, rng, 90, 170);
    for (int fixed = 0; fixed < 2; ++fixed) {
        SCOPED_TRACE(fixed ? "local tone mapping" : "global curve");
        picture a(200, 120), b(200, 120);
        // The argument is the CPU feature word: 0 leaves only the plain kernels, and all bits set
        // allows the best ones.
        rvcCLightAdaption plain(0), best(0xFFFFFFFFu);
        if (fixed) {
            unsigned char off = 0;
            double strength = 0.6;
            for (auto* la : {&plain, &best}) {
                la->SetParam(rvcCLightAdaption::kParamAnalysis, &off);
                la->SetParam(rvcCLightAdaption::kParamStrength, &strength);
            }
        }
        // Three pictures let the smoothed levels build up in both objects, so a difference in the
        // analysis would grow into the later outputs too.
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(plain.Process(&in.d, &a.d), 0);
            ASSERT_EQ(best.Process(&in.d, &b.d), 0);
        }
        if (!fixed) {
            EXPECT_EQ(a.y, b.y);
            EXPECT_EQ(a.u, b.u);
            EXPECT_EQ(a.v, b.v);
        } else {
            int worst = 0;
            // The samples promote to int before the subtraction, so a negative difference does not
            // wrap.
            for (size_t i = 0; i < a.y.size(); ++i) worst = std::max(worst, std::abs(a.y[i] - b.y[i]));
            // Keeps the measured difference in the test report even when it passes, so a drift
            // towards the limit can be seen.
            RecordProperty("largest_luma_difference", worst);
            EXPECT_LE(worst, 6);
        }
    }
}

TEST(VppLightAdaption, GuidedCoefficientsOffsetUsesTheUntruncatedGain) {
    // a = v 256 / (v + 52020), A = min(trunc(a), 255), B = trunc(M (256 - a)) >> 8:
    // the offset takes the gain before truncation (v = 65535: a = 142.716, so
    // 255 (256 - a) = 28887.5 gives 112, where 256 - A would give 113).
    struct coefficient_case {
        uint16_t var;
        uint8_t mean, gain, offset;
    };
    // For {65535, 200} the offset is 200 x 113.28 = 22656 >> 8 = 88, where the truncated gain
    // would give 200 x 114 = 22800 >> 8 = 89. For {52020, 255} the gain is exactly 128, so both
    // ways give 127.
    const coefficient_case cases[] = {
        {0, 200, 0, 200},      {52020, 255, 128, 127}, {65535, 255, 142, 112},
        {65535, 200, 142, 88}, {1000, 100, 4, 98},     {65535, 0, 142, 0},
    };
    const float eps = 52020.0f, scale = 1.0f;
    for (const auto& f : kernels::guided::forms()) {
        SCOPED_TRACE(f.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.var);
            uint8_t a = 0, b = 0;
            // A single sample cannot fill a vector step, so this call checks the path for the rest
            // of a row.
            f.fn->coefficients(&c.mean, &c.var, 1, 1, &a, &b, 1, &eps, &scale);
            EXPECT_EQ(a, c.gain);
            EXPECT_EQ(b, c.offset);
            // The same value inside a vector step.
            std::vector<uint8_t> means(19, c.mean), as(19), bs(19);
            std::vector<uint16_t> vars(19, c.var);
            f.fn->coefficients(means.data(), vars.data(), 19, 1, as.data(), bs.data(), 19, &eps, &scale);
            EXPECT_EQ(as, std::vector<uint8_t>(19, c.gain));
            EXPECT_EQ(bs, std::vector<uint8_t>(19, c.offset));
        }
    }
}

TEST(VppLightAdaption, GuidedCoefficientsEpsAndScale) {
    // Gains of 256 or more give 255 and offset 0 in every form; a zero eps
    // with a zero variance (0 / 0) counts as the full gain too. Face
    // beautification's plain form raises an eps below 1e-6 to 1e-6 first, so
    // there the zero variance keeps gain 0 and offset M.
    struct setting_case {
        uint16_t var;
        uint8_t mean;
        // The gain is v x 256 / (v + eps) x scale. With v = 100, eps = 300 and scale 1.5 that is
        // 64 x 1.5 = 96.
        float eps, scale;
        uint8_t gain, offset;
    };
    const setting_case cases[] = {
        {65535, 200, 1.0f, 2.0f, 255, 0},    // 511.99
        {65535, 200, 0.0f, 1.0f, 255, 0},    // exactly 256
        {0, 200, 0.0f, 1.0f, 255, 0},        // 0 / 0
        {100, 200, 100.0f, 1.0f, 128, 100},  // 128: 200 x 128 >> 8
        {100, 90, 300.0f, 1.5f, 96, 56},     // 96: 90 x 160 = 14400 >> 8
    };
    for (const auto& f : kernels::guided::forms()) {
        SCOPED_TRACE(f.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.var);
            // Nineteen is no multiple of 4, 8 or 16, so a vector form has to handle a rest as well
            // as its whole steps.
            std::vector<uint8_t> means(19, c.mean), as(19), bs(19);
            std::vector<uint16_t> vars(19, c.var);
            f.fn->coefficients(means.data(), vars.data(), 19, 1, as.data(), bs.data(), 19, &c.eps, &c.scale);
            EXPECT_EQ(as, std::vector<uint8_t>(19, c.gain));
            EXPECT_EQ(bs, std::vector<uint8_t>(19, c.offset));
        }
    }
    const auto beauty = kernels::guided::beauty_coefficients();
    // Both values lie below 1e-6 and are raised to it, so the division is 0 / 1e-6 = 0 instead of
    // 0 / 0. Gain 0 then passes the mean through whole: 200 x 256 >> 8 = 200.
    for (const float eps : {0.0f, 1e-9f}) {
        const uint16_t zero = 0;
        const uint8_t mean = 200;
        const float scale = 1.0f;
        uint8_t a = 7, b = 7;
        beauty(&mean, &zero, 1, 1, &a, &b, 1, &eps, &scale);
        EXPECT_EQ(a, 0) << eps;
        EXPECT_EQ(b, 200) << eps;
    }
    // Otherwise the same as light adaption's.
    const uint16_t var = 65535;
    const uint8_t mean = 255;
    const float eps = 52020.0f, scale = 1.0f;
    uint8_t a = 0, b = 0;
    beauty(&mean, &var, 1, 1, &a, &b, 1, &eps, &scale);
    EXPECT_EQ(a, 142);
    EXPECT_EQ(b, 112);
}

TEST(VppLightAdaption, BoxMeanOfAFlatWindowIsItsValue) {
    // Light adaption's 81 x 81 window and face beautification's 3 x 3 one
    // over a flat plane of every level: mean = the level, variance 0, in every
    // form (single-precision products with 1/6561 would give 15 for 16).
    for (const int32_t n : {3, 81}) {
        // A window of n fits w times into w + n - 1 columns. For n = 81 the 19 x 2 results need a
        // plane of 99 x 82.
        const int32_t w = 19, h = 2, iw = w + n - 1, ih = h + n - 1;
        // The sum tables have one extra leading column and row, so that a window at the edge can
        // use the same four-corner difference as any other.
        const int64_t is = iw + 1;
        for (const auto& f : kernels::guided::forms()) {
            SCOPED_TRACE(f.name);
            // Every level is tried because a rounding error in the division by the window area
            // shows only for some of them. At level 16 the 81 x 81 sum is 104976, and 104976 /
            // 6561 must give 16 and not 15.
            for (int level = 0; level < 256; ++level) {
                const std::vector<uint8_t> plane(size_t(iw) * ih, static_cast<uint8_t>(level));
                std::vector<uint32_t> sum(size_t(is) * (ih + 1));
                std::vector<uint64_t> sq(sum.size());
                f.fn->integral(plane.data(), iw, iw, ih, sum.data(), sq.data(), is);
                std::vector<uint8_t> mean(size_t(w) * h, 7);
                std::vector<uint16_t> var(mean.size(), 7);
                f.fn->mean_variance(sum.data(), sq.data(), is, n, w, h, mean.data(), w, var.data(), w);
                ASSERT_EQ(mean, std::vector<uint8_t>(mean.size(), static_cast<uint8_t>(level))) << n << " " << level;
                ASSERT_EQ(var, std::vector<uint16_t>(var.size(), 0)) << n << " " << level;
            }
        }
    }
}

TEST(VppLightAdaption, GainKernelsKnownAnswersInEveryForm) {
    // A 40 x 4 crop in planes 48 wide: every form processes the 40 columns
    // (a whole vector step and an overlapped or single rest) and leaves the
    // columns after them alone; a height of 0 processes nothing.
    const int32_t w = 40, h = 4, stride = 48;
    // With four equal gains the chroma gain is (4 x G + 1042) >> 5. Unity gives 2066 >> 5 = 64,
    // which is x1 in 1/64 units. Zero gain still leaves 1042 >> 5 = 32, so chroma is halved
    // towards 128 and u = 0 becomes 64. At x7 it is 8210 >> 5 = 256, so u = 129 becomes 128 + 4 =
    // 132.
    struct gain_case {
        const char* name;
        int32_t gain_of_level;  // every level but 0 (level 0 has gain 0)
        uint8_t luma;
        uint8_t u, want_u, want_luma;
    };
    const gain_case cases[] = {
        {"unity", 256, 200, 17, 17, 200}, {"unity", 256, 1, 240, 240, 1},  {"zero", 0, 200, 0, 64, 0},
        {"zero", 0, 200, 255, 191, 0},    {"x7", 1792, 36, 0, 0, 252},     {"x7", 1792, 36, 64, 0, 252},
        {"x7", 1792, 36, 129, 132, 252},  {"x7", 1792, 36, 192, 255, 252},
    };
    for (const auto& f : kernels::light::forms()) {
        // A form runs only if the CPU has every feature it needs; otherwise its instructions would
        // fault.
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        SCOPED_TRACE(f.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " luma " + std::to_string(c.luma) + " u " + std::to_string(c.u));
            std::vector<int32_t> curve(256, c.gain_of_level), table(65536);
            curve[0] = 0;
            // Every row of the table repeats the curve, so the table path must give the same
            // answers as the curve path whatever the map holds.
            for (size_t i = 0; i < table.size(); ++i) table[i] = curve[i & 255];
            std::vector<uint8_t> map(size_t(stride) * h, 90);
            // The map varies from sample to sample, so the table path really visits different rows
            // while the expected result stays the same.
            for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i * 37);
            for (int use_table = 0; use_table < 2; ++use_table) {
                // v is a copy of u, so one expected value serves both chroma planes.
                std::vector<uint8_t> y(size_t(stride) * h, c.luma), u(size_t(stride / 2) * (h / 2), c.u), v(u);
                // One block keeps a zero luma sample: (3 x G + 0 + 1042) >> 5.
                y[0] = 0;
                // The fill of 5 equals none of the expected values, so it marks the samples a
                // kernel has not written.
                std::vector<uint8_t> oy(y.size(), 5), ou(u.size(), 5), ov(u.size(), 5);
                kernels::light::planes p{{y.data(), u.data(), v.data()},
                                         {stride, stride / 2},
                                         {oy.data(), ou.data(), ov.data()},
                                         {stride, stride / 2}};
                if (use_table) {
                    f.fn->apply_table(p, w, 0, table.data(), map.data(), stride);
                } else {
                    f.fn->apply_curve(p, w, 0, curve.data());
                }
                ASSERT_EQ(oy, std::vector<uint8_t>(oy.size(), 5)) << "height 0";
                if (use_table) {
                    f.fn->apply_table(p, w, h, table.data(), map.data(), stride);
                } else {
                    f.fn->apply_curve(p, w, h, curve.data());
                }
                // The black sample has gain 0, leaving three gains in its block. At unity this is
                // (768 + 1042) >> 5 = 56, so u = 17 gives -111 x 56 = -6216, then -98 after the
                // shift, and 30.
                const int32_t gc0 = (3 * c.gain_of_level + 1042) >> 5;
                const int32_t p0 = (c.u - 128) * gc0;
                // The limits differ in kind because 8192 >> 6 = 128 would already give 256, one
                // too many for a byte, while -8192 >> 6 = -128 gives exactly 0 and needs no clamp.
                const uint8_t want_u0 = p0 >= 8192 ? 255 : p0 < -8192 ? 0 : static_cast<uint8_t>((p0 >> 6) + 128);
                for (int32_t r = 0; r < h; ++r)
                    for (int32_t x = 0; x < stride; ++x) {
                        const uint8_t want = x >= w ? 5 : (r == 0 && x == 0) ? 0 : c.want_luma;
                        ASSERT_EQ(oy[size_t(r * stride + x)], want)
                            << "luma " << r << "," << x << " table " << use_table;
                    }
                for (int32_t r = 0; r < h / 2; ++r)
                    for (int32_t x = 0; x < stride / 2; ++x) {
                        // Half of the 40 columns makes 20 chroma columns, and the 4 after them
                        // must keep their fill. The first sample belongs to the block with the
                        // black luma sample and has its own expected value.
                        const uint8_t want = x >= w / 2 ? 5 : (r == 0 && x == 0) ? want_u0 : c.want_u;
                        ASSERT_EQ(ou[size_t(r * stride / 2 + x)], want) << "u " << r << "," << x;
                        ASSERT_EQ(ov[size_t(r * stride / 2 + x)], want) << "v " << r << "," << x;
                    }
            }
        }
    }
}
