// Which form each of the distortion table's 148 positions holds for a given
// CPU word, and which row of the level table a table's level selects: the
// known answers of the table's layout, checked by the kernels' addresses
// (nothing is called, so every word can be checked on any processor).
#include "codec/util/block_distortion.h"

#include "codec/util/cpu_flags.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

using namespace ns_util;

namespace {

constexpr int kPositions = 148;
using Positions = std::array<const void*, kPositions>;

template <typename K>
const void* Addr(K k) {
    return reinterpret_cast<const void*>(k);
}

// The positions in their order: the ten arrays of 13 sizes, then the single
// kernels 130..147.
Positions Layout(const rvcCDistortion& d) {
    Positions p{};
    int at = 0;
    auto array = [&](const auto& kernels) {
        for (int s = 0; s < rvcBlockSizes; ++s) p[size_t(at++)] = Addr(kernels[s]);
    };
    array(d.Sad);
    array(d.SadAligned);
    array(d.SadCross);
    array(d.Satd);
    array(d.Sa8d);
    array(d.SatdAligned);
    array(d.Sa8dAligned);
    array(d.Ssd);
    array(d.SsdShort);
    array(d.SumSqShort);
    for (const void* k :
         {Addr(d.Same8x8), Addr(d.Same16x16), Addr(d.SameAligned16x16), Addr(d.DiffMask32x16), Addr(d.DiffMask16x8),
          Addr(d.Same8x8Tol1), Addr(d.Same8x8Tol2), Addr(d.Same16x16Tol1), Addr(d.Same16x16Tol2),
          Addr(d.DiffMask32x16Tol1), Addr(d.DiffMask32x16Tol2), Addr(d.DiffMask16x8Tol1), Addr(d.DiffMask16x8Tol2),
          Addr(d.MaxAbsDiff8x8), Addr(d.MaxAbsDiff16x16), Addr(d.MaxAbsDiffPair16x8), Addr(d.MaxAbsDiffPair32x16),
          Addr(d.SadQuad16x16)})
        p[size_t(at++)] = k;
    EXPECT_EQ(at, kPositions);
    return p;
}

// The level-table row's entries beside the object's positions they mirror
// (the row's 4x4 neighbour-SAD entry has no object position: it is null there).
std::vector<std::pair<const void*, int>> RowEntries(const rvcDistortionLevelRow& row) {
    std::vector<std::pair<const void*, int>> e;
    for (int s = 0; s < rvcBlockSizes; ++s) {
        e.emplace_back(Addr(row.Sad[s]), s);
        e.emplace_back(Addr(row.SadAligned[s]), 13 + s);
        if (s > 0) e.emplace_back(Addr(row.SadCross[s]), 26 + s);
        e.emplace_back(Addr(row.Satd[s]), 39 + s);
        e.emplace_back(Addr(row.Sa8d[s]), 52 + s);
        e.emplace_back(Addr(row.SatdAligned[s]), 65 + s);
        e.emplace_back(Addr(row.Sa8dAligned[s]), 78 + s);
    }
    e.emplace_back(Addr(row.SadQuad16x16), 147);
    const int near[4] = {135, 136, 137, 138}, far[4] = {141, 142, 139, 140}, equal[3] = {130, 131, 132},
              differ[2] = {134, 133};
    for (int i = 0; i < 4; ++i) e.emplace_back(Addr(row.same_tol[i]), near[i]);
    for (int i = 0; i < 4; ++i) e.emplace_back(Addr(row.diff_mask_tol[i]), far[i]);
    for (int i = 0; i < 3; ++i) e.emplace_back(Addr(row.same[i]), equal[i]);
    for (int i = 0; i < 2; ++i) e.emplace_back(Addr(row.diff_mask[i]), differ[i]);
    return e;
}

void ExpectRowMatches(uint32_t level, const Positions& object) {
    for (const auto& [kernel, position] : RowEntries(rvc_distortion_level_table(level)))
        EXPECT_EQ(kernel, object[size_t(position)]) << "row " << level << ", position " << position;
}

constexpr uint32_t kSse2 = cpuflag::sse2, kSse41Word = cpuflag::sse2 | cpuflag::ssse3 | cpuflag::sse41,
                   kAvx2Word = kSse41Word | cpuflag::avx2;

TEST(DistortionPositions, PlainWordHasOnlyPlainRoutinesAndPositionTwentySixIsNull) {
    const rvcCDistortion plain(0);
    EXPECT_EQ(plain.isaLevelCount, 0);
    const Positions p = Layout(plain);
    std::vector<int> nulls;
    for (int i = 0; i < kPositions; ++i)
        if (p[size_t(i)] == nullptr) nulls.push_back(i);
    EXPECT_EQ(nulls, std::vector<int>{26});
    ExpectRowMatches(0, p);
    // Every word leaves exactly position 26 null.
    for (uint32_t word : {kSse2, kSse41Word, kAvx2Word, cpuflag::avx2}) {
        const Positions q = Layout(rvcCDistortion(word));
        int count = 0;
        for (const void* k : q) count += k == nullptr;
        EXPECT_EQ(count, 1) << std::hex << word;
        EXPECT_EQ(q[26], nullptr);
    }
}

TEST(DistortionPositions, Sse2WordFillsTheSingleKernelsAndLeavesTheSquaresPlain) {
    const Positions plain = Layout(rvcCDistortion(0));
    const rvcCDistortion sse2(kSse2);
    EXPECT_EQ(sse2.isaLevelCount, 1);
    const Positions p = Layout(sse2);
    for (int i = 91; i <= 129; ++i) EXPECT_EQ(p[size_t(i)], plain[size_t(i)]) << i;
    for (int i = 130; i <= 147; ++i) EXPECT_NE(p[size_t(i)], plain[size_t(i)]) << i;
    ExpectRowMatches(1, p);
}

TEST(DistortionPositions, Avx2WordKeepsTheSse41AndSse2FormsWhereNoAvx2FormExists) {
    const Positions below = Layout(rvcCDistortion(kSse41Word));
    const rvcCDistortion avx2(kAvx2Word);
    EXPECT_EQ(avx2.isaLevelCount, 4);
    const Positions p = Layout(avx2);
    for (int i : {130, 131, 132, 134, 147}) EXPECT_EQ(p[size_t(i)], below[size_t(i)]) << i;
    for (int i = 133; i <= 146; ++i) {
        if (i == 134) continue;
        EXPECT_NE(p[size_t(i)], below[size_t(i)]) << i;
    }
    ExpectRowMatches(4, p);
    ExpectRowMatches(3, below);
    EXPECT_EQ(rvcCDistortion(kSse41Word).isaLevelCount, 3);
}

TEST(DistortionPositions, Avx2AloneCountsOneLevelAndRowOneHoldsTheSse2Forms) {
    const rvcCDistortion only(cpuflag::avx2);
    EXPECT_EQ(only.isaLevelCount, 1);
    const Positions p = Layout(only), sse2 = Layout(rvcCDistortion(kSse2)), plain = Layout(rvcCDistortion(0));
    // The object has the AVX2 forms ...
    for (int i = 135; i <= 146; ++i) {
        EXPECT_NE(p[size_t(i)], plain[size_t(i)]) << i;
        EXPECT_NE(p[size_t(i)], sse2[size_t(i)]) << i;
    }
    // ... while the row its level selects is the SSE2 one.
    ExpectRowMatches(1, sse2);
}

// Tolerance index 1 takes the Tol1 forms and index 2 the Tol2 forms: the
// 8x8 test, the 16x8 mask, the 16x16 test and the 32x16 mask.
TEST(DistortionPositions, ToleranceIndexPicksItsFourRoutines) {
    const rvcDistortionLevelRow& row = rvc_distortion_level_table(4);
    const Positions p = Layout(rvcCDistortion(kAvx2Word));
    const int tol1[4] = {135, 141, 137, 139}, tol2[4] = {136, 142, 138, 140};
    const void* taken1[4] = {Addr(row.same_tol[0]), Addr(row.diff_mask_tol[0]), Addr(row.same_tol[2]),
                             Addr(row.diff_mask_tol[2])};
    const void* taken2[4] = {Addr(row.same_tol[1]), Addr(row.diff_mask_tol[1]), Addr(row.same_tol[3]),
                             Addr(row.diff_mask_tol[3])};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(taken1[i], p[size_t(tol1[i])]) << i;
        EXPECT_EQ(taken2[i], p[size_t(tol2[i])]) << i;
    }
    // And the calls through the table answer with those routines, by the
    // compare sets' tolerance index (0 exact, 1 and 2 that much per sample).
    struct Case {
        int delta, index;
        uint32_t want;
    };
    const Case cases[] = {{1, 0, 0}, {1, 1, 1}, {1, 2, 1}, {2, 0, 0}, {2, 1, 0}, {2, 2, 1}, {3, 2, 0}, {0, 0, 1}};
    const rvcCDistortion d(rvc_cpu_flags());
    for (const Case& c : cases) {
        std::vector<uint8_t> a(16 * 16, 50), b(32 * 16, 50);
        b[3 * 32 + 2] = uint8_t(50 + c.delta);  // within the first 8x8 block
        EXPECT_EQ(CallNear8x8(d, c.index, a.data(), b.data(), 32), c.want) << c.delta << " " << c.index;
        EXPECT_EQ(CallNear16x16(d, c.index, a.data(), b.data(), 32), c.want) << c.delta << " " << c.index;
    }
}

}  // namespace
