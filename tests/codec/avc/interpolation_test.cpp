// Interpolation: every partition size at all 16 luma and 64 chroma fractions,
// from a reference with its replicated border and, for vectors far outside
// (100 samples), through the padded copy, against the oracle written from the
// standard's fractional-sample formulas with reference coordinates clipped
// to the picture; the motion estimator's extra widths and kept-sum forms;
// the padding's own rule; the known answers.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/interpolation.h"
#include "codec/util/cpu_flags.h"
#include "tests/codec/avc/pixel_oracle_support.h"

namespace {

using namespace ns_avc;

// A plane with a replicated border, as the reference pictures carry.
struct Plane {
    // Size of the picture itself; the border is added on all four sides, so a line of storage is w
    // + 2 * border long.
    int w, h, border;
    int64_t stride;
    std::vector<uint8_t> samples;  // w x h
    std::vector<uint8_t> bordered;
    Plane(std::mt19937& rng, int w_, int h_, int border_, int content) : w(w_), h(h_), border(border_) {
        stride = w + 2 * border;
        samples.resize(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t& s = samples[size_t(y * w + x)];
                // Content 0 is noise, 1 alternates extremes to force clipping, and 2 is a ramp
                // that saturates at 255, on the top line from x = 29 on.
                if (content == 0) s = uint8_t(rng());
                else if (content == 1) s = ((x / 2 + y) & 1) ? 255 : 0;  // drives the six-tap sums out of range
                else s = uint8_t(std::min(255, x * 9 + y * 3));
            }
        // Each border sample repeats the nearest picture sample: in a 40x24 plane, (-5, 30) holds
        // the value of (0, 23).
        bordered.resize(size_t(stride) * (h + 2 * border));
        for (int y = -border; y < h + border; ++y)
            for (int x = -border; x < w + border; ++x)
                bordered[size_t((y + border) * stride + x + border)] =
                    samples[size_t(std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1))];
    }
    // Coordinates may run from -border up to the size plus border; the caller keeps within that
    // range, as nothing is checked here.
    const uint8_t* At(int x, int y) const { return bordered.data() + (y + border) * stride + x + border; }
    std::vector<int> Ints() const { return std::vector<int>(samples.begin(), samples.end()); }
};

// One block to predict. The vector is in quarter samples for luma and eighths for chroma, and
// answer is the index the oracle gave the query.
struct McCase {
    bool chroma;
    int plane;  // index into the planes
    int bx, by, mvx, mvy, w, h;
    size_t answer;
};

