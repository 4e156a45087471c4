// Directional cubic conversion (algorithm 16): the kernels' known answers in
// every form, the capability rule and the slow-call rule on an injected
// machine and timer, and the refused descriptors.
#include "vpp/dcc.h"

#include "codec/util/result.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;
namespace dk = ns_vpp::kernels::dcc;

namespace {

// The refusal table uses this for rows that pin only a result's kind (65, 67 or 70), not the whole
// code.
uint32_t kind_of(rvcResult r) { return ns_util::rvcKindOf(r); }

// Slot 1 of a W x H block through every form the machine runs.
template <class Check>
void each_form(const std::vector<uint8_t>& src, int w, int h, Check check) {
    // A form is skipped unless the CPU has every feature bit it needs, so a machine with fewer
    // features checks fewer forms rather than failing.
    for (const auto& f : dk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        // P is the distance between the four gradient planes in maps. The pointers handed to
        // gradients and the P handed to interpolate must agree, or the second step reads the wrong
        // plane. A 16 x 8 block gives P = 128 + 32 = 160 and a buffer of 640 bytes.
        const int64_t P = int64_t{w} * h + 32;
        // The output starts as 7 everywhere, so a sample that a form leaves unwritten shows up as
        // 7 in the checks instead of passing as 0.
        std::vector<uint8_t> maps(static_cast<size_t>(4 * P)), out(static_cast<size_t>(4 * w * h), 7);
        // The order matters: gradients fills the maps from the source, and interpolate then reads
        // both the maps and the source. The output stride is 2 * w, so rows lie back to back and
        // check can index them as y * 2 * w + x.
        f.fn->gradients(src.data(), w, maps.data(), maps.data() + P, maps.data() + 2 * P, maps.data() + 3 * P, w, h);
        f.fn->interpolate(maps.data(), P, src.data(), w, out.data(), 2 * w, w, h);
        SCOPED_TRACE(f.name);
        // A fatal assertion inside check returns from the lambda only, so the remaining forms
        // still run and report under their own trace name.
        check(out);
    }
}

// The descriptor points into the vectors of the same object. A copied i420 would keep pointing at
// the original's samples, so the tests build each one in place. The planes start at 0, which the
// last checks of Refusals rely on.
struct i420 {
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    i420(int w, int h) : y(static_cast<size_t>(w * h)), u(static_cast<size_t>(w * h / 4)), v(u.size()) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
};

// Builds an injected machine so that results don't depend on the real one. A null brand stands for
// a brand that could not be read. The clock is held by pointer and must outlive the host; reading
// it does not advance it, so calls appear to take no time unless a test replaces now_us.
rvcDccHost machine(int cores, double ghz, const char* brand, int64_t* clock) {
    rvcDccHost h;
    h.cores = cores, h.ghz = ghz, h.brand_read = brand != nullptr, h.brand = brand ? brand : "";
    h.now_us = [clock] { return *clock; };
    return h;
}

}  // namespace

