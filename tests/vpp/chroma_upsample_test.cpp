// Chroma up-sampling (algorithm 12): the capability level from the injected
// machine, the refused descriptors (canaries intact), flat and grey blocks,
// the whole algorithm against a numpy model of the plain arithmetic, one
// stripe against many, and the chroma of a 4:4:4 testsrc2 picture restored
// from its 4:2:0 reduction against libyuv's I420ToI444.
#include "vpp/chroma_upsample.h"
#include "vpp/vpp_algo_base.h"

#include "codec/util/cpu_flags.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"

#include <libyuv/convert_from.h>
#include <libyuv/cpu_id.h>
#include <libyuv/convert.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// Drives the up-sampler from 4:2:0 to 4:4:4 through pictures that own their planes and carry a
// descriptor pointing at them. A made-up host and a CPU word fix the capability level, which
// decides whether Process runs at all. Some tests check exact codes and bytes, others compare with
// a numpy script or with a run on more cores, and two score the result in dB beside libyuv against
// known full-size chroma. Outputs prefilled with 0xA5 show whether a refused call wrote anything.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// These bits let cores and clock count towards the level: with sse2 alone the table below expects
// level 0 even for eight cores at 3.5 GHz.
constexpr uint32_t kVectorWord = ns_util::cpuflag::sse2 | ns_util::cpuflag::sse42 | ns_util::cpuflag::present;

// A machine that gets level 2 whatever the word.
rvcChromaUpsampleHost strong_host() {
    // The i7 brand gives level 2 with one core and word 0, so a test can pass a different word
    // without losing the level. The core count stays 1; the stripe test raises it through
    // SetCoresForTest.
    rvcChromaUpsampleHost h;
    h.cores = 1;
    h.brand_read = true;
    h.brand = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    return h;
}

// Owns its planes, with d pointing at them. The implicit copy duplicates d as it is, so a copy
// still points at the planes of the source until the caller sets the pointers again. Sizes must be
// even, because halving drops the remainder.
struct i420 {
    int32_t w, h;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    i420(int32_t width, int32_t height) : w(width), h(height), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.width = w, d.height = h, d.cropWidth = w, d.cropHeight = h;
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.format = ns_util::VIDEOFMT_I420;
    }
};

struct i444 {
    int32_t w, h;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    i444(int32_t width, int32_t height, uint8_t fill = 0)
        : w(width), h(height), y(size_t(w) * h, fill), u(y.size(), fill), v(y.size(), fill) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.width = w, d.height = h, d.cropWidth = w, d.cropHeight = h;
        d.stride[0] = d.stride[1] = d.stride[2] = w;
        d.format = ns_util::VIDEOFMT_I444;
    }
};

// High digit first and in lower case, as Python's bytes.hex() prints, so the script's output can
// be compared as text.
std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

// Equal planes give 99 instead of a division by zero, which keeps the averages in score() finite.
// b must be at least as long as a.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * (a[i] - b[i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// The plain arithmetic of the whole algorithm; stdin: Y, U, V hex; args: W, H.
constexpr const char* kModel = R"PY(
import sys, math
import numpy as np
W, H = int(sys.argv[1]), int(sys.argv[2])
lines = sys.stdin.read().split()
arr = lambda i, r, c: np.frombuffer(bytes.fromhex(lines[i]), dtype=np.uint8).reshape(r, c).astype(np.int64)
Y = arr(0, H, W)
cw, ch = W // 2, H // 2
G = (Y[0::2, 0::2] + Y[0::2, 1::2] + Y[1::2, 0::2] + Y[1::2, 1::2] + 2) >> 2
Gp = np.pad(G, 1, mode='edge')

def rnd(x):  # halves away from zero
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)

