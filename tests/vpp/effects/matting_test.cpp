// Matting (algorithm 24) against a numpy model under every CPU word (the
// AVX2 level with its truncated chroma alpha), its known answers, and the
// refused descriptors, which leave the background untouched.
#include "vpp/matting.h"
#include "vpp/vpp_interface.h"

#include "common/platform/util/h/cpu_features.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// Lets the refusal table spell result codes as unsigned hex; values such as 0xFE80FFBB have the
// top bit set.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// All four feature bits must be present, hence the comparison with the whole mask: a CPU with avx2
// but no bmi2 returns false, and the tests then expect rounded chroma alpha.
bool machine_has_avx2() {
    const uint32_t need = kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2;
    return (kpl::cpu_features() & need) == need;
}

// An xYUV foreground (alpha then Y in one allocation) with its rectangle block.
struct foreground {
    // ay holds 2 * stride * h bytes: h rows of alpha, then h rows of luma at the same stride. The
    // vectors start out zeroed, and the known-answer tests rely on that for the samples they don't
    // set.
    std::vector<uint8_t> ay, u, v;
    // The rectangle is four int32 values in bytes 8 to 23, so the block has to be all 24 bytes
    // long; the first 8 bytes stay zero.
    uint8_t ext[24] = {};
    rvcVppPicDesc d;
    // v takes its size from u, which works because members are initialised in declaration order, u
    // before v.
    foreground(int w, int h, int stride) : ay(static_cast<size_t>(2 * stride * h)), u(static_cast<size_t>(stride / 2 * h / 2)), v(u.size()) {
        d.plane[0] = ay.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = stride, d.stride[1] = d.stride[2] = stride / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_xYUV;
        d.ext = ext, d.extSize = sizeof ext;
        set_rect(0, 0, w, h);
    }
    // Writes only the block, never the descriptor's size or crop, so a test can describe a
    // rectangle that doesn't fit. memcpy avoids writing int32 values through a byte buffer.
    void set_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
        const int32_t r[4] = {x, y, w, h};
        std::memcpy(ext + 8, r, sizeof r);
    }
    uint8_t* alpha(int x, int y) { return &ay[static_cast<size_t>(y * d.stride[0] + x)]; }
    // Luma row 0 starts d.height rows into the allocation, so the result depends on the
    // descriptor's current height and stride: with height 2 and stride 4 it is byte 8.
    uint8_t* luma(int x, int y) { return &ay[static_cast<size_t>((d.height + y) * d.stride[0] + x)]; }
};

struct background {
    std::vector<uint8_t> y, u, v;
    // Points into this object's own vectors. A copied background keeps pointers to the source's
    // samples until they are set again.
    rvcVppPicDesc d;
    background(int w, int h, int stride) : y(static_cast<size_t>(stride * h)), u(static_cast<size_t>(stride / 2 * h / 2)), v(u.size()) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = stride, d.stride[1] = d.stride[2] = stride / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
};

void randomize(std::vector<uint8_t>& v, std::mt19937& rng) {
    for (auto& b : v) b = static_cast<uint8_t>(rng());
}

// Two digits per byte, high nibble first, which is the form the model's bytes.fromhex reads; unhex
// reverses it.
std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

// Takes whole pairs only, so a single leftover character at the end is ignored.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Composite of the rectangle w x h from the plane origins; chroma alpha
// rounded (round = 2) or truncated (0).
const char* kModel = R"PY(
import sys, numpy as np
w, h, fstride, bstride, rnd = map(int, sys.argv[1:6])
lines = sys.stdin.read().split()
def plane(i, stride, rows):
    return np.frombuffer(bytes.fromhex(lines[i]), dtype=np.uint8).reshape(rows, stride).astype(np.int32)