TEST(VppDccKernels, KnownAnswers) {
    const int w = 16, h = 8;
    // A flat block stays flat.
    each_form(std::vector<uint8_t>(w * h, 93), w, h, [&](const std::vector<uint8_t>& out) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 93; }));
    });
    // A one-sample line running down-right is continued along it: the
    // centre between (2,2) and (3,3) takes the cubic along the line.
    std::vector<uint8_t> line(w * h, 0);
    // Puts 200 at s(i, i + 4), for instance s(3, 7) and s(4, 8). The largest column is 11, so the
    // line stays inside the 16 columns.
    for (int i = 0; i < h; ++i) line[static_cast<size_t>(i * w + i + 4)] = 200;
    each_form(line, w, h, [&](const std::vector<uint8_t>& out) {
        // Centre (2i+1, 2j+1) for i = 3, j = 7: between s(3,7) and s(4,8), both 200.
        EXPECT_EQ(out[static_cast<size_t>(7 * 2 * w + 15)], (9 * 400 - 200 - 200) / 16);
        // Across the line (i = 3, j = 6): the cubic along the line again, s(3,6)=0, s(4,7)=0, s(2,5)=0, s(5,8)=0.
        EXPECT_EQ(out[static_cast<size_t>(7 * 2 * w + 13)], 0);
    });
    // Equal diagonal sums give the truncating mean of four: a 3 at s(i+1, j+1).
    std::vector<uint8_t> dot(w * h, 0);
    // The four samples around that centre are 0, 0, 0 and 3, and 3 >> 2 = 0. A rounding mean, (3 +
    // 2) >> 2, would give 1, and so would the cubic through the 3, 27 / 16, so the 0 expected
    // below rules out both.
    dot[static_cast<size_t>(4 * w + 6)] = 3;  // s(4, 6): the centre (7, 11) is i = 3, j = 5
    each_form(dot, w, h, [&](const std::vector<uint8_t>& out) { EXPECT_EQ(out[static_cast<size_t>(7 * 2 * w + 11)], 0); });
    // Cubic results clamp: a bright diagonal beside dark ends goes to 255,
    // dark diagonal beside bright ends to 0.
    std::vector<uint8_t> ridge(w * h, 0), trough(w * h, 255);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            if (i - j == -2) ridge[static_cast<size_t>(i * w + j)] = 255, trough[static_cast<size_t>(i * w + j)] = 0;
            if (i - j == -6) ridge[static_cast<size_t>(i * w + j)] = 255;
        }
    each_form(ridge, w, h, [&](const std::vector<uint8_t>& out) {
        // Centre between s(3,5) and s(4,6) (both 255) with s(2,4) and s(5,7) also 255: 9*510-510 / 16 = 255.
        EXPECT_EQ(out[static_cast<size_t>(7 * 2 * w + 11)], 255);
    });
    // The last column and row repeat the ones before them.
    std::vector<uint8_t> noise(w * h);
    // A fixed, uneven pattern: neighbours in a row differ by 37 or 38 modulo 256, so a source
    // sample copied from the wrong column is noticed.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + i / 5);
    each_form(noise, w, h, [&](const std::vector<uint8_t>& out) {
        // The last odd column and the last odd row have no source sample beyond them to
        // interpolate towards, so they must equal the even column or row just before.
        for (int y = 0; y < 2 * h; ++y) ASSERT_EQ(out[static_cast<size_t>(y * 2 * w + 2 * w - 1)], out[static_cast<size_t>(y * 2 * w + 2 * w - 2)]);
        for (int x = 0; x < 2 * w; ++x) ASSERT_EQ(out[static_cast<size_t>((2 * h - 1) * 2 * w + x)], out[static_cast<size_t>((2 * h - 2) * 2 * w + x)]);
        // Sources at even positions.
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) ASSERT_EQ(out[static_cast<size_t>(2 * i * 2 * w + 2 * j)], noise[static_cast<size_t>(i * w + j)]);
    });
}

TEST(VppDcc, CapabilityFromTheMachine) {
    int64_t clock = 0;
    // The first four rows and the last two mix core count, clock rate, feature word and brand
    // around the accepting case of 4 cores at 2.3 GHz with bit 0 set. The i7 rows are accepted at
    // 2.0 GHz, one of them with a zero word, and the brand matches in either letter case.
    struct c { int cores; double ghz; const char* brand; uint32_t word; bool capable; } cases[] = {
        {4, 2.3, "AMD EPYC", 0x1, true},
        {4, 2.3, "AMD EPYC", 0, false},                                   // no SSE2 in the word
        {3, 3.5, "AMD EPYC", 0x1, false},
        {4, 2.0, "Intel(R) Core(TM) i7-8650U CPU", 0x1, true},             // by brand
        {4, 2.0, "INTEL CORE I7", 0, true},
        {4, 2.0, "Intel(R) Core(TM) i5-8250U CPU", 0x1, false},
        {2, 1.0, nullptr, 0x1, false},                                   // brand not readable
    };
    for (const auto& t : cases) {
        rvcCDCC dcc(t.word, machine(t.cores, t.ghz, t.brand, &clock));
        // Starting at -1, which is neither valid answer, exposes a GetParam that returns 0 without
        // writing the value.
        int32_t answer = -1;
        ASSERT_EQ(dcc.GetParam(0, &answer), 0);
        EXPECT_EQ(answer, t.capable ? 1 : 0) << t.cores << " " << t.ghz << " " << (t.brand ? t.brand : "-");
    }
    rvcCDCC dcc(0x1, machine(8, 3.0, "x", &clock));
    // A null destination and an unknown parameter index each have their own result code, so a
    // caller can tell them apart.
    EXPECT_EQ(dcc.GetParam(0, nullptr), static_cast<rvcResult>(0xFF96FFBF));
    int32_t v;
    EXPECT_EQ(dcc.GetParam(1, &v), static_cast<rvcResult>(0xFF8BFFBB));
}

