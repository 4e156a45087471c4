// The special method (algorithm 26): its kernels' known answers under every
// form, the stand-alone sub-operations against numpy models and known
// answers, and the refusals of bad blocks and descriptors.
#include "vpp/face_list.h"
#include "vpp/special_method.h"
#include "vpp/vpp_interface.h"

#include "codec/util/result.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;
namespace sk = ns_vpp::kernels::special;

namespace {

uint32_t kind_of(rvcResult r) { return ns_util::rvcKindOf(r); }

// Every form the machine runs, by the CPU word that selects it.
const uint32_t kWords[] = {0, 0x1, 0xFFFFFFFFu};

// High digit first and no separators, the layout that Python's bytes.fromhex and .hex() use, so
// samples can cross to the models and back as text and be compared as strings.
std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
    return s;
}

// Feeds the samples in through standard input and takes the model's printed line back. The status
// check is EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns
// a value; a failed script therefore still returns its output, and the caller's comparison goes
// on. The output keeps print's newline, which callers cut off at the first '\n'.
std::string numpy(const char* script, const std::vector<std::string>& args, const std::string& input) {
    test_support::run_options o;
    o.input = input;
    const auto r = test_support::run_python(script, args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// An I420 picture with chroma strides of their own (not half the luma's).
struct i420 {
    // These vectors own the samples, while d holds raw pointers into them. Copying an i420 copies
    // the vectors, but the copy's descriptor still points into the source's buffers, so a copy
    // serves for comparing samples and not for passing its d to a kernel.
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    // v takes its size from u, which works because members are initialised in the order of
    // declaration, y, u, v. The sizes include the stride padding, and h is expected to be even.
    // The crop size starts as the whole picture.
    i420(int w, int h, int ystride, int cstride) : y(static_cast<size_t>(ystride * h)), u(static_cast<size_t>(cstride * h / 2)), v(u.size()) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = ystride, d.stride[1] = d.stride[2] = cstride;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
    // Walks the whole buffers, padding and samples outside the crop included, so a kernel that
    // reads from the wrong place picks up unrelated values. The fixed plane order keeps the data
    // repeatable for a seeded generator.
    void randomize(std::mt19937& rng) {
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<uint8_t>(rng());
    }
    // Coordinates are in luma samples. The matching chroma origin is half of them, as the calls to
    // crop_of for the U planes show.
    void crop(int x, int yy, int w, int h) { d.cropX = x, d.cropY = yy, d.cropWidth = w, d.cropHeight = h; }
};

struct grey {
    std::vector<uint8_t> p;
    rvcVppPicDesc d;
    // One plane is described and the other plane entries are left alone. As in i420, d points into
    // the object's own vector. The fill value reaches the padding too.
    grey(int w, int h, int stride, uint8_t value = 0) : p(static_cast<size_t>(stride * h), value) {
        d.plane[0] = p.data(), d.stride[0] = stride;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = rvcCSpecialMethod::kFormatGrey;
    }
    // Counts from the plane's origin and ignores the crop.
    uint8_t at(int x, int y) const { return p[static_cast<size_t>(y * d.stride[0] + x)]; }
};

}  // namespace

// The kernels' known answers, identical in every form.
TEST(VppSpecialKernels, KnownAnswersInEveryForm) {
    for (const auto& f : sk::forms()) {
        // A form is skipped unless each CPU bit it needs is present; running it otherwise would
        // execute instructions this machine lacks. A form with no needs passes the test on any
        // machine.
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        const sk::table& t = *f.fn;
        SCOPED_TRACE(f.name);
        // Highlight curve, in rows of 40 (a vector step and a remainder).
        const uint8_t in[] = {127, 128, 160, 200, 255, 0};
        const uint8_t want[] = {127, 128, 158, 190, 224, 0};
        std::vector<uint8_t> row(40 * 6);
        // Each row of 40 holds one input value, so i / 40 selects both the input and the answer
        // for every sample of that row, whether the vector part or the remainder produced it.
        for (size_t i = 0; i < row.size(); ++i) row[i] = in[i / 40];
        t.highlight_rolloff(row.data(), 40, 40, 6);
        for (size_t i = 0; i < row.size(); ++i) ASSERT_EQ(row[i], want[i / 40]) << "sample " << int{in[i / 40]};
        // Straight alpha.
        const uint8_t pm[] = {128, 64, 0, 128, 10, 20, 30, 0, 200, 100, 50, 100, 7, 7, 7, 255, 1, 2, 3, 4};
        // The answers fit colour x 256 / alpha, held to 255: 3 under alpha 4 gives 192, where a
        // factor of 255 would round to 191, and 200 under alpha 100 is held at 255. Alpha 0 turns
        // the colour to zero (10, 20, 30 become 0), and alpha itself passes through unchanged.
        const uint8_t st[] = {255, 128, 0, 128, 0, 0, 0, 0, 255, 255, 128, 100, 7, 7, 7, 255, 64, 128, 192, 4};
        uint8_t out[20];
        t.unpremultiply(out, 20, pm, 20, 5, 1);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 20), std::vector<uint8_t>(st, st + 20));
        // Integral image: a zero row above.
        std::vector<int32_t> sums(3 * 6, 0);
        const uint8_t ones[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        // The destination starts at row 1, column 1 of a 3 x 6 table, which leaves a zero row
        // above and a zero column to the left for the recurrence to read. The stride of 6 counts
        // int32 elements, not bytes. With all ones, the entry at column x of the second row is 2
        // (x + 1).
        t.integral(sums.data() + 6 + 1, 6, ones, 5, 5, 2);
        EXPECT_EQ(std::vector<int32_t>(sums.begin() + 7, sums.begin() + 12), (std::vector<int32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(std::vector<int32_t>(sums.begin() + 13, sums.begin() + 18), (std::vector<int32_t>{2, 4, 6, 8, 10}));
        // Up-sampler.
        const uint8_t one = 77, four[4] = {0, 16, 32, 48};
        uint8_t two[4], big[16];
        t.upsample2x(two, 2, &one, 1, 1, 1);
        EXPECT_EQ(std::vector<uint8_t>(two, two + 4), std::vector<uint8_t>(4, 77));
        t.upsample2x(big, 4, four, 2, 2, 2);
        // The two inner rows are bilinear with weights 3 to 1 in both directions: the second
        // sample of row 1 is (3 (3 x 0 + 16) + (3 x 32 + 48)) / 16 = 12. The first and last rows
        // just repeat each source sample, 0 0 16 16, where horizontal interpolation would have
        // given 0 4 12 16.
        EXPECT_EQ(std::vector<uint8_t>(big, big + 16),
                  (std::vector<uint8_t>{0, 0, 16, 16, 8, 12, 20, 24, 24, 28, 36, 40, 32, 32, 48, 48}));
        // Key mask: 32 luma columns of two rows, chroma 16 wide.
        struct key_case { uint8_t y, y_one, u, v, want; } cases[] = {
            {100, 100, 40, 40, 255}, {100, 77, 40, 40, 0}, {200, 200, 40, 37, 0}, {0, 0, 78, 0, 255}};
        for (const auto& c : cases) {
            // The mask starts at 9, which is neither of the two answers, so a byte that the kernel
            // leaves unwritten fails the comparison.
            std::vector<uint8_t> ly(64, c.y), cu(16, c.u), cv(16, c.v), m(16, 9);
            // With a stride of 32, index 33 is row 1, column 1: the last of the four luma samples
            // behind m[0]. The second case shows that a single differing sample of the four is
            // enough to turn the answer from 255 to 0.
            ly[33] = c.y_one;  // second row, first block
            t.green_key(m.data(), 16, ly.data(), cu.data(), cv.data(), 32, 32, 2);
            EXPECT_EQ(m[0], c.want) << int{c.y} << "/" << int{c.y_one} << " u " << int{c.u} << " v " << int{c.v};
        }
        // Minimum filters: one 0 in a tile of 255.
        for (int r = 1; r <= 3; ++r) {
            // The source has a border of r samples on every side of the 32 x 16 tile, since the
            // filter reads that far beyond it. The zero sits at (5, 5) of the tile, hence the
            // added r in its index.
            const int sw = 32 + 2 * r, sh = 16 + 2 * r;
            std::vector<uint8_t> src(static_cast<size_t>(sw * sh), 255), dst(32 * 16, 1);
            src[static_cast<size_t>((5 + r) * sw + 5 + r)] = 0;
            // The source pointer is the tile's first sample, not the start of the buffer, and no
            // size is passed: the tile is fixed at 32 x 16. The zero spreads to a square of side
            // 2r + 1, so for radius 2 it covers columns and rows 3 to 7.
            t.min_filter[r](dst.data(), 32, src.data() + r * sw + r, sw);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 32; ++x)
                    ASSERT_EQ(dst[static_cast<size_t>(y * 32 + x)], (std::abs(x - 5) <= r && std::abs(y - 5) <= r) ? 0 : 255)
                        << "radius " << r << " at " << x << "," << y;
        }
        // The table is indexed by radius, and radius 0 has no filter. A caller must handle that
        // case itself instead of calling through the entry.
        EXPECT_EQ(t.min_filter[0], nullptr);
        // Plane sum.
        std::vector<uint8_t> full(1920 * 1080, 255);
        // 1920 x 1080 x 255 = 528768000, the largest sum a picture of this size can give; it fits
        // in 32 bits. A width of zero gives zero.
        EXPECT_EQ(t.plane_sum(full.data(), 1920, 1920, 1080), 528768000u);
        EXPECT_EQ(t.plane_sum(full.data(), 1920, 0, 1080), 0u);
        // Clear under a full mask.
        uint8_t pic[20], mask[20];
        // The mask alternates 254 with runs of 255 to show that only an exact 255 clears a sample.
        // At 254 the picture byte survives, so positions 0, 3, 6 and so on keep i + 1.
        for (int i = 0; i < 20; ++i) pic[i] = static_cast<uint8_t>(i + 1), mask[i] = i % 3 ? 255 : 254;
        t.clear_full_mask(pic, 20, mask, 20, 20, 1);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(pic[i], i % 3 ? 0 : i + 1);
    }
}

TEST(VppSpecialMethod, ControlNeedsBothBlocksAndIgnoresUnknownOps) {
    rvcCSpecialMethod sm(0);
    int32_t x[4] = {};
    // Control takes its target through one more level of pointer. There are thus two different
    // nulls to test: a null slot address, and a valid slot that holds null.
    void* slot = x;
    EXPECT_EQ(sm.Control(5, x, &slot), 0);
    EXPECT_EQ(sm.Control(30, x, &slot), 0);
    // Operation 5 succeeded above as an unknown one, yet a null input makes it fail. The pointers
    // are therefore checked before the operation number is looked at.
    EXPECT_EQ(kind_of(sm.Control(5, nullptr, &slot)), 65u);
    EXPECT_EQ(kind_of(sm.Control(4, x, nullptr)), 65u);
    EXPECT_EQ(kind_of(sm.SetParam(6, nullptr)), 65u);
    // The compositing operations refuse a picture without planes or records.
    rvcVppPicDesc empty;
    void* empty_slot = &empty;
    for (int op : {1, 3, 8, 9, 11}) EXPECT_EQ(kind_of(sm.Control(op, &empty, &empty_slot)), 65u) << op;
    // A null target for face remapping and un-premultiplying.
    void* none = nullptr;
    EXPECT_EQ(kind_of(sm.Control(20, x, &none)), 65u);
    EXPECT_EQ(kind_of(sm.Control(29, x, &none)), 65u);
    EXPECT_EQ(sm.GetParam(1, x), 0);
    // A thread routine by its kind whose Run does nothing.
    ns_util::rvcIThreadRoutine& routine = sm;
    EXPECT_EQ(routine.Run(x), 0);
}

TEST(VppSpecialMethod, FitRectangleIntoFrame) {
    // A rectangle is x, y, width, height. The origin is held inside the frame and rounded down to
    // even, so -10, 5 becomes 0, 4. One too large is shrunk with its shape kept: 1000 x 1000 in
    // 640 x 360 becomes 360 x 360. At the far edge it is pushed back: in a frame 641 wide, taken
    // as 640, a width of 101 becomes 100 and x = 600 becomes 640 - 100 = 540.
    struct c { int32_t frame[2], in[4], want[4]; uint32_t kind; } cases[] = {
        {{1920, 1080}, {-10, 5, 1000, 1000}, {0, 4, 1000, 1000}, 0},
        {{640, 360}, {-10, 5, 1000, 1000}, {0, 0, 360, 360}, 0},
        {{641, 361}, {600, 300, 101, 51}, {540, 300, 100, 50}, 0},
        {{1920, 1080}, {0, 0, 4097, 10}, {0, 0, 4097, 10}, 65},
        {{1920, 1080}, {0, 0, 10, 2197}, {0, 0, 10, 2197}, 65},
        {{2, 1080}, {0, 0, 10, 10}, {0, 0, 10, 10}, 70},
        {{100, 100}, {0, 0, 1, 10}, {0, 0, 1, 10}, 70},
        {{100, 100}, {2147483600, 0, 10, 10}, {90, 0, 10, 10}, 0},
    };
    rvcCSpecialMethod sm(0);
    for (auto& t : cases) {
        // The rectangle is adjusted in place, which is why the loop takes its cases by non-const
        // reference. For the refused cases, want repeats the input, so the check also proves that
        // a failure leaves the rectangle untouched.
        void* slot = t.in;
        const rvcResult r = sm.Control(4, t.frame, &slot);
        EXPECT_EQ(kind_of(r), t.kind);
        EXPECT_EQ(std::vector<int32_t>(t.in, t.in + 4), std::vector<int32_t>(t.want, t.want + 4));
    }
}

TEST(VppSpecialMethod, ColourToYuv) {
    rvcCSpecialMethod sm(0);
    // Operation 18 gives studio range, with black at 16 and white at 235; operation 19 gives full
    // range, where red's V reaches 255. The numbers pin the integer arithmetic and not the rounded
    // formula: the luma of full-range green is 0.587 x 255 = 149.7 but 149 is expected.
    struct c { int op; uint8_t rgb[3], want[3]; } cases[] = {
        {19, {0, 255, 0}, {149, 43, 21}}, {18, {0, 255, 0}, {144, 54, 34}},
        {18, {255, 255, 255}, {235, 128, 128}}, {19, {255, 0, 0}, {77, 85, 255}}, {18, {0, 0, 0}, {16, 128, 128}}};
    for (auto& t : cases) {
        uint8_t out[3] = {1, 2, 3};
        void* slot = out;
        ASSERT_EQ(sm.Control(t.op, t.rgb, &slot), 0);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(t.want, t.want + 3)) << t.op;
    }
    // A slot holding null is accepted here and returns 0, unlike operations 20 and 29, which
    // refuse it with kind 65.
    void* none = nullptr;
    uint8_t rgb[3] = {};
    EXPECT_EQ(sm.Control(18, rgb, &none), 0);
}

