// Deinterlace (algorithm 11) against a numpy model, nearest (algorithm 27)
// against numpy's [::4, ::4] from the first sample, both under every CPU word; known
// answers, the exact output extent of nearest, and the refused descriptors,
// which leave the output untouched.
#include "vpp/deinterlace_kernels.h"
#include "vpp/deinterlace_nearest.h"
#include "vpp/vpp_interface.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// The refusal codes are written as unsigned hex words; the cast gives them the type that Process
// returns, so EXPECT_EQ compares the two directly.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
// Each word goes to a filter's constructor, from no bit set to all bits set. The expected output
// is the same for all four, so a form chosen by the word must not change a single sample.
const uint32_t kWords[] = {0, 0x1, 0x1 | 0x4, 0xFFFFFFFFu};

// The descriptor points into the object's own vectors. Copying an i420 would leave the copy's
// descriptor aimed at the source's planes, and resizing a vector could leave a dangling pointer.
struct i420 {
    std::vector<uint8_t> p[3];
    rvcVppPicDesc d;
    // The padding is added to the chroma strides unhalved: 38 wide with a pad of 6 gives strides
    // of 44, 25 and 25. Samples and padding both start as 0xA5, so a later check can tell which
    // bytes were written.
    i420(int w, int h, int pad = 0) {
        for (int i = 0; i < 3; ++i) {
            const int64_t stride = (i ? w / 2 : w) + pad;
            p[i].assign(static_cast<size_t>(stride * (i ? h / 2 : h)), 0xA5);
            d.plane[i] = p[i].data();
            d.stride[i] = stride;
        }
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
};

// Two lowercase digits per byte, the same form as Python's bytes.hex(), so results can be compared
// with the model's output as plain strings.
std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

// Reads one hex line per plane and one width, height, stride triple per line from the arguments.
// The samples are widened to int32 because the sums would wrap in uint8. The first and last rows
// are copied, and so is a plane of two rows or fewer, which has no inner row.
const char* kDeinterlaceModel = R"PY(
import sys, numpy as np
lines = sys.stdin.read().split()
for i, line in enumerate(lines):
    w, h, stride = map(int, sys.argv[1 + 3 * i:4 + 3 * i])
    p = np.frombuffer(bytes.fromhex(line), dtype=np.uint8).reshape(-1, stride)[:h, :w].astype(np.int32)
    out = p.copy()
    if h > 2:
        out[1:-1] = (p[1:-1] + ((p[:-2] + p[2:] + 1) >> 1) + 1) >> 1
    print(out.astype(np.uint8).tobytes().hex())
)PY";

// Slicing by four keeps the rounded-up count, 161 samples for 642 columns, so the result is then
// cut to the output size the caller asks for.
const char* kNearestModel = R"PY(
import sys, numpy as np
w, h, stride, cx, cy, cw, ch, ow, oh = map(int, sys.argv[1:10])
p = np.frombuffer(bytes.fromhex(sys.stdin.read().strip()), dtype=np.uint8).reshape(h, stride)
print(p[cy:cy + ch, cx:cx + cw][::4, ::4][:oh, :ow].tobytes().hex())
)PY";

}  // namespace