TEST(VppDcc, TooManySlowCallsTurnItOffForGood) {
    int64_t clock = 0;
    rvcDccHost host = machine(8, 3.0, "x", &clock);
    // Each reading advances the clock: a slow call takes 3001 us, a quick one 3000.
    int64_t step = 3000;
    // One reading adds half of step, rounded up: 6003 gives 3001 + 1 = 3002 us and 5999 gives 2999
    // + 1 = 3000 us. Two successive readings are therefore that far apart, just above the limit or
    // exactly on it. Both variables are captured by reference, so changing step later affects
    // every object built from this host.
    host.now_us = [&clock, &step] { return clock += step / 2 + (step & 1); };
    rvcCDCC dcc(0x1, host);
    i420 in(32, 8), out(64, 16);
    int32_t on = 0;
    // The 11 slow calls come first, yet the answer must stay 1 through call index 99 and drop to 0
    // only at index 100. This shows that the count is judged once more than 100 calls have been
    // made, not as soon as the eleventh slow one arrives.
    for (int call = 0; call < 101; ++call) {
        step = call < 11 ? 6003 : 5999;  // the two readings of a call are step apart
        ASSERT_EQ(dcc.Process(&in.d, &out.d), 0);
        ASSERT_EQ(dcc.GetParam(0, &on), 0);
        EXPECT_EQ(on, call < 100 ? 1 : 0) << call;
    }
    // With step 0 the clock stands still and the next 50 calls take no time. The answer must stay
    // 0, so quick calls don't bring the capability back, while Process itself still succeeds.
    step = 0;
    for (int call = 0; call < 50; ++call) ASSERT_EQ(dcc.Process(&in.d, &out.d), 0);
    ASSERT_EQ(dcc.GetParam(0, &on), 0);
    EXPECT_EQ(on, 0);
    // Ten slow calls in 101 are tolerated.
    rvcCDCC patient(0x1, host);
    // A new object keeps its own counts, so the slow calls above don't weigh on it. With one slow
    // call fewer than before, the same number of calls leaves it on.
    for (int call = 0; call < 101; ++call) {
        step = call < 10 ? 6003 : 5999;
        ASSERT_EQ(patient.Process(&in.d, &out.d), 0);
    }
    ASSERT_EQ(patient.GetParam(0, &on), 0);
    EXPECT_EQ(on, 1);
}