namespace {

// Block bytes of a mask, column-serpentine; mode 2 three-level.
const char* kBlockMapModel = R"PY(
import sys, numpy as np
W, H, cols, rows, bw, bh, mode = map(int, sys.argv[1:8])
m = np.frombuffer(bytes.fromhex(sys.stdin.read().strip()), np.uint8).reshape(H, W).astype(np.int64)
out = []
for c in range(cols):
    order = range(rows) if c % 2 == 0 else reversed(range(rows))
    for r in order:
        blk = m[r*bh:(r+1)*bh, c*bw:(c+1)*bw]
        s = int(blk.sum())
        if mode == 2:
            out.append(0 if s <= 16 else 2 if s == 255 * blk.size else 1)
        else:
            out.append(1 if s > 0 else 0)
print(bytes(out).hex())
)PY";

}  // namespace

TEST(VppSpecialMethod, BlockMapFromMaskMatchesNumpy) {
    // The fixed seed makes the run repeatable. The generator lives outside the loops, so every
    // pairing of CPU word and mode gets a different mask.
    std::mt19937 rng(11);
    for (uint32_t word : kWords)
        for (int mode : {0, 2}) {
            // 70 / 16 leaves a fifth column 6 samples wide, and 45 / 8 a sixth row 5 samples high.
            // In mode 2 such a block counts as full when its own smaller area is all 255, which
            // the model gets from blk.size.
            const int W = 70, H = 45, bw = 16, bh = 8, cols = 5, rows = 6;  // partial last column and row
            std::vector<uint8_t> mask(static_cast<size_t>(W * H));
            // Six in ten samples are 0, three are 255 and one is from 0 to 2. The small values
            // exercise the sums close to the limit of 16 and the difference between zero and
            // barely more than zero.
            for (auto& b : mask) {
                const uint32_t r = rng() % 10;
                b = r < 6 ? 0 : r < 9 ? 255 : static_cast<uint8_t>(rng() % 3);
            }
            // Whole blocks of 255 and of nearly nothing, so that every state occurs.
            for (int y = 0; y < 8; ++y)
                for (int x = 16; x < 32; ++x) mask[static_cast<size_t>(y * W + x)] = 255;
            // This block sums to exactly 16, the highest sum that mode 2 still calls empty. In
            // mode 0 any sum above zero counts, so the same block gives 0 in one mode and 1 in the
            // other.
            for (int y = 8; y < 16; ++y)
                for (int x = 0; x < 16; ++x) mask[static_cast<size_t>(y * W + x)] = (x == 3 && y == 9) ? 16 : 0;
            rvcVppMaskRecord rec{};
            rec.rect[2] = W, rec.rect[3] = H;
            rec.mask_width = W, rec.mask_height = H, rec.mask_stride = W, rec.mask = mask.data(), rec.mode = mode;
            // Filled with 9, a value no mode produces, so a block that is never written shows up.
            std::vector<uint8_t> bytes(cols * rows, 9);
            rvcVppBlockMap map{cols, rows, bw, bh, bytes.data()};
            void* slot = &map;
            rvcCSpecialMethod sm(word);
            ASSERT_EQ(sm.Control(0, &rec, &slot), 0);
            const std::string want =
                numpy(kBlockMapModel,
                      {std::to_string(W), std::to_string(H), std::to_string(cols), std::to_string(rows),
                       std::to_string(bw), std::to_string(bh), std::to_string(mode)},
                      hex(mask.data(), mask.size()));
            EXPECT_EQ(hex(bytes.data(), bytes.size()), want.substr(0, want.find('\n'))) << "mode " << mode;
            // A grid that leaves its last column empty, or does not reach the edge.
            for (rvcVppBlockMap bad : {rvcVppBlockMap{6, rows, bw, bh, bytes.data()}, rvcVppBlockMap{4, rows, bw, bh, bytes.data()},
                                       rvcVppBlockMap{cols, rows, 0, bh, bytes.data()}, rvcVppBlockMap{-5, rows, -16, bh, bytes.data()}}) {
                // Six columns start the last one at 80, beyond the width of 70; four end at 64 and
                // fall short of it. The pair -5 and -16 multiplies to the same 80 as the valid
                // grid, so checking the product alone would let it through: the signs must be
                // checked separately.
                slot = &bad;
                EXPECT_EQ(kind_of(sm.Control(0, &rec, &slot)), 70u);
            }
        }
}