def bilinear(S):
    h, w = S.shape
    O = np.zeros((2 * h, 2 * w), dtype=np.int64)
    def row_pair(a, b, out_near_a, out_near_b):
        # a nearer for out_near_a
        for x in range(2 * w):
            if x == 0 or x == 2 * w - 1:
                c = 0 if x == 0 else w - 1
                O[out_near_a, x] = (3 * a[c] + b[c] + 2) >> 2
                O[out_near_b, x] = (3 * b[c] + a[c] + 2) >> 2
            else:
                c0 = (x - 1) // 2; c1 = c0 + 1
                n, f = (c0, c1) if x % 2 == 1 else (c1, c0)
                O[out_near_a, x] = (9 * a[n] + 3 * a[f] + 3 * b[n] + b[f] + 8) >> 4
                O[out_near_b, x] = (9 * b[n] + 3 * b[f] + 3 * a[n] + a[f] + 8) >> 4
    for x in range(2 * w):
        O[0, x] = S[0, x // 2]; O[2 * h - 1, x] = S[h - 1, x // 2]
    for y in range(h - 1):
        row_pair(S[y], S[y + 1], 2 * y + 1, 2 * y + 2)
    return O

out = []
for k in (1, 2):
    C = arr(k, ch, cw)
    Cp = np.pad(C, 1, mode='edge')
    O = np.zeros((H, W), dtype=np.int64)
    for by in range(0, ch, 8):
        for bx in range(0, cw, 8):
            rows, cols = min(8, ch - by), min(8, cw - bx)
            B = C[by:by + rows, bx:bx + cols]
            mx, mn = int(B.max()), int(B.min())
            if not (mx - mn > 4 and (mx > 160 or mn < 96)):
                O[2 * by:2 * (by + rows), 2 * bx:2 * (bx + cols)] = np.repeat(np.repeat(B, 2, 0), 2, 1)
                continue
            fail = False
            flags = np.zeros((rows, cols), dtype=bool)
            for r in range(rows):
                for c in range(cols):
                    g = Gp[by + r:by + r + 3, bx + c:bx + c + 3]; q = Cp[by + r:by + r + 3, bx + c:bx + c + 3]
                    sl, sc = int(g.sum()), int(q.sum())
                    vl = 9 * int((g * g).sum()) - sl * sl
                    ec = int((q * q).sum()); xlc = int((g * q).sum())
                    A = 9 * xlc - sl * sc
                    a = A / (vl + 105.3405)
                    b = (sc - a * sl) / 9
                    As, Bs = rnd(512 * a), rnd(512 * b)
                    inr = True
                    for dy in range(2):
                        for dx in range(2):
                            yy, xx = 2 * (by + r) + dy, 2 * (bx + c) + dx
                            v = (As * int(Y[yy, xx]) + Bs + 256) >> 9
                            inr = inr and 0 <= v <= 255
                            O[yy, xx] = min(max(v, 0), 255)
                    VC = 9 * ec - sc * sc
                    fit = vl > 5625 or As == 0 or As * A > 192 * VC + 20225
                    fail = fail or not fit
                    flags[r, c] = fit and inr
            if fail:
                T = bilinear(B)
                for r in range(rows):
                    for c in range(cols):
                        if not flags[r, c]:
                            O[2 * (by + r):2 * (by + r) + 2, 2 * (bx + c):2 * (bx + c) + 2] = T[2 * r:2 * r + 2, 2 * c:2 * c + 2]
    out.append(O)
for p in out:
    print(p.astype(np.uint8).tobytes().hex())
)PY";

}  // namespace