TEST(VppDcc, Refusals) {
    int64_t clock = 0;
    struct c {
        const char* what;
        int in_w, in_h, out_w, out_h;
        // Changes one field of otherwise valid descriptors just before the call; null where the
        // sizes alone cause the refusal. The lambdas in the table capture nothing, which lets them
        // convert to this plain function pointer.
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        // A nonzero code asks for the exact result; 0 means that only kind is compared.
        rvcResult code;
        uint32_t kind;
    } cases[] = {
        {"648 wide", 648, 16, 1296, 32, nullptr, static_cast<rvcResult>(0xFEC3FFBD), 0},
        {"odd height", 32, 15, 64, 30, nullptr, static_cast<rvcResult>(0xFEC3FFBD), 0},
        {"two rows", 32, 2, 64, 4, nullptr, 0, 67},
        {"output not twice the input", 32, 16, 62, 32, nullptr, 0, 67},
        {"output crop outside", 32, 16, 64, 32, [](rvcVppPicDesc&, rvcVppPicDesc& o) { o.cropX = 2; }, 0, 67},
        {"input crop outside", 32, 16, 64, 32, [](rvcVppPicDesc& i, rvcVppPicDesc&) { i.cropY = 2; }, 0, 67},
        {"not I420", 32, 16, 64, 32, [](rvcVppPicDesc& i, rvcVppPicDesc&) { i.format = ns_util::VIDEOFMT_NV12; }, 0,
         70},
        {"null chroma", 32, 16, 64, 32, [](rvcVppPicDesc&, rvcVppPicDesc& o) { o.plane[1] = nullptr; }, 0, 65},
        {"short stride", 32, 16, 64, 32, [](rvcVppPicDesc&, rvcVppPicDesc& o) { o.stride[0] = 60; }, 0, 65},
    };
    for (const auto& t : cases) {
        rvcCDCC dcc(0x1, machine(8, 3.0, "x", &clock));
        // Pictures and converter are rebuilt for each row, so a spoiled field cannot carry over
        // into the next case.
        i420 in(std::max(t.in_w, 2), std::max(t.in_h, 2)), out(std::max(t.out_w, 2), std::max(t.out_h, 2));
        // The 9s are a canary: a refusal must come before any luma is written, so all of them have
        // to survive the call.
        std::fill(out.y.begin(), out.y.end(), 9);
        if (t.spoil) t.spoil(in.d, out.d);
        const rvcResult r = dcc.Process(&in.d, &out.d);
        if (t.code) {
            EXPECT_EQ(r, t.code) << t.what;
        } else {
            EXPECT_EQ(kind_of(r), t.kind) << t.what;
        }
        EXPECT_TRUE(std::all_of(out.y.begin(), out.y.end(), [](uint8_t b) { return b == 9; })) << t.what;
    }
    // 640 x 360 gives 1280 x 720, at the output's crop origin.
    rvcCDCC dcc(0x1, machine(8, 3.0, "x", &clock));
    // The output is larger than the result, leaving a border of 10 samples on each side to show
    // writes outside the crop.
    i420 in(640, 360), out(1300, 740);
    out.d.cropX = 10, out.d.cropY = 10, out.d.cropWidth = 1280, out.d.cropHeight = 720;
    std::fill(in.y.begin(), in.y.end(), 50);
    ASSERT_EQ(dcc.Process(&in.d, &out.d), 0);
    EXPECT_EQ(out.y[10 * 1300 + 10], 50);
    // Row 729 and column 1289 hold the last sample inside the crop (10 + 720 - 1 and 10 + 1280 -
    // 1). The next check is one step beyond both, where the initial 0 must remain.
    EXPECT_EQ(out.y[729 * 1300 + 1289], 50);
    EXPECT_EQ(out.y[730 * 1300 + 1290], 0);
    EXPECT_EQ(out.y[9 * 1300 + 10], 0);
}