TEST(VppSpecialMethod, BlockMapScalesAMaskOfAnotherSize) {
    rvcCSpecialMethod sm(0);
    std::vector<uint8_t> mask(32 * 32, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) mask[static_cast<size_t>(y * 32 + x)] = 255;  // upper half foreground
    rvcVppMaskRecord rec{};
    rec.rect[2] = 64, rec.rect[3] = 64;
    // The mask is half the size of the 64 x 64 rectangle, so a 16 x 16 block covers 8 x 8 mask
    // samples. The 16 foreground rows therefore fill block rows 0 and 1 and leave rows 2 and 3
    // empty. Mode stays 0 from the initialiser, so the bytes are 0 or 1.
    rec.mask_width = 32, rec.mask_height = 32, rec.mask_stride = 32, rec.mask = mask.data();
    std::vector<uint8_t> bytes(4 * 4, 9);
    rvcVppBlockMap map{4, 4, 16, 16, bytes.data()};
    void* slot = &map;
    ASSERT_EQ(sm.Control(0, &rec, &slot), 0);
    // Serpentine: column 0 down, column 1 up, ...
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}));
    rec.mask_stride = 31;  // shorter than a row
    EXPECT_EQ(kind_of(sm.Control(0, &rec, &slot)), 67u);
    rec.mask_stride = 32, rec.mask = nullptr;
    EXPECT_EQ(kind_of(sm.Control(0, &rec, &slot)), 65u);
}

