// Sharpen (algorithm 10): the luma against OpenCV (the blur sums from
// filter2D with the integer 1-2-1 kernel into 16 bits, shifted and masked in
// numpy) under every CPU word, the known answers, the chroma copy of each
// format, and the refused descriptors, which leave the output untouched.
#include "vpp/sharpen.h"
#include "vpp/sharpen_kernels.h"
#include "vpp/vpp_interface.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// Refusal codes are written as unsigned hex words; the cast gives them the type Process and
// GetParam return, so EXPECT_EQ compares like with like.
constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
// The picture constructor allocates plane 0 alone for this format, so the luma tests have no
// chroma to set up.
constexpr int32_t kSinglePlane = 0xd00;
// CPU words handed to the rvcCSharpen constructor: no bit, the lowest bit alone, and every bit.
// The expected bytes are the same for all three.
const uint32_t kWords[] = {0, 0x1, 0xFFFFFFFFu};

// Blur sums by OpenCV, the rest by numpy: rows 0 and h-1 and columns 0 and
// w-1 keep the input, d = in - blur moves the sample by d*64 >> 7 where
// |d| > 3.
const char* kOracle = R"PY(
import sys, cv2, numpy as np
data = sys.stdin.buffer.read()
k = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], dtype=np.float32)
at = 0
for size in sys.argv[1:]:
    w, h = map(int, size.split("x"))
    img = np.frombuffer(data[at:at + w * h], dtype=np.uint8).reshape(h, w)
    at += w * h
    sums = cv2.filter2D(img, cv2.CV_16S, k, borderType=cv2.BORDER_REPLICATE).astype(np.int32)
    blur = sums >> 4
    blur[0, :] = img[0, :]; blur[-1, :] = img[-1, :]
    blur[:, 0] = img[:, 0]; blur[:, -1] = img[:, -1]
    o = img.astype(np.int32)
    d = o - blur
    out = np.where(np.abs(d) > 3, np.clip(o + ((d * 64) >> 7), 0, 255), o).astype(np.uint8)
    print(out.tobytes().hex())
)PY";

// The bytes are packed with no padding, w * h of them, because the script cuts its input into
// slices of exactly that size.
struct image {
    int w, h;
    std::vector<uint8_t> bytes;
};

// The model's output for every image, in one run of Python.
std::vector<std::vector<uint8_t>> oracle(const std::vector<image>& images) {
    // The images travel as one run of bytes on stdin and their sizes as "WxH" arguments. Both are
    // filled in the same order, since the script finds each image only by adding up the sizes
    // before it.
    test_support::run_options opt;
    std::vector<std::string> args;
    for (const auto& im : images) {
        opt.input.append(im.bytes.begin(), im.bytes.end());
        args.push_back(std::to_string(im.w) + "x" + std::to_string(im.h));
    }
    const auto r = test_support::run_python(kOracle, args, opt);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a run that
    // prints nothing the caller's size check ends the test.
    EXPECT_EQ(r.status, 0);
    // One entry is open from the start and each newline opens the next, so after the last newline
    // an empty entry is left over. "0aff\n" gives {10, 255} and an empty one.
    std::vector<std::vector<uint8_t>> out(1);
    for (size_t i = 0; i < r.out.size(); ++i) {
        if (r.out[i] == '\n') {
            out.emplace_back();
            continue;
        }
        // Two hex digits make one byte: the increment below skips the second digit and the loop's
        // own increment moves to the next pair.
        out.back().push_back(static_cast<uint8_t>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
        ++i;
    }
    out.pop_back();
    return out;
}

// A picture with guard bytes after every plane's last row.
struct picture {
    // The vectors own the samples and d points into them, so they must not be resized, nor a
    // picture copied, while d is in use.
    std::vector<uint8_t> plane[3];
    rvcVppPicDesc d;
    picture(int w, int h, int32_t format, int pad = 0) {
        // Only I420 halves the chroma width in bytes; NV12 interleaves its two chroma components
        // in one plane of full byte width and half height. For 16x8 without padding the chroma
        // planes are 8x4 in I420, 16x4 in NV12 and 16x8 in I444.
        const bool half = format == ns_util::VIDEOFMT_I420;
        const int planes = format == kSinglePlane ? 1 : format == ns_util::VIDEOFMT_NV12 ? 2 : 3;
        for (int i = 0; i < planes; ++i) {
            const int64_t stride = (i == 0 || !half ? w : w / 2) + pad;
            const int rows = i == 0 || format == ns_util::VIDEOFMT_I444 ? h : h / 2;
            // Padding, rows and the 32 bytes behind them all start as 0xA5, so any output byte
            // that later differs was written by the code under test.
            plane[i].assign(static_cast<size_t>(stride * rows + 32), 0xA5);
            d.plane[i] = plane[i].data();
            d.stride[i] = stride;
        }
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = format;
    }
};

}  // namespace