TEST(VppChromaUpsample, CapabilityLevelFromTheMachine) {
    struct row {
        const char* what;
        int32_t cores;
        double ghz;
        const char* brand;  // null: not readable
        uint32_t word;
        int32_t level;
    };
    // Clock limits are strict: two cores need more than 2.0 for level 1, and four cores at 2.3
    // stay at 1 while 2.4 gives 2. The brand works without the word: an Intel i7 gets level 2 on
    // one core, an i5 gets 0 with two cores and 2 with four, and a name with i7 but no Intel gets
    // 0.
    const row rows[] = {
        {"one core", 1, 3.5, "AMD Ryzen 7 5800X", kVectorWord, 0},
        {"two cores above 2.0", 2, 2.1, nullptr, kVectorWord, 1},
        {"two cores at 2.0", 2, 2.0, nullptr, kVectorWord, 0},
        {"four cores above 2.3", 4, 2.4, nullptr, kVectorWord, 2},
        {"four cores at 2.3", 4, 2.3, nullptr, kVectorWord, 1},
        {"no SSE4.2 bit", 8, 3.5, nullptr, ns_util::cpuflag::sse2, 0},
        {"Intel i7 brand", 1, 1.0, "Intel(R) Core(TM) i7-8700 CPU", 0, 2},
        {"Intel i5 brand, two cores", 2, 1.0, "Intel(R) Core(TM) i5-7200U CPU", 0, 0},
        {"Intel i5 brand, four cores", 4, 1.0, "Intel(R) Core(TM) i5-7200U CPU", 0, 2},
        {"i7 without Intel", 1, 1.0, "Some i7 clone", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        rvcChromaUpsampleHost host;
        host.cores = r.cores, host.ghz = r.ghz, host.brand_read = r.brand != nullptr;
        host.brand = r.brand ? r.brand : "";
        EXPECT_EQ(rvcCChromaUpsample::LevelFor(host, r.word), r.level);
        rvcCChromaUpsample up(r.word, host);
        // Starts at -1 so that a GetParam which writes nothing fails even where level 0 is
        // expected.
        int32_t level = -1;
        EXPECT_EQ(up.GetParam(0, &level), 0);
        EXPECT_EQ(level, r.level);
        // Level 0 refuses a well-formed picture with a code of its own and leaves the 0xA5 bytes
        // of U in place.
        if (r.level == 0) {
            i420 in(16, 16);
            i444 out(16, 16, 0xA5);
            EXPECT_EQ(up.Process(&in.d, &out.d), code(0xFECBFFFF));
            EXPECT_EQ(out.u, std::vector<uint8_t>(256, 0xA5));
        }
    }
    rvcCChromaUpsample up(0, strong_host());
    EXPECT_EQ(up.GetParam(0, nullptr), code(0xFF1BFFBF));
    int32_t x = 0;
    EXPECT_EQ(up.GetParam(1, &x), code(0xFF10FFBB));
    EXPECT_EQ(up.SetParam(0x70001, nullptr), code(0xFF07FFBF));
    EXPECT_EQ(up.SetParam(3, &x), code(0xFEFAFFBB));
}

TEST(VppChromaUpsample, RefusesBadDescriptorsAndLeavesTheOutput) {
    struct bad_case {
        const char* what;
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t want;
    };
    // A case about one rule keeps the others in order, so that its code can be traced to that
    // rule. The odd origin takes a crop 30 wide, so 1 + 30 = 31 still fits in 32 and oddness alone
    // is wrong; strides of 15 and 31 are one short of the 16 and 32 samples in a chroma row.
    const bad_case cases[] = {
        {"6x8",
         [](rvcVppPicDesc& in, rvcVppPicDesc& out) {
             in.cropWidth = out.cropWidth = 6, in.cropHeight = out.cropHeight = 8;
         },
         0xFEBDFFBD},
        {"9x8",
         [](rvcVppPicDesc& in, rvcVppPicDesc& out) {
             in.cropWidth = out.cropWidth = 9, in.cropHeight = out.cropHeight = 8;
         },
         0xFEBDFFBD},
        {"negative", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = -8; }, 0xFEBDFFBD},
        {"I420 to I420", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.format = ns_util::VIDEOFMT_I420; }, 0xFEC0FFBB},
        {"NV12 in", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.format = ns_util::VIDEOFMT_NV12; }, 0xFEC0FFBB},
        {"crops differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropHeight = 16; }, 0xFEC5FFBD},
        {"null input V", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[2] = nullptr; }, 0xFEB8FFBF},
        {"null output U", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[1] = nullptr; }, 0xFEB8FFBF},
        {"crop outside input", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.cropX = 2; }, 0xFEB6FFBD},
        {"crop outside output", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropY = 2; }, 0xFEB6FFBD},
        {"odd input origin",
         [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropX = 1, in.cropWidth = out.cropWidth = 30; }, 0xFEB6FFBD},
        {"short input chroma stride", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[1] = in.stride[2] = 15; },
         0xFEB6FFBD},
        {"short output chroma stride", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.stride[1] = out.stride[2] = 31; },
         0xFEB6FFBD},
    };
    std::mt19937 rng(2);
    i420 in(32, 24);
    for (auto* p : {&in.y, &in.u, &in.v})
        for (auto& b : *p) b = static_cast<uint8_t>(rng());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        i420 src = in;
        // The copy's d still points at the planes of in. This has to come before spoil, which may
        // set a plane pointer to null.
        src.d.plane[0] = src.y.data(), src.d.plane[1] = src.u.data(), src.d.plane[2] = src.v.data();
        i444 out(32, 24, 0xA5);
        c.spoil(src.d, out.d);
        // The host gives level 2, so a refusal here comes from the descriptors and not from the
        // level.
        rvcCChromaUpsample up(0, strong_host());
        EXPECT_EQ(up.Process(&src.d, &out.d), code(c.want));
        for (const auto* p : {&out.y, &out.u, &out.v}) EXPECT_EQ(*p, std::vector<uint8_t>(32 * 24, 0xA5));
    }
}