namespace {

// Composite over crops: out = (bg (255 - a) + fg a + 128) >> 8; chroma alpha
// the rounded (r = 2) or truncated (r = 0) mean of four.
const char* kCompositeModel = R"PY(
import sys, numpy as np
w, h, rnd = map(int, sys.argv[1:4])
d = bytes.fromhex(sys.stdin.read().strip())
n, c = w * h, w * h // 4
a = np.frombuffer(d[0:n], np.uint8).reshape(h, w).astype(np.int64)
fy = np.frombuffer(d[n:2*n], np.uint8).reshape(h, w).astype(np.int64)
by = np.frombuffer(d[2*n:3*n], np.uint8).reshape(h, w).astype(np.int64)
fu = np.frombuffer(d[3*n:3*n+c], np.uint8).reshape(h//2, w//2).astype(np.int64)
bu = np.frombuffer(d[3*n+c:3*n+2*c], np.uint8).reshape(h//2, w//2).astype(np.int64)
y = (by * (255 - a) + fy * a + 128) >> 8
ac = (a[0::2, 0::2] + a[0::2, 1::2] + a[1::2, 0::2] + a[1::2, 1::2] + rnd) >> 2
u = (bu * (255 - ac) + fu * ac + 128) >> 8
print(y.astype(np.uint8).tobytes().hex() + u.astype(np.uint8).tobytes().hex())
)PY";

// Predicts which chroma rounding to expect, so it must ask for the same bits as the choice of form
// does. All four are needed; with any of them absent the test expects the rounded mean.
bool machine_has_avx2() {
    const uint32_t need = kpl::cpu::avx | kpl::cpu::avx2 | kpl::cpu::fma | kpl::cpu::bmi2;
    return (kpl::cpu_features() & need) == need;
}

// The crop of a plane, row by row.
std::vector<uint8_t> crop_of(const uint8_t* p, int64_t stride, int x, int y, int w, int h) {
    // The origin and size are in samples of the plane given, so chroma callers pass halved
    // numbers. The rows come out packed without padding, as the models' reshape needs.
    std::vector<uint8_t> v;
    for (int r = 0; r < h; ++r) v.insert(v.end(), p + (y + r) * stride + x, p + (y + r) * stride + x + w);
    return v;
}

}  // namespace

TEST(VppSpecialMethod, AlphaCompositeMatchesNumpyAtEveryCrop) {
    std::mt19937 rng(5);
    for (uint32_t word : kWords) {
        // Every picture has a different size, stride and crop origin, so a mixed-up stride or
        // offset cannot cancel out. A width of 38 is no multiple of 16, which leaves a remainder
        // after the vector steps.
        const int w = 38, h = 10;
        i420 fg(60, 20, 64, 40), bg(50, 14, 52, 33), out(44, 16, 48, 30);
        grey al(48, 12, 50);
        fg.randomize(rng), bg.randomize(rng), out.randomize(rng);
        // A quarter of the alpha samples are forced to 0 and a quarter to 255, because the two
        // ends would be rare in purely random bytes.
        for (auto& b : al.p) { const uint32_t r = rng() % 4; b = r == 0 ? 0 : r == 1 ? 255 : static_cast<uint8_t>(rng()); }
        fg.crop(4, 6, w, h), bg.crop(10, 2, w, h), out.crop(6, 4, w, h);
        // The odd origin (3, 1) is allowed for the alpha plane, which has no subsampled chroma to
        // line up with. For the I420 pictures an odd origin is refused, as the refusal test shows.
        al.d.cropX = 3, al.d.cropY = 1, al.d.cropWidth = w, al.d.cropHeight = h;
        // Used for its luma vector alone; its descriptor still points at out's buffers.
        const i420 before = out;
        const rvcVppPicDesc three[3] = {fg.d, al.d, bg.d};
        void* slot = &out.d;
        rvcCSpecialMethod sm(word);
        ASSERT_EQ(sm.Control(15, const_cast<rvcVppPicDesc*>(three), &slot), 0);
        const auto a = crop_of(al.p.data(), 50, 3, 1, w, h);
        const auto fy = crop_of(fg.y.data(), 64, 4, 6, w, h), by = crop_of(bg.y.data(), 52, 10, 2, w, h);
        const auto fu = crop_of(fg.u.data(), 40, 2, 3, w / 2, h / 2), bu = crop_of(bg.u.data(), 33, 5, 1, w / 2, h / 2);
        // The order must match the offsets in the model: alpha, foreground luma, background luma,
        // then the foreground and background U crops.
        std::string in = hex(a.data(), a.size()) + hex(fy.data(), fy.size()) + hex(by.data(), by.size()) +
                         hex(fu.data(), fu.size()) + hex(bu.data(), bu.size());
        // The AVX2 form truncates the mean of four alphas and the others round it. For alphas 1,
        // 1, 0, 0 that is (2 + 0) >> 2 = 0 against (2 + 2) >> 2 = 1, so the model has to be told
        // which one applies.
        const bool avx2 = word == 0xFFFFFFFFu && machine_has_avx2();
        const std::string want = numpy(kCompositeModel, {std::to_string(w), std::to_string(h), avx2 ? "0" : "2"}, in);
        const auto oy = crop_of(out.y.data(), 48, 6, 4, w, h), ou = crop_of(out.u.data(), 30, 3, 2, w / 2, h / 2);
        EXPECT_EQ(hex(oy.data(), oy.size()) + hex(ou.data(), ou.size()), want.substr(0, want.find('\n'))) << word;
        // Nothing outside the output's crop changed.
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 48; ++x) {
                const bool inside = x >= 6 && x < 6 + w && y >= 4 && y < 4 + h;
                if (!inside) {
                    // The scan covers the full stride of 48, so the padding columns 44 to 47 are
                    // held to the same rule.
                    ASSERT_EQ(out.y[static_cast<size_t>(y * 48 + x)], before.y[static_cast<size_t>(y * 48 + x)]);
                }
            }
        }
    }
}