TEST(Interpolation, EveryFractionAndSizeAgreesWithTheOracle) {
    std::mt19937 rng(30140);
    std::vector<Plane> luma, chroma;
    for (int content = 0; content < 3; ++content) {
        // Chroma halves both the picture and its border, so a vector that stays inside the luma
        // border stays inside the chroma one too.
        luma.emplace_back(rng, 40, 24, 32, content);
        chroma.emplace_back(rng, 20, 12, 16, content);
    }
    const int sizes[7][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    avc_test::PixelOracle oracle;
    std::vector<McCase> cases;
    for (int p = 0; p < 3; ++p)
        for (const auto& size : sizes)
            for (int frac = 0; frac < 64; ++frac)
                for (int far = 0; far < 2; ++far) {
                    // All six bits of frac are used by chroma, three for each axis; luma uses the
                    // low four, two for each axis.
                    McCase c{};
                    c.plane = p;
                    c.w = size[0];
                    c.h = size[1];
                    // A multiple of 4 that keeps the block inside the picture: for width 16 the
                    // draw is 0..6, so the position is at most 24 and the block ends at 40.
                    c.bx = 4 * int(rng() % uint32_t((40 - c.w) / 4 + 1));
                    c.by = 4 * int(rng() % uint32_t((24 - c.h) / 4 + 1));
                    // Whole-sample part: near (inside the border) or 100 samples out.
                    const int ix = far ? ((rng() & 1) ? -100 - c.bx - c.w : 100 + 40 - c.bx) : int(rng() % 41) - 20;
                    // The far choice puts the block's bottom edge at -100 or its top edge at 24 +
                    // 100, whatever its position. The near choice moves it by at most 15 lines,
                    // which the border of 32 covers together with the filter taps.
                    const int iy = far ? ((rng() & 1) ? -100 - c.by - c.h : 100 + 24 - c.by) : int(rng() % 31) - 15;
                    // The whole part is scaled first and the fraction added, also for negative
                    // vectors: ix = -3 with fraction 1 gives -11.
                    c.mvx = 4 * ix + (frac & 3);
                    c.mvy = 4 * iy + ((frac >> 2) & 3);
                    // Luma has 16 fractions; higher values of frac would only repeat them, so from
                    // there on only chroma is queued.
                    if (frac < 16) {
                        c.chroma = false;
                        std::vector<int> v = {40, 24};
                        auto s = luma[size_t(p)].Ints();
                        v.insert(v.end(), s.begin(), s.end());
                        v.insert(v.end(), {c.bx, c.by, c.mvx, c.mvy, c.w, c.h});
                        c.answer = oracle.Add("lumamc", v);
                        cases.push_back(c);
                    }
                    // Chroma of the same partition with an eighth-sample fraction.
                    McCase k = c;
                    k.chroma = true;
                    k.bx /= 2, k.by /= 2, k.w /= 2, k.h /= 2;
                    // A quarter luma sample is an eighth of a chroma sample, so the shift by 3
                    // takes the whole chroma part, rounding down, and the low bits are replaced by
                    // the wanted fraction. From -11 with frac 1 this gives -16 + 1 = -15.
                    k.mvx = 8 * (c.mvx >> 3) + (frac & 7);
                    k.mvy = 8 * (c.mvy >> 3) + (frac >> 3);
                    std::vector<int> v = {20, 12};
                    auto s = chroma[size_t(p)].Ints();
                    v.insert(v.end(), s.begin(), s.end());
                    v.insert(v.end(), {k.bx, k.by, k.mvx, k.mvy, k.w, k.h});
                    k.answer = oracle.Add("chromamc", v);
                    cases.push_back(k);
                }
    ASSERT_TRUE(oracle.Run());
    // Starts as a failure value, so the 0 expected below has to come from Create.
    ns_util::rvcResult result = -1;
    std::unique_ptr<rvcCInterPolate> mc(rvcCInterPolate::Create(3, &result, 16, 0));
    ASSERT_NE(mc, nullptr);
    ASSERT_EQ(result, 0);
    for (const McCase& c : cases) {
        const Plane& plane = c.chroma ? chroma[size_t(c.plane)] : luma[size_t(c.plane)];
        // The shift rounds down and the mask keeps a non-negative fraction, so negative vectors
        // split correctly: a luma mvx of -11 gives -3 whole samples and fraction 1.
        const int shift = c.chroma ? 3 : 2;
        const int x = c.bx + (c.mvx >> shift), y = c.by + (c.mvy >> shift);
        const int fx = c.mvx & ((1 << shift) - 1), fy = c.mvy & ((1 << shift) - 1);
        // The area the filters read, beyond the border: the padded copy.
        const int margin = c.chroma ? 0 : 2;
        const bool outside = x - margin < -plane.border || y - margin < -plane.border ||
                             x + c.w + 3 > plane.w + plane.border || y + c.h + 3 > plane.h + plane.border;
        const uint8_t* src;
        int64_t srcStride;
        if (outside) {
            // The address may lie far outside the plane's storage, where pointer arithmetic is
            // undefined, so it is computed as an integer.
            const uint8_t* at = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(plane.At(0, 0)) +
                                                                 uintptr_t(int64_t(y - margin) * plane.stride + x - margin));
            if (c.chroma) {
                // Chroma needs one extra column and row for its bilinear neighbours; 9 is the
                // widest case, 8 + 1.
                rvcPadReferenceBlock(mc->crPad(), 9, at, plane.stride, c.w + 1, c.h + 1, x, y, plane.w, plane.h);
                src = mc->crPad();
                srcStride = 9;
            } else {
                // The copy begins 2 samples left of and above the block and is 5 larger each way,
                // so 21 is the widest case, 16 + 5.
                rvcPadReferenceBlock(mc->lumaPad(), 21, at, plane.stride, c.w + 5, c.h + 5, x - 2, y - 2, plane.w,
                                     plane.h);
                // Steps over the two lead-in rows and columns, 44 bytes, to the block's first
                // sample, so the taps before it still land in the copy.
                src = mc->lumaPad() + 2 * 21 + 2;
                srcStride = 21;
            }
        } else {
            src = plane.At(x, y);
            srcStride = plane.stride;
        }
        // The block is written from row 1, which leaves row 0 and the rows after the block as
        // guards. A 16-high block ends in row 16 of 0..19.
        std::vector<uint8_t> dst(16 * 20, 0xEE);
        if (c.chroma)
            mc->ChromaMc(src, srcStride, dst.data() + 16, 16, fx, fy, rvcMcSize(uint32_t(c.w), uint32_t(c.h)));
        else
            mc->LumaMc(src, srcStride, dst.data() + 16, 16, fx, fy, rvcMcSize(uint32_t(c.w), uint32_t(c.h)));
        std::vector<int> got;
        for (int r = 0; r < c.h; ++r)
            for (int k = 0; k < c.w; ++k) got.push_back(dst[size_t(16 + r * 16 + k)]);
        ASSERT_EQ(got, oracle.Answer(c.answer))
            << (c.chroma ? "chroma " : "luma ") << c.w << "x" << c.h << " at " << c.bx << "," << c.by << " mv "
            << c.mvx << "," << c.mvy << (outside ? " (padded)" : "") << " plane " << c.plane;
        // The guard check covers the rows above and below the block and the columns to its right.
        for (int r = 0; r < 20; ++r)
            for (int k = 0; k < 16; ++k)
                if (r == 0 || r > c.h || k >= c.w) {
                    ASSERT_EQ(dst[size_t(r * 16 + k)], 0xEE) << "wrote outside the block";
                }
    }
}