TEST(VppDeinterlace, EqualsNumpyModel) {
    std::mt19937 rng(13);
    i420 in(38, 20, 6);
    // About a quarter of the bytes are forced to 0 or 1, where a difference in rounding shows most
    // clearly. The padding is filled as well, while the model drops it, so a read past the width
    // can show up in the result.
    for (auto& pl : in.p)
        for (auto& b : pl) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() & 1 : rng());
    test_support::run_options opt;
    std::vector<std::string> args;
    for (int i = 0; i < 3; ++i) {
        opt.input += hex(in.p[i]) + "\n";
        for (int64_t v : {int64_t{i ? 19 : 38}, int64_t{i ? 10 : 20}, in.d.stride[i]}) args.push_back(std::to_string(v));
    }
    // The model runs once, before the loop, because its answer does not depend on the CPU word.
    const auto r = test_support::run_python(kDeinterlaceModel, args, opt);
    ASSERT_EQ(r.status, 0);
    for (uint32_t word : kWords) {
        // The output padding (2) differs from the input padding (6), so mixing up the two strides
        // would show.
        i420 out(38, 20, 2);
        ASSERT_EQ(rvcCDeinterlace(word).Process(&in.d, &out.d), 0);
        std::string got;
        for (int i = 0; i < 3; ++i) {
            const int w = i ? 19 : 38, h = i ? 10 : 20;
            std::vector<uint8_t> rows;
            // Gathers the visible samples without their padding, to match the model's one line per
            // plane.
            for (int y = 0; y < h; ++y)
                rows.insert(rows.end(), out.p[i].begin() + y * out.d.stride[i], out.p[i].begin() + y * out.d.stride[i] + w);
            got += hex(rows) + "\n";
            for (int y = 0; y < h; ++y)
                for (int64_t x = w; x < out.d.stride[i]; ++x) ASSERT_EQ(out.p[i][static_cast<size_t>(y * out.d.stride[i] + x)], 0xA5);
        }
        EXPECT_EQ(got, r.out) << "word " << word;
    }
}

TEST(VppDeinterlace, KnownAnswersAndRefusals) {
    for (uint32_t word : kWords) {
        i420 in(32, 4), out(32, 4);
        // The outer rows are copied. Row 1 is (200 + 10 + 1) >> 1 = 105, where the inner 10 is the
        // mean of the rows above and below. Row 2 has 200 and 7 around it: their mean is 104, and
        // (10 + 104 + 1) >> 1 = 57.
        const uint8_t rows[4] = {10, 200, 10, 7};
        for (int y = 0; y < 4; ++y) std::fill(in.p[0].begin() + y * 32, in.p[0].begin() + (y + 1) * 32, rows[y]);
        ASSERT_EQ(rvcCDeinterlace(word).Process(&in.d, &out.d), 0);
        EXPECT_EQ(out.p[0][0], 10);
        EXPECT_EQ(out.p[0][32], 105);
        EXPECT_EQ(out.p[0][64 + 31], (10 + ((200 + 7 + 1) >> 1) + 1) >> 1);
        EXPECT_EQ(out.p[0][96], 7);
    }
    // An empty output crop succeeds and writes nothing, even without planes.
    rvcVppPicDesc none;
    EXPECT_EQ(rvcCDeinterlace(0).Process(&none, &none), 0);

    // Each case breaks a valid 16x8 pair in one respect and names the code expected for it. The
    // lambdas capture nothing, so they convert to plain function pointers.
    struct bad_case {
        const char* what;
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t code;
    };
    // The odd and negative crops are set on both sides alike, so that the two still agree and the
    // refusal is not the one for differing crops.
    const bad_case cases[] = {
        {"null input", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[0] = nullptr; }, 0xFFAEFFBF},
        {"null input chroma", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[2] = nullptr; }, 0xFFAEFFBF},
        {"null output", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[0] = nullptr; }, 0xFFA9FFBF},
        {"odd crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = 15; }, 0xFFA4FFBD},
        {"negative crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropHeight = out.cropHeight = -2; },
         0xFFA4FFBD},
        {"crops differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropHeight = 4; }, 0xFF9FFFBD},
        {"input crop outside", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.cropX = 2; }, 0xFF99FFBD},
        {"output crop outside", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropY = -2; }, 0xFF93FFBD},
        {"NV12", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.format = ns_util::VIDEOFMT_NV12; }, 0xFF80FFFF},
        {"short stride", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.stride[1] = 4; }, 0xFF8EFFBD},
    };
    for (const auto& c : cases) {
        // Fresh pictures for each case, since spoil changes the descriptors in place.
        i420 in(16, 8), out(16, 8);
        c.spoil(in.d, out.d);
        EXPECT_EQ(rvcCDeinterlace(0xFFFFFFFFu).Process(&in.d, &out.d), code(c.code)) << c.what;
        // Looks at the vectors rather than the descriptor, whose plane pointer may have been
        // nulled by the case.
        for (const auto& pl : out.p)
            for (uint8_t b : pl) ASSERT_EQ(b, 0xA5) << c.what;
    }
}

