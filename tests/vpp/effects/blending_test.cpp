// Blending (algorithm 7) against a numpy model at the rectangle's size, its
// scaled foregrounds (colour by the bilinear scaler or the cubic resampler,
// alpha by nearest neighbour), the known answers, and the refused
// descriptors, which leave the background untouched.
#include "vpp/blending.h"
#include "vpp/vpp_interface.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// Each test builds pictures in plain byte vectors, runs the blender on descriptors that point into
// them, and compares the bytes it wrote with an independent answer. The foreground carries alpha,
// colour and the target rectangle, while the background is both input and output, so a test that
// still needs the original blends into a copy. Random content comes from fixed seeds and repeats
// from run to run. Expected values come from the numpy script, from the scalers run alone, or from
// arithmetic simple enough to write inline.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// One vector holds two stacked planes, w * h bytes of alpha and then w * h of luma. The descriptor
// points into this object's own vectors and extension block, so hand it around by reference.
struct foreground {
    std::vector<uint8_t> ay, u, v;
    uint8_t ext[24] = {};
    rvcVppPicDesc d;
    // Chroma gets w * h / 4 bytes per plane with a stride of w / 2, which is only right for even
    // sizes. The rectangle starts out as the whole foreground at (0, 0).
    foreground(int w, int h) : ay(static_cast<size_t>(2 * w * h)), u(static_cast<size_t>(w * h / 4)), v(u.size()) {
        d.plane[0] = ay.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_xYUV;
        d.ext = ext, d.extSize = sizeof ext;
        set_rect(0, 0, w, h);
    }
    // The four 32-bit values x, y, width, height go in at byte 8 and end at byte 24, exactly
    // filling the block. memcpy avoids any alignment demand on the byte array.
    void set_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
        const int32_t r[4] = {x, y, w, h};
        std::memcpy(ext + 8, r, sizeof r);
    }
    uint8_t* alpha() { return ay.data(); }
    // Luma starts d.height rows in, whatever the crop is: for 16 x 8 that is byte 128.
    uint8_t* luma() { return ay.data() + d.height * d.stride[0]; }
};

struct background {
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    background(int w, int h) : y(static_cast<size_t>(w * h)), u(static_cast<size_t>(w * h / 4)), v(u.size()) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
    // Copying d alone would leave its planes aimed at the source's vectors, and blending into the
    // copy would then write to the original. The pointers are therefore set again after the copy.
    background(const background& o) : y(o.y), u(o.u), v(o.v), d(o.d) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
    }
};

void randomize(std::vector<uint8_t>& v, std::mt19937& rng) {
    for (auto& b : v) b = static_cast<uint8_t>(rng());
}

// Two lower-case digits per byte, high half first, is also what Python's bytes.hex() prints, so
// the outputs can be compared as strings.
std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