TEST(VppSharpen, LumaEqualsOpenCvModel) {
    std::mt19937 rng(9);
    // 2x2 has no interior sample at all, so its output must equal its input. 34, 18 and 100 are
    // not multiples of 16, which leaves a remainder to any loop taking 16 bytes at a time.
    const int sizes[][2] = {{64, 48}, {34, 6}, {2, 2}, {18, 4}, {100, 20}};
    std::vector<image> images;
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        // Kind 0 is plain noise; the other two replace the random byte. The fixed seed makes every
        // run use the same pictures.
        for (int kind = 0; kind < 3; ++kind) {
            image im{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h))};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    uint8_t v = static_cast<uint8_t>(rng());
                    // The width is split into seven bands of alternating 0 and 255, and the parity
                    // flips on every row. At width 64 an even row has 0 in columns 0 to 9 and 255
                    // from column 10.
                    if (kind == 1) v = (x * 7 / w + y) % 2 ? 255 : 0;  // steps
                    // Values run from 120 to 128. A 128 among 120s blurs to 122, so d reaches at
                    // most 6 either way and falls on both sides of the threshold of 3.
                    if (kind == 2) v = static_cast<uint8_t>(120 + rng() % 9);  // around the threshold
                    im.bytes[static_cast<size_t>(y * w + x)] = v;
                }
            images.push_back(std::move(im));
        }
    }
    const auto want = oracle(images);
    ASSERT_EQ(want.size(), images.size());
    for (size_t n = 0; n < images.size(); ++n) {
        const int w = images[n].w, h = images[n].h;
        ASSERT_EQ(want[n].size(), images[n].bytes.size());
        // Input rows carry 3 bytes of padding and output rows 5, so using one stride for the other
        // picture would shift the rows and fail the comparison.
        picture in(w, h, kSinglePlane, 3);
        for (int y = 0; y < h; ++y)
            std::memcpy(&in.plane[0][static_cast<size_t>(y * in.d.stride[0])], &images[n].bytes[static_cast<size_t>(y * w)],
                        static_cast<size_t>(w));
        for (uint32_t word : kWords) {
            rvcCSharpen sharpen(word);
            picture out(w, h, kSinglePlane, 5);
            ASSERT_EQ(sharpen.Process(&in.d, &out.d), 0);
            // The model's rows are packed, so the padding is dropped here before comparing and
            // checked on its own below.
            std::vector<uint8_t> got;
            for (int y = 0; y < h; ++y)
                got.insert(got.end(), out.plane[0].begin() + y * out.d.stride[0],
                           out.plane[0].begin() + y * out.d.stride[0] + w);
            EXPECT_EQ(got, want[n]) << w << "x" << h << " image " << n << " word " << word;
            for (int y = 0; y < h; ++y)
                for (int64_t x = w; x < out.d.stride[0]; ++x)
                    ASSERT_EQ(out.plane[0][static_cast<size_t>(y * out.d.stride[0] + x)], 0xA5);
        }
    }
}