fh = int(sys.argv[6])
ay = plane(0, fstride, 2 * fh); a = ay[:h, :w]; f = ay[fh:fh + h, :w]
fu = plane(1, fstride // 2, fh // 2)[:h // 2, :w // 2]; fv = plane(2, fstride // 2, fh // 2)[:h // 2, :w // 2]
bh = int(sys.argv[7])
by = plane(3, bstride, bh); bu = plane(4, bstride // 2, bh // 2); bv = plane(5, bstride // 2, bh // 2)
blend = lambda f, b, a: (f * a + b * (255 - a) + 128) >> 8
by[:h, :w] = blend(f, by[:h, :w], a)
ac = (a[0::2, 0::2] + a[0::2, 1::2] + a[1::2, 0::2] + a[1::2, 1::2] + rnd) >> 2
bu[:h // 2, :w // 2] = blend(fu, bu[:h // 2, :w // 2], ac)
bv[:h // 2, :w // 2] = blend(fv, bv[:h // 2, :w // 2], ac)
for p in (by, bu, bv):
    print(p.astype(np.uint8).tobytes().hex())
)PY";

}  // namespace

TEST(VppMatting, EqualsNumpyModelOnEveryLevel) {
    std::mt19937 rng(21);
    // Columns are foreground width and height, then rectangle width and height. They cover a
    // full-size rectangle, smaller ones that leave a border, and a 2x2 one with a single chroma
    // sample.
    const int cases[][4] = {{64, 32, 64, 32}, {70, 10, 38, 6}, {2, 2, 2, 2}, {100, 20, 96, 18}};
    for (const auto& c : cases) {
        const int fw = c[0], fh = c[1], w = c[2], h = c[3];
        foreground fg(fw, fh, fw + 6);
        // The background is larger and has another stride (74 against 70 for the first case), so
        // mixing up the two strides gives wrong samples.
        background bg(fw + 4, fh + 2, fw + 10);
        randomize(fg.ay, rng), randomize(fg.u, rng), randomize(fg.v, rng);
        randomize(bg.y, rng), randomize(bg.u, rng), randomize(bg.v, rng);
        // Random bytes rarely hit the extremes, so every seventh alpha byte is forced: index 0
        // becomes 255, 7 becomes 0, 14 becomes 255. Half of ay.size() stops the loop before the
        // luma.
        for (size_t i = 0; i < fg.ay.size() / 2; i += 7) fg.ay[i] = (i % 2) ? 0 : 255;
        // x is 2, yet the model blends from column 0 of both pictures, so the comparison also pins
        // that x does not shift the composite. The background's 4 extra columns keep x + w inside
        // its crop: 2 + 64 is within 68.
        fg.set_rect(2, 0, w, h);
        for (int rnd : {2, 0}) {
            // Truncated chroma alpha is expected only from the AVX2 level, so without it there is
            // nothing to compare with this model.
            if (rnd == 0 && !machine_has_avx2()) continue;
            test_support::run_options opt;
            // The model picks planes by line number, so this order must match its indices 0 to 5.
            for (const auto* p : {&fg.ay, &fg.u, &fg.v, &bg.y, &bg.u, &bg.v}) opt.input += hex(*p) + "\n";
            const auto r = test_support::run_python(
                kModel,
                {std::to_string(w), std::to_string(h), std::to_string(fg.d.stride[0]), std::to_string(bg.d.stride[0]),
                 std::to_string(rnd), std::to_string(fh), std::to_string(bg.d.height)},
                opt);
            ASSERT_EQ(r.status, 0);
            std::vector<std::vector<uint8_t>> want;
            size_t at = 0;
            // One line per plane, in the order Y, U, V. print ends each line with a newline, so at
            // finally reaches the size and the loop stops.
            while (at < r.out.size()) {
                const size_t nl = r.out.find('\n', at);
                want.push_back(unhex(r.out.substr(at, nl - at)));
                at = nl + 1;
            }
            ASSERT_EQ(want.size(), 3u);
            const std::vector<uint32_t> words = rnd ? std::vector<uint32_t>{0, 0x1} : std::vector<uint32_t>{0xFFFFFFFFu};
            for (uint32_t word : words) {
                // Process blends in place, so each word needs a fresh background. The copied
                // descriptor still points at bg, and without the next line the result would land
                // there and out would stay unchanged.
                background out = bg;
                out.d.plane[0] = out.y.data(), out.d.plane[1] = out.u.data(), out.d.plane[2] = out.v.data();
                ASSERT_EQ(rvcCMatting(word).Process(&fg.d, &out.d), 0);
                // Whole buffers are compared, stride padding included, so a write outside the
                // rectangle fails too.
                EXPECT_EQ(out.y, want[0]) << fw << "x" << fh << " word " << word;
                EXPECT_EQ(out.u, want[1]) << fw << "x" << fh << " word " << word;
                EXPECT_EQ(out.v, want[2]) << fw << "x" << fh << " word " << word;
            }
        }
    }
}

TEST(VppMatting, KnownAnswers) {
    const uint32_t words[] = {0, 0x1, 0xFFFFFFFFu};
    for (uint32_t word : words) {
        rvcCMatting matting(word);
        foreground fg(4, 2, 4);
        background bg(4, 2, 4);
        // Full alpha: F 255 -> 254, F 200 -> 199; no alpha: B 255 -> 254, B 100 -> 100.
        const uint8_t alpha[8] = {255, 255, 0, 0, 255, 255, 0, 0};
        const uint8_t f[8] = {255, 200, 0, 0, 0, 0, 0, 0};
        const uint8_t b[8] = {0, 0, 255, 100, 0, 0, 0, 0};
        // Stride equals width here, so one 8-byte copy fills both rows.
        std::memcpy(fg.alpha(0, 0), alpha, 8);
        std::memcpy(fg.luma(0, 0), f, 8);
        std::memcpy(bg.y.data(), b, 8);
        ASSERT_EQ(matting.Process(&fg.d, &bg.d), 0);
        // The blend is (F * a + B * (255 - a) + 128) >> 8. Dividing by 256 rather than 255 loses
        // one on bright samples: 255 * 255 + 128 = 65153 gives 254, and 200 * 255 + 128 = 51128
        // gives 199, while 100 * 255 + 128 = 25628 still gives 100.
        EXPECT_EQ(bg.y[0], 254);
        EXPECT_EQ(bg.y[1], 199);
        EXPECT_EQ(bg.y[2], 254);
        EXPECT_EQ(bg.y[3], 100);
        // Chroma alphas 1, 1, 1, 0 (F 255 over B 0): rounded mean 1 -> 1; truncated 0 -> 0 on AVX2.
        foreground tie(32, 2, 32);
        background under(32, 2, 32);
        std::fill(tie.ay.begin(), tie.ay.begin() + 64, 1);
        // Clearing the odd columns of the second row leaves a sum of 3 in every 2x2 block: (3 + 2)
        // >> 2 is 1, but 3 >> 2 is 0. With F 255 over 0, alpha 1 then yields (255 + 128) >> 8 = 1,
        // and alpha 0 yields 0.
        for (int x = 1; x < 32; x += 2) *tie.alpha(x, 1) = 0;
        std::fill(tie.u.begin(), tie.u.end(), 255);
        ASSERT_EQ(matting.Process(&tie.d, &under.d), 0);
        // Both the word and the machine must allow AVX2; an all-ones word on a lesser CPU still
        // has to give the rounded result.
        const bool avx2 = word == 0xFFFFFFFFu && machine_has_avx2();
        for (int k = 0; k < 16; ++k) EXPECT_EQ(under.u[static_cast<size_t>(k)], avx2 ? 0 : 1) << "word " << word;
    }
}

TEST(VppMatting, RefusalsLeaveTheBackgroundUntouched) {
    struct bad_case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*spoil)(foreground& fg, background& bg);
        uint32_t code;
    };
    // Each entry breaks one property of an otherwise valid 16x8 pair. A size of 20, for example,
    // cuts off the rectangle's height, which occupies bytes 20 to 23.
    const bad_case cases[] = {
        {"not xYUV", [](foreground& fg, background&) { fg.d.format = ns_util::VIDEOFMT_I420; }, 0xFE80FFBB},
        {"short block", [](foreground& fg, background&) { fg.d.extSize = 20; }, 0xFE7CFFBD},
        {"zero width", [](foreground& fg, background&) { fg.set_rect(0, 0, 0, 8); }, 0xFE7BFFBD},
        {"negative height", [](foreground& fg, background&) { fg.set_rect(0, 0, 8, -8); }, 0xFE7BFFBD},
        {"negative x", [](foreground& fg, background&) { fg.set_rect(-2, 0, 8, 8); }, 0xFE77FFBD},
        {"past the crop",
         [](foreground& fg, background& bg) {
             // The rectangle is still 16 wide from x 0, so it now ends 2 columns beyond the crop.
             bg.d.cropWidth = 14;
             (void)fg;
         },
         0xFE77FFBD},
        {"odd x", [](foreground& fg, background&) { fg.set_rect(1, 0, 8, 8); }, 0xFE74FFBE},
        {"odd height", [](foreground& fg, background&) { fg.set_rect(0, 0, 8, 7); }, 0xFE74FFBE},
        {"NV21 background", [](foreground&, background& bg) { bg.d.format = ns_util::VIDEOFMT_NV21; }, 0xFE5EFFBB},
        {"I444 background", [](foreground&, background& bg) { bg.d.format = ns_util::VIDEOFMT_I444; }, 0xFE5EFFBB},
        {"null foreground chroma", [](foreground& fg, background&) { fg.d.plane[2] = nullptr; }, 0xFE73FFBF},
        {"null background luma", [](foreground&, background& bg) { bg.d.plane[0] = nullptr; }, 0xFE73FFBF},
        {"foreground smaller", [](foreground& fg, background&) { fg.d.width = 8; }, 0xFE72FFBD},
        {"short stride", [](foreground&, background& bg) { bg.d.stride[0] = 8; }, 0xFE71FFBD},
    };
    for (const auto& c : cases) {
        foreground fg(16, 8, 16);
        background bg(16, 8, 16);
        std::mt19937 rng(8);
        randomize(fg.ay, rng), randomize(bg.y, rng), randomize(bg.u, rng), randomize(bg.v, rng);
        // Must be taken before spoil and Process. Only its vectors are compared; they are separate
        // copies, though its descriptor still points into bg.
        const background before = bg;
        c.spoil(fg, bg);
        EXPECT_EQ(rvcCMatting(0xFFFFFFFFu).Process(&fg.d, &bg.d), code(c.code)) << c.what;
        EXPECT_EQ(bg.y, before.y) << c.what;
        EXPECT_EQ(bg.u, before.u) << c.what;
        EXPECT_EQ(bg.v, before.v) << c.what;
    }
    // Without an extension block nothing is done.
    foreground fg(16, 8, 16);
    background bg(16, 8, 16);
    // extSize stays 24 and the format is no longer xYUV, so a result of 0 shows that the null
    // pointer alone ends the call, ahead of any format refusal.
    fg.d.ext = nullptr, fg.d.format = 0;
    EXPECT_EQ(rvcCMatting(0).Process(&fg.d, &bg.d), 0);
}

TEST(VppMatting, ThroughTheInterface) {
    rvcIVpp* raw = nullptr;
    ASSERT_EQ(rvcCreateVppInterface(&raw), 0);
    // Takes ownership at once, so a failing ASSERT below, which returns from the test, still
    // deletes the object.
    std::unique_ptr<rvcIVpp> vpp(raw);
    rvcVppInitParam init;
    ASSERT_EQ(vpp->Init(&init, nullptr), 0);
    foreground fg(16, 8, 16);
    background bg(16, 8, 16);
    // The first 128 bytes are the 16x8 alpha rows, the rest luma.
    std::fill(fg.ay.begin(), fg.ay.begin() + 128, 255);
    std::fill(fg.ay.begin() + 128, fg.ay.end(), 200);
    // The algorithm is chosen by its type id here, after Init and before Uninit, instead of
    // through a matting object built by the test.
    ASSERT_EQ(vpp->Process(rvcCMatting::kTypeId, &fg.d, &bg.d), 0);
    EXPECT_EQ(bg.y[0], 199);  // F 200 under full alpha
    EXPECT_EQ(vpp->Uninit(), 0);
}