TEST(VppSpecialMethod, AlphaCompositeRefusals) {
    // Each case spoils one property of an otherwise valid set of four descriptors. In this table
    // kind 65 goes with a wrong format, plane, stride or unequal crop sizes, and kind 67 with a
    // crop that is outside its picture, odd or negative.
    struct c {
        const char* what;
        void (*spoil)(rvcVppPicDesc* three, rvcVppPicDesc& out);
        uint32_t kind;
    } cases[] = {
        {"foreground not I420", [](rvcVppPicDesc* t, rvcVppPicDesc&) { t[0].format = ns_util::VIDEOFMT_NV12; }, 65},
        {"alpha not a single plane", [](rvcVppPicDesc* t, rvcVppPicDesc&) { t[1].format = ns_util::VIDEOFMT_I420; },
         65},
        {"output not I420", [](rvcVppPicDesc*, rvcVppPicDesc& o) { o.format = ns_util::VIDEOFMT_I444; }, 65},
        {"crop sizes differ", [](rvcVppPicDesc* t, rvcVppPicDesc&) { t[2].cropWidth = 14; }, 65},
        {"null chroma plane", [](rvcVppPicDesc* t, rvcVppPicDesc&) { t[2].plane[2] = nullptr; }, 65},
        {"short stride", [](rvcVppPicDesc*, rvcVppPicDesc& o) { o.stride[1] = 7; }, 65},
        {"crop outside", [](rvcVppPicDesc* t, rvcVppPicDesc&) { t[0].cropX = 4; }, 67},
        {"odd crop origin",
         [](rvcVppPicDesc* t, rvcVppPicDesc& o) {
             // All widths shrink to 14 so that the output's crop, 1 + 14 = 15, still fits in 16
             // and the sizes still agree. The odd origin is then the one thing left to refuse.
             for (int i = 0; i < 3; ++i) t[i].cropWidth = 14;
             o.cropWidth = 14, o.cropX = 1;
         },
         67},
        {"alpha crop outside", [](rvcVppPicDesc* t, rvcVppPicDesc&) { t[1].cropY = 1; }, 67},
        {"negative crop",
         [](rvcVppPicDesc* t, rvcVppPicDesc& o) {
             // The height is negative in all four descriptors; changing one alone would be refused
             // earlier as unequal sizes, with kind 65.
             for (int i = 0; i < 3; ++i) t[i].cropHeight = -2;
             o.cropHeight = -2;
         },
         67},
    };
    for (const auto& t : cases) {
        i420 fg(16, 8, 16, 8), bg(16, 8, 16, 8), out(16, 8, 16, 8);
        grey al(16, 8, 16, 255);
        // A known value in the output lets the test prove that a refusal happens before anything
        // is written. The spoilers change copies of the descriptors, so the buffers themselves
        // stay valid.
        std::fill(out.y.begin(), out.y.end(), 7);
        rvcVppPicDesc three[3] = {fg.d, al.d, bg.d};
        rvcVppPicDesc o = out.d;
        t.spoil(three, o);
        void* slot = &o;
        EXPECT_EQ(kind_of(rvcCSpecialMethod(0).Control(15, three, &slot)), t.kind) << t.what;
        EXPECT_TRUE(std::all_of(out.y.begin(), out.y.end(), [](uint8_t b) { return b == 7; })) << t.what;
    }
}