TEST(VppChromaUpsample, FlatBlocksRepeatEachSample) {
    // 8x8 is the smallest picture; a grey picture and chroma between 100 and
    // 150 with a range of 10 (no detail) both come out repeated 2x2.
    std::mt19937 rng(3);
    // Size 8 has a 4x4 chroma plane, a single partial block; size 40 has 20x20, which is cut into
    // 8, 8 and 4 in both directions.
    for (int32_t size : {8, 40}) {
        for (int grey = 0; grey < 2; ++grey) {
            i420 in(size, size);
            for (auto& b : in.y) b = static_cast<uint8_t>(rng());
            // A block counts as detailed when its range is above 4 and its maximum is above 160 or
            // its minimum below 96. Values from 100 to 110 meet the first condition and not the
            // second, so they are repeated, and the random luma must leave no trace in the chroma.
            for (auto* p : {&in.u, &in.v})
                for (auto& b : *p) b = grey ? 128 : static_cast<uint8_t>(100 + rng() % 11);
            i444 out(size, size);
            rvcCChromaUpsample up(kVectorWord, strong_host());
            ASSERT_EQ(up.Process(&in.d, &out.d), 0);
            EXPECT_EQ(out.y, in.y);
            for (int32_t r = 0; r < size; ++r)
                for (int32_t c = 0; c < size; ++c) {
                    ASSERT_EQ(out.u[size_t(r) * size + c], in.u[size_t(r / 2) * (size / 2) + c / 2]);
                    ASSERT_EQ(out.v[size_t(r) * size + c], in.v[size_t(r / 2) * (size / 2) + c / 2]);
                }
        }
    }
}

TEST(VppChromaUpsample, MatchesANumpyModelOfThePlainArithmetic) {
    // Chroma that follows the luma in places (the model fits), noise in
    // others (it does not), flat patches, and edge blocks of 4 and 6 samples.
    const int32_t W = 76, H = 44;
    // Chroma is 38 by 22, so after the whole 8x8 blocks the last column of blocks is 6 wide and
    // the last row 6 high.
    i420 in(W, H);
    std::mt19937 rng(11);
    for (int32_t r = 0; r < H; ++r)
        for (int32_t c = 0; c < W; ++c) in.y[size_t(r) * W + c] = static_cast<uint8_t>((c * 7 + r * 3) % 256);
    for (int32_t r = 0; r < H / 2; ++r)
        for (int32_t c = 0; c < W / 2; ++c) {
            const size_t i = size_t(r) * (W / 2) + c;
            const int luma = in.y[size_t(2 * r) * W + 2 * c];
            // Three bands across: columns 0 to 11 follow luma with slope -1/2, 12 to 23 are noise,
            // and the rest stay in 120 to 122, a range of 2 that is repeated. Column 12 is not a
            // block border, so the second block mixes the first two kinds.
            in.u[i] = static_cast<uint8_t>(c < 12 ? 255 - luma / 2 : c < 24 ? rng() % 256 : 120 + (rng() % 3));
            // The top row of blocks follows luma with slope 1/3, from 40 to 125; below it the
            // values are noise from 20 to 219.
            in.v[i] = static_cast<uint8_t>(r < 8 ? luma / 3 + 40 : rng() % 200 + 20);
        }
    i444 out(W, H);
    rvcCChromaUpsample up(0, strong_host());
    ASSERT_EQ(up.Process(&in.d, &out.d), 0);
    test_support::run_options opt;
    opt.input = hex(in.y) + "\n" + hex(in.u) + "\n" + hex(in.v) + "\n";
    // For a detailed block the script fits slope and intercept, scaled by 512, over 3x3
    // neighbourhoods of chroma and averaged luma, and applies them to the four luma pixels of a
    // sample. Bilinear values replace samples that fitted badly or left 0 to 255, but just when at
    // least one sample of the block fitted badly. A block whose samples all fit keeps its
    // out-of-range values clamped.
    const auto r = test_support::run_python(kModel, {std::to_string(W), std::to_string(H)}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, hex(out.u) + "\n" + hex(out.v) + "\n");
}

