// Background compositing of the special method (sub-operations 1, 3, 9 and
// 11): each path against a numpy model of its mask and blend (green key,
// minimum filter, 2x enlargement, matting's blend), block copies and fills
// against the map's layout, the small-picture rule, and a table of refused
// descriptors that leave the output untouched.
#include "vpp/kernel_choice.h"
#include "vpp/matting_kernels.h"
#include "vpp/special_method.h"

#include "codec/util/result.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

// Refusal checks compare only this kind with 65, 67 or 70, while successful calls are compared
// directly with 0.
uint32_t kind_of(rvcResult r) { return ns_util::rvcKindOf(r); }

// The same word goes to the class under test and to rvcChooseForm in truncates(), so the model's
// chroma rounding follows the form that the word selects. The three words have no bit, the lowest
// bit and all 32 bits set.
const uint32_t kWords[] = {0, 0x1, 0xFFFFFFFFu};

// The matting form a word selects truncates the chroma alpha on AVX2.
bool truncates(uint32_t word) { return std::string(rvcChooseForm(kernels::matting::forms(), word).name) == "avx2"; }

// Masks and blends of the compositing steps, written from their rules.
const char* kModel = R"PY(
import sys, numpy as np
op, w, h, radius, trunc = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == '1'
lines = sys.stdin.read().split()
def arr(i, ww, hh):
    return np.frombuffer(bytes.fromhex(lines[i]), np.uint8).reshape(hh, ww).astype(np.int64)
def up2(s):
    hh, ww = s.shape
    o = np.zeros((2 * hh, 2 * ww), np.int64)
    o[0] = np.repeat(s[0], 2)
    o[-1] = np.repeat(s[-1], 2)
    for k in range(hh - 1):
        for row, near, far in ((2 * k + 1, s[k], s[k + 1]), (2 * k + 2, s[k + 1], s[k])):
            o[row, 0] = (3 * near[0] + far[0] + 2) >> 2
            o[row, -1] = (3 * near[-1] + far[-1] + 2) >> 2
            a, b, c, d = near[:-1], near[1:], far[:-1], far[1:]
            o[row, 1:2 * ww - 2:2] = (9 * a + 3 * b + 3 * c + d + 8) >> 4
            o[row, 2:2 * ww - 1:2] = (9 * b + 3 * a + 3 * d + c + 8) >> 4
    return o
def key(Y, U, V):
    y4 = np.minimum(np.minimum(Y[0::2, 0::2], Y[0::2, 1::2]), np.minimum(Y[1::2, 0::2], Y[1::2, 1::2]))
    m = np.where((U < 78) & (V < 78) & ((y4 < 78) | (U + V < 78)), 0, 255)
    if radius:
        p = np.pad(m, radius, mode='edge')
        hh, ww = m.shape
        m = np.min([p[dy:dy + hh, dx:dx + ww] for dy in range(2 * radius + 1) for dx in range(2 * radius + 1)], axis=0)
    return up2(m)
def blend(P, B, M):
    s = M[0::2, 0::2] + M[0::2, 1::2] + M[1::2, 0::2] + M[1::2, 1::2]
    mc = s >> 2 if trunc else (s + 2) >> 2
    return [(b * (255 - m) + p * m + 128) >> 8 for p, b, m in zip(P, B, (M, mc, mc))]