// The motion estimator's entries: widths 9 and 17, vertical width 1, the kept sums.
TEST(Interpolation, EstimatorEntriesAgreeWithTheOracle) {
    std::mt19937 rng(1409);
    Plane plane(rng, 40, 30, 32, 0);
    avc_test::PixelOracle oracle;
    // The fractions are in quarter samples, and they are passed to the oracle as the whole vector
    // because the block does not otherwise move.
    struct Entry {
        int w, h, fx, fy, bx, by;
        size_t answer;
    };
    std::vector<Entry> entries;
    for (int w : {1, 4, 8, 9, 16, 17})
        for (int f : {0x20, 0x02, 0x22}) {  // b, h, j
            // The hex digits hold the two fractions: 0x20 gives fx = 2, fy = 0.
            Entry e{w, 8, f >> 4, f & 15, 5, 6, 0};
            std::vector<int> v = {40, 30};
            auto s = plane.Ints();
            v.insert(v.end(), s.begin(), s.end());
            v.insert(v.end(), {e.bx, e.by, e.fx, e.fy, e.w, e.h});
            e.answer = oracle.Add("lumamc", v);
            // The order b, h, j within a width is relied on below, where the j answer is looked up
            // two entries after b.
            entries.push_back(e);
        }
    ASSERT_TRUE(oracle.Run());
    const rvcMcKernelRow& k = rvcInterPolateKernels(0);
    std::vector<int16_t> tmp(64 * 32), kept(32 * 40);
    for (const Entry& e : entries) {
        std::vector<uint8_t> dst(32 * 8, 0);
        const uint8_t* src = plane.At(e.bx, e.by);
        // Widths a group leaves empty are passed over by the null tests. Width 17 is excluded
        // before LumaHalfVer is indexed, because that group's last index is 16.
        bool ran = true;
        if (e.fx == 2 && e.fy == 0 && k.LumaHalfHor[e.w])
            k.LumaHalfHor[e.w](dst.data(), 32, src, plane.stride, e.w, e.h);
        else if (e.fx == 0 && e.fy == 2 && e.w < 17 && k.LumaHalfVer[e.w])
            k.LumaHalfVer[e.w](dst.data(), 32, src, plane.stride, e.w, e.h);
        else if (e.fx == 2 && e.fy == 2 && k.LumaHalfCentre[e.w])
            k.LumaHalfCentre[e.w](dst.data(), 32, src, plane.stride, tmp.data(), 64, e.w, e.h);
        else
            ran = false;
        if (ran) {
            std::vector<int> got;
            for (int r = 0; r < e.h; ++r)
                for (int x = 0; x < e.w; ++x) got.push_back(dst[size_t(r * 32 + x)]);
            EXPECT_EQ(got, oracle.Answer(e.answer)) << "w " << e.w << " frac " << e.fx << "," << e.fy;
        }
        // Kept sums: b from the rows kept, then the centre samples from them
        // (row y of the second lies between rows y - 1 and y).
        if ((e.w == 9 || e.w == 17) && e.fy == 0) {
            // The source is given three rows early so that the rows above the block are kept as
            // sums. The samples written are still those of the block itself, as the comparison
            // with the b answer shows.
            k.LumaHalfHorSave[e.w](dst.data(), 32, src - 3 * plane.stride, plane.stride, e.w, e.h, kept.data());
            std::vector<int> got;
            for (int r = 0; r < e.h; ++r)
                for (int x = 0; x < e.w; ++x) got.push_back(dst[size_t(r * 32 + x)]);
            EXPECT_EQ(got, oracle.Answer(e.answer)) << "kept b w " << e.w;
            // Skipping one kept row makes the input start at block row -2, the first of the six
            // rows (-2 to 3) that the centre sample of row 0 needs. It depends on the sums the
            // call above has just stored.
            k.LumaHalfCentreUp[e.w](dst.data(), 32, e.w, e.h - 1, kept.data() + 32);
            // Row y of this output is j of block row y (kept row 0 was block row -3).
            const std::vector<int>& j = oracle.Answer(entries[size_t(&e - entries.data()) + 2].answer);
            for (int r = 0; r < e.h - 1; ++r)
                for (int x = 0; x < e.w; ++x) {
                    ASSERT_EQ(dst[size_t(r * 32 + x)], j[size_t(r * e.w + x)]) << "kept j";
                }
        }
    }
}

