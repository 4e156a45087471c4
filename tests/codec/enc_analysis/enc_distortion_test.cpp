// The encoder's distortion object: which intra-cost operations exist at each
// level of the CPU word, the per-size arrays against the base's, and the
// operations on blocks whose measures are known by hand (flat blocks, a
// constant difference, stripes), with their tie rules and cost write-back.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_analysis/intra_cost_forms.h"
#include "codec/util/cpu_flags.h"

namespace {

using namespace ns_avc;
namespace cf = ns_util::cpuflag;

// Builds distortion objects from hand-picked CPU flags, checks the routine addresses they hold,
// then runs the operations on pixels whose best mode can be worked out on paper. The flags fix a
// level, and the level picks the row of rvcIntraCostTable that the object's slots repeat. An
// operation takes a source, its neighbours and a starting cost per mode; it adds each mode's
// distortion to its cost, and the lowest total wins. The 16x16 and chroma operations return the
// mode and write the totals back, while the 4x4 and 8x8 ones pack mode and total into one word.
TEST(EncDistortion, SlotsByLevel) {
    struct Case {
        uint32_t flags;
        uint8_t level;
    };
    // The sets add up from level 0 to level 4. The last case has SSE4.2 and AVX but no SSSE3, and
    // the newer sets do not make up for that gap, so it stays at level 1.
    for (Case c : {Case{0, 0}, Case{cf::sse2, 1}, Case{cf::sse2 | cf::ssse3, 2},
                   Case{cf::sse2 | cf::ssse3 | cf::sse41, 3}, Case{cf::sse2 | cf::ssse3 | cf::sse41 | cf::avx2, 4},
                   Case{cf::sse2 | cf::sse42 | cf::popcnt | cf::avx, 1}}) {
        std::unique_ptr<rvcCEncDistortion> d(rvcCreateEncDistortion(c.flags));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->isa_level, c.level);
        EXPECT_EQ(d->isaLevelCount, c.level);
        const auto& s = d->slots;
        // At level 0 all twelve entries are null. Seven appear with SSE2; the nine-mode operations
        // and the 8x8 three-mode SA8D need SSSE3 and are still null at level 1.
        const bool one = c.level >= 1, two = c.level >= 2;
        EXPECT_EQ(s.Intra4x4FourSatd != nullptr, one);
        EXPECT_EQ(s.Intra4x4FourSad != nullptr, one);
        EXPECT_EQ(s.Intra16x16Sad != nullptr, one);
        EXPECT_EQ(s.Intra16x16Satd != nullptr, one);
        EXPECT_EQ(s.Intra8x8ThreeSad != nullptr, one);
        EXPECT_EQ(s.IntraChromaSatd != nullptr, one);
        EXPECT_EQ(s.IntraChromaSad != nullptr, one);
        EXPECT_EQ(s.Intra4x4NineSatd != nullptr, two);
        EXPECT_EQ(s.Intra4x4NineSad != nullptr, two);
        EXPECT_EQ(s.Intra8x8NineSa8d != nullptr, two);
        EXPECT_EQ(s.Intra8x8NineSad != nullptr, two);
        EXPECT_EQ(s.Intra8x8ThreeSa8d != nullptr, two);
        for (const void* r : s.reserved) EXPECT_EQ(r, nullptr);
        // Slots and table name the same routine.
        const rvcIntraCostRow& row = rvcIntraCostTable(c.level);
        EXPECT_EQ(s.Intra4x4FourSatd, row.Intra4x4FourSatd);
        EXPECT_EQ(s.Intra4x4FourSad, row.Intra4x4FourSad);
        EXPECT_EQ(s.Intra16x16Sad, row.Intra16x16Sad);
        EXPECT_EQ(s.Intra16x16Satd, row.Intra16x16Satd);
        EXPECT_EQ(s.Intra4x4NineSatd, row.Intra4x4NineSatd);
        EXPECT_EQ(s.Intra4x4NineSad, row.Intra4x4NineSad);
        EXPECT_EQ(s.Intra8x8ThreeSa8d, row.Intra8x8ThreeSa8d);
        EXPECT_EQ(s.Intra8x8ThreeSad, row.Intra8x8ThreeSad);
        EXPECT_EQ(s.Intra8x8NineSa8d, row.Intra8x8NineSa8d);
        EXPECT_EQ(s.Intra8x8NineSad, row.Intra8x8NineSad);
        EXPECT_EQ(s.IntraChromaSatd, row.IntraChromaSatd);
        EXPECT_EQ(s.IntraChromaSad, row.IntraChromaSad);
        for (const void* r : row.reserved) EXPECT_EQ(r, nullptr);
        // The per-size arrays are the base's chosen routines.
        for (int i = 0; i < 7; ++i) {
            // These compare addresses, so the arrays must name the base's own routines, not
            // equivalent ones.
            EXPECT_EQ(d->SadBySize[i], d->SadAligned[i]);
            EXPECT_EQ(d->SatdBySize[i], d->Satd[i]);
            // Below 8x8 the base's chosen SATD routine (the SA8D array keeps
            // the plain one there).
            EXPECT_EQ(d->Sa8dBySize[i], i < 3 ? d->Satd[i] : d->Sa8d[i]);
            EXPECT_EQ(d->NeighbourSadBySize[i], i == 0 ? nullptr : d->SadCross[i]);
        }
    }
}