TEST(VppSharpen, KnownAnswers) {
    for (uint32_t word : kWords) {
        rvcCSharpen sharpen(word);
        // A single 100 among zeros: blur 25, d = 75, 100 + 37; the neighbours clamp to 0.
        picture in(8, 8, kSinglePlane), out(8, 8, kSinglePlane);
        // Only the 64 samples are cleared; the 32 guard bytes behind them keep 0xA5.
        std::fill(in.plane[0].begin(), in.plane[0].begin() + 64, 0);
        in.plane[0][3 * 8 + 3] = 100;
        ASSERT_EQ(sharpen.Process(&in.d, &out.d), 0);
        // The sample to the left blurs to 200 >> 4 = 12, so d = -12 gives -6; the diagonal one
        // blurs to 100 >> 4 = 6 and gives -3. Both clamp to 0.
        EXPECT_EQ(out.plane[0][3 * 8 + 3], 137);
        EXPECT_EQ(out.plane[0][3 * 8 + 2], 0);
        EXPECT_EQ(out.plane[0][2 * 8 + 2], 0);
        // Centre 104 on 100: d = 3, unchanged; 105: d = 4, +2; 96: blur 99, d = -3; 94: blur 98, d = -4, -2.
        const int centre[][2] = {{104, 104}, {105, 107}, {96, 96}, {94, 92}};
        // The truncating blur makes the threshold lopsided around 100. Above it 105 is the first
        // centre to move (1620 >> 4 = 101), below it 94 is (1576 >> 4 = 98), while 95 also blurs
        // to 98 and stays with d = -3.
        for (const auto& c : centre) {
            std::fill(in.plane[0].begin(), in.plane[0].begin() + 64, 100);
            in.plane[0][4 * 8 + 4] = static_cast<uint8_t>(c[0]);
            ASSERT_EQ(sharpen.Process(&in.d, &out.d), 0);
            EXPECT_EQ(out.plane[0][4 * 8 + 4], c[1]) << c[0];
        }
        // A flat plane stays flat; height 2 blurs nothing and changes nothing.
        picture flat(16, 2, kSinglePlane), flat_out(16, 2, kSinglePlane);
        // The bytes climb from 0 to 248 over the two rows. Each row is a first or last row, so the
        // blur keeps its input and d is 0 everywhere.
        for (int i = 0; i < 32; ++i) flat.plane[0][static_cast<size_t>(i)] = static_cast<uint8_t>(i * 8);
        ASSERT_EQ(sharpen.Process(&flat.d, &flat_out.d), 0);
        EXPECT_TRUE(std::equal(flat.plane[0].begin(), flat.plane[0].begin() + 32, flat_out.plane[0].begin()));
    }
    rvcCSharpen sharpen(0);
    int32_t v = 0;
    EXPECT_EQ(sharpen.GetParam(rvcCSharpen::kParamEnabled, &v), 0);
    EXPECT_EQ(v, 1);
    // A null result pointer and an unknown parameter number are refused with different codes.
    EXPECT_EQ(sharpen.GetParam(rvcCSharpen::kParamEnabled, nullptr), code(0xFFB6FFBF));
    EXPECT_EQ(sharpen.GetParam(5, &v), code(0xFFAAFFBB));
    // The word packs the threshold 3 in its low bits and the gain 64 (0x40) from bit 16 up.
    EXPECT_EQ(sharpen.setting(), 0x400003u);
}

TEST(VppSharpen, ChromaCopiedFromCropToCrop) {
    struct fmt_case {
        int32_t format;
        int chroma_planes;
    };
    for (const fmt_case fc : {fmt_case{ns_util::VIDEOFMT_I420, 2}, fmt_case{ns_util::VIDEOFMT_I444, 2},
                              fmt_case{ns_util::VIDEOFMT_NV12, 1}}) {
        picture in(16, 8, fc.format), out(16, 8, fc.format);
        std::mt19937 rng(4);
        for (auto& p : in.plane)
            for (auto& b : p) b = static_cast<uint8_t>(rng());
        for (auto* d : {&in.d, &out.d}) d->cropX = 4, d->cropY = 2, d->cropWidth = 8, d->cropHeight = 4;
        // The crops now start at column 2 in the input and column 4 in the output, so a copy that
        // used one offset for both would be caught.
        in.d.cropX = 2;
        ASSERT_EQ(rvcCSharpen(0).Process(&in.d, &out.d), 0) << fc.format;
        for (int i = 1; i <= fc.chroma_planes; ++i) {
            const bool half = fc.format == ns_util::VIDEOFMT_I420;
            const int64_t is = in.d.stride[i], os = out.d.stride[i];
            // The 8x4 luma crop covers 4x2 chroma bytes in I420, 8x2 in NV12 (four interleaved
            // pairs) and 8x4 in I444.
            const int bytes = half ? 4 : 8, rows = fc.format == ns_util::VIDEOFMT_I444 ? 4 : 2;
            // Offsets are in bytes: luma column 2 is chroma byte 1 in I420 but byte 2 in NV12,
            // where a pair takes two bytes. Both crops start at row 2, so one iy serves input and
            // output.
            const int ix = half ? 1 : 2, ox = half ? 2 : 4, iy = fc.format == ns_util::VIDEOFMT_I444 ? 2 : 1;
            // The scan covers the whole output plane, so it also proves that nothing outside the
            // crop was written. In I420, output byte (2, 1) must equal input byte (1, 1).
            for (int64_t y = 0; y < out.d.height / (fc.format == ns_util::VIDEOFMT_I444 ? 1 : 2); ++y)
                for (int64_t x = 0; x < os; ++x) {
                    const bool inside = y >= iy && y < iy + rows && x >= ox && x < ox + bytes;
                    const uint8_t want = inside ? in.plane[i][static_cast<size_t>((y - iy + iy) * is + (x - ox + ix))] : 0xA5;
                    ASSERT_EQ(out.plane[i][static_cast<size_t>(y * os + x)], want)
                        << "format " << fc.format << " plane " << i << " at " << x << "," << y;
                }
        }
    }
}