// The foreground crop (cx, cy, w, h) over the background rectangle at (x, y);
// divisions truncate toward zero (numpy's // floors, hence the sign dance).
const char* kModel = R"PY(
import sys, numpy as np
fw, fh, cx, cy, bw, bh, x, y, w, h = map(int, sys.argv[1:11])
lines = sys.stdin.read().split()
arr = lambda i, rows, cols: np.frombuffer(bytes.fromhex(lines[i]), dtype=np.uint8).reshape(rows, cols).astype(np.int64)
ay = arr(0, 2 * fh, fw); fu = arr(1, fh // 2, fw // 2); fv = arr(2, fh // 2, fw // 2)
by = arr(3, bh, bw); bu = arr(4, bh // 2, bw // 2); bv = arr(5, bh // 2, bw // 2)
a = ay[cy:cy + h, cx:cx + w]; f = ay[fh + cy:fh + cy + h, cx:cx + w]
div = lambda n: np.sign(n) * (np.abs(n) // 255)
blend = lambda b, f, a, c: div((b - c) * (255 - a)) + div(a * (f - c)) + c
by[y:y + h, x:x + w] = blend(by[y:y + h, x:x + w], f, a, 16)
ac = a[0::2, 0::2]
for b, fc in ((bu, fu), (bv, fv)):
    b[y // 2:y // 2 + h // 2, x // 2:x // 2 + w // 2] = blend(b[y // 2:y // 2 + h // 2, x // 2:x // 2 + w // 2], fc[cy // 2:cy // 2 + h // 2, cx // 2:cx // 2 + w // 2], ac, 128)
for p in (by, bu, bv):
    print(p.astype(np.uint8).tobytes().hex())
)PY";

}  // namespace

TEST(VppBlending, EqualsNumpyModelAtTheRectangleSize) {
    std::mt19937 rng(31);
    foreground fg(40, 24);
    background bg(64, 48);
    randomize(fg.ay, rng), randomize(fg.u, rng), randomize(fg.v, rng);
    randomize(bg.y, rng), randomize(bg.u, rng), randomize(bg.v, rng);
    // Plants both alpha extremes among the random values: sample 0 gets 255, sample 5 gets 0,
    // sample 10 gets 255, and so on through the alpha half only.
    for (size_t i = 0; i < fg.ay.size() / 2; i += 5) fg.ay[i] = (i % 2) ? 0 : 255;
    // The crop has the rectangle's size, so no scaling takes place. Its offsets are even, giving a
    // whole chroma start of (1, 2).
    fg.d.cropX = 2, fg.d.cropY = 4, fg.d.cropWidth = 32, fg.d.cropHeight = 16;
    fg.set_rect(6, 10, 32, 16);
    test_support::run_options opt;
    // One line per plane, in the order in which the script indexes them from 0 to 5.
    for (const auto* p : {&fg.ay, &fg.u, &fg.v, &bg.y, &bg.u, &bg.v}) opt.input += hex(*p) + "\n";
    const auto r = test_support::run_python(kModel, {"40", "24", "2", "4", "64", "48", "6", "10", "32", "16"}, opt);
    ASSERT_EQ(r.status, 0);
    background out = bg;
    ASSERT_EQ(rvcCBlending(0).Process(&fg.d, &out.d), 0);
    // Whole planes are compared, so a stray write outside the rectangle fails as well.
    EXPECT_EQ(hex(out.y) + "\n" + hex(out.u) + "\n" + hex(out.v) + "\n", r.out);
}

TEST(VppBlending, KnownAnswers) {
    std::mt19937 rng(1);
    foreground fg(16, 8);
    background bg(32, 16);
    randomize(fg.ay, rng), randomize(fg.u, rng), randomize(fg.v, rng), randomize(bg.y, rng);
    fg.set_rect(4, 2, 16, 8);
    // Alpha 255 everywhere: the rectangle takes the foreground exactly.
    std::fill(fg.ay.begin(), fg.ay.begin() + 128, 255);
    background full = bg;
    ASSERT_EQ(rvcCBlending(0).Process(&fg.d, &full.d), 0);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 16; ++j) ASSERT_EQ(full.y[static_cast<size_t>((2 + i) * 32 + 4 + j)], fg.luma()[i * 16 + j]);
    // The chroma rectangle is half the luma one: it starts at (2, 1) and measures 8 x 4 in rows of
    // 16.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) ASSERT_EQ(full.u[static_cast<size_t>((1 + i) * 16 + 2 + j)], fg.u[static_cast<size_t>(i * 8 + j)]);
    // Outside the rectangle nothing changes.
    EXPECT_EQ(full.y[0], bg.y[0]);
    // Column 20 is the first one right of the rectangle, 4 + 16, on its top row.
    EXPECT_EQ(full.y[2 * 32 + 20], bg.y[2 * 32 + 20]);
    // Alpha 0: unchanged, background luma 0 stays 0.
    std::fill(fg.ay.begin(), fg.ay.begin() + 128, 0);
    // This is the rectangle's top left sample. By the model, (0 - 16) * 255 / 255 + 16 gives 0
    // again, so values below 16 must not be raised to 16.
    bg.y[2 * 32 + 4] = 0;
    background none = bg;
    ASSERT_EQ(rvcCBlending(0).Process(&fg.d, &none.d), 0);
    EXPECT_EQ(none.y, bg.y);
    EXPECT_EQ(none.u, bg.u);
}

TEST(VppBlending, ScaledForegrounds) {
    std::mt19937 rng(2);
    struct scale_case {
        int rw, rh;
        bool shrink;
    };
    // From 64 x 64, the first case shrinks both ways and is checked against the bilinear scaler.
    // The second shrinks only in height and the third enlarges; both are checked against the cubic
    // resampler.
    for (const scale_case c : {scale_case{32, 32, true}, scale_case{64, 32, false}, scale_case{96, 80, false}}) {
        foreground fg(64, 64);
        randomize(fg.ay, rng), randomize(fg.u, rng), randomize(fg.v, rng);
        std::fill(fg.ay.begin(), fg.ay.begin() + 64 * 64, 255);
        fg.set_rect(0, 0, c.rw, c.rh);
        background bg(128, 96);
        ASSERT_EQ(rvcCBlending(0xFFFFFFFFu).Process(&fg.d, &bg.d), 0);
        // Under full alpha the rectangle holds the scaler's picture.
        rvcVppPicDesc colour = fg.d;
        // Makes a plain I420 picture of the same samples by skipping the alpha plane and dropping
        // the extension.
        colour.plane[0] = fg.luma(), colour.format = ns_util::VIDEOFMT_I420, colour.ext = nullptr, colour.extSize = 0;
        background want(c.rw, c.rh);
        const rvcResult rc = c.shrink ? rvcCBilinear(0xFFFFFFFFu).Process(&colour, &want.d)
                                      : rvcCUpsample(0xFFFFFFFFu).Process(&colour, &want.d);
        ASSERT_EQ(rc, 0);
        for (int i = 0; i < c.rh; ++i)
            for (int j = 0; j < c.rw; ++j)
                ASSERT_EQ(bg.y[static_cast<size_t>(i * 128 + j)], want.y[static_cast<size_t>(i * c.rw + j)]) << c.rw << "x" << c.rh;
        for (int i = 0; i < c.rh / 2; ++i)
            for (int j = 0; j < c.rw / 2; ++j)
                ASSERT_EQ(bg.v[static_cast<size_t>(i * 64 + j)], want.v[static_cast<size_t>(i * c.rw / 2 + j)]);
    }
    // The alpha plane by nearest neighbour: luma 235 over 16 shows the alpha taken.
    foreground fg(48, 36);
    randomize(fg.ay, rng);
    // A constant luma stays constant when scaled, so differences in the result come from alpha
    // alone.
    std::fill(fg.ay.begin() + 48 * 36, fg.ay.end(), 235);
    fg.set_rect(0, 0, 32, 24);
    background bg(32, 24);
    std::fill(bg.y.begin(), bg.y.end(), 16);
    ASSERT_EQ(rvcCBlending(0).Process(&fg.d, &bg.d), 0);
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 32; ++j) {
            // Going from 48 x 36 to 32 x 24 steps 3 / 2 samples, rounded down: column 5 reads
            // column 7.
            const int a = fg.ay[static_cast<size_t>((i * 3 / 2) * 48 + j * 3 / 2)];
            // With the background at 16 its term vanishes, leaving a * (235 - 16) / 255 + 16.
            // Alpha 128 gives 28032 / 255 = 109, hence 125.
            ASSERT_EQ(bg.y[static_cast<size_t>(i * 32 + j)], a * 219 / 255 + 16) << j << "," << i;
        }
}