// Each group's forwarder reaches its group's entry for the width (and
// variant): the same samples as the plain kernel of that entry, which the
// oracle tests above hold to the standard.
// Which entries the SSE2 and AVX2 rows fill with forms of their own: a
// position is plain (row 0's routine), the row's own form, or (AVX2) the SSE2
// row's form; every other position is empty in every row.
TEST(Interpolation, LevelRowsHoldTheirForms) {
    enum Kind { kPlain, kOwn, kAsSse2 };
    struct Entry {
        const char* group;
        // The base is where the group's index 0 falls when the kernel row is seen as one array.
        // The index is the width or, in the quarter groups, twice the width plus the side.
        int base, index;
        Kind sse2, avx2;
    };
    std::vector<Entry> entries;
    auto add = [&](const char* g, int base, std::initializer_list<int> indices, Kind s, Kind a) {
        for (int i : indices) entries.push_back({g, base, i, s, a});
    };
    add("AvgBlock", 0, {4, 8, 16}, kOwn, kAsSse2);
    add("CopyBlock", 17, {2}, kPlain, kPlain);
    add("CopyBlock", 17, {4, 8, 16}, kOwn, kAsSse2);
    add("LumaHalfHor", 34, {4, 8}, kOwn, kAsSse2);
    add("LumaHalfHor", 34, {9, 16, 17}, kOwn, kOwn);
    add("LumaHalfVer", 52, {1}, kPlain, kPlain);
    add("LumaHalfVer", 52, {4, 8}, kOwn, kAsSse2);
    add("LumaHalfVer", 52, {16}, kOwn, kOwn);
    add("LumaHalfCentre", 69, {4, 8}, kOwn, kAsSse2);
    add("LumaHalfCentre", 69, {9, 16, 17}, kOwn, kOwn);
    add("LumaHalfHorSave", 87, {9, 17}, kOwn, kOwn);
    add("LumaHalfCentreUp", 105, {9, 17}, kOwn, kOwn);
    add("LumaQuarterCentreVer", 123, {8, 9, 16, 17}, kOwn, kAsSse2);  // widths 4, 8 near and far
    // Width 16 gives 2 * 16 + 0 and 2 * 16 + 1. These have an AVX2 form of their own, while the
    // narrower widths share the SSE2 one.
    add("LumaQuarterCentreVer", 123, {32, 33}, kOwn, kOwn);
    add("LumaQuarterCentreHor", 157, {8, 9, 16, 17}, kOwn, kAsSse2);
    add("LumaQuarterCentreHor", 157, {32, 33}, kOwn, kOwn);
    for (const auto& [g, base] :
         {std::pair{"ChromaHor", 191}, std::pair{"ChromaVer", 200}, std::pair{"ChromaBoth", 209}}) {
        add(g, base, {2}, kPlain, kPlain);
        add(g, base, {4, 8}, kOwn, kAsSse2);
    }
    const uint32_t machine = ns_util::rvc_detect_cpu_flags();
    const bool hasAvx2 = (machine & ns_util::cpuflag::avx2) != 0;
    // Reads the row as a flat array of pointers, so it holds only while the row contains nothing
    // but function pointers in this group order. Adding or resizing a group shifts the bases above
    // and the total of 218.
    const auto entry = [](uint32_t level, int position) {
        return reinterpret_cast<void* const*>(&rvcInterPolateKernels(level))[position];
    };
    // The last group starts at 209 and has indices 0 to 8, which makes 218 positions.
    std::vector<bool> listed(218, false);
    for (const Entry& e : entries) {
        const int pos = e.base + e.index;
        listed[size_t(pos)] = true;
        SCOPED_TRACE(std::string(e.group) + " position " + std::to_string(pos));
        void* const plain = entry(0, pos);
        void* const sse2 = entry(1, pos);
        ASSERT_NE(plain, nullptr);
        // Equality is tested in both directions: a plain entry must be the plain routine, and an
        // entry marked as its own must differ from it.
        EXPECT_EQ(sse2 == plain, e.sse2 == kPlain);
        if (hasAvx2) {
            void* const avx2 = entry(2, pos);
            EXPECT_EQ(avx2 == plain, e.avx2 == kPlain);
            // A position that is plain in both rows also counts as shared, so only kOwn asks for a
            // different pointer.
            EXPECT_EQ(avx2 == sse2, e.avx2 != kOwn);
        }
    }
    // Unlisted positions must be null, so that a caller testing for null cannot reach a routine
    // meant for another width.
    for (int pos = 0; pos < 218; ++pos)
        if (!listed[size_t(pos)]) {
            EXPECT_EQ(entry(0, pos), nullptr) << pos;
            EXPECT_EQ(entry(1, pos), nullptr) << pos;
            if (hasAvx2) {
                EXPECT_EQ(entry(2, pos), nullptr) << pos;
            }
        }
}