P = [arr(0, w, h), arr(1, w // 2, h // 2), arr(2, w // 2, h // 2)]
if op == 'key':
    out = [key(*P)]
else:
    B = [arr(3, w, h), arr(4, w // 2, h // 2), arr(5, w // 2, h // 2)]
    M = key(*P) if op == 'keyblend' else arr(6, w, h)
    out = blend(P, B, M)
print(' '.join(o.astype(np.uint8).tobytes().hex() for o in out))
)PY";

// Gives two lower-case digits per byte, high half first, so 0x4B becomes "4b". That is also what
// Python's bytes.hex() prints, so strings from here and from the models can be compared without
// decoding either side.
std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

// Runs kModel in Python with the planes on standard input, one hex line per plane, and returns one
// hex string per plane it prints: a single mask for "key", three planes Y, U, V for "blend" and
// "keyblend". The radius is only used where a key is computed, and trunc only where something is
// blended.
std::vector<std::string> model(const char* op, int w, int h, int radius, bool trunc, const std::string& input) {
    test_support::run_options o;
    o.input = input;
    const auto r = test_support::run_python(
        kModel, {op, std::to_string(w), std::to_string(h), std::to_string(radius), trunc ? "1" : "0"}, o);
    // A failed script is recorded but does not stop the test here, so the result may hold too few
    // strings. Callers check its size before they index it.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    size_t at = 0;
    // Splits the output at spaces and newlines. Empty pieces are dropped, so the newline at the
    // end of the output adds no extra plane.
    while (at < r.out.size()) {
        size_t end = r.out.find_first_of(" \n", at);
        // Output that ends without a separator still yields its last piece: end becomes the size,
        // and at then moves one past it, which ends the loop.
        if (end == std::string::npos) end = r.out.size();
        if (end > at) out.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// An I420 picture with padded rows and chroma strides of their own.
struct i420 {
    // The descriptor points into these vectors. After copying an i420 or reassigning one of them,
    // the plane pointers in d must be set again, or they still refer to the old storage.
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    // Extension table that d.ext refers to once word() has been called. Its entries hold addresses
    // of records owned by the test, and an entry left at 0 means that there is no record.
    uint64_t words[9] = {};
    // Expects an even width and height. A 48 x 32 picture gets luma rows of 55 bytes and chroma
    // rows of 29, so code that takes the width for the stride, or derives the chroma stride from
    // the luma one, gives wrong samples.
    i420(int w, int h, uint8_t fill = 0x55) {
        const int ys = w + 7, cs = w / 2 + 5;
        y.assign(static_cast<size_t>(ys * h), fill), u.assign(static_cast<size_t>(cs * h / 2), fill), v = u;
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = ys, d.stride[1] = d.stride[2] = cs;
        d.planeSize[0] = ys * h, d.planeSize[1] = d.planeSize[2] = cs * h / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
    // Fills the row padding as well as the picture, so a read past the end of a row brings in
    // random bytes that the models never see.
    void randomize(std::mt19937& rng, int lo = 0, int hi = 255) {
        std::uniform_int_distribution<int> pick(lo, hi);
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<uint8_t>(pick(rng));
    }
    // Stores the record's address, not a copy: the record must outlive the Control call, and later
    // edits to it are seen without calling this again. The table is 9 * 8 = 72 bytes long, just
    // enough to include word 8.
    void word(int i, const void* p) {
        words[i] = reinterpret_cast<uintptr_t>(p);
        d.ext = words, d.extSize = sizeof words;
    }
    // Takes coordinates in samples of the given plane, so callers halve them for chroma, and
    // counts from the start of the buffer, ignoring the crop. It reads the vectors and not
    // d.plane, so a copied picture gives its own bytes even while its descriptor still points at
    // the source.
    uint8_t& at(int plane, int x, int yy) {
        auto& v_ = plane == 0 ? y : plane == 1 ? u : v;
        return v_[static_cast<size_t>(yy * d.stride[plane] + x)];
    }
    // The bytes of the w x h region at (x, y), chroma at half.
    std::vector<uint8_t> region(int plane, int x, int yy, int w, int h) {
        // Integer division takes an odd luma origin down: a region at (9, 7) of 40 x 24 becomes
        // chroma (4, 3) of 20 x 12.
        if (plane) x /= 2, yy /= 2, w /= 2, h /= 2;
        std::vector<uint8_t> r;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) r.push_back(at(plane, x + i, yy + j));
        return r;
    }
    std::string hex_region(int x, int yy, int w, int h) {
        return hex(region(0, x, yy, w, h)) + "\n" + hex(region(1, x, yy, w, h)) + "\n" + hex(region(2, x, yy, w, h)) +
               "\n";
    }
    // Includes the row padding, so comparing two of these snapshots also reveals a write beyond
    // the visible width.
    std::vector<uint8_t> all() const {
        std::vector<uint8_t> r = y;
        r.insert(r.end(), u.begin(), u.end());
        r.insert(r.end(), v.begin(), v.end());
        return r;
    }
};

// Checks the output: the model's bytes inside the rectangle, the
// background's outside it.
void expect_composite(i420& out, i420& bg, const int rect[4], const std::vector<std::string>& want, const char* what) {
    // Fatal, because want is indexed by plane below. It only leaves this helper, so the calling
    // test goes on with its next case.
    ASSERT_EQ(want.size(), 3u) << what;
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(hex(out.region(p, rect[0], rect[1], rect[2], rect[3])), want[static_cast<size_t>(p)])
            << what << " plane " << p;
        // Chroma is walked in its own samples, and the rectangle is divided by the same factor.
        const int s = p ? 2 : 1;
        for (int yy = 0; yy < out.d.height / s; ++yy)
            for (int x = 0; x < out.d.width / s; ++x) {
                // Both edges are divided after adding, which keeps the size right for odd origins.
                // With x = 9 and width 40 the chroma range is 9 / 2 = 4 up to (9 + 40) / 2 = 24,
                // which is 20 samples, the same as region() returns.
                const bool inside = x >= rect[0] / s && x < (rect[0] + rect[2]) / s && yy >= rect[1] / s &&
                                    yy < (rect[1] + rect[3]) / s;
                if (!inside) {
                    // Fatal, so that one misplaced rectangle reports its first wrong sample and
                    // not thousands of them.
                    ASSERT_EQ(out.at(p, x, yy), bg.at(p, x, yy)) << what << " plane " << p << " at " << x << "," << yy;
                }
            }
    }
}

// A segmentation record.
rvcVppSegmentInfo segment(const int rect[4], int mapId, int radius = 0) {
    // Zeroing first leaves the fill flag and the fill colour off. Tests then change only the
    // fields that their case is about.
    rvcVppSegmentInfo s{};
    std::memcpy(s.rect, rect, sizeof s.rect);
    // States "no block map": no columns, no rows and no data. Tests that need a map assign the
    // whole member afterwards, in the order columns, rows, block width, block height, data.
    s.map = {0, 0, -1, -1, nullptr};
    // The person's and the output's records are compared by this id. Equal ids mean a common
    // segmentation, and different ids lead to the paths without a mask of their own.
    s.mapId = mapId;
    // Counted in samples of the half-size key mask, so it covers twice as many luma samples. A
    // radius of 3 makes the model take the minimum over 7 x 7 mask samples.
    s.erodeRadius = radius;
    // Both records get the same reference size, so the sizes agree unless a test changes one side.
    s.reference_width = 640, s.reference_height = 360;
    return s;
}

}  // namespace

// Sub-operation 3: the person blended through its mask plane at the record's
// rectangle, over the background everywhere else.
TEST(VppSpecialComposite, MaskPlaneBlendsAtTheRectangle) {
    // A fixed seed makes each run use the same pictures, so a failure can be repeated.
    std::mt19937 rng(3);
    for (uint32_t word : kWords) {
        const int w = 48, h = 32;
        // The person buffer is larger than the 48 x 32 that is used, so the crop set below starts
        // at (4, 2) and not at the first sample. Code that ignored the crop origin would blend the
        // wrong samples.
        i420 person(w + 10, h + 6), bg(96, 64), out(96, 64);
        person.randomize(rng), bg.randomize(rng);
        person.d.cropX = 4, person.d.cropY = 2, person.d.cropWidth = w, person.d.cropHeight = h;
        std::vector<uint8_t> mask(static_cast<size_t>((w + 3) * h));
        // About a third of the samples are 255 and two ninths are 0, the rest arbitrary, so both
        // ends of the blend are met often. Even at the ends a sample is not simply copied: 255
        // under a full mask gives (255 * 255 + 128) >> 8 = 254.
        for (auto& m : mask) m = static_cast<uint8_t>(rng() % 3 == 0 ? 255 : rng() % 3 == 0 ? 0 : rng());
        rvcVppMaskRecord rec{};
        // The rectangle is in output coordinates and has the size of the person's crop and of the
        // mask.
        rec.rect[0] = 16, rec.rect[1] = 10, rec.rect[2] = w, rec.rect[3] = h;
        rec.mask_width = w, rec.mask_height = h, rec.mask_stride = w + 3, rec.mask = mask.data();
        // Sub-operation 3 finds its mask record in word 5 of the person's extension, whereas the
        // segmentation records of the other tests sit in word 8.
        person.word(5, &rec);
        rvcCSpecialMethod sm(word);
        // The background has to be stored before Control, since sub-operation 3 is refused without
        // one.
        ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
        // Control gets the address of a pointer to the output descriptor, not the descriptor
        // itself.
        void* slot = &out.d;
        ASSERT_EQ(sm.Control(3, &person.d, &slot), 0);
        std::vector<uint8_t> packed;
        // Drops the 3 padding bytes of each mask row, because the model reshapes its input to
        // exactly w x h.
        for (int yy = 0; yy < h; ++yy)
            packed.insert(packed.end(), mask.begin() + yy * (w + 3), mask.begin() + yy * (w + 3) + w);
        const auto want = model("blend", w, h, 0, truncates(word),
                                person.hex_region(4, 2, w, h) + bg.hex_region(16, 10, w, h) + hex(packed) + "\n");
        expect_composite(out, bg, rec.rect, want, "sub-operation 3");
    }
}

// Sub-operation 11: the auxiliary mask at the rectangle of SetParam 12, into
// a separate output and into the background itself; a mask twice the size
// goes through the down-scaler.
TEST(VppSpecialComposite, AuxiliaryMaskBlendsAtTheStoredRectangle) {
    std::mt19937 rng(11);
    const int w = 40, h = 24;
    // Not const, because SetParam takes a pointer to non-const data. The other rectangle of this
    // test needs a cast for that reason.
    int rect[4] = {8, 6, w, h};
    // This rectangle may start at an odd sample (chroma then starts at half of it).
    for (int origin : {6, 7}) {
        i420 person(w, h), bg(64, 48), out(64, 48);
        person.randomize(rng), bg.randomize(rng);
        std::vector<uint8_t> mask(static_cast<size_t>(w * h));
        for (auto& m : mask) m = static_cast<uint8_t>(rng());
        rvcVppPicDesc md;
        md.plane[0] = mask.data(), md.stride[0] = w, md.width = md.cropWidth = w, md.height = md.cropHeight = h;
        md.format = rvcCSpecialMethod::kFormatGrey;
        // Origins 6 and 7 give rectangles at (8, 6) and (9, 7). In the second one the chroma
        // starts at (4, 3).
        const int at[4] = {origin + 2, origin, w, h};
        rvcCSpecialMethod sm(0);
        ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
        ASSERT_EQ(sm.SetParam(12, const_cast<int*>(at)), 0);
        ASSERT_EQ(sm.SetParam(13, &md), 0);
        void* slot = &out.d;
        ASSERT_EQ(sm.Control(11, &person.d, &slot), 0) << origin;
        // Word 0 is expected to select a form that rounds the chroma alpha. For four mask samples
        // that sum to 510, rounding gives (510 + 2) >> 2 = 128 and truncation 510 >> 2 = 127, so
        // the flag has to match the form in use.
        const auto want = model("blend", w, h, 0, false,
                                person.hex_region(0, 0, w, h) + bg.hex_region(at[0], at[1], w, h) + hex(mask) + "\n");
        expect_composite(out, bg, at, want, origin & 1 ? "odd origin" : "even origin");
    }
    for (uint32_t word : kWords) {
        for (bool in_place : {false, true}) {
            i420 person(w, h), bg(64, 48), out(64, 48);
            person.randomize(rng), bg.randomize(rng);
            // Kept because the in-place case overwrites bg, while the model's input and the check
            // outside the rectangle both need the bytes from before the call.
            i420 original_bg = bg;
            // The copied descriptor still points at bg's planes, so it is moved to the copy's own
            // vectors.
            original_bg.d.plane[0] = original_bg.y.data(), original_bg.d.plane[1] = original_bg.u.data();
            original_bg.d.plane[2] = original_bg.v.data();
            std::vector<uint8_t> mask(static_cast<size_t>(w * h));
            for (auto& m : mask) m = static_cast<uint8_t>(rng());
            rvcVppPicDesc md;
            md.plane[0] = mask.data(), md.stride[0] = w, md.width = md.cropWidth = w, md.height = md.cropHeight = h;
            md.format = rvcCSpecialMethod::kFormatGrey;
            rvcCSpecialMethod sm(word);
            ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
            ASSERT_EQ(sm.SetParam(12, rect), 0);
            ASSERT_EQ(sm.SetParam(13, &md), 0);
            // In the in-place case the output is the very descriptor that was stored as the
            // background, so samples are read and written in the same planes.
            i420& target = in_place ? bg : out;
            void* slot = &target.d;
            ASSERT_EQ(sm.Control(11, &person.d, &slot), 0);
            const auto want =
                model("blend", w, h, 0, truncates(word),
                      person.hex_region(0, 0, w, h) + original_bg.hex_region(8, 6, w, h) + hex(mask) + "\n");
            expect_composite(target, original_bg, rect, want, in_place ? "into the background" : "into the output");
        }
        // A full mask twice the rectangle's size.
        i420 person(w, h), bg(64, 48), out(64, 48);
        person.randomize(rng), bg.randomize(rng);
        // The scaler itself is not modelled. A mask of 80 x 48 samples that are all 255 should
        // still be all 255 at 40 x 24, so the model can be given a plain full mask of the
        // rectangle's size.
        std::vector<uint8_t> mask(static_cast<size_t>(4 * w * h), 255);
        rvcVppPicDesc md;
        md.plane[0] = mask.data(), md.stride[0] = 2 * w, md.width = md.cropWidth = 2 * w,
        md.height = md.cropHeight = 2 * h;
        md.format = rvcCSpecialMethod::kFormatGrey;
        rvcCSpecialMethod sm(word);
        // These results are not looked at. A parameter that was not taken would show in the
        // Control call below, which needs all three of them.
        sm.SetParam(2, &bg.d), sm.SetParam(12, rect), sm.SetParam(13, &md);
        void* slot = &out.d;
        ASSERT_EQ(sm.Control(11, &person.d, &slot), 0);
        const std::vector<uint8_t> full(static_cast<size_t>(w * h), 255);
        const auto want = model("blend", w, h, 0, truncates(word),
                                person.hex_region(0, 0, w, h) + bg.hex_region(8, 6, w, h) + hex(full) + "\n");
        expect_composite(out, bg, rect, want, "scaled mask");
    }
}

// Sub-operation 1 without a block map: the green key of the person picture,
// eroded by twice the record's radius, enlarged and blended.
TEST(VppSpecialComposite, GreenKeyMaskAtEveryErosion) {
    std::mt19937 rng(1);
    const int w = 64, h = 48;
    const int rect[4] = {8, 4, w, h};
    for (uint32_t word : kWords)
        for (int given = -1; given <= 3; ++given) {
            // A radius below 1 erodes nothing.
            const int radius = std::max(given, 0);
            i420 person(w, h), bg(96, 64), out(96, 64);
            person.randomize(rng), bg.randomize(rng);
            // Key-coloured blocks of chroma among person-coloured ones.
            for (int yy = 0; yy < h / 2; ++yy)
                for (int x = 0; x < w / 2; ++x) {
                    // Cells of 5 x 4 chroma samples alternate like a chessboard. They do not line
                    // up with powers of two, so mask edges fall at varying offsets within a
                    // vector.
                    const bool keyed = ((x / 5) + (yy / 4)) % 2 == 0;
                    // Keyed cells get U and V from 0 to 77, both under the limit of 78. The others
                    // get U from 78 to 177 and so are never keyed, whatever their V is. Within
                    // keyed cells luma still decides wherever U + V reaches 78.
                    person.at(1, x, yy) = static_cast<uint8_t>(keyed ? rng() % 78 : 78 + rng() % 100);
                    person.at(2, x, yy) = static_cast<uint8_t>(keyed ? rng() % 78 : rng() % 200);
                }
            // Equal ids and no map on either side select the green key. Only the person's record
            // carries the radius.
            rvcVppSegmentInfo seg = segment(rect, 7, given), seg_out = segment(rect, 7);
            person.word(8, &seg), out.word(8, &seg_out);
            rvcCSpecialMethod sm(word);
            ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
            void* slot = &out.d;
            ASSERT_EQ(sm.Control(1, &person.d, &slot), 0) << radius;
            // No mask line is sent here: "keyblend" derives the mask from the person planes. It
            // takes the darkest luma of each 2 x 2 group, applies the key at half size, runs the
            // minimum filter, then enlarges by two with weights 9, 3, 3, 1 and blends.
            const auto want = model("keyblend", w, h, radius, truncates(word),
                                    person.hex_region(0, 0, w, h) + bg.hex_region(8, 4, w, h));
            expect_composite(out, bg, rect, want, ("radius " + std::to_string(radius)).c_str());

            // Sub-operation 9 writes the same mask into plane 0.
            std::vector<uint8_t> plane(static_cast<size_t>((w + 2) * h), 0x33);
            rvcVppPicDesc m;
            m.plane[0] = plane.data(), m.stride[0] = w + 2, m.width = m.cropWidth = w, m.height = m.cropHeight = h;
            m.format = rvcCSpecialMethod::kFormatGrey;
            // Borrows the output picture's table, so word 8 leads to the same output record as in
            // the call before.
            m.ext = out.words, m.extSize = sizeof out.words;
            void* mslot = &m;
            ASSERT_EQ(sm.Control(9, &person.d, &mslot), 0);
            // The truncation flag is irrelevant for "key", which returns the enlarged mask without
            // blending.
            const auto mask = model("key", w, h, radius, false, person.hex_region(0, 0, w, h));
            std::vector<uint8_t> got;
            for (int yy = 0; yy < h; ++yy) {
                got.insert(got.end(), plane.begin() + yy * (w + 2), plane.begin() + yy * (w + 2) + w);
                // The first byte after each row must be intact, which shows that the enlargement
                // does not run over the row's end.
                EXPECT_EQ(plane[static_cast<size_t>(yy * (w + 2) + w)], 0x33);
            }
            ASSERT_EQ(mask.size(), 1u);
            EXPECT_EQ(hex(got), mask[0]) << "sub-operation 9, radius " << radius;
        }
}

// Sub-operation 1 with the same map on both sides: every set block copied
// whole from the person picture, nothing blended; with different maps the
// person picture is laid in without a mask.
TEST(VppSpecialComposite, BlockMapCopiesWholeBlocks) {
    std::mt19937 rng(8);
    // Four columns of 16 cover 64 samples, more than the 56 of the rectangle, so the copy of the
    // last column has to be clipped.
    const int w = 56, h = 48, b = 16, cols = 4, rows = 3;  // the last column is 8 wide
    const int rect[4] = {24, 8, w, h};
    for (uint32_t word : kWords) {
        i420 person(w, h), bg(96, 64), out(96, 64);
        person.randomize(rng), bg.randomize(rng);
        std::vector<uint8_t> map(cols * rows);
        // Levels 0, 1 and 2 all occur. On this path any level other than 0 counts as set.
        for (auto& m : map) m = static_cast<uint8_t>(rng() % 3);
        rvcVppSegmentInfo seg = segment(rect, 3), seg_out = segment(rect, 3);
        seg.map = {cols, rows, b, b, map.data()};
        person.word(8, &seg), out.word(8, &seg_out);
        rvcCSpecialMethod sm(word);
        ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
        void* slot = &out.d;
        ASSERT_EQ(sm.Control(1, &person.d, &slot), 0);
        for (int p = 0; p < 3; ++p) {
            const int s = p ? 2 : 1;
            for (int yy = 0; yy < out.d.height / s; ++yy)
                for (int x = 0; x < out.d.width / s; ++x) {
                    // Chroma positions are brought back to luma before the map is consulted:
                    // chroma x = 12 stands for luma 24, which is the left edge of the rectangle,
                    // so rx = 0.
                    const int rx = x * s - rect[0], ry = yy * s - rect[1];
                    bool set = false;
                    if (rx >= 0 && rx < w && ry >= 0 && ry < h) {
                        const int c = rx / b, r = ry / b;
                        // The map is stored column by column, with odd columns running from bottom
                        // to top. With 3 rows, column 1 row 0 is entry 3 + 2 = 5 and column 1 row
                        // 2 is entry 3.
                        set = map[static_cast<size_t>(c * rows + (c % 2 ? rows - 1 - r : r))] != 0;
                    }
                    // Compares exact bytes. A blend under a full mask would turn 230 into 229, so
                    // this tells a copy from a blend.
                    const uint8_t want = set ? person.at(p, rx / s, ry / s) : bg.at(p, x, yy);
                    ASSERT_EQ(out.at(p, x, yy), want) << "plane " << p << " at " << x << "," << yy;
                }
        }
        // Different map ids: the person picture fills the rectangle.
        seg_out.mapId = 4;
        i420 out2(96, 64);
        out2.word(8, &seg_out);
        void* slot2 = &out2.d;
        ASSERT_EQ(sm.Control(1, &person.d, &slot2), 0);
        // The expected planes are the person's own bytes, not a model's result, as nothing is
        // blended on this path.
        expect_composite(
            out2, bg, rect,
            {hex(person.region(0, 0, 0, w, h)), hex(person.region(1, 0, 0, w, h)), hex(person.region(2, 0, 0, w, h))},
            "different maps");
    }
}

// The fill flag: the block map helper's mask of the person against the fill
// colour; all-background blocks leave the background showing, all-person
// blocks the (lifted) person picture.
TEST(VppSpecialComposite, FillFlagTakesTheHelpersMask) {
    std::mt19937 rng(5);
    const int w = 64, h = 48;
    const int rect[4] = {16, 8, w, h};
    for (uint32_t word : kWords)
        for (uint8_t level : {0, 2}) {
            i420 person(w, h), bg(96, 64), out(96, 64);
            person.randomize(rng), bg.randomize(rng);
            // A uniform map makes the mask predictable without modelling the helper: level 0
            // should give 0 throughout and level 2 should give 255.
            std::vector<uint8_t> map(4 * 3, level);
            rvcVppSegmentInfo seg = segment(rect, -1), seg_out = segment(rect, -1);
            seg.map = {4, 3, 16, 16, map.data()};
            // The fill flag is what selects this path. Both ids are -1 here, and the fill colour
            // is black in video range (16, 128, 128).
            seg.fill = 1, seg.fill_y = 16, seg.fill_u = 128, seg.fill_v = 128;
            person.word(8, &seg), out.word(8, &seg_out);
            rvcCSpecialMethod sm(word);
            ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
            void* slot = &out.d;
            ASSERT_EQ(sm.Control(1, &person.d, &slot), 0);
            // A mask of 0 still passes through the blend inside the rectangle, so the background
            // changes slightly there: 200 becomes (200 * 255 + 128) >> 8 = 199. That is why the
            // model is used for the background case too.
            const std::vector<uint8_t> m(static_cast<size_t>(w * h), level ? 255 : 0);
            // The person's bytes are read after Control has run, so any change the call makes to
            // that picture is part of the model's input.
            const auto want = model("blend", w, h, 0, truncates(word),
                                    person.hex_region(0, 0, w, h) + bg.hex_region(16, 8, w, h) + hex(m) + "\n");
            expect_composite(out, bg, rect, want, level ? "person" : "background");
        }
}

// Person pictures small against the rectangle (320 in 1280, below half)
// take the refined mask and are blended; 640 gets whole blocks copied.
TEST(VppSpecialComposite, SmallPictureRuleAtTheRectangleWidth) {
    const int rect[4] = {0, 0, 1280, 720};
    // 80 x 45 blocks of 16 cover 1280 x 720 exactly. All of them are set, so the two widths differ
    // only in how the person is laid in.
    std::vector<uint8_t> map(80 * 45, 1);
    for (int pw : {320, 640}) {
        i420 person(pw, pw * 9 / 16), bg(1280, 720), out(1280, 720);
        // Flat colours far from the background's: 230 against 100 in luma, 60 and 200 against 128
        // in chroma. The refinement then has no background-like samples to clear at the centre.
        std::fill(person.y.begin(), person.y.end(), 230);
        std::fill(person.u.begin(), person.u.end(), 60);
        std::fill(person.v.begin(), person.v.end(), 200);
        std::fill(bg.y.begin(), bg.y.end(), 100);
        std::fill(bg.u.begin(), bg.u.end(), 128);
        std::fill(bg.v.begin(), bg.v.end(), 128);
        rvcVppSegmentInfo seg = segment(rect, 2), seg_out = segment(rect, 2);
        seg.map = {80, 45, 16, 16, map.data()};
        person.word(8, &seg), out.word(8, &seg_out);
        rvcCSpecialMethod sm(0);
        ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
        void* slot = &out.d;
        ASSERT_EQ(sm.Control(1, &person.d, &slot), 0) << pw;
        // Blended under a full mask (255 * 230 + 128) >> 8 = 229, copied 230.
        EXPECT_EQ(out.at(0, 640, 360), pw == 320 ? 229 : 230) << pw;
        // Chroma 60 is the same on both paths, since (255 * 60 + 128) >> 8 = 60. Only the luma
        // sample tells them apart.
        EXPECT_EQ(out.at(1, 320, 180), pw == 320 ? 60 : 60) << pw;
    }
}

// The refined mask: inside the person blocks that border the background,
// samples whose surroundings look like the background are cleared (inner
// blocks with whole windows, border blocks with clipped ones); blocks
// holding the person keep the block mask; person and background too alike
// leave the block mask as it is.
TEST(VppSpecialComposite, RefinedMaskClearsBackgroundLikeSamples) {
    struct layout {
        const char* what;
        // The map's columns are 64 wide in a 1280 wide rectangle, which is 16 samples in the 320
        // wide picture. Columns 4 to 11 therefore cover picture samples 64 to 191.
        int first_col, last_col;  // person blocks of the map, rows 2..8
        // Lies well inside the marked blocks, so the outermost blocks hold nothing but background
        // colour and can be cleared.
        int x0, x1;               // the person in the picture, rows 40..136
        // One block column wide: 64 to 80 is map column 4, 176 to 192 is column 11, and 16 to 32
        // is column 1, which is close enough to the picture's edge to need clipped windows.
        int clear0, clear1;       // luma columns whose ring blocks are cleared
        // When false, luma differs by 20 and chroma by 18 and 12. These stay below the limits of
        // 48 and 32 under which person and background count as too alike, so no block is refined.
        bool strong;              // person unlike the background
    } layouts[] = {
        {"inner ring", 4, 11, 88, 168, 64, 80, true},
        {"inner ring, right", 4, 11, 88, 168, 176, 192, true},
        {"border ring", 1, 6, 40, 88, 16, 32, true},
        {"too alike", 4, 11, 88, 168, 64, 80, false},
    };
    // Twelve rows of 64 reach 768, so the last row extends past the 720 of the rectangle.
    const int rect[4] = {0, 0, 1280, 720}, cols = 20, rows = 12;
    for (uint32_t word : kWords)
        for (const auto& l : layouts) {
            i420 person(320, 180), bg(1280, 720);
            for (auto* p : {&person, &bg}) {
                std::fill(p->y.begin(), p->y.end(), 100);
                std::fill(p->u.begin(), p->u.end(), 128);
                std::fill(p->v.begin(), p->v.end(), 128);
            }
            for (int yy = 40; yy < 136; ++yy)
                for (int x = l.x0; x < l.x1; ++x) {
                    person.at(0, x, yy) = l.strong ? 230 : 120;
                    person.at(1, x / 2, yy / 2) = l.strong ? 60 : 110;
                    person.at(2, x / 2, yy / 2) = l.strong ? 200 : 140;
                }
            std::vector<uint8_t> map(cols * rows, 0);
            for (int c = l.first_col; c <= l.last_col; ++c)
                for (int r = 2; r <= 8; ++r) map[static_cast<size_t>(c * rows + (c % 2 ? rows - 1 - r : r))] = 1;
            rvcVppSegmentInfo seg = segment(rect, 9), seg_out = segment(rect, 9);
            seg.map = {cols, rows, 64, 64, map.data()};
            person.word(8, &seg);
            // Rows have two spare bytes. The value 7 is neither a full nor an empty mask, so an
            // unwritten sample is noticed.
            std::vector<uint8_t> plane(322 * 180, 7);
            rvcVppPicDesc m;
            m.plane[0] = plane.data(), m.stride[0] = 322, m.width = m.cropWidth = 320, m.height = m.cropHeight = 180;
            m.format = rvcCSpecialMethod::kFormatGrey;
            // The mask descriptor is not an i420, so it needs a table of its own with the output's
            // record in word 8.
            uint64_t words[9] = {};
            words[8] = reinterpret_cast<uintptr_t>(&seg_out);
            m.ext = words, m.extSize = sizeof words;
            rvcCSpecialMethod sm(word);
            ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
            void* slot = &m;
            ASSERT_EQ(sm.Control(9, &person.d, &slot), 0) << l.what;
            const auto at = [&](int x, int yy) { return plane[static_cast<size_t>(yy * 322 + x)]; };
            // Leaves out the top and bottom rows of marked blocks, at 32 to 47 and 128 to 143, so
            // only the left and right ring columns are examined.
            for (int yy = 48; yy < 128; ++yy) {
                // With a distinct person the ring is cleared to 0. In the "too alike" layout the
                // same samples keep the 255 of the block mask.
                for (int x = l.clear0; x < l.clear1; ++x)
                    ASSERT_EQ(at(x, yy), l.strong ? 0 : 255) << l.what << " at " << x << "," << yy;
                // Stays 16 samples, one block, away from the person's edges, where a block may
                // hold both person and background.
                for (int x = l.x0 + 16; x < l.x1 - 16; ++x)
                    ASSERT_EQ(at(x, yy), 255) << l.what << " at " << x << "," << yy;
                // The four samples next to the first marked column are not checked. Further left
                // the block mask must be 0.
                for (int x = 0; x < l.first_col * 16 - 4; ++x)
                    ASSERT_EQ(at(x, yy), 0) << l.what << " at " << x << "," << yy;
                ASSERT_EQ(at(320, yy), 7);
            }
        }
}

// Sub-operation 9 without a common segmentation fills the plane: 255 when
// the records' reference sizes agree, 0 when they differ; with the same map
// the block mask is scaled into *b, which becomes a single plane.
TEST(VppSpecialComposite, MaskOnlyFillsAndBlockMasks) {
    const int rect[4] = {0, 0, 32, 32};
    i420 person(32, 32), bg(32, 32);
    for (bool same : {true, false}) {
        std::vector<uint8_t> plane(40 * 32, 7);
        rvcVppPicDesc m;
        m.plane[0] = plane.data(), m.stride[0] = 40, m.width = m.cropWidth = 32, m.height = m.cropHeight = 32;
        m.planeSize[0] = 40 * 32;
        // Ids 1 and 2 differ, so there is no common segmentation and the map given below must not
        // influence the result.
        rvcVppSegmentInfo seg = segment(rect, 1), seg_out = segment(rect, 2);
        std::vector<uint8_t> map(4, 1);
        seg.map = {2, 2, 16, 16, map.data()};
        if (!same) seg_out.reference_width = 1280;
        person.word(8, &seg);
        uint64_t words[9] = {};
        words[8] = reinterpret_cast<uintptr_t>(&seg_out);
        m.ext = words, m.extSize = sizeof words;
        rvcCSpecialMethod sm(0);  // no background is needed here
        void* slot = &m;
        ASSERT_EQ(sm.Control(9, &person.d, &slot), 0);
        // The whole buffer is expected to change, including the 8 padding bytes of each 40 byte
        // row, unlike the other masks, which keep to the visible width.
        EXPECT_EQ(plane, std::vector<uint8_t>(plane.size(), same ? 255 : 0));
    }
    // The same map: blocks 0 and 3 of the serpentine order set.
    std::vector<uint8_t> plane(32 * 32, 7);
    rvcVppPicDesc m;
    m.plane[0] = plane.data(), m.stride[0] = 32, m.width = m.cropWidth = 32, m.height = m.cropHeight = 32;
    // Starts as I420 on purpose, so that the check after the call can see the format being changed
    // to a single plane.
    m.format = ns_util::VIDEOFMT_I420;
    rvcVppSegmentInfo seg = segment(rect, 1), seg_out = segment(rect, 1);
    const uint8_t map[4] = {1, 0, 1, 0};  // column 0 down: (0,0)=1 (0,1)=0; column 1 up: (1,1)=1 (1,0)=0
    seg.map = {2, 2, 16, 16, const_cast<uint8_t*>(map)};
    person.word(8, &seg);
    uint64_t words[9] = {};
    words[8] = reinterpret_cast<uintptr_t>(&seg_out);
    m.ext = words, m.extSize = sizeof words;
    rvcCSpecialMethod sm(0);
    // This path needs a background but does not read it: its shape does not matter.
    bg.d.cropWidth = 31;
    ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
    void* slot = &m;
    ASSERT_EQ(sm.Control(9, &person.d, &slot), 0);
    EXPECT_EQ(m.format, rvcCSpecialMethod::kFormatGrey);
    // Rectangle and plane are both 32 x 32, so block edges fall exactly on 16 and can be compared
    // without tolerance. The set blocks are top left and bottom right.
    for (int yy = 0; yy < 32; ++yy)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(plane[static_cast<size_t>(yy * 32 + x)], (x < 16) == (yy < 16) ? 255 : 0) << x << "," << yy;
}

// Refused descriptors: each gives its kind and leaves the output as it was.
TEST(VppSpecialComposite, RefusalsLeaveTheOutputUntouched) {
    struct bad {
        const char* what;
        int op;
        uint32_t kind;
        // Changes one thing in an otherwise valid setup, so the kind returned can be put down to
        // that change. The lambdas capture nothing, which is what lets them convert to this plain
        // function pointer; clearing the last argument skips storing the background.
        void (*spoil)(i420& person, i420& out, rvcVppSegmentInfo& seg, rvcVppSegmentInfo& seg_out, bool& background);
    } cases[] = {
        {"no extension", 1, 65,
         [](i420& p, i420&, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { p.d.ext = nullptr; }},
        {"extension without word 8", 1, 65,
         [](i420& p, i420&, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { p.d.extSize = 64; }},
        {"output without a record", 1, 65,
         [](i420&, i420& o, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { o.words[8] = 0; }},
        {"output without planes", 1, 65,
         [](i420&, i420& o, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { o.d.plane[2] = nullptr; }},
        {"reference sizes differ", 1, 67,
         [](i420&, i420&, rvcVppSegmentInfo&, rvcVppSegmentInfo& s, bool&) { s.reference_height = 720; }},
        {"erosion above 6", 1, 65,
         [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.erodeRadius = 4; }},
        {"no background", 1, 65, [](i420&, i420&, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool& b) { b = false; }},
        {"odd rectangle", 1, 70, [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.rect[0] = 3; }},
        {"empty rectangle", 1, 70,
         [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.rect[3] = 0; }},
        {"rectangle outside the output", 1, 70,
         [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.rect[0] = 40; }},
        {"negative rectangle origin", 1, 70,
         [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.rect[1] = -2; }},
        {"output smaller than the background", 1, 70,
         [](i420&, i420& o, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { o.d.cropWidth = 64; }},
        {"odd output crop", 1, 67,
         [](i420&, i420& o, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { o.d.cropX = 1, o.d.cropWidth = 94; }},
        {"output chroma rows short", 1, 67,
         [](i420&, i420& o, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { o.d.stride[1] = 40; }},
        {"output not I420", 1, 67,
         [](i420&, i420& o, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { o.d.format = ns_util::VIDEOFMT_YV12; }},
        {"person crop outside", 1, 67,
         [](i420& p, i420&, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { p.d.cropX = 2; }},
        {"map past one spare column", 1, 70,
         [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.map.columns = 6; }},
        {"map short of the rectangle", 1, 70,
         [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.map.rows = 2; }},
        {"non-square blocks", 1, 70,
         [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.map.block_height = 8, s.map.rows = 6; }},
        {"map without data", 1, 65,
         [](i420&, i420&, rvcVppSegmentInfo& s, rvcVppSegmentInfo&, bool&) { s.map.data = nullptr; }},
        {"mask only, no record", 9, 65,
         [](i420&, i420& o, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool&) { o.d.extSize = 8; }},
        {"mask only, no background", 9, 65,
         [](i420&, i420&, rvcVppSegmentInfo&, rvcVppSegmentInfo&, bool& b) { b = false; }},
    };
    // Several cases are tuned to these sizes. Moving x to 40 gives 40 + 64 = 104, past the 96 wide
    // output. Four map columns cover the width, a fifth is tolerated and six are refused, while
    // two rows cover only 32 of the 48 lines.
    const int rect[4] = {8, 8, 64, 48};
    for (const auto& c : cases) {
        i420 person(64, 48), bg(96, 64), out(96, 64);
        std::vector<uint8_t> map(4 * 3, 1);
        rvcVppSegmentInfo seg = segment(rect, 5), seg_out = segment(rect, 5);
        seg.map = {4, 3, 16, 16, map.data()};
        person.word(8, &seg), out.word(8, &seg_out);
        bool background = true;
        c.spoil(person, out, seg, seg_out, background);
        // Taken after the spoiling, so the comparison below sees only what Control itself wrote.
        // The person picture is compared as well, because a refusal must not have altered the
        // input.
        const std::vector<uint8_t> before = out.all(), person_before = person.all();
        rvcCSpecialMethod sm(0);
        if (background) {
            ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
        }
        void* slot = &out.d;
        EXPECT_EQ(kind_of(sm.Control(c.op, &person.d, &slot)), c.kind) << c.what;
        EXPECT_EQ(out.all(), before) << c.what;
        EXPECT_EQ(person.all(), person_before) << c.what;
    }

    // Sub-operations 3 and 11.
    i420 person(32, 32), bg(64, 64), out(64, 64);
    std::vector<uint8_t> mask(32 * 32, 255);
    rvcVppMaskRecord rec{};
    // The origin stays at (0, 0) from the zeroed record, which makes the rectangle valid until a
    // check below moves it.
    rec.rect[2] = rec.rect[3] = 32;
    rec.mask_width = rec.mask_height = rec.mask_stride = 32, rec.mask = mask.data();
    void* slot = &out.d;
    const std::vector<uint8_t> before = out.all();
    {
        rvcCSpecialMethod sm(0);
        EXPECT_EQ(kind_of(sm.Control(3, &person.d, &slot)), 65u) << "no word 5";
        // From here on the descriptor refers to rec, so each edit below takes effect without
        // attaching it again. Each step repairs the previous fault before it makes the next one,
        // so only one is present at a time.
        person.word(5, &rec);
        EXPECT_EQ(kind_of(sm.Control(3, &person.d, &slot)), 65u) << "no background";
        sm.SetParam(2, &bg.d);
        rec.mask_width = 30;
        EXPECT_EQ(kind_of(sm.Control(3, &person.d, &slot)), 65u) << "mask of another size";
        rec.mask_width = 32, rec.mask_stride = 16;
        EXPECT_EQ(kind_of(sm.Control(3, &person.d, &slot)), 67u) << "mask rows short";
        // Moves the rectangle to 40 + 32 = 72, beyond the 64 wide output, after the stride has
        // been put right.
        rec.mask_stride = 32, rec.rect[0] = 40;
        EXPECT_EQ(kind_of(sm.Control(3, &person.d, &slot)), 70u) << "rectangle outside";
        // One comparison covers the whole sequence, since none of the five refused calls may write
        // anything.
        EXPECT_EQ(out.all(), before);
    }
    {
        rvcCSpecialMethod sm(0);
        rvcVppPicDesc md;
        md.plane[0] = mask.data(), md.stride[0] = 32, md.width = md.cropWidth = 32, md.height = md.cropHeight = 32;
        md.format = rvcCSpecialMethod::kFormatGrey;
        int r11[4] = {0, 0, 32, 32};
        EXPECT_EQ(kind_of(sm.Control(11, &person.d, &slot)), 65u) << "nothing stored";
        sm.SetParam(2, &bg.d), sm.SetParam(13, &md);
        // The five rectangles have a negative x, a negative y, no width, an odd height and a right
        // edge at 72 in a 64 wide output. The first is spelled as a vector so that the list has a
        // type to deduce.
        for (auto r :
             {std::vector<int>{-2, 0, 32, 32}, {0, -1, 32, 32}, {0, 0, 0, 32}, {0, 0, 32, 31}, {40, 0, 32, 32}}) {
            std::copy(r.begin(), r.end(), r11);
            sm.SetParam(12, r11);
            EXPECT_EQ(kind_of(sm.Control(11, &person.d, &slot)), 70u)
                << r[0] << "," << r[1] << "," << r[2] << "," << r[3];
        }
        // The last rectangle tried was {40, 0, 32, 32}. A valid one is stored again so that the
        // following refusals come from the mask and not from the rectangle.
        r11[0] = 0, r11[3] = 32;
        sm.SetParam(12, r11);
        // The mask descriptor is edited after it was stored and is not stored again, so these two
        // checks rely on Control reading the test's own descriptor.
        md.stride[0] = 16;
        EXPECT_EQ(kind_of(sm.Control(11, &person.d, &slot)), 67u) << "mask rows short";
        md.stride[0] = 32, md.format = ns_util::VIDEOFMT_I420;
        EXPECT_EQ(kind_of(sm.Control(11, &person.d, &slot)), 65u) << "mask not a single plane";
        EXPECT_EQ(out.all(), before);
    }
}

// Sub-operation 8: the mask in the first layer of plane 0, the person
// picture's luma in the second, its chroma in planes 1 and 2; each kind of
// mask as sub-operation 9 makes it.
TEST(VppSpecialComposite, MaskAndPictureInTwoLayers) {
    std::mt19937 rng(88);
    const int w = 64, h = 48, cols = 4, rows = 3;
    const int rect[4] = {0, 0, w, h};
    struct path {
        const char* what;
        // The person's record has id 1, so 2 means no common segmentation and leads to a filled
        // mask layer.
        int map_id_out;
        // The person's record says 640. A differing width turns the filled layer from 255 to 0.
        int reference_out;
        // Leaves the person's record without a map, which together with equal ids selects the
        // green key.
        bool no_map;
        int radius;
    } paths[] = {{"different maps", 2, 640, false, 0},
                 {"different references", 2, 1280, false, 0},
                 {"green key", 1, 640, true, 1},
                 {"block map", 1, 640, false, 0}};
    for (uint32_t word : kWords)
        for (const auto& pth : paths) {
            i420 person(w, h), bg(w, h), out(w, h);
            person.randomize(rng), bg.randomize(rng);
            for (int yy = 0; yy < h / 2; ++yy)
                for (int x = 0; x < w / 2; ++x)
                    if ((x / 6 + yy / 5) % 2) person.at(1, x, yy) = 20, person.at(2, x, yy) = 30;
            // A layer includes the row padding: rows of 64 + 7 = 71 bytes times 48 rows give 3408
            // bytes, and the second layer starts right there.
            const size_t layer = static_cast<size_t>(out.d.stride[0] * h);
            out.y.assign(2 * layer, 0x55);
            // Assigning a longer buffer may move it, so the plane pointer is set again. The plane
            // size must also state both layers, as a size of one layer is refused at the end of
            // this test.
            out.d.plane[0] = out.y.data(), out.d.planeSize[0] = static_cast<int32_t>(2 * layer);
            std::vector<uint8_t> map(cols * rows);
            for (auto& m : map) m = static_cast<uint8_t>(rng() % 2);
            rvcVppSegmentInfo seg = segment(rect, 1, pth.radius), seg_out = segment(rect, pth.map_id_out);
            seg_out.reference_width = pth.reference_out;
            if (!pth.no_map) seg.map = {cols, rows, 16, 16, map.data()};
            // The green key covers the person picture: its rectangle is not read.
            if (pth.no_map) seg.rect[0] = 3, seg.rect[2] = 0;
            person.word(8, &seg), out.word(8, &seg_out);
            rvcCSpecialMethod sm(word);
            ASSERT_EQ(sm.SetParam(2, &bg.d), 0);
            void* slot = &out.d;
            ASSERT_EQ(sm.Control(8, &person.d, &slot), 0) << pth.what;
            const int64_t ys = out.d.stride[0];
            std::vector<uint8_t> first, second;
            for (int yy = 0; yy < h; ++yy) {
                first.insert(first.end(), out.y.begin() + yy * ys, out.y.begin() + yy * ys + w);
                // Starts one layer further on and skips the padding of each row, so both layers
                // can be compared as packed 64 x 48 planes.
                second.insert(second.end(), out.y.begin() + static_cast<int64_t>(layer) + yy * ys,
                              out.y.begin() + static_cast<int64_t>(layer) + yy * ys + w);
            }
            // The picture is expected byte for byte, with no blend applied to it, whichever mask
            // the first layer holds.
            EXPECT_EQ(second, person.region(0, 0, 0, w, h)) << pth.what;
            EXPECT_EQ(out.region(1, 0, 0, w, h), person.region(1, 0, 0, w, h)) << pth.what;
            EXPECT_EQ(out.region(2, 0, 0, w, h), person.region(2, 0, 0, w, h)) << pth.what;
            if (pth.map_id_out == 2) {
                const bool same = pth.reference_out == 640;
                // Compares the padding too: the fill covers the complete layer and must stop
                // before the second one, which was compared above.
                EXPECT_EQ(std::vector<uint8_t>(out.y.begin(), out.y.begin() + static_cast<int64_t>(layer)),
                          std::vector<uint8_t>(layer, same ? 255 : 0))
                    << pth.what;
            } else if (pth.no_map) {
                const auto want = model("key", w, h, pth.radius, false, person.hex_region(0, 0, w, h));
                ASSERT_EQ(want.size(), 1u);
                EXPECT_EQ(hex(first), want[0]) << pth.what;
            } else {
                for (int yy = 0; yy < h; ++yy)
                    for (int x = 0; x < w; ++x) {
                        const int c = x / 16, r = yy / 16;
                        // Same storage order as in the other map tests. Rectangle and picture are
                        // equally large here, so the mask needs no scaling and block edges are
                        // exact.
                        const bool set = map[static_cast<size_t>(c * rows + (c % 2 ? rows - 1 - r : r))] != 0;
                        ASSERT_EQ(first[static_cast<size_t>(yy * w + x)], set ? 255 : 0) << x << "," << yy;
                    }
            }
        }
    // A plane 0 of one layer is refused untouched.
    i420 person(w, h), bg(w, h), out(w, h);
    // Ids 1 and 2 ask for the simple fill, so the refusal comes from the size of plane 0 and not
    // from a missing map or a bad rectangle.
    rvcVppSegmentInfo seg = segment(rect, 1), seg_out = segment(rect, 2);
    person.word(8, &seg), out.word(8, &seg_out);
    rvcCSpecialMethod sm(0);
    sm.SetParam(2, &bg.d);
    void* slot = &out.d;
    const std::vector<uint8_t> before = out.all();
    EXPECT_EQ(kind_of(sm.Control(8, &person.d, &slot)), 67u);
    EXPECT_EQ(out.all(), before);
}

namespace {

// The refined mask from the person picture, a flat background and the
// block mask at the picture's size, written from the refinement's rules.
const char* kRefineModel = R"PY(
import sys, numpy as np
pw, ph, by, bu, bv = (int(a) for a in sys.argv[1:6])
lines = sys.stdin.read().split()
def arr(i, w, h): return np.frombuffer(bytes.fromhex(lines[i]), np.uint8).reshape(h, w).astype(np.int64)
P = [arr(0, pw, ph), arr(1, pw // 2, ph // 2), arr(2, pw // 2, ph // 2)]
M = arr(3, pw, ph).copy()
bgv = [by, bu, bv]
I = []
for p in P:
    t = np.zeros((p.shape[0] + 1, p.shape[1] + 1), np.int64)
    t[1:, 1:] = p.cumsum(0).cumsum(1)
    I.append(t)
def wsum(i, x0, y0, x1, y1):  # arrays allowed
    t = I[i]
    return t[y1, x1] - t[y0, x1] - t[y1, x0] + t[y0, x0]
def wdiff(i, x0, y0, x1, y1):
    return np.abs(wsum(i, x0, y0, x1, y1) - bgv[i] * (x1 - x0) * (y1 - y0))
def rnd(a, b): return (2 * a + b) // (2 * b)
def cdiv(a, b): return int(a / b) if a * b >= 0 else -(abs(a) // abs(b))
B = 16
bc, br = (pw + B - 1) // B, (ph + B - 1) // B
def extent(c, r): return c * B, r * B, min(c * B + B, pw), min(r * B + B, ph)
isbg = np.zeros((br, bc), bool)
for r in range(br):
    for c in range(bc):
        x0, y0, x1, y1 = extent(c, r)
        isbg[r, c] = M[y0:y1, x0:x1].sum() == 0
cache = {}
def stat(c, r, i):
    k = (c, r, i)
    if k not in cache:
        x0, y0, x1, y1 = extent(c, r)
        if i: x0, y0, x1, y1 = x0 // 2, y0 // 2, x1 // 2, y1 // 2
        n = (x1 - x0) * (y1 - y0)
        cache[k] = int(rnd(int(wdiff(i, x0, y0, x1, y1)), n)) if n > 0 else 0
    return cache[k]
step = 2 if bc > 40 else 1
sums = [[0] * 3, [0] * 3]; counts = [0, 0]; hist = np.zeros((3, 256), np.int64)
for r in range(0, br, step):
    for c in range(0, bc, step):
        cls = 0 if isbg[r, c] else 1
        counts[cls] += 1
        for i in range(3):
            s = stat(c, r, i)
            sums[cls][i] += s
            if cls == 0: hist[i][min(s, 255)] += 1
mean = [[rnd(sums[k][i], counts[k]) if counts[k] else 0 for i in range(3)] for k in range(2)]
def robust(h, total):
    top = 255
    while top > 0 and h[top] == 0: top -= 1
    res, acc = top, 0
    for b in range(top - 1, -1, -1):
        if h[b] == 0: continue
        acc += h[b]
        if h[b + 1] == 0: res = b
        if 128 * acc > total: break
    return res
rob = [robust(hist[i], bc * br) for i in range(3)]
refined = 0
if not (mean[1][0] - mean[0][0] < 48 and mean[1][1] - mean[0][1] < 32 and mean[1][2] - mean[0][2] < 32):
    cw, ch = pw // 2, ph // 2
    for r in range(br):
        for c in range(bc):
            if isbg[r, c]: continue
            def at(dc, dr):
                nc, nr = c + dc, r + dr
                return (c, r) if nc < 0 or nr < 0 or nc >= bc or nr >= br else (nc, nr)
            if not any(isbg[at(dc, dr)[1], at(dc, dr)[0]] for dc, dr in ((-1, 0), (1, 0), (0, -1), (0, 1))): continue
            ns = [[0] * 3, [0] * 3]; nc_ = [0, 0]
            for dr in (-1, 0, 1):
                for dc in (-1, 0, 1):
                    if dr == 0 and dc == 0: continue
                    n = at(dc, dr)
                    cls = 0 if isbg[n[1], n[0]] else 1
                    nc_[cls] += 1
                    for i in range(3): ns[cls][i] += stat(n[0], n[1], i)
            e = [rnd(ns[0][i], nc_[0]) for i in range(3)]
            o = [rnd(ns[1][i], nc_[1]) if nc_[1] else 0 for i in range(3)]
            th = [e[i] + cdiv(o[i] - e[i] + 1, 3) if nc_[1] else e[i] + (e[i] + 2) // 4 for i in range(3)]
            if o[0] - e[0] <= 11 and o[1] - e[1] <= 7 and o[2] - e[2] <= 7: continue
            T = [max(th[i], max(rob[i], 5)) for i in range(3)]
            refined += 1
            x0, y0, x1, y1 = extent(c, r)
            border = c < 2 or r < 2 or c >= bc - 2 or r >= br - 2
            ys, xs = np.mgrid[y0:y1, x0:x1]
            if border:
                def md(i, x, y, rad, w, h):
                    wx0, wy0 = np.maximum(x - rad, 0), np.maximum(y - rad, 0)
                    wx1, wy1 = np.minimum(x + rad, w), np.minimum(y + rad, h)
                    return rnd(wdiff(i, wx0, wy0, wx1, wy1), (wx1 - wx0) * (wy1 - wy0))
                gx, gy = xs - (xs - x0) % 2, ys - (ys - y0) % 2   # each sample's group origin
                ok = (md(1, gx // 2, gy // 2, 4, cw, ch) < T[1]) & (md(2, gx // 2, gy // 2, 4, cw, ch) < T[2])
                clear = ok & (md(0, xs, ys, 8, pw, ph) < T[0])
            else:
                cx, cy = xs // 2, ys // 2
                clear = ((wdiff(0, xs - 8, ys - 8, xs + 8, ys + 8) < T[0] * 256) &
                         (wdiff(1, cx - 4, cy - 4, cx + 4, cy + 4) < T[1] * 64) &
                         (wdiff(2, cx - 4, cy - 4, cx + 4, cy + 4) < T[2] * 64))
            sub = M[y0:y1, x0:x1]
            sub[clear] = 0
print(M.astype(np.uint8).tobytes().hex(), refined)
)PY";

}  // namespace

// The refined mask of sub-operation 9 against the model: the block mask is
// taken from a first call whose person looks exactly like the (flat)
// background, so that nothing is refined; the second call refines it for a
// noisy person picture. 41 blocks across sample every second block, 20 every
// one.
TEST(VppSpecialComposite, RefinedMaskMatchesAModel) {
    struct scene {
        // Picture size, then rectangle size. Both pictures are narrower than half their rectangle,
        // which is what brings in the refinement. 656 / 16 = 41 blocks makes the model sample
        // every second block, and its map columns of about 21.9 samples do not line up with the 16
        // sample blocks.
        int pw, ph, rw, rh;
    } scenes[] = {{656, 368, 1920, 1080}, {320, 180, 1280, 720}};
    std::mt19937 rng(20);
    for (const auto& sc : scenes) {
        // Rounded up so that the map covers the whole rectangle: 1920 x 1080 needs 30 x 17 blocks
        // of 64, and 1280 x 720 needs 20 x 12.
        const int cols = (sc.rw + 63) / 64, rows = (sc.rh + 63) / 64;
        const int rect[4] = {0, 0, sc.rw, sc.rh};
        i420 bg(sc.rw, sc.rh);
        // The colours 90, 120 and 140 are repeated in the flat picture, in the person's
        // surroundings and in the arguments of the model. They have to be changed together.
        std::fill(bg.y.begin(), bg.y.end(), 90);
        std::fill(bg.u.begin(), bg.u.end(), 120);
        std::fill(bg.v.begin(), bg.v.end(), 140);
        // Person blocks: an ellipse in the middle of the rectangle.
        std::vector<uint8_t> map(static_cast<size_t>(cols * rows));
        for (int c = 0; c < cols; ++c)
            for (int r = 0; r < rows; ++r) {
                // Measures from the centre of each block, scaled by half-axes of 0.3 of the width
                // and 0.4 of the height, so a block is marked when its centre lies inside the
                // ellipse.
                const double dx = ((c + 0.5) * 64 - sc.rw / 2.0) / (0.3 * sc.rw),
                             dy = ((r + 0.5) * 64 - sc.rh / 2.0) / (0.4 * sc.rh);
                map[static_cast<size_t>(c * rows + (c % 2 ? rows - 1 - r : r))] = dx * dx + dy * dy < 1 ? 1 : 0;
            }
        rvcVppSegmentInfo seg = segment(rect, 6), seg_out = segment(rect, 6);
        seg.map = {cols, rows, 64, 64, map.data()};
        uint64_t words[9] = {};
        words[8] = reinterpret_cast<uintptr_t>(&seg_out);
        // Makes the mask with a fresh object each time, so nothing carries over from the first
        // call to the second. The plane has no padding, which allows it to be turned into hex and
        // compared directly.
        const auto mask_of = [&](i420& person, std::vector<uint8_t>& plane) {
            plane.assign(static_cast<size_t>(sc.pw * sc.ph), 7);
            rvcVppPicDesc m;
            m.plane[0] = plane.data(), m.stride[0] = sc.pw, m.width = m.cropWidth = sc.pw,
            m.height = m.cropHeight = sc.ph;
            m.format = rvcCSpecialMethod::kFormatGrey;
            m.ext = words, m.extSize = sizeof words;
            person.word(8, &seg);
            rvcCSpecialMethod sm(0xFFFFFFFFu);
            EXPECT_EQ(sm.SetParam(2, &bg.d), 0);
            void* slot = &m;
            EXPECT_EQ(sm.Control(9, &person.d, &slot), 0);
        };
        // With the background's exact colours, person and background blocks differ from the
        // background equally little, so the "too alike" rule leaves the block mask unrefined. That
        // mask becomes the starting point of the model, which thus need not know how it is scaled.
        i420 flat(sc.pw, sc.ph);
        std::fill(flat.y.begin(), flat.y.end(), 90);
        std::fill(flat.u.begin(), flat.u.end(), 120);
        std::fill(flat.v.begin(), flat.v.end(), 140);
        std::vector<uint8_t> block_mask, refined;
        mask_of(flat, block_mask);
        // Background colours with noise, a person ellipse smaller than the
        // marked blocks, and a textured patch.
        i420 person(sc.pw, sc.ph);
        // Small enough that the surroundings still look like the background, but it makes the
        // window sums differ from sample to sample.
        std::uniform_int_distribution<int> noise(-3, 3);
        for (int yy = 0; yy < sc.ph; ++yy)
            for (int x = 0; x < sc.pw; ++x) {
                // The half-axes of 0.26 and 0.36 are smaller than the map's 0.3 and 0.4, which
                // leaves a band of background inside the marked blocks for the refinement to
                // clear.
                const double dx = (x - sc.pw / 2.0) / (0.26 * sc.pw), dy = (yy - sc.ph / 2.0) / (0.36 * sc.ph);
                const bool in = dx * dx + dy * dy < 1;
                const bool texture = x > sc.pw * 0.3 && x < sc.pw * 0.36 && yy > sc.ph * 0.3 && yy < sc.ph * 0.7;
                person.at(0, x, yy) = static_cast<uint8_t>((in        ? 200
                                                            : texture ? (x * 37 + yy * 11) % 160 + 40
                                                                      : 90) +
                                                           noise(rng));
                // Passes only where both coordinates are even, so each chroma sample is written
                // once and draws its noise once.
                if ((x | yy) & 1) continue;
                // The person's chroma is 40 away from the background in both planes and the luma
                // 110, so the picture as a whole is not taken for background.
                person.at(1, x / 2, yy / 2) = static_cast<uint8_t>((in ? 80 : 120) + noise(rng));
                person.at(2, x / 2, yy / 2) = static_cast<uint8_t>((in ? 180 : 140) + noise(rng));
            }
        mask_of(person, refined);
        test_support::run_options o;
        o.input = person.hex_region(0, 0, sc.pw, sc.ph) + hex(block_mask) + "\n";
        const auto r = test_support::run_python(kRefineModel,
                                                {std::to_string(sc.pw), std::to_string(sc.ph), "90", "120", "140"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        // The script prints the mask, a space and the number of refined blocks on one line.
        const size_t space = r.out.find(' ');
        ASSERT_NE(space, std::string::npos);
        // Guards against an empty comparison: if the model had refined nothing, equal masks would
        // prove little about the refinement.
        EXPECT_GT(std::stoi(r.out.substr(space + 1)), 4) << "blocks refined";
        // Shows that the tested code has changed the block mask too, and did not just return it as
        // it was.
        EXPECT_NE(refined, block_mask);
        EXPECT_EQ(hex(refined), r.out.substr(0, space)) << sc.pw;
    }
}