TEST(VppNearest, EqualsNumpyOfTheCrop) {
    std::mt19937 rng(17);
    struct crop_case {
        int w, h, cx, cy, cw, ch;
    };
    // The sizes cover an exact multiple of four, crops with an offset, and widths and heights that
    // leave a remainder.
    for (const crop_case c : {crop_case{64, 32, 0, 0, 64, 32}, crop_case{100, 50, 6, 3, 90, 45},
                              crop_case{642, 12, 0, 0, 642, 12}, crop_case{37, 9, 1, 0, 35, 9}}) {
        std::vector<uint8_t> in_bytes(static_cast<size_t>(c.w * c.h));
        for (auto& b : in_bytes) b = static_cast<uint8_t>(rng());
        rvcVppPicDesc in;
        in.plane[0] = in_bytes.data(), in.stride[0] = c.w;
        in.width = c.w, in.height = c.h, in.cropX = c.cx, in.cropY = c.cy, in.cropWidth = c.cw, in.cropHeight = c.ch;
        // The largest output crop the size rule allows: a quarter, or one more
        // when the quarter is odd; written: min(ceil(crop / 4), output crop).
        const auto allowed = [](int q) { return q % 2 ? q + 1 : q; };
        // A crop of 90x45 gives 22x12: 22 is even and stays, while 11 is odd and becomes 12. For
        // 642x12 it gives 160x3: the quarter 3 would allow 4, but four source rows apart there are
        // just 3 samples to write.
        const int ow = std::min(allowed(c.cw / 4), (c.cw + 3) / 4), oh = std::min(allowed(c.ch / 4), (c.ch + 3) / 4);
        test_support::run_options opt;
        opt.input = hex(in_bytes);
        const auto r = test_support::run_python(
            kNearestModel,
            // The crop origins are not used: both planes from their first sample.
            {std::to_string(c.w), std::to_string(c.h), std::to_string(c.w), "0", "0", std::to_string(c.cw),
             std::to_string(c.ch), std::to_string(ow), std::to_string(oh)},
            opt);
        ASSERT_EQ(r.status, 0);
        for (uint32_t word : kWords) {
            // The output crop has an origin of its own inside a larger picture:
            // the samples land from the plane's first one, and nothing past
            // the crop's size changes.
            std::vector<uint8_t> out_bytes(static_cast<size_t>((ow + 4) * (oh + 2)), 0xA5);
            rvcVppPicDesc out;
            out.plane[0] = out_bytes.data(), out.stride[0] = ow + 4;
            out.width = ow + 4, out.height = oh + 2, out.cropX = 2, out.cropY = 1, out.cropWidth = ow,
            out.cropHeight = oh;
            ASSERT_EQ(rvcCNearest(word).Process(&in, &out), 0);
            std::vector<uint8_t> got;
            for (int y = 0; y < oh; ++y)
                got.insert(got.end(), out_bytes.begin() + y * (ow + 4), out_bytes.begin() + y * (ow + 4) + ow);
            EXPECT_EQ(hex(got) + "\n", r.out) << c.w << "x" << c.h << " word " << word;
            // A source sample may itself be 0xA5 and then not count as changed, so the count is an
            // upper bound and not an exact match.
            size_t changed = 0;
            for (uint8_t b : out_bytes) changed += b != 0xA5;
            EXPECT_LE(changed, static_cast<size_t>(ow * oh));
            // Checks the four columns to the right and the two rows below the written block, which
            // starts at the plane's first sample despite the crop origin of 2,1.
            for (int y = 0; y < oh + 2; ++y)
                for (int x = 0; x < ow + 4; ++x)
                    if (y >= oh || x >= ow) {
                        ASSERT_EQ(out_bytes[static_cast<size_t>(y * (ow + 4) + x)], 0xA5) << x << "," << y;
                    }
        }
    }
}