TEST(Interpolation, GroupForwardersReachTheirEntries) {
    std::mt19937 rng(140);
    Plane plane(rng, 48, 40, 32, 0);
    ns_util::rvcResult r = -1;
    std::unique_ptr<rvcCInterPolate> ip(rvcCInterPolate::Create(7, &r, 17, 0x1 | 0x100));
    ASSERT_NE(ip, nullptr);
    ASSERT_EQ(r, 0);
    const rvcMcKernelRow& plain = rvcInterPolateKernels(0);
    const uint8_t* src = plane.At(6, 7);
    const int64_t ss = plane.stride;
    // The two members of each quarter pair must stay adjacent and in this order, since the variant
    // is computed by subtracting the pair's first member.
    enum Group { kCopy, kHalfH, kHalfV, kHalfHV, kKeep, kFromKept, kQxHy0, kQxHy1, kHxQy0, kHxQy1, kCH, kCV, kCHV };
    struct Case {
        Group group;
        std::vector<int> widths;
    };
    // The widths are those the plain row fills; others would call through a null pointer.
    const Case cases[] = {
        {kCopy, {2, 4, 8, 16}}, {kHalfH, {4, 8, 9, 16, 17}}, {kHalfV, {1, 4, 8, 16}}, {kHalfHV, {4, 8, 9, 16, 17}},
        {kKeep, {9, 17}},       {kFromKept, {9, 17}},        {kQxHy0, {4, 8, 16}},    {kQxHy1, {4, 8, 16}},
        {kHxQy0, {4, 8, 16}},   {kHxQy1, {4, 8, 16}},        {kCH, {2, 4, 8}},        {kCV, {2, 4, 8}},
        {kCHV, {2, 4, 8}},
    };
    // Fractions 3 and 5 give the bilinear weights 15, 9, 25 and 15, which add up to 64. Both sides
    // of the comparison get the same packed word.
    const uint32_t weights = ip->chromaWeights(3, 5);
    for (const Case& c : cases)
        for (int w : c.widths) {
            const int h = 8;
            std::vector<uint8_t> got(32 * 16, 0), want(32 * 16, 0);
            std::vector<int16_t> tmp(64 * 40), kept_a(32 * 40), kept_b(32 * 40);
            // Values of -2500..8499 lie within the range of a six-tap sum over bytes, -2550 to
            // 10710. Both buffers start equal, so any difference afterwards comes from the
            // routines.
            for (size_t i = 0; i < kept_a.size(); ++i) kept_a[i] = kept_b[i] = int16_t(int(rng() % 11000) - 2500);
            switch (c.group) {
                case kCopy:
                    ip->Copy(w, got.data(), src, ss, 32, h);
                    plain.CopyBlock[w](want.data(), src, ss, 32, h);
                    break;
                case kHalfH:
                    ip->HalfH(got.data(), 32, src, ss, w, h);
                    plain.LumaHalfHor[w](want.data(), 32, src, ss, w, h);
                    break;
                case kHalfV:
                    ip->HalfV(got.data(), 32, src, ss, w, h);
                    plain.LumaHalfVer[w](want.data(), 32, src, ss, w, h);
                    break;
                case kHalfHV:
                    ip->HalfHV(got.data(), 32, src, ss, tmp.data(), 128, w, h);
                    plain.LumaHalfCentre[w](want.data(), 32, src, ss, tmp.data(), 128, w, h);
                    break;
                case kKeep:
                    // Three rows are taken above the block, as the kernel expects. The kept
                    // buffers are compared whole, so a sum stored in the wrong place shows as well
                    // as a wrong sum.
                    ip->HalfHKeep(got.data(), 32, src - 3 * ss, ss, w, h, kept_a.data());
                    plain.LumaHalfHorSave[w](want.data(), 32, src - 3 * ss, ss, w, h, kept_b.data());
                    EXPECT_EQ(kept_a, kept_b) << "kept sums, width " << w;
                    break;
                case kFromKept:
                    ip->HalfHVFromKept(got.data(), 32, w, h, kept_a.data());
                    plain.LumaHalfCentreUp[w](want.data(), 32, w, h, kept_b.data());
                    break;
                case kQxHy0:
                case kQxHy1:
                    // Variant 0 or 1 is handed to the forwarder as its own argument, while the
                    // table has it folded into the index: width 8, variant 1 is entry 17.
                    ip->QuarterXHalfY(c.group - kQxHy0, got.data(), 32, src, ss, tmp.data(), 2 * (16 + 8), w, h);
                    plain.LumaQuarterCentreVer[2 * w + (c.group - kQxHy0)](want.data(), 32, src, ss, tmp.data(),
                                                                           2 * (16 + 8), w, h);
                    break;
                case kHxQy0:
                case kHxQy1:
                    ip->HalfXQuarterY(c.group - kHxQy0, got.data(), 32, src, ss, tmp.data(), 2 * 16, w, h);
                    plain.LumaQuarterCentreHor[2 * w + (c.group - kHxQy0)](want.data(), 32, src, ss, tmp.data(), 2 * 16,
                                                                           w, h);
                    break;
                case kCH:
                    ip->ChromaH(got.data(), 32, src, ss, w, h, 3);
                    plain.ChromaHor[w](want.data(), 32, src, ss, w, h, 3);
                    break;
                case kCV:
                    ip->ChromaV(got.data(), 32, src, ss, w, h, 5);
                    plain.ChromaVer[w](want.data(), 32, src, ss, w, h, 5);
                    break;
                case kCHV:
                    ip->ChromaHV(got.data(), 32, src, ss, w, h, 3, 5, weights);
                    plain.ChromaBoth[w](want.data(), 32, src, ss, w, h, 3, 5, weights);
                    break;
            }
            // The whole buffers are compared, beyond the block too, so a stray write by one side
            // alone is caught unless it stores the zero already there.
            EXPECT_EQ(got, want) << "group " << c.group << " width " << w;
        }
}