// Samples at a stripe border use 3x3 neighbours from the next stripe, so a split that repeated
// edge samples there would change bytes.
TEST(VppChromaUpsample, StripesGiveTheBytesOfOneThread) {
    const int32_t W = 1280, H = 720;
    i420 in(W, H);
    std::mt19937 rng(4);
    for (int32_t r = 0; r < H; ++r)
        for (int32_t c = 0; c < W; ++c) in.y[size_t(r) * W + c] = static_cast<uint8_t>((c ^ r) + rng() % 8);
    for (size_t i = 0; i < in.u.size(); ++i) {
        // Runs of 400 noisy and 577 grey samples alternate and shift from one 640-sample row to
        // the next, so a block often holds both.
        in.u[i] = static_cast<uint8_t>(i % 977 < 400 ? rng() % 256 : 128);
        in.v[i] = static_cast<uint8_t>((i * 13) % 251);
    }
    i444 one(W, H), many(W, H);
    rvcCChromaUpsample a(kVectorWord, strong_host()), b(kVectorWord, strong_host());
    a.SetCoresForTest(1);
    b.SetCoresForTest(8);
    ASSERT_EQ(a.Process(&in.d, &one.d), 0);
    ASSERT_EQ(b.Process(&in.d, &many.d), 0);
    EXPECT_EQ(a.job_count(), 1);
    // Guards the comparison below, which would prove nothing if both runs used one job.
    EXPECT_GT(b.job_count(), 1);
    EXPECT_EQ(one.u, many.u);
    EXPECT_EQ(one.v, many.v);
    EXPECT_EQ(one.y, in.y);
    EXPECT_EQ(many.y, in.y);
}

namespace {

struct chroma_scores {
    double ours, libyuv;
};

// Both up-samplers on an I420 picture, scored against the true full-size chroma.
chroma_scores score(const i420& in, const std::vector<uint8_t>& true_u, const std::vector<uint8_t>& true_v) {
    const int32_t W = in.w, H = in.h;
    i444 ours(W, H), theirs(W, H);
    rvcCChromaUpsample up(ns_util::rvc_cpu_flags(), strong_host());
    EXPECT_EQ(up.Process(&in.d, &ours.d), 0);
    // MaskCpuFlags(1) turns off libyuv's CPU-specific code, so the score comes from its C routines
    // on any machine. The mask is global to the process and has to be put back with -1 below; a
    // failed EXPECT carries on and still reaches that line.
    libyuv::MaskCpuFlags(1);
    EXPECT_EQ(libyuv::I420ToI444(in.y.data(), W, in.u.data(), W / 2, in.v.data(), W / 2, theirs.y.data(), W,
                                 theirs.u.data(), W, theirs.v.data(), W, W, H),
              0);
    libyuv::MaskCpuFlags(-1);
    return {(psnr(ours.u, true_u) + psnr(ours.v, true_v)) / 2, (psnr(theirs.u, true_u) + psnr(theirs.v, true_v)) / 2};
}

// The 2x2 box means of a full-size plane.
void reduce(const std::vector<uint8_t>& full, int32_t W, int32_t H, std::vector<uint8_t>& half) {
    // half must already have (W / 2) * (H / 2) samples. Adding 2 rounds halves up: 10, 10, 11, 11
    // give 44 >> 2 = 11, while 10, 10, 10, 11 give 43 >> 2 = 10.
    for (int32_t y = 0; y < H / 2; ++y)
        for (int32_t x = 0; x < W / 2; ++x) {
            const size_t i = size_t(2 * y) * W + 2 * x;
            half[size_t(y) * (W / 2) + x] = static_cast<uint8_t>((full[i] + full[i + 1] + full[i + W] + full[i + W + 1] + 2) >> 2);
        }
}

}  // namespace