#if defined(__x86_64__)
// Which form each level's row holds: the highest instruction set of the
// level that has a form of the entry (SSE2 row 1, SSSE3 row 2, SSE4.1 row 3,
// AVX2 row 4); taking addresses runs nothing, so every row is checked here.
TEST(EncDistortion, TableRowsHoldTheFormsOfEachLevel) {
    namespace f = intra_cost_forms;
    struct Entry {
        const char* name;
        const void* at[5];  // rows 0..4
    };
    const auto row = [](uint32_t l) -> const rvcIntraCostRow& { return rvcIntraCostTable(l); };
    const auto fa = [](auto fn) { return reinterpret_cast<const void*>(fn); };
    // An operation with no form for a level's newest set keeps the one from the level below: 16x16
    // SATD reads null, SSE2, SSSE3, SSSE3, AVX2. The order of the entries matters, because got
    // below is matched to them by position.
    const Entry want[] = {
        {"4x4 nine satd",
         {nullptr, nullptr, fa(f::rvcCEncDistortion_intra4x4_nine_satd_ssse3),
          fa(f::rvcCEncDistortion_intra4x4_nine_satd_sse41), fa(f::rvcCEncDistortion_intra4x4_nine_satd_sse41)}},
        {"4x4 nine sad",
         {nullptr, nullptr, fa(f::rvcCEncDistortion_intra4x4_nine_sad_ssse3),
          fa(f::rvcCEncDistortion_intra4x4_nine_sad_sse41), fa(f::rvcCEncDistortion_intra4x4_nine_sad_sse41)}},
        {"4x4 four satd",
         {nullptr, fa(f::rvcCEncDistortion_intra4x4_four_satd_sse2), fa(f::rvcCEncDistortion_intra4x4_four_satd_sse2),
          fa(f::rvcCEncDistortion_intra4x4_four_satd_sse2), fa(f::rvcCEncDistortion_intra4x4_four_satd_sse2)}},
        {"4x4 four sad",
         {nullptr, fa(f::rvcCEncDistortion_intra4x4_four_sad_sse2), fa(f::rvcCEncDistortion_intra4x4_four_sad_sse2),
          fa(f::rvcCEncDistortion_intra4x4_four_sad_sse2), fa(f::rvcCEncDistortion_intra4x4_four_sad_sse2)}},
        {"16x16 satd",
         {nullptr, fa(f::rvcCEncDistortion_intra16x16_satd_sse2), fa(f::rvcCEncDistortion_intra16x16_satd_ssse3),
          fa(f::rvcCEncDistortion_intra16x16_satd_ssse3), fa(f::rvcCEncDistortion_intra16x16_satd_avx2)}},
        {"16x16 sad",
         {nullptr, fa(f::rvcCEncDistortion_intra16x16_sad_sse2), fa(f::rvcCEncDistortion_intra16x16_sad_ssse3),
          fa(f::rvcCEncDistortion_intra16x16_sad_ssse3), fa(f::rvcCEncDistortion_intra16x16_sad_avx2)}},
        {"8x8 nine sa8d",
         {nullptr, nullptr, fa(f::rvcCEncDistortion_intra8x8_nine_sa8d_ssse3),
          fa(f::rvcCEncDistortion_intra8x8_nine_sa8d_sse41), fa(f::rvcCEncDistortion_intra8x8_nine_sa8d_sse41)}},
        {"8x8 nine sad",
         {nullptr, nullptr, fa(f::rvcCEncDistortion_intra8x8_nine_sad_ssse3),
          fa(f::rvcCEncDistortion_intra8x8_nine_sad_sse41), fa(f::rvcCEncDistortion_intra8x8_nine_sad_sse41)}},
        {"8x8 three sa8d",
         {nullptr, nullptr, fa(f::rvcCEncDistortion_intra8x8_three_sa8d_ssse3),
          fa(f::rvcCEncDistortion_intra8x8_three_sa8d_ssse3), fa(f::rvcCEncDistortion_intra8x8_three_sa8d_ssse3)}},
        {"8x8 three sad",
         {nullptr, fa(f::rvcCEncDistortion_intra8x8_three_sad_sse2), fa(f::rvcCEncDistortion_intra8x8_three_sad_sse2),
          fa(f::rvcCEncDistortion_intra8x8_three_sad_sse2), fa(f::rvcCEncDistortion_intra8x8_three_sad_sse2)}},
        {"chroma satd",
         {nullptr, fa(f::rvcCEncDistortion_intra_chroma_satd_sse2), fa(f::rvcCEncDistortion_intra_chroma_satd_ssse3),
          fa(f::rvcCEncDistortion_intra_chroma_satd_ssse3), fa(f::rvcCEncDistortion_intra_chroma_satd_avx2)}},
        {"chroma sad",
         {nullptr, fa(f::rvcCEncDistortion_intra_chroma_sad_sse2), fa(f::rvcCEncDistortion_intra_chroma_sad_sse2),
          fa(f::rvcCEncDistortion_intra_chroma_sad_sse2), fa(f::rvcCEncDistortion_intra_chroma_sad_sse2)}},
    };
    for (uint32_t l = 0; l < 5; ++l) {
        const rvcIntraCostRow& r = row(l);
        const void* got[12] = {fa(r.Intra4x4NineSatd), fa(r.Intra4x4NineSad), fa(r.Intra4x4FourSatd),
                               fa(r.Intra4x4FourSad),  fa(r.Intra16x16Satd),  fa(r.Intra16x16Sad),
                               fa(r.Intra8x8NineSa8d), fa(r.Intra8x8NineSad), fa(r.Intra8x8ThreeSa8d),
                               fa(r.Intra8x8ThreeSad), fa(r.IntraChromaSatd), fa(r.IntraChromaSad)};
        for (int e = 0; e < 12; ++e) EXPECT_EQ(got[e], want[e].at[l]) << want[e].name << " row " << l;
        for (const void* reserved : r.reserved) EXPECT_EQ(reserved, nullptr);
    }
}
#endif