TEST(Interpolation, PaddingClampsToThePlaneAndReadsOnlyInside) {
    // An exact-size plane: the address sanitizer sees any read beyond it.
    const int w = 7, h = 5;
    auto plane = std::make_unique<uint8_t[]>(size_t(w * h));
    // Each sample holds its own index, 0 to 34, so a wrong row or column cannot pass by having an
    // equal value.
    for (int i = 0; i < w * h; ++i) plane[size_t(i)] = uint8_t(i);
    uint8_t out[21 * 21];
    // The 21x21 output is larger than the 7x5 plane, so one block can repeat samples on opposite
    // sides at once. The extreme positions miss the plane entirely and give a single repeated row,
    // column or corner.
    for (int x : {-100, -30, -3, 0, 4, 6, 50})
        for (int y : {-90, -4, 0, 3, 60}) {
            // Computed as an integer because most of these positions are outside the allocation.
            const uint8_t* at = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(plane.get()) +
                                                                 uintptr_t(int64_t(y) * w + x));
            rvcPadReferenceBlock(out, 21, at, w, 21, 21, x, y, w, h);
            // Expected by clamping each coordinate separately: with x = 4, column i = 5 asks for 9
            // and gets 6, the last column.
            for (int j = 0; j < 21; ++j)
                for (int i = 0; i < 21; ++i)
                    ASSERT_EQ(out[j * 21 + i], plane[size_t(std::clamp(y + j, 0, h - 1) * w + std::clamp(x + i, 0, w - 1))]);
        }
}