TEST(VppSharpen, RefusalsLeaveTheOutputUntouched) {
    struct bad_case {
        const char* what;
        // Changes only the descriptors, never the samples, so the byte checks after the call stay
        // valid.
        void (*spoil)(rvcVppPicDesc& in, rvcVppPicDesc& out);
        uint32_t code;
    };
    // Each case spoils an accepted pair of 16x8 I420 pictures whose crops cover everything. Moving
    // cropX to 2, for instance, puts the right edge at 18 of 16, and a chroma stride of 4 is short
    // of the 8 bytes a row needs.
    const bad_case cases[] = {
        {"zero crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = 0; }, 0xFFA0FFBD},
        {"negative crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropHeight = out.cropHeight = -4; },
         0xFFA0FFBD},
        {"odd crop", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.cropWidth = out.cropWidth = 7; }, 0xFFA0FFBD},
        {"crops differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropHeight = 4; }, 0xFFA0FFBD},
        {"crop past the right edge", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.cropX = 2; }, 0xFF9FFFBD},
        {"crop above the picture", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.cropY = -2; }, 0xFF9FFFBD},
        {"formats differ", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.format = ns_util::VIDEOFMT_I444; }, 0xFF9DFFBB},
        {"YUY2", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { in.format = out.format = ns_util::VIDEOFMT_YUY2; },
         0xFF9DFFBB},
        {"null luma", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.plane[0] = nullptr; }, 0xFF9EFFBF},
        {"null output chroma", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.plane[2] = nullptr; }, 0xFF9EFFBF},
        {"short luma stride", [](rvcVppPicDesc& in, rvcVppPicDesc&) { in.stride[0] = 8; }, 0xFF9BFFBD},
        {"short chroma stride", [](rvcVppPicDesc&, rvcVppPicDesc& out) { out.stride[1] = 4; }, 0xFF9BFFBD},
        {"output is the input", [](rvcVppPicDesc& in, rvcVppPicDesc& out) { out = in; }, 0xFF9CFFBD},
        {"luma one row apart",
         [](rvcVppPicDesc& in, rvcVppPicDesc& out) {
             // The output starts one row into the input's own luma. Height 7 keeps it within those
             // 8 rows, and the equal, even crop height of 6 passes the other checks, so the
             // overlap is the only reason left to refuse.
             out.plane[0] = in.plane[0] + in.stride[0];
             out.height = 7, out.cropHeight = in.cropHeight = 6;
         },
         0xFF9CFFBD},
    };
    for (const auto& c : cases) {
        picture in(16, 8, ns_util::VIDEOFMT_I420), out(16, 8, ns_util::VIDEOFMT_I420);
        std::mt19937 rng(6);
        for (auto& p : in.plane)
            for (auto& b : p) b = static_cast<uint8_t>(rng());
        // In the overlap cases the output descriptor points into the input's buffers, where a
        // stray write would show only against this copy.
        const std::vector<uint8_t> in_before[3] = {in.plane[0], in.plane[1], in.plane[2]};
        c.spoil(in.d, out.d);
        EXPECT_EQ(rvcCSharpen(0xFFFFFFFFu).Process(&in.d, &out.d), code(c.code)) << c.what;
        for (int i = 0; i < 3; ++i) {
            for (uint8_t b : out.plane[i]) ASSERT_EQ(b, 0xA5) << c.what;
            EXPECT_EQ(in.plane[i], in_before[i]) << c.what;
        }
    }
    picture p(16, 8, ns_util::VIDEOFMT_I420);
    // A null descriptor is refused with the same code as a null plane.
    EXPECT_EQ(rvcCSharpen(0).Process(nullptr, &p.d), code(0xFF9EFFBF));
}