TEST(VppBlending, RefusalsLeaveTheBackgroundUntouched) {
    struct bad_case {
        const char* what;
        void (*spoil)(foreground& fg, background& bg);
        uint32_t code;
    };
    // Each entry spoils one aspect of a valid 16 x 8 over 32 x 16 pair. For example, x = 24 with
    // width 16 ends at 40, past 32, and a foreground cropX of 4 ends at 20, past 16.
    const bad_case cases[] = {
        {"not xYUV", [](foreground& fg, background&) { fg.d.format = ns_util::VIDEOFMT_I420; }, 0xFFC2FFBB},
        {"short block", [](foreground& fg, background&) { fg.d.extSize = 16; }, 0xFFBEFFBD},
        {"zero width", [](foreground& fg, background&) { fg.set_rect(0, 0, 0, 8); }, 0xFFBDFFBD},
        {"outside the crop", [](foreground& fg, background&) { fg.set_rect(24, 0, 16, 8); }, 0xFFB9FFBD},
        {"negative y", [](foreground& fg, background&) { fg.set_rect(0, -2, 16, 8); }, 0xFFB9FFBD},
        {"x = 1", [](foreground& fg, background&) { fg.set_rect(1, 0, 16, 8); }, 0xFFB6FFBE},
        {"NV12 background", [](foreground&, background& bg) { bg.d.format = ns_util::VIDEOFMT_NV12; }, 0xFFC1FFBB},
        {"null foreground U", [](foreground& fg, background&) { fg.d.plane[1] = nullptr; }, 0xFFC0FFBF},
        {"foreground crop outside", [](foreground& fg, background&) { fg.d.cropX = 4; }, 0xFFB5FFBD},
        {"background crop past the picture",
         [](foreground& fg, background& bg) {
             // The rectangle from 32 to 48 fits this enlarged crop, but the picture is only 32
             // wide.
             bg.d.cropWidth = 48;
             fg.set_rect(32, 0, 16, 8);
         },
         0xFFB9FFBD},
        {"short background stride", [](foreground&, background& bg) { bg.d.stride[1] = 8; }, 0xFFB4FFBD},
    };
    for (const auto& c : cases) {
        foreground fg(16, 8);
        background bg(32, 16);
        std::mt19937 rng(3);
        randomize(fg.ay, rng), randomize(bg.y, rng), randomize(bg.u, rng);
        // Taken before the spoiling, so it holds the original samples for the comparison.
        const background before = bg;
        c.spoil(fg, bg);
        EXPECT_EQ(rvcCBlending(0).Process(&fg.d, &bg.d), code(c.code)) << c.what;
        EXPECT_EQ(bg.y, before.y) << c.what;
        EXPECT_EQ(bg.u, before.u) << c.what;
    }
    foreground fg(16, 8);
    background bg(32, 16);
    // A missing extension is not an error and returns 0, unlike the block declared too short
    // above.
    fg.d.ext = nullptr;
    EXPECT_EQ(rvcCBlending(0).Process(&fg.d, &bg.d), 0);
}

TEST(VppBlending, ThroughTheInterface) {
    rvcIVpp* raw = nullptr;
    ASSERT_EQ(rvcCreateVppInterface(&raw), 0);
    std::unique_ptr<rvcIVpp> vpp(raw);
    rvcVppInitParam init;
    ASSERT_EQ(vpp->Init(&init, nullptr), 0);
    foreground fg(16, 8);
    background bg(16, 8);
    std::fill(fg.ay.begin(), fg.ay.begin() + 128, 255);
    std::fill(fg.ay.begin() + 128, fg.ay.end(), 200);
    // The effect is picked by its type id after Init. The constructor's default rectangle covers
    // the whole background, so full alpha puts luma 200 over the initial 0.
    ASSERT_EQ(vpp->Process(rvcCBlending::kTypeId, &fg.d, &bg.d), 0);
    EXPECT_EQ(bg.y[0], 200);
    EXPECT_EQ(vpp->Uninit(), 0);
}