TEST(VppNearest, SizesAndExtent) {
    // The source is all ones and the target is reset to 0xA5, so counting ones gives the number of
    // samples written. The buffer has room for 642 columns, which a later step needs.
    std::vector<uint8_t> src(642 * 360, 1);
    rvcVppPicDesc in;
    in.plane[0] = src.data(), in.stride[0] = 640, in.width = in.cropWidth = 640, in.height = in.cropHeight = 360;
    std::vector<uint8_t> dst(161 * 91, 0xA5);
    rvcVppPicDesc out;
    out.plane[0] = dst.data();
    // Sets a tightly packed output and wipes the target. With no gap between rows, one sample too
    // many per row would still show, as an extra one after the last row.
    auto shape = [&](int w, int h) {
        out.stride[0] = w, out.width = out.cropWidth = w, out.height = out.cropHeight = h;
        std::fill(dst.begin(), dst.end(), 0xA5);
    };
    rvcCNearest nearest(0xFFFFFFFFu);
    shape(160, 90);
    EXPECT_EQ(nearest.Process(&in, &out), 0);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 1), 160 * 90);
    // 159x89 is accepted and writes exactly 159x89.
    shape(159, 89);
    EXPECT_EQ(nearest.Process(&in, &out), 0);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 1), 159 * 89);
    // A quarter of 640 is 160, already even, so 161 is one too wide and nothing may be written.
    shape(161, 90);
    EXPECT_EQ(nearest.Process(&in, &out), code(0xFFB1FFBD));
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 1), 0);
    // From 642 columns into a 160-wide crop: 160 samples a row, not 161.
    in.stride[0] = in.width = in.cropWidth = 642;
    shape(160, 90);
    EXPECT_EQ(nearest.Process(&in, &out), 0);
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 1), 160 * 90);
    // Refusals.
    rvcVppPicDesc bad = in;
    // Narrower than the 642-column crop.
    bad.width = 600;
    EXPECT_EQ(nearest.Process(&bad, &out), code(0xFFAFFFBD));
    bad = in;
    bad.cropX = 4;  // not used: the same 160 x 90 from the first sample
    // The reset matters here: the last successful call left 160 x 90 ones behind, and the count
    // below would pass on those alone.
    shape(160, 90);
    EXPECT_EQ(nearest.Process(&bad, &out), 0);
    EXPECT_EQ(std::count(dst.begin(), dst.begin() + 160 * 90, 1), 160 * 90);
    bad = in;
    bad.plane[0] = nullptr;
    EXPECT_EQ(nearest.Process(&bad, &out), code(0xFFB0FFBF));
    bad = in;
    // Shorter than the 642 samples of a row.
    bad.stride[0] = 600;
    EXPECT_EQ(nearest.Process(&bad, &out), code(0xFFADFFBD));
}

TEST(VppNearest, ThroughTheInterface) {
    rvcIVpp* raw = nullptr;
    ASSERT_EQ(rvcCreateVppInterface(&raw), 0);
    // Takes ownership right after creation, so the object is released even when a later ASSERT
    // leaves the test early.
    std::unique_ptr<rvcIVpp> vpp(raw);
    rvcVppInitParam init;
    ASSERT_EQ(vpp->Init(&init, nullptr), 0);
    i420 in(16, 8), out(4, 2), di(16, 8);
    // The plane has 128 bytes, so every sample equals its own index without wrapping, and an
    // output value tells which source position it came from.
    for (size_t i = 0; i < in.p[0].size(); ++i) in.p[0][i] = static_cast<uint8_t>(i);
    ASSERT_EQ(vpp->Process(rvcCNearest::kTypeId, &in.d, &out.d), 0);
    EXPECT_EQ(out.p[0][1], 4);
    // Second output row, first column: source row 4, index 4 * 16 = 64.
    EXPECT_EQ(out.p[0][4], 64);
    ASSERT_EQ(vpp->Process(rvcCDeinterlace::kTypeId, &in.d, &di.d), 0);
    // Row 1 has 0 above and 32 below, whose mean is 16. Blended with its own 16 it stays 16, as an
    // even ramp should.
    EXPECT_EQ(di.p[0][16], 16);
    EXPECT_EQ(vpp->Uninit(), 0);
}