TEST(VppSpecialMethod, FillCompositeDrawsItsFillOnce) {
    for (uint32_t word : kWords) {
        rvcCSpecialMethod sm(word);
        i420 in(64, 32, 64, 32), out(64, 32, 64, 32);
        std::fill(in.y.begin(), in.y.end(), 255);
        std::fill(in.u.begin(), in.u.end(), 90);
        // Mask at half size: foreground on the left half, fitted with bars.
        grey mask(32, 16, 32, 0);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) mask.p[static_cast<size_t>(y * 32 + x)] = 255;
        rvcVppMaskRecord rec{};
        rec.mask_width = 32, rec.mask_height = 16, rec.mask_stride = 32, rec.mask = mask.p.data();
        rec.fill_y = 50, rec.fill_u = 60, rec.fill_v = 70;
        void* slot = &out.d;
        ASSERT_EQ(sm.SetParam(6, &rec), 0);
        // SetParam accepts the record in mode 0, and the mode is checked when the operation runs.
        EXPECT_EQ(kind_of(sm.Control(16, &in.d, &slot)), 65u);  // mode is not 2
        rec.mode = 2;
        ASSERT_EQ(sm.SetParam(6, &rec), 0);
        ASSERT_EQ(sm.Control(16, &in.d, &slot), 0);
        // Highlight roll-off first (255 -> 224), then full alpha: 224 -> 223.
        EXPECT_EQ(in.y[0], 224);
        // (224 x 255 + 128) >> 8 = 223: the division is by 256, so even full alpha loses one step.
        // The 224 read from in.y just above shows that the roll-off is written into the caller's
        // input picture.
        EXPECT_EQ(out.y[0], 223);
        EXPECT_EQ(out.y[63], 50);  // fill under alpha 0: (50 x 255 + 128) >> 8
        EXPECT_EQ(out.v[31], 70);
        ASSERT_EQ(sm.Control(16, &in.d, &slot), 0);
        // Still one after the refused call and two successful ones: the fill picture is kept
        // between calls with the same colour. Changing fill_y below forces a second drawing.
        EXPECT_EQ(sm.fills_drawn(), 1);
        rec.fill_y = 51;
        ASSERT_EQ(sm.SetParam(6, &rec), 0);
        ASSERT_EQ(sm.Control(16, &in.d, &slot), 0);
        EXPECT_EQ(sm.fills_drawn(), 2);
        EXPECT_EQ(out.y[63], 51);
        ASSERT_NE(sm.background(), nullptr);
        EXPECT_EQ(sm.background()->width, 64);
    }
}