// A reconstruction window (pitch 32) with the block at row 1, column 8.
struct Window {
    // Twenty rows of 32. A 16x16 block takes rows 1 to 16 and columns 8 to 23, so the row above,
    // the corner and the left column (column 7) all lie inside the buffer.
    std::array<uint8_t, 32 * 20> buf{};
    uint8_t* at() { return buf.data() + 32 + 8; }
    void Fill(uint8_t v) { buf.fill(v); }
};

// Source and neighbours are all 90, so each mode predicts perfectly and measures 0. With equal
// starting costs the result then shows only which mode an operation prefers in a tie. Level 2 is
// the lowest at which every operation used here exists.
TEST(EncDistortion, FlatSourceOnFlatNeighboursKeepsTheTieRules) {
    rvcCEncDistortion d(cf::sse2 | cf::ssse3);
    Window w;
    w.Fill(90);
    std::array<uint8_t, 256> src;
    src.fill(90);
    uint8_t out[256];
    // Four-mode 4x4: every measure 0, equal costs: DC.
    int32_t c4[4] = {5, 5, 5, 5};
    // The four-mode word carries the total in the high half and the H.264 mode in the low half,
    // here 5 and 2. The nine-mode and 8x8 words further down are the other way round.
    EXPECT_EQ(d.Intra4x4FourSad(out, w.at(), src.data(), c4), (5u << 16) | 2u);
    EXPECT_EQ(d.Intra4x4FourSatd(out, w.at(), src.data(), c4), (5u << 16) | 2u);
    // Three-mode 16x16: vertical, with the totals written back.
    int32_t c16[3] = {7, 7, 7};
    EXPECT_EQ(d.Intra16x16Sad(out, w.at(), src.data(), c16), 0u);
    EXPECT_EQ(c16[0], 7);
    // Chroma: vertical (2).
    int32_t cc[4] = {1, 1, 1, 0};
    // The fourth entry is 0, below the other three, yet mode 2 must win, so that entry does not
    // compete as a mode.
    EXPECT_EQ(d.IntraChromaSatd(out, w.at(), w.at(), src.data(), src.data(), cc), 2u);
    // 8x8 three-mode: DC.
    uint8_t edge[32];
    std::memset(edge, 90, sizeof(edge));
    int32_t c8[3] = {3, 3, 3};
    EXPECT_EQ(d.Intra8x8ThreeSa8d(out, edge, src.data(), c8), (2u << 16) + 3u);
    EXPECT_EQ(d.Intra8x8ThreeSad(out, edge, src.data(), c8), (2u << 16) + 3u);
    // Nine modes with equal totals: the lowest index (DC).
    int32_t c9[9] = {4, 4, 4, 4, 4, 4, 4, 4, 4};
    uint8_t scratch[612];
    EXPECT_EQ(d.Intra4x4NineSatd(w.at(), src.data(), c9, scratch, out), 4u);
    EXPECT_EQ(d.Intra8x8NineSad(out, src.data(), edge, scratch, c9), 4u);
    // A cheaper later index wins only when strictly cheaper.
    c9[8] = 3;
    EXPECT_EQ(d.Intra8x8NineSa8d(out, src.data(), edge, scratch, c9), (8u << 16) | 3u);
}