TEST(VppChromaUpsample, FollowsLumaEdgesWhereChromaFollowsLuma) {
    // Sharp-edged shapes whose chroma is a linear function of their luma:
    // the luma-guided model restores the edges that bilinear interpolation
    // blurs.
    const int32_t W = 320, H = 240;
    i420 in(W, H);
    std::vector<uint8_t> u(size_t(W) * H), v(u.size());
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const int dx = x - 160, dy = y - 120;
            // Bars 23 wide put some edges between an even and an odd column, such as 22 and 23,
            // inside a 2x2 group. The reduced chroma there is a mixture that repetition cannot
            // undo.
            const bool disc = dx * dx + dy * dy < 70 * 70, bar = (x / 23) % 2 == 0;
            const int luma = disc ? 200 : bar ? 40 : 120;
            const size_t i = size_t(y) * W + x;
            in.y[i] = static_cast<uint8_t>(luma);
            // Luma 40, 120 and 200 give U 210, 130 and 50, and V 50, 90 and 130. Box means mix
            // luma and chroma in the same proportion, so the linear relation still holds after the
            // reduction, up to rounding.
            u[i] = static_cast<uint8_t>(250 - luma);
            v[i] = static_cast<uint8_t>(30 + luma / 2);
        }
    reduce(u, W, H, in.u);
    reduce(v, W, H, in.v);
    const chroma_scores s = score(in, u, v);
    RecordProperty("ours_chroma_psnr", std::to_string(s.ours));
    RecordProperty("libyuv_chroma_psnr", std::to_string(s.libyuv));
    EXPECT_GT(s.ours, s.libyuv + 3) << s.ours << " vs " << s.libyuv;
}

// testsrc2 in 4:4:4 reduced to 4:2:0 by ffmpeg, both up-samplers scored
// against the true chroma. Recorded, not held: the model keeps its fit
// wherever the luma's 3x3 variance is high (VL > 5625), so testsrc2's
// noise field, whose chroma is smooth, takes the luma's noise into its
// chroma, and blocks with mid-range chroma (96..160) are repeated even
// across a colour edge. libyuv's bilinear I420ToI444 scores higher there.
TEST(VppChromaUpsample, RecordsTestsrc2AgainstLibyuv) {
    const int32_t W = 640, H = 360;
    test_support::run_options o;
    // Returns one raw frame from stdout. The two calls differ just in pixel format, so both start
    // from the same first frame.
    auto grab = [&](const char* fmt) {
        return test_support::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                                          "-frames:v", "1", "-pix_fmt", fmt, "-f", "rawvideo", "-"},
                                         o);
    };
    const auto full = grab("yuv444p");
    const auto reduced = grab("yuv420p");
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(reduced.status, 0) << reduced.err;
    // The sizes come to 691200 and 345600 bytes, and the pointer arithmetic below relies on them.
    ASSERT_EQ(full.out.size(), size_t(W) * H * 3);
    ASSERT_EQ(reduced.out.size(), size_t(W) * H * 3 / 2);
    i420 in(W, H);
    const auto* r = reinterpret_cast<const uint8_t*>(reduced.out.data());
    std::copy(r, r + W * H, in.y.begin());
    std::copy(r + W * H, r + W * H * 5 / 4, in.u.begin());
    std::copy(r + W * H * 5 / 4, r + W * H * 3 / 2, in.v.begin());
    const auto* f = reinterpret_cast<const uint8_t*>(full.out.data());
    const std::vector<uint8_t> true_u(f + W * H, f + 2 * W * H), true_v(f + 2 * W * H, f + 3 * W * H);
    const chroma_scores ff = score(in, true_u, true_v);
    // Overwrites the chroma that ffmpeg reduced, which has been scored by now. Luma stays, so the
    // second score differs by the reduction alone.
    reduce(true_u, W, H, in.u);
    reduce(true_v, W, H, in.v);
    const chroma_scores box = score(in, true_u, true_v);
    RecordProperty("ffmpeg_reduced_ours", std::to_string(ff.ours));
    RecordProperty("ffmpeg_reduced_libyuv", std::to_string(ff.libyuv));
    RecordProperty("box_reduced_ours", std::to_string(box.ours));
    RecordProperty("box_reduced_libyuv", std::to_string(box.libyuv));
    std::printf("testsrc2 chroma PSNR, ffmpeg 4:2:0: ours %.2f dB, libyuv %.2f dB; 2x2 box: ours %.2f dB, libyuv %.2f dB\n",
                ff.ours, ff.libyuv, box.ours, box.libyuv);
    // Low floors that catch a gross break; the libyuv figures are recorded and not compared.
    EXPECT_GT(ff.ours, 25.0);
    EXPECT_GT(box.ours, 25.0);
}

TEST(VppChromaUpsample, FactoryBuildsIt) {
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(12));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 12);
}
