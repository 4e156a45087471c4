/*
 * Checks the block measures of rvcCDistortion (absolute, squared and transformed differences,
 * equality tests, difference masks) on small synthetic planes. Where one changed sample or a plain
 * ramp allows it, the expected values are worked out by hand on an object built with flags 0. The
 * other tests compare: an object built from the detected CPU flags against the flagless one, and
 * the Call wrappers against the object's own tables. The hand-worked tests therefore anchor the
 * values that the comparisons only require to agree.
 */
#include "codec/util/block_distortion.h"

#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace ns_util;

namespace {
// With 70 rows of 80 samples, a 64x64 block at row 1, column 1 and its one-sample border (rows and
// columns 0 to 65) stay inside the plane.
constexpr int kStride = 80;
// Both planes start flat at 100, so a test that changes one sample knows the exact difference.
struct planes {
    std::vector<uint8_t> a = std::vector<uint8_t>(kStride * 70, 100), b = std::vector<uint8_t>(kStride * 70, 100);
    // Blocks start one row and one column in, so the cross search may read around them.
    uint8_t* pa() { return a.data() + kStride + 1; }
    uint8_t* pb() { return b.data() + kStride + 1; }
};
}  // namespace

TEST(CodecBlockDistortion, IdenticalBlocksMeasureZeroAndTestEqual) {
    planes p;
    for (size_t i = 0; i < p.a.size(); ++i) p.a[i] = p.b[i] = static_cast<uint8_t>(i * 13);
    rvcCDistortion d(rvc_cpu_flags());
    for (int s = 0; s < rvcBlockSizes; ++s) {
        for (auto* table : {d.Sad, d.SadAligned, d.Satd, d.Sa8d, d.SatdAligned, d.Sa8dAligned, d.Ssd})
            EXPECT_EQ(table[s](p.pa(), kStride, p.pb(), kStride), 0u) << s;
    }
    // Equality tests answer 1 for a match, while the masks and maxima after them report
    // differences and so must be 0.
    for (auto k :
         {d.Same8x8, d.Same16x16, d.SameAligned16x16, d.Same8x8Tol1, d.Same8x8Tol2, d.Same16x16Tol1, d.Same16x16Tol2})
        EXPECT_EQ(k(p.pa(), kStride, p.pb(), kStride), 1u);
    for (auto k : {d.DiffMask32x16, d.DiffMask16x8, d.DiffMask32x16Tol1, d.DiffMask16x8Tol2, d.MaxAbsDiff8x8,
                   d.MaxAbsDiff16x16, d.MaxAbsDiffPair16x8, d.MaxAbsDiffPair32x16})
        EXPECT_EQ(k(p.pa(), kStride, p.pb(), kStride), 0u);
}

TEST(CodecBlockDistortion, SingleDifferencesGiveTheKnownAnswers) {
    rvcCDistortion d(0);
    EXPECT_EQ(d.isaLevelCount, 0);
    // Without flags entry 0 of the cross search is null, yet entry 3 is callable: the cross search
    // test uses it on an object built the same way.
    EXPECT_EQ(d.SadCross[0], nullptr);
    for (int v : {1, 7, -30}) {
        planes p;
        // Row 2, column 1 lies inside even a 4x4 block, so tables of different block sizes all see
        // this one difference. The samples 99, 93 and 130 cover both signs.
        p.pb()[kStride * 2 + 1] = static_cast<uint8_t>(100 - v);
        const uint32_t m = static_cast<uint32_t>(std::abs(v));
        // A single difference m gives all 16 coefficients of a 4x4 Hadamard transform the
        // magnitude m; the sum 16m is halved, so 7 gives 56.
        EXPECT_EQ(d.Satd[0](p.pa(), kStride, p.pb(), kStride), 8 * m);
        // Over 8x8 there are 64 such coefficients, and the sum is quartered with rounding: for 7,
        // (448 + 2) >> 2 = 112.
        EXPECT_EQ(d.Sa8d[3](p.pa(), kStride, p.pb(), kStride), (64 * m + 2) >> 2);
        EXPECT_EQ(d.Sad[6](p.pa(), kStride, p.pb(), kStride), m);
        EXPECT_EQ(d.Ssd[12](p.pa(), kStride, p.pb(), kStride), m * m);
        EXPECT_EQ(d.MaxAbsDiff8x8(p.pa(), kStride, p.pb(), kStride), m);
    }
    planes p;
    p.pb()[3 * kStride + 4] = 102;  // one sample differs by 2
    EXPECT_EQ(d.Same8x8Tol1(p.pa(), kStride, p.pb(), kStride), 0u);
    EXPECT_EQ(d.Same8x8Tol2(p.pa(), kStride, p.pb(), kStride), 1u);
    EXPECT_EQ(d.MaxAbsDiff8x8(p.pa(), kStride, p.pb(), kStride), 2u);
    planes h;
    h.pb()[2 * kStride + 12] = 105;  // in the right 8x8 half of a 16x8 area
    // The second 8x8 block is bit 1 of the mask, hence 2. The difference of 5 also exceeds the
    // tolerance of 2, so the tolerant mask below is the same.
    EXPECT_EQ(d.DiffMask16x8(h.pa(), kStride, h.pb(), kStride), 2u);
    EXPECT_EQ(d.MaxAbsDiffPair16x8(h.pa(), kStride, h.pb(), kStride), 5u);
    EXPECT_EQ(d.DiffMask16x8Tol2(h.pa(), kStride, h.pb(), kStride), 2u);
    uint32_t quad[4];
    d.SadQuad16x16(h.pa(), kStride, h.pb(), kStride, quad);
    EXPECT_EQ(quad[0], 0u);
    EXPECT_EQ(quad[1], 5u);
}