// Known answers at every level the machine runs. Six-tap sums at their
// extremes: rows -2, 0, 1, 3 of columns -2..3 hold 255 0 255 255 0 255 and
// rows -1, 2 hold 0 255 0 0 255 0, so the centre sum reaches 475,320 and the
// centre sample at (0, 0) is 255 (and both quarter forms average it with a
// 255); with the two patterns exchanged the sum is -214,200 and the sample 0;
// the same holds transposed. The average rounds half up, the 2-D chroma
// filter keeps a flat 255 and a 17-wide block writes its 17 columns only.
TEST(Interpolation, ExtremeSumsAndEdgesAtEveryLevel) {
    const uint32_t machine = ns_util::rvc_detect_cpu_flags();
    std::vector<uint32_t> levels = {0};
    if (machine & ns_util::cpuflag::sse2) levels.push_back(1);
    // Level 2 is run only when both bits are set, so that AVX2 without SSE2 does not select it.
    if ((machine & ns_util::cpuflag::sse2) && (machine & ns_util::cpuflag::avx2)) levels.push_back(2);
    constexpr int64_t kStride = 48;
    // Leaves room for the taps on each side: a 16-wide block ends at 32, and three more samples
    // are still within the 48.
    constexpr int kOrigin = 16;
    alignas(32) int16_t scratch[32 * 40];
    std::mt19937 rng(20202);
    for (const uint32_t level : levels) {
        const rvcMcKernelRow& k = rvcInterPolateKernels(level);
        for (const bool exchanged : {false, true})
            for (const bool transposed : {false, true}) {
                SCOPED_TRACE("level " + std::to_string(level) + (exchanged ? " exchanged" : "") +
                             (transposed ? " transposed" : ""));
                std::vector<uint8_t> plane(size_t(kStride) * kStride);
                // Everything outside the 6x6 pattern is random, so only the sample at the origin
                // has a known value and only dst[0] is checked.
                for (auto& v : plane) v = uint8_t(rng());
                for (int r = -2; r <= 3; ++r)
                    for (int c = -2; c <= 3; ++c) {
                        // Exchanging flips the row test alone, which inverts the whole pattern. At
                        // r = -1, c = -1 both tests are false, hence equal, and the sample is 255;
                        // exchanged it becomes 0.
                        const bool highRow = (r == -2 || r == 0 || r == 1 || r == 3) != exchanged;
                        const bool highCol = c == -2 || c == 0 || c == 1 || c == 3;
                        const uint8_t v = highRow == highCol ? 255 : 0;
                        const int y = transposed ? c : r, x = transposed ? r : c;
                        plane[size_t((kOrigin + y) * kStride + kOrigin + x)] = v;
                    }
                const uint8_t* src = plane.data() + kOrigin * kStride + kOrigin;
                // Neither extreme sum fits in 16 bits, so a kernel that wraps or saturates its
                // second pass too early can miss the clipped value. For the high one, (475320 +
                // 512) >> 10 is 464, which clips to 255.
                const uint8_t want = exchanged ? 0 : 255;
                for (const int w : {4, 8, 16}) {
                    uint8_t dst[16 * 16];
                    k.LumaHalfCentre[w](dst, 16, src, kStride, scratch, 2 * 32, w, 4);
                    EXPECT_EQ(dst[0], want) << "centre w " << w;
                    for (const int side : {kMcNear, kMcFar}) {
                        k.LumaQuarterCentreVer[2 * w + side](dst, 16, src, kStride, scratch, 2 * (32 + 8), w, 4);
                        EXPECT_EQ(dst[0], want) << "quarter ver w " << w << " side " << side;
                        k.LumaQuarterCentreHor[2 * w + side](dst, 16, src, kStride, scratch, 2 * 32, w, 4);
                        EXPECT_EQ(dst[0], want) << "quarter hor w " << w << " side " << side;
                    }
                }
            }
        // Rounding average: 0 and 1 give 1.
        for (const int w : {4, 8, 16}) {
            uint8_t zeros[16 * 4] = {}, ones[16 * 4], dst[16 * 4] = {};
            std::fill(std::begin(ones), std::end(ones), uint8_t{1});
            // (0 + 1 + 1) >> 1 is 1, while an average that truncates would give 0.
            k.AvgBlock[w](zeros, ones, 16, 16, dst, 16, 4);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < w; ++x) ASSERT_EQ(dst[y * 16 + x], 1) << "average w " << w;
        }
        // 2-D chroma of a flat 255 at (4, 4) and at (7, 7).
        for (const int w : {2, 4, 8}) {
            uint8_t flat[16 * 10], dst[16 * 8];
            std::fill(std::begin(flat), std::end(flat), uint8_t{255});
            for (const int f : {4, 7}) {
                // The weights add up to 64: 16 four times for f = 4, and 1, 7, 7, 49 for f = 7. A
                // flat 255 then gives (64 * 255 + 32) >> 6 = 255, so a lost or overflowing weight
                // shows.
                const uint32_t a = uint32_t((8 - f) * (8 - f)), b = uint32_t(f * (8 - f)), d = uint32_t(f * f);
                std::fill(std::begin(dst), std::end(dst), uint8_t{0});
                // The weights are packed one to a byte, the top-left sample's in the lowest. The
                // two mixed weights are equal here because both fractions are f.
                k.ChromaBoth[w](dst, 16, flat, 16, w, 2, f, f, a | b << 8 | b << 16 | d << 24);
                for (int y = 0; y < 2; ++y)
                    for (int x = 0; x < w; ++x) ASSERT_EQ(dst[y * 16 + x], 255) << "chroma w " << w << " f " << f;
            }
        }
        // Width 17: columns 0..16 written, column 17 on untouched.
        {
            uint8_t dst[32 * 4];
            // The source is all zero, so the block comes out as 0 and any byte still at 0xA5 was
            // not written.
            std::fill(std::begin(dst), std::end(dst), uint8_t{0xA5});
            std::vector<uint8_t> flat(size_t(kStride) * kStride, 0);
            const uint8_t* src = flat.data() + kOrigin * kStride + kOrigin;
            k.LumaHalfHor[17](dst, 32, src, kStride, 17, 4);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 32; ++x) ASSERT_EQ(dst[y * 32 + x], x < 17 ? 0 : 0xA5) << "hor 17 x " << x;
            // Filled again, since the horizontal kernel has already cleared the first 17 columns.
            std::fill(std::begin(dst), std::end(dst), uint8_t{0xA5});
            k.LumaHalfCentre[17](dst, 32, src, kStride, scratch, 2 * 32, 17, 4);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 32; ++x) ASSERT_EQ(dst[y * 32 + x], x < 17 ? 0 : 0xA5) << "centre 17 x " << x;
        }
    }
}