TEST(VppSpecialMethod, FitWithBarsCentresAndClears) {
    rvcCSpecialMethod sm(0);
    // The scale is the smaller of 640 / 320 and 640 / 240, which is 2. The output starts at 9, so
    // zeros in the bars prove that they were cleared and not just left alone.
    grey in(320, 240, 320, 200), out(640, 640, 640, 9);
    void* slot = &out.d;
    ASSERT_EQ(sm.Control(17, &in.d, &slot), 0);
    // 2x: 640 x 480 centred, bars of 80 rows above and below.
    for (int y : {0, 79, 560, 639}) EXPECT_EQ(out.at(320, y), 0) << y;
    for (int y : {80, 320, 559}) EXPECT_EQ(out.at(0, y), 200) << y;
    // Odd crop fields are rounded down in the caller's descriptor.
    in.d.cropX = 1, in.d.cropWidth = 319;
    ASSERT_EQ(sm.Control(17, &in.d, &slot), 0);
    EXPECT_EQ(in.d.cropX, 0);
    EXPECT_EQ(in.d.cropWidth, 318);
    in.d.format = ns_util::VIDEOFMT_I420;
    EXPECT_EQ(kind_of(sm.Control(17, &in.d, &slot)), 65u);
}

TEST(VppSpecialMethod, CropToFillTakesTheCentre) {
    rvcCSpecialMethod sm(0);
    // 640 x 480 into 320 x 320: the centred 480 x 480 is scaled by 2/3.
    i420 in(640, 480, 640, 320), out(320, 320, 320, 160);
    // The margin on each side is (640 - 480) / 2 = 80 columns, painted 0 against 200 in the
    // centre. A crop off by a little would bring zeros into the output.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) in.y[static_cast<size_t>(y * 640 + x)] = (x < 80 || x >= 560) ? 0 : 200;
    std::fill(in.u.begin(), in.u.end(), 128), std::fill(in.v.begin(), in.v.end(), 128);
    void* slot = &out.d;
    ASSERT_EQ(sm.Control(14, &in.d, &slot), 0);
    // Edge samples must be exactly 200 too, so the scaler may not blend in source columns from
    // outside the crop.
    EXPECT_TRUE(std::all_of(out.y.begin(), out.y.end(), [](uint8_t b) { return b == 200; }));
}

TEST(VppSpecialMethod, RemapFaces) {
    rvcCSpecialMethod sm(0);
    auto list = std::make_unique<rvcVppFaceList>();
    std::memset(list.get(), 0, sizeof *list);
    // S = 640x480 source, D = a 320x320 tile at (100, 50) of a 1000x500 frame:
    // the visible part of S is its centred 480x480 (x 80..560).
    int32_t rects[12] = {0, 0, 640, 480, 100, 50, 320, 320, 0, 0, 1000, 500};
    list->count = 5;
    list->face[0] = {0.25f, 0.25f, 0.5f, 0.5f, 7};      // inside: x 160..320 of 640
    // In source pixels this face runs from 0 to 128 and so crosses the visible edge at 80. It is
    // dropped whole instead of being clipped.
    list->face[1] = {0.0f, 0.25f, 0.2f, 0.5f, 8};       // left of the visible part
    list->face[2] = {std::nanf(""), 0.3f, 0.4f, 0.5f, 9};
    list->face[3] = {0.5f, 0.0f, 0.75f, 1.0f, 10};      // inside, full height
    list->face[4] = {0.5f, 0.5f, 0.25f, 0.25f, 11};     // inside, its corners exchanged: kept as it is
    void* slot = list.get();
    ASSERT_EQ(sm.Control(20, rects, &slot), 0);
    // The survivors are moved up in their original order, ids 7, 10 and 11. The face with a NaN
    // corner goes as well, since it cannot be placed.
    ASSERT_EQ(list->count, 3);
    EXPECT_EQ(list->face[2].id, 11u);
    EXPECT_FLOAT_EQ(list->face[2].left, 0.32f * (240.0f / 480) + 0.1f);
    EXPECT_FLOAT_EQ(list->face[2].right, 0.32f * (80.0f / 480) + 0.1f);
    // left' = (160 - 80) / 480, then x = 0.32 left' + 0.1.
    EXPECT_FLOAT_EQ(list->face[0].left, 0.32f * (80.0f / 480) + 0.1f);
    EXPECT_FLOAT_EQ(list->face[0].right, 0.32f * (240.0f / 480) + 0.1f);
    EXPECT_FLOAT_EQ(list->face[0].top, 0.64f * (120.0f / 480) + 0.1f);
    EXPECT_EQ(list->face[0].id, 7u);
    EXPECT_EQ(list->face[1].id, 10u);
    EXPECT_FLOAT_EQ(list->face[1].bottom, 0.64f * 1.0f + 0.1f);
    // S equal to D: nothing changes, not even faces outside the picture.
    int32_t same[12] = {0, 0, 640, 480, 0, 0, 640, 480, 0, 0, 640, 480};
    list->count = 1, list->face[0] = {-1.0f, -1.0f, 2.0f, 2.0f, 3};
    // Matching rectangles return early, before the test for faces outside the picture; otherwise
    // the face from -1 to 2 would have been dropped.
    ASSERT_EQ(sm.Control(20, same, &slot), 0);
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(list->face[0].left, -1.0f);
    // A count beyond the list reads no further than its 50 records.
    list->count = 1000;
    ASSERT_EQ(sm.Control(20, rects, &slot), 0);
    EXPECT_LE(list->count, 50);
    int32_t empty[12] = {0, 0, 0, 480, 0, 0, 1, 1, 0, 0, 1, 1};
    EXPECT_EQ(kind_of(sm.Control(20, empty, &slot)), 65u);
}