// All modes predict the same flat block, so each total is its starting cost plus one known number.
// This checks the scale of each measure, not the choice of mode.
TEST(EncDistortion, MeasuresOfAConstantDifference) {
    // Every prediction is 100 and the source 101: per 4x4 block SAD 16 and
    // SATD 8 (the Hadamard DC 16, halved); per 8x8 SA8D (64 + 2) >> 2 = 16.
    rvcCEncDistortion d(cf::sse2 | cf::ssse3);
    Window w;
    w.Fill(100);
    std::array<uint8_t, 256> src;
    src.fill(101);
    uint8_t out[256];
    // Different starting costs show that all three totals are written back, not the winner's
    // alone: 256 samples one level off give 256 + 0, 256 + 10 and 256 + 20. SATD gives 16 blocks
    // of 8, or 128.
    int32_t sad16[3] = {0, 10, 20}, satd16[3] = {0, 10, 20};
    d.Intra16x16Sad(out, w.at(), src.data(), sad16);
    d.Intra16x16Satd(out, w.at(), src.data(), satd16);
    EXPECT_EQ(sad16[0], 256);
    EXPECT_EQ(sad16[1], 266);
    EXPECT_EQ(sad16[2], 276);
    EXPECT_EQ(satd16[0], 128);
    int32_t cc[4] = {0, 0, 0, 0};
    d.IntraChromaSad(out, w.at(), w.at(), src.data(), src.data(), cc);
    EXPECT_EQ(cc[0], 128);  // U and V, 64 each
    int32_t cs[4] = {0, 0, 0, 0};
    d.IntraChromaSatd(out, w.at(), w.at(), src.data(), src.data(), cs);
    EXPECT_EQ(cs[0], 64);  // 8 blocks of 8
    uint8_t edge[32];
    std::memset(edge, 100, sizeof(edge));
    int32_t c8[3] = {0, 0, 0};
    // The mask drops the mode index. Both calls share c8, and the second expects 64, not 16 + 64 =
    // 80, so these operations must leave the caller's costs as they were.
    EXPECT_EQ(d.Intra8x8ThreeSa8d(out, edge, src.data(), c8) & 0xFFFF, 16u);
    EXPECT_EQ(d.Intra8x8ThreeSad(out, edge, src.data(), c8) & 0xFFFF, 64u);
    int32_t c4[4] = {0, 0, 0, 0};
    // The shift drops the mode. c4 is shared too: a SATD call that wrote its 8 back would make the
    // SAD total 24 instead of 16.
    EXPECT_EQ(d.Intra4x4FourSatd(out, w.at(), src.data(), c4) >> 16, 8u);
    EXPECT_EQ(d.Intra4x4FourSad(out, w.at(), src.data(), c4) >> 16, 16u);
}