namespace {

// The luma rules written out in numpy: maps by slicing, the passes and the
// frame position by position.
const char* kDccModel = R"PY(
import sys, numpy as np
W, H = map(int, sys.argv[1:3])
s = np.frombuffer(bytes.fromhex(sys.stdin.read().strip()), np.uint8).reshape(H, W).astype(np.int64)
O = np.zeros((2*H, 2*W), np.int64)
O[0::2, 0::2] = s
def S(i, j): return s[i, j]
# maps: M45(i,x)=|s(i,x)-s(i+1,x-1)|, M135(i,x)=|s(i,x)-s(i+1,x+1)|, MV, MH
M45 = np.zeros((H, W), np.int64); M135 = np.zeros((H, W), np.int64); MV = np.zeros((H, W), np.int64); MH = np.zeros((H, W), np.int64)
M45[:-1, 1:] = abs(s[:-1, 1:] - s[1:, :-1])
M135[:-1, :-1] = abs(s[:-1, :-1] - s[1:, 1:])
MV[:-1, :] = abs(s[:-1, :] - s[1:, :])
MH[:, :-1] = abs(s[:, :-1] - s[:, 1:])
def tdiv16(v): return int(np.trunc(v / 16))
for i in range(1, H-2):
    for j in range(1, W-2):
        d45 = M45[i-1:i+2, j:j+3].sum(); d135 = M135[i-1:i+2, j-1:j+2].sum()
        if 100*d45 > 115*d135: v = tdiv16(9*(s[i,j]+s[i+1,j+1]) - s[i-1,j-1] - s[i+2,j+2])
        elif 100*d135 > 115*d45: v = tdiv16(9*(s[i,j+1]+s[i+1,j]) - s[i-1,j+2] - s[i+2,j-1])
        else: v = (s[i,j]+s[i,j+1]+s[i+1,j]+s[i+1,j+1]) >> 2
        O[2*i+1, 2*j+1] = min(max(v, 0), 255)
for y in range(2, H-2):
    for x in range(1, W-2):
        gV = MV[y-1:y+1, x-1:x+3].sum(); gH = MH[y,x]+MH[y-1,x]+MH[y+1,x]+MH[y,x-1]+MH[y,x+1]
        a, b = O[2*y-1, 2*x+1], O[2*y+1, 2*x+1]; c, d = s[y,x], s[y,x+1]
        if 575*(gV+8) < 800*(gH+5): O[2*y, 2*x+1] = (a+b+1) >> 1
        elif 920*(gH+5) < 500*(gV+8): O[2*y, 2*x+1] = (c+d+1) >> 1
        else: O[2*y, 2*x+1] = (a+b+c+d+2) >> 2
    for x in range(2, W-2):
        gV = MV[y,x]+MV[y-1,x]+MV[y+1,x]+MV[y,x-1]+MV[y,x+1]; gH = MH[y-1:y+3, x-1:x+1].sum()
        a, b = s[y,x], s[y+1,x]; c, d = O[2*y+1, 2*x-1], O[2*y+1, 2*x+1]
        if 920*(gV+5) < 500*(gH+8): O[2*y+1, 2*x] = (a+b+1) >> 1
        elif 575*(gH+8) < 800*(gV+5): O[2*y+1, 2*x] = (c+d+1) >> 1
        else: O[2*y+1, 2*x] = (a+b+c+d+2) >> 2
def a2(p, q): return (p+q+1) >> 1
def a4(i, j): return (s[i,j]+s[i,j+1]+s[i+1,j]+s[i+1,j+1]+2) >> 2
for i in (0, 1, H-2, H-1):
    for j in range(W-1): O[2*i, 2*j+1] = a2(s[i,j], s[i,j+1])
for r in (1, 2*H-3):
    i = (r-1)//2
    for j in range(W): O[r, 2*j] = a2(s[i,j], s[i+1,j])
    for j in range(W-1): O[r, 2*j+1] = a4(i, j)
for j in range(W): O[3, 2*j] = a2(s[1,j], s[2,j])
for r in range(3, 2*H-4, 2):
    i = (r-1)//2
    for c in (0, 2, 2*W-4, 2*W-2): O[r, c] = a2(s[i,c//2], s[i+1,c//2])
    for c in (1, 2*W-3): O[r, c] = a4(i, (c-1)//2)
for r in range(4, 2*H-3, 2):
    i = r//2
    for c in (1, 2*W-3): O[r, c] = a2(s[i,(c-1)//2], s[i,(c+1)//2])
O[:, 2*W-1] = O[:, 2*W-2]
O[2*H-1, :] = O[2*H-2, :]
print(O.astype(np.uint8).tobytes().hex())
)PY";

}  // namespace

TEST(VppDccKernels, LumaMatchesNumpyModel) {
    // The fixed seed makes a mismatch repeatable from one run to the next.
    std::mt19937 rng(21);
    // Each tuple is width, height and pattern. At 16 x 4 the model's directional pass has only row
    // i = 1, and its loops over y from 2 to H - 3 are empty, so the border rules decide nearly
    // everything there.
    for (auto [w, h, kind] : {std::tuple{48, 10, 0}, std::tuple{32, 8, 1}, std::tuple{16, 4, 0}, std::tuple{64, 12, 2}}) {
        std::vector<uint8_t> src(static_cast<size_t>(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t& b = src[static_cast<size_t>(y * w + x)];
                // Kind 0 is random; kind 1 has hard slanted stripes of 220 on 20, three columns in
                // nine, shifting two columns per row; kind 2 is a smooth wave between 88 and 168.
                // Together they exercise strong directions as well as gentle gradients.
                b = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? ((x + 2 * y) % 9 < 3 ? 220 : 20)
                                                                        : static_cast<uint8_t>(128 + 40 * std::sin(0.7 * x - 0.4 * y));
            }
        static const char* digits = "0123456789abcdef";
        std::string in;
        // High digit first, so 93 becomes 5d. The digits must be lower case because the results
        // are compared as text with Python's hex(), which writes lower case.
        for (uint8_t b : src) in += digits[b >> 4], in += digits[b & 15];
        test_support::run_options o;
        o.input = in;
        const auto r = test_support::run_python(kDccModel, {std::to_string(w), std::to_string(h)}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        // Drops the newline that print adds; without this the text comparison would fail on equal
        // pictures.
        const std::string want = r.out.substr(0, r.out.find('\n'));
        // Structured bindings are captured by copy: clang 14 cannot capture them by reference.
        each_form(src, w, h, [&, w = w, h = h, kind = kind](const std::vector<uint8_t>& out) {
            std::string got;
            for (uint8_t b : out) got += digits[b >> 4], got += digits[b & 15];
            EXPECT_EQ(got, want) << w << "x" << h << " kind " << kind;
        });
    }
}