TEST(VppSpecialMethod, UnpremultiplyFormatsAndSizes) {
    rvcCSpecialMethod sm(0);
    std::vector<uint8_t> src(8 * 4 * 2), dst(8 * 4 * 2, 1);
    for (size_t i = 0; i < src.size(); i += 4) src[i] = 128, src[i + 1] = 64, src[i + 2] = 0, src[i + 3] = 128;
    rvcVppPicDesc in, out;
    in.plane[0] = src.data(), out.plane[0] = dst.data();
    in.width = out.width = in.cropWidth = out.cropWidth = 8;
    in.height = out.height = in.cropHeight = out.cropHeight = 2;
    in.stride[0] = out.stride[0] = 32;
    // The premultiplied and straight formats must have the same channel order, because the kernel
    // does not swap channels: PBGRA to RGBA is refused below, while PRGBA to RGBA works.
    in.format = ns_util::VIDEOFMT_PBGRA, out.format = ns_util::VIDEOFMT_BGRA;
    void* slot = &out;
    ASSERT_EQ(sm.Control(29, &in, &slot), 0);
    EXPECT_EQ(dst[0], 255);
    EXPECT_EQ(dst[1], 128);
    EXPECT_EQ(dst[63], 128);
    out.format = ns_util::VIDEOFMT_RGBA;
    EXPECT_EQ(kind_of(sm.Control(29, &in, &slot)), 70u);
    in.format = ns_util::VIDEOFMT_PRGBA;
    ASSERT_EQ(sm.Control(29, &in, &slot), 0);
    out.width = 7;  // the crop does not fit the output
    EXPECT_EQ(kind_of(sm.Control(29, &in, &slot)), 67u);
    // 28 bytes hold 7 pixels of 4 bytes, short of the 32 that a crop of 8 needs.
    out.width = 8, out.stride[0] = 28;
    EXPECT_EQ(kind_of(sm.Control(29, &in, &slot)), 67u);
}

TEST(VppSpecialMethod, BackgroundParameter) {
    rvcCSpecialMethod sm(0);
    i420 bg(32, 16, 32, 16);
    ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
    // An I420 background is kept as the caller's own pointer, not copied, so the descriptor and
    // its samples must outlive their use by the object. The BGRA case below instead returns a
    // different, converted descriptor.
    EXPECT_EQ(sm.background(), &bg.d);
    // A BGRA background is converted into an I420 copy.
    std::vector<uint8_t> bgra(32 * 16 * 4, 200);
    rvcVppPicDesc b;
    b.plane[0] = bgra.data(), b.stride[0] = 128, b.width = b.cropWidth = 32, b.height = b.cropHeight = 16,
    b.format = ns_util::VIDEOFMT_BGRA;
    ASSERT_EQ(sm.SetParam(2, &b), 0);
    ASSERT_NE(sm.background(), nullptr);
    EXPECT_NE(sm.background(), &b);
    EXPECT_EQ(sm.background()->format, ns_util::VIDEOFMT_I420);
    // A failed conversion leaves no background behind (not the unconverted picture).
    b.width = b.cropWidth = 0;
    EXPECT_EQ(kind_of(sm.SetParam(2, &b)), 67u);
    EXPECT_EQ(sm.background(), nullptr);
    b.plane[0] = nullptr;
    EXPECT_EQ(kind_of(sm.SetParam(2, &b)), 65u);
    bg.d.plane[2] = nullptr;
    EXPECT_EQ(kind_of(sm.SetParam(2, &bg.d)), 65u);
}

TEST(VppSpecialMethod, ThroughTheInterface) {
    rvcIVpp* raw = nullptr;
    ASSERT_EQ(rvcCreateVppInterface(&raw), 0);
    std::unique_ptr<rvcIVpp> vpp(raw);
    rvcVppInitParam init;
    ASSERT_EQ(vpp->Init(&init, nullptr), 0);
    uint8_t rgb[3] = {0, 255, 0}, yuv[3] = {};
    void* slot = yuv;
    // The top byte is the sub-operation, 0x13 = 19, and the low byte the algorithm, 0x1A = 26.
    // Green therefore gives the full-range luma 149, as in the direct test, where operation 18
    // would have given 144.
    ASSERT_EQ(vpp->Control(0x1300001A, rgb, &slot), 0);
    EXPECT_EQ(yuv[0], 149);
    EXPECT_EQ(vpp->GetParam(26, 5, yuv), 0);
    EXPECT_EQ(vpp->Uninit(), 0);
}