// Each source is an exact copy of what one mode predicts, so that mode measures 0. The level
// follows the flags, so the machine running this must have AVX2.
TEST(EncDistortion, TheMatchingModeWinsAndItsPredictionComesBack) {
    rvcCEncDistortion d(cf::sse2 | cf::ssse3 | cf::sse41 | cf::avx2);
    Window w;
    w.Fill(128);
    // Above row: a ramp; left column flat. Vertical copies the ramp down.
    for (int x = 0; x < 16; ++x) w.at()[-32 + x] = static_cast<uint8_t>(10 * x);
    std::array<uint8_t, 256> src;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) src[16 * y + x] = static_cast<uint8_t>(10 * x);
    uint8_t out[256];
    int32_t c16[3] = {30, 10, 10};
    // Vertical starts 20 dearer than the others and still wins with a total of 30: horizontal and
    // DC predict flat blocks here, and their distortion against the ramp takes them far past that.
    EXPECT_EQ(d.Intra16x16Satd(out, w.at(), src.data(), c16), 0u);
    EXPECT_EQ(c16[0], 30);
    EXPECT_EQ(std::memcmp(out, src.data(), 256), 0);
    // 4x4: vertical is nine-mode index 2 and H.264 mode 0.
    int32_t c9[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t scratch[160];
    uint8_t out4[16];
    EXPECT_EQ(d.Intra4x4NineSad(w.at(), src.data(), c9, scratch, out4), (2u << 16) | 1u);
    // The prediction is packed at 4 bytes a row and the source at 16, so rows are compared one by
    // one.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(out4 + 4 * y, src.data() + 16 * y, 4), 0);
    int32_t c4[4] = {0, 0, 0, 0};
    EXPECT_EQ(d.Intra4x4FourSad(out4, w.at(), src.data(), c4), 0u);  // total 0, mode 0
    // Horizontal stripes from the left column: horizontal wins (mode 1).
    Window h;
    h.Fill(128);
    // The left column runs from 0 to 105 in steps of 7 while the row above stays at 128, so
    // copying sideways gives the stripes exactly.
    for (int y = 0; y < 16; ++y) h.at()[32 * y - 1] = static_cast<uint8_t>(7 * y);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) src[16 * y + x] = static_cast<uint8_t>(7 * y);
    int32_t ch[3] = {0, 0, 0};
    EXPECT_EQ(d.Intra16x16Sad(out, h.at(), src.data(), ch), 1u);
    EXPECT_EQ(ch[1], 0);
    int32_t chroma[4] = {0, 0, 0, 0};
    std::array<uint8_t, 64> csrc;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) csrc[8 * y + x] = static_cast<uint8_t>(7 * y);
    uint8_t cout[128];
    EXPECT_EQ(d.IntraChromaSad(cout, h.at(), h.at(), csrc.data(), csrc.data(), chroma), 1u);
    EXPECT_EQ(chroma[1], 0);
    // The winning chroma prediction comes back as two packed 8x8 blocks, the second one 64 bytes
    // in.
    EXPECT_EQ(std::memcmp(cout, csrc.data(), 64), 0);
    EXPECT_EQ(std::memcmp(cout + 64, csrc.data(), 64), 0);
}

}  // namespace