// The row blend is two rounded averages, not one 1-2-1 rounding: above,
// middle, below of 0, 0, 1 give 1 (the single rounding gives 0), in every
// form and at widths that leave rests after the 16-byte steps.
TEST(VppDeinterlace, RowBlendKnownAnswersInEveryForm) {
    struct blend_case {
        uint8_t above, middle, below, want;
    };
    // {1, 0, 0} and {0, 0, 1} check that both neighbours round up alike. {0, 255, 0} gives (255 +
    // 0 + 1) >> 1 = 128, and the row of 255s fails if a sum wraps at eight bits.
    const blend_case cases[] = {{0, 0, 1, 1}, {1, 0, 0, 1},     {0, 1, 0, 1},       {255, 255, 255, 255},
                                {7, 7, 7, 7}, {0, 255, 0, 128}, {255, 0, 255, 128}, {0, 0, 0, 0}};
    for (const auto& f : ns_vpp::kernels::deinterlace::forms())
        for (int width : {1, 15, 16, 17, 33})
            for (const blend_case& c : cases) {
                // The two-byte gap between rows holds 0x5A, a value that would disturb the result
                // if a form stepped by the width instead of the stride.
                const int64_t stride = width + 2;
                std::vector<uint8_t> src(static_cast<size_t>(3 * stride), 0x5A),
                    dst(static_cast<size_t>(width) + 1, 0xA5);
                std::fill_n(src.begin(), width, c.above);
                std::fill_n(src.begin() + stride, width, c.middle);
                std::fill_n(src.begin() + 2 * stride, width, c.below);
                // The source pointer is the row above; the form reaches the middle and lower rows
                // by adding the stride once and twice.
                f.fn(src.data(), dst.data(), stride, width);
                for (int i = 0; i < width; ++i)
                    ASSERT_EQ(dst[static_cast<size_t>(i)], c.want)
                        << f.name << " width " << width << " rows " << int{c.above} << "," << int{c.middle} << ","
                        << int{c.below};
                EXPECT_EQ(dst[static_cast<size_t>(width)], 0xA5) << f.name << " wrote past the row";
            }
}

// Every form of the 4:1 decimation takes the first sample of each group of
// four, the last partial group included.
TEST(VppNearest, PartialGroupsInEveryForm) {
    struct size_case {
        int width, height, out_w, out_h;
    };
    // The kernels round partial groups up on their own, 18 columns to 5 samples and 5 rows to 2.
    // The limit to a smaller output crop, as in 642 columns to 160, is not part of this call.
    const size_case cases[] = {{16, 16, 4, 4}, {18, 4, 5, 1}, {17, 4, 5, 1},
                               {3, 4, 1, 1},   {16, 5, 4, 2}, {67, 9, 17, 3}};
    for (const auto& f : ns_vpp::kernels::nearest::forms())
        for (const size_case& c : cases) {
            const int64_t ss = c.width + 1;
            std::vector<uint8_t> src(static_cast<size_t>(ss * c.height));
            // Seven is odd, so values repeat only after 256 bytes and a sample taken from a
            // neighbouring column differs from the right one.
            for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
            const int64_t ds = c.out_w + 2;
            std::vector<uint8_t> dst(static_cast<size_t>(ds * (c.out_h + 1)), 0xA5);
            // Width and height are those of the source, while the source step is four rows, so the
            // form moves straight from one sampled row to the next.
            f.fn(dst.data(), c.width, c.height, ds, 4 * ss, src.data());
            for (int r = 0; r <= c.out_h; ++r)
                for (int col = 0; col < ds; ++col) {
                    // The buffer has two spare columns and one spare row, which must keep their
                    // fill.
                    const bool inside = r < c.out_h && col < c.out_w;
                    const uint8_t want = inside ? src[static_cast<size_t>(4 * r * ss + 4 * col)] : 0xA5;
                    ASSERT_EQ(dst[static_cast<size_t>(r * ds + col)], want)
                        << f.name << " " << c.width << "x" << c.height << " at " << col << "," << r;
                }
        }
}