TEST(CodecBlockDistortion, CrossSearchComparesTheFourNeighbours) {
    planes p;
    // The ramp reaches beyond the 8x8 block on all sides and runs from 9 to 119, so no sample
    // wraps. The block in a equals b at the same position: measuring the centre by mistake would
    // give 0.
    for (int y = -1; y < 10; ++y)
        for (int x = -1; x < 10; ++x) p.pb()[y * kStride + x] = static_cast<uint8_t>(10 * y + x + 20);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) p.pa()[y * kStride + x] = static_cast<uint8_t>(10 * y + x + 20);
    rvcCDistortion d(0);
    uint32_t out[4];
    d.SadCross[3](p.pa(), kStride, p.pb(), kStride, out);
    EXPECT_EQ(out[0], 64u * 10);  // one row up: every sample 10 less
    EXPECT_EQ(out[1], 64u * 10);
    // The horizontal neighbours are 1 away in each of the 64 samples, against 10 for the vertical
    // ones.
    EXPECT_EQ(out[2], 64u * 1);
    EXPECT_EQ(out[3], 64u * 1);
}

TEST(CodecBlockDistortion, EveryLevelGivesTheSameValues) {
    planes p;
    for (size_t i = 0; i < p.a.size(); ++i) {
        p.a[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        p.b[i] = static_cast<uint8_t>((i * 40503u) >> 5);
    }
    std::unique_ptr<rvcCDistortion> plain(rvcCreateDistortion(0));
    // The variants this machine can run (the checker runs every subset of them).
    const uint32_t word = rvc_detect_cpu_flags();
    std::unique_ptr<rvcCDistortion> full(rvcCreateDistortion(word));
    // Each of the four instruction set flags present adds one level, so a machine with none of
    // them expects 0.
    EXPECT_EQ(full->isaLevelCount, ((word & cpuflag::sse2) ? 1 : 0) + ((word & cpuflag::ssse3) ? 1 : 0) +
                                       ((word & cpuflag::sse41) ? 1 : 0) + ((word & cpuflag::avx2) ? 1 : 0));
    for (int s = 0; s < rvcBlockSizes; ++s) {
        EXPECT_EQ(plain->Satd[s](p.pa(), kStride, p.pb(), kStride), full->Satd[s](p.pa(), kStride, p.pb(), kStride));
        EXPECT_EQ(plain->Sa8d[s](p.pa(), kStride, p.pb(), kStride), full->Sa8d[s](p.pa(), kStride, p.pb(), kStride));
        EXPECT_EQ(plain->Sad[s](p.pa(), kStride, p.pb(), kStride), full->Sad[s](p.pa(), kStride, p.pb(), kStride));
    }
}

TEST(CodecBlockDistortion, LevelTableCallsMatchTheObject) {
    planes p;
    for (size_t i = 0; i < p.a.size(); ++i) {
        p.a[i] = static_cast<uint8_t>((i * 7919u) >> 3);
        p.b[i] = static_cast<uint8_t>((i * 104729u) >> 4);
    }
    rvcCDistortion d(rvc_cpu_flags());
    // Unlike the object built with flags 0, the level tables must have entry 0 of the cross search
    // filled, level 0 included.
    for (uint32_t level = 0; level <= 4; ++level) EXPECT_NE(rvc_distortion_level_table(level).SadCross[0], nullptr);
    for (int s = 0; s < rvcBlockSizes; ++s) {
        EXPECT_EQ(CallSad(d, s, p.pa(), kStride, p.pb(), kStride), d.Sad[s](p.pa(), kStride, p.pb(), kStride));
        EXPECT_EQ(CallSatd(d, s, p.pa(), kStride, p.pb(), kStride), d.Satd[s](p.pa(), kStride, p.pb(), kStride));
        EXPECT_EQ(CallSa8dAligned(d, s, p.pa(), kStride, p.pb(), kStride), d.Sa8d[s](p.pa(), kStride, p.pb(), kStride));
    }
    // The first block is packed 16 samples wide, which is why the 16x16 wrappers take a stride for
    // the other block only.
    std::vector<uint8_t> block16(16 * 16, 100), other(kStride * 16, 100);
    EXPECT_EQ(CallEqual16x16(d, block16.data(), other.data(), kStride), 1u);
    other[5 * kStride + 3] = 101;
    EXPECT_EQ(CallEqual16x16(d, block16.data(), other.data(), kStride), 0u);
    EXPECT_EQ(CallNear16x16(d, 1, block16.data(), other.data(), kStride), 1u);  // within 1
    EXPECT_EQ(CallNear16x16(d, 0, block16.data(), other.data(), kStride), 0u);  // index 0 is exact
    uint32_t quad[4];
    CallSadQuad(d, block16.data(), other.data(), kStride, quad);
    EXPECT_EQ(quad[0], 1u);
    EXPECT_EQ(quad[3], 0u);
}