TEST(VppSharpen, ThroughTheInterface) {
    rvcIVpp* raw = nullptr;
    ASSERT_EQ(rvcCreateVppInterface(&raw), 0);
    // Ownership passes to the unique_ptr at once, so a failing ASSERT further down still releases
    // the object.
    std::unique_ptr<rvcIVpp> vpp(raw);
    rvcVppInitParam init;
    ASSERT_EQ(vpp->Init(&init, nullptr), 0);
    picture in(8, 8, ns_util::VIDEOFMT_I420), out(8, 8, ns_util::VIDEOFMT_I420);
    std::fill(in.plane[0].begin(), in.plane[0].begin() + 64, 0);
    in.plane[0][3 * 8 + 3] = 100;
    // The type id selects the sharpening; the result must be the 137 that the object gives when
    // called directly.
    ASSERT_EQ(vpp->Process(rvcCSharpen::kTypeId, &in.d, &out.d), 0);
    EXPECT_EQ(out.plane[0][3 * 8 + 3], 137);
    EXPECT_EQ(out.plane[1], in.plane[1]);
    int32_t v = 0;
    EXPECT_EQ(vpp->GetParam(rvcCSharpen::kTypeId, rvcCSharpen::kParamEnabled, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(vpp->Uninit(), 0);
}

// The two kernels of every form on the cases worked out by hand: the blur
// truncates (a single 1 among zeros gives 0, a single 4 gives 1), a step
// from 0 to 255 blurs to 63 and 191 beside it, and the sharpening pushes
// those bytes to 0 and 255 (d = -63 and 64, halved, clamped); the first and
// last columns keep the source bytes.
TEST(VppSharpen, KernelsKnownAnswersInEveryForm) {
    struct blur_case {
        const char* what;
        uint8_t row[5];   // every one of the three rows
        uint8_t centre;   // the middle row's middle byte instead
        uint8_t want[5];  // the blurred middle row
    };
    const blur_case cases[] = {
        {"single 1", {0, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0}},
        {"single 4", {0, 0, 0, 0, 0}, 4, {0, 0, 1, 0, 0}},
        {"step", {0, 0, 255, 255, 255}, 255, {0, 63, 191, 255, 255}},
    };
    for (const auto& f : ns_vpp::kernels::sharpen::forms())
        for (const blur_case& c : cases) {
            uint8_t src[3][5], blur[5];
            for (auto& r : src) std::memcpy(r, c.row, 5);
            src[1][2] = c.centre;
            // The kernel gets the middle row and a height of 1, and reads the rows one stride
            // above and below it, so the caller must supply both. In the step case byte 1 is 4 *
            // 255 >> 4 = 63 and byte 2 is 12 * 255 >> 4 = 191.
            f.fn->blur3x3(blur, 5, src[1], 5, 5, 1);
            EXPECT_EQ(std::vector<uint8_t>(blur, blur + 5), std::vector<uint8_t>(c.want, c.want + 5))
                << f.name << " " << c.what;
        }
    // The step sharpened with the object's setting (threshold 3, gain 64).
    for (const auto& f : ns_vpp::kernels::sharpen::forms()) {
        const uint8_t source[5] = {0, 0, 255, 255, 255};
        // This buffer holds the blurred row on entry and the sharpened row on return; the source
        // row is passed separately.
        uint8_t p[5] = {0, 63, 191, 255, 255};
        f.fn->unsharpMask(p, 5, source, 5, 5, 1, 0x400003);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 5), std::vector<uint8_t>({0, 0, 255, 255, 255})) << f.name;
        // Differences of 3 leave a byte alone, of 4 and -4 move it by 2 and -2.
        const uint8_t o2[4] = {100, 100, 100, 100};
        uint8_t q[4] = {97, 96, 103, 104};
        f.fn->unsharpMask(q, 4, o2, 4, 4, 1, 0x400003);
        EXPECT_EQ(std::vector<uint8_t>(q, q + 4), std::vector<uint8_t>({100, 102, 100, 98})) << f.name;
    }
}