TEST(Interpolation, KnownAnswers) {
    ns_util::rvcResult result = 0;
    rvcCInterPolate mc(0, &result, 17, 0);
    EXPECT_EQ(mc.scratchStride(), 32u);
    EXPECT_EQ(mc.chromaWeights(0, 7), 56u << 16 | 8u);  // A and C: weights 1 and 7 (x 8)
    EXPECT_EQ(mc.chromaWeights(4, 4), 0x10101010u);           // four weights of 16
    // A whole-sample vector copies; a 2-wide chroma block copies 2 bytes per row.
    uint8_t src[8 * 8], dst[8 * 8];
    // Multiples of 3 up to 189 are all distinct, so a sample taken from the wrong place is
    // noticed.
    for (int i = 0; i < 64; ++i) src[i] = uint8_t(i * 3);
    std::fill(std::begin(dst), std::end(dst), uint8_t(0));
    mc.ChromaMc(src, 8, dst, 8, 0, 0, rvcMcSize(2, 2));
    EXPECT_EQ(dst[0], src[0]);
    EXPECT_EQ(dst[1], src[1]);
    // The source has 6 here, so the 0 left from the fill shows that the copy stopped after two
    // columns. Index 9 is row 1, column 1, and proves that the second row was copied at the right
    // stride.
    EXPECT_EQ(dst[2], 0);
    EXPECT_EQ(dst[9], src[9]);
}

}  // namespace
