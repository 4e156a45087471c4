// The format's tables: lengths, rising CDFs, the fixed values at their places,
// ordered NLSFs after stabilisation, the cosine table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/silk/silk_nlsf.h"
#include "audio/silk/silk_tables.h"

namespace {

// A CDF of n symbols has n + 1 entries. The rise must be strict, because a symbol of zero width
// could not be coded.
void ExpectCdf(const uint16_t* cdf, int entries, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cdf[0], 0);
    EXPECT_EQ(cdf[entries - 1], 65535);
    for (int i = 1; i < entries; ++i) EXPECT_GT(cdf[i], cdf[i - 1]) << i;
}

TEST(SilkTables, CdfsRiseFrom0To65535) {
    // There are 16 lag indices per kHz plus one, and a CDF needs one entry more: 16 * 8 + 2 = 130.
    // The top index at 8 kHz, 128, lands on the maximum lag, 16 + 128 = 144.
    ExpectCdf(kSilkPitchLagCdf8, 130, "L8");
    ExpectCdf(kSilkPitchLagCdf12, 194, "L12");
    ExpectCdf(kSilkPitchLagCdf16, 258, "L16");
    ExpectCdf(kSilkPitchLagCdf24, 386, "L24");
    const SilkNlsfCodebook* books[4] = {&kSilkNlsfCodebookOrder16Voiced, &kSilkNlsfCodebookOrder16Unvoiced,
                                        &kSilkNlsfCodebookOrder10Voiced, &kSilkNlsfCodebookOrder10Unvoiced};
    for (const SilkNlsfCodebook* cb : books)
        for (int s = 0; s < cb->stages; ++s) ExpectCdf(cb->stage[s].cdf, cb->stage[s].vectors + 1, "nlsf stage");
    // Each shell table packs one CDF for every total from 1 to 18. A total c can split in c + 1
    // ways, from 0 to c, hence c + 2 entries; a total of 0 has nothing to split.
    const uint16_t* shells[4] = {kSilkShellSplit16, kSilkShellSplit8, kSilkShellSplit4, kSilkShellSplit2};
    for (const uint16_t* t : shells)
        for (int c = 1; c <= 18; ++c) ExpectCdf(t + kSilkShellOffsets[c], c + 2, "shell");
}

TEST(SilkTables, FixedValuesSitAtTheirPlaces) {
    const uint16_t l8[] = {0, 194, 395, 608, 841, 1099};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(kSilkPitchLagCdf8[i], l8[i]);
    EXPECT_EQ(kSilkPitchLagCdf8[126], 65405);
    EXPECT_EQ(kSilkPitchLagCdf8[127], 65449);
    EXPECT_EQ(kSilkPitchLagCdf8[128], 65492);
    EXPECT_EQ(kSilkPitchLagCdf12[3], 402);
    EXPECT_EQ(kSilkPitchLagCdf16[3], 321);
    EXPECT_EQ(kSilkPitchLagCdf24[3], 757);
    const int16_t ltp0[2][5] = {{594, 984, 2840, 1021, 669}, {10, 35, 304, -1, 23}};
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(kSilkLtpCodebook0[r][j], ltp0[r][j]);
    EXPECT_EQ(kSilkLtpCodebook1[0][2], 5001);
    EXPECT_EQ(kSilkLtpCodebook2[0][3], 7106);
    const int16_t v16[16] = {1170, 2278, 3658, 5374, 7666, 9113, 11298, 13304, 15371, 17549, 19587, 21487, 23798, 26038, 28318, 30201};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(kSilkNlsfCodebookOrder16Voiced.stage[0].values[i], v16[i]);
    const int16_t v10[10] = {2210, 4023, 6981, 9260, 12573, 15687, 19207, 22383, 25981, 29142};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(kSilkNlsfCodebookOrder10Voiced.stage[0].values[i], v10[i]);
    const uint16_t cdf0[] = {0, 1449, 2749, 4022, 5267, 6434};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(kSilkNlsfCodebookOrder16Voiced.stage[0].cdf[i], cdf0[i]);
    EXPECT_EQ(kSilkNlsfCodebookOrder16Voiced.stage[0].cdf[126], 65279);
    EXPECT_EQ(kSilkNlsfCodebookOrder16Voiced.stage[0].cdf[127], 65407);
    EXPECT_EQ(kSilkShellSplit16[1], 32324);
    // The CDF for total 1 fills entries 0 to 2, so the one for total 2 starts at 3. These are its
    // two inner edges.
    EXPECT_EQ(kSilkShellSplit2[3 + 1], 9505);
    EXPECT_EQ(kSilkShellSplit2[3 + 2], 56230);
    EXPECT_EQ(kSilkResamplerFrac144[0][2], 30078);
    EXPECT_EQ(kSilkResamplerFrac144[72][1], -3286);
    EXPECT_EQ(kSilkResamplerFrac144[143][0], 73);
    const int starts16v[10] = {42, 8, 4, 5, 5, 5, 5, 5, 5, 9};
    for (int s = 0; s < 10; ++s) EXPECT_EQ(kSilkNlsfCodebookOrder16Voiced.stage[s].startIndex, starts16v[s]);
    // Ten stages is the size for which the index arrays of the ordering test below are made.
    const int sizes16v[10] = {128, 16, 8, 8, 8, 8, 8, 8, 8, 16};
    for (int s = 0; s < 10; ++s) EXPECT_EQ(kSilkNlsfCodebookOrder16Voiced.stage[s].vectors, sizes16v[s]);
    EXPECT_EQ(kSilkNlsfCodebookOrder10Unvoiced.stages, 6);
}

// The peak of 8192 is twice 4096, so the entries are 2 * cos in Q12. The tolerance is a full unit
// because rounding to nearest does not hold everywhere: entry 4 is 8152, while the formula gives
// about 8152.55.
TEST(SilkTables, CosineTableIsWithinOneOfTheCosine) {
    const int32_t first[5] = {8192, 8190, 8182, 8170, 8152};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kSilkCosineQ12[i], first[i]);
    for (int i = 0; i <= 128; ++i) EXPECT_LE(std::fabs(kSilkCosineQ12[i] - 8192 * std::cos(M_PI * i / 128)), 1.0) << i;
    EXPECT_EQ(kSilkCosineQ12[64], 0);
    EXPECT_EQ(kSilkCosineQ12[128], -8192);
}

// NLSFs must rise with a minimum gap, or the filter built from them may be unstable. Adding
// residuals can push neighbours together or past each other, and the decode has to repair that.
TEST(SilkTables, EveryFirstStageVectorStaysOrderedAfterStabilisation) {
    const SilkNlsfCodebook* books[4] = {&kSilkNlsfCodebookOrder16Voiced, &kSilkNlsfCodebookOrder16Unvoiced,
                                        &kSilkNlsfCodebookOrder10Voiced, &kSilkNlsfCodebookOrder10Unvoiced};
    for (const SilkNlsfCodebook* cb : books) {
        const int order = cb->order;
        for (int v = 0; v < cb->stage[0].vectors; ++v) {
            // The vector plus the largest residuals of every later stage.
            int indices[10] = {v};
            // Picks one varied residual per stage, not all combinations: for v = 3 and a stage 2
            // of 8 vectors the index is 23 % 8 = 7. As 7 shares no factor with 8 or 16,
            // consecutive v step through all vectors of such a stage.
            for (int s = 1; s < cb->stages; ++s) indices[s] = (v * 7 + s) % cb->stage[s].vectors;
            int32_t nlsf[16];
            SilkNlsf_MsvqDecode(nlsf, cb, indices, order);
            EXPECT_GE(nlsf[0], cb->minSpacing[0]);
            for (int i = 1; i < order; ++i) EXPECT_GE(nlsf[i] - nlsf[i - 1], cb->minSpacing[i]);
            // minSpacing has order + 1 entries: one below the first value, one between each pair
            // of neighbours, and this last one up to the top of the range at 32768.
            EXPECT_LE(nlsf[order - 1], 32768 - cb->minSpacing[order]);
        }
    }
}

TEST(SilkTables, NlsfRatesAreTheStageCodeLengthsInThirtySecondsOfABit) {
    // The quantiser weighs each vector by its code length under the stage's
    // CDF (what the range coder spends on it). Stored in 1/32 bit they fit a
    // byte up to 8 bits; a first stage of 32 to 128 vectors averages 5 to 7
    // bits, so a finer unit would saturate it and leave the rate term blind
    // to the first stage's choice.
    const SilkNlsfCodebook* books[4] = {&kSilkNlsfCodebookOrder16Voiced, &kSilkNlsfCodebookOrder16Unvoiced,
                                        &kSilkNlsfCodebookOrder10Voiced, &kSilkNlsfCodebookOrder10Unvoiced};
    for (const SilkNlsfCodebook* cb : books) {
        for (int s = 0; s < cb->stages; ++s) {
            const SilkNlsfStage& st = cb->stage[s];
            int saturated = 0;
            for (int v = 0; v < st.vectors; ++v) {
                // The width must be above zero or the logarithm is infinite, which the strict rise
                // checked earlier guarantees. In the first stage of order 16 voiced, vector 0 has
                // width 1449, about 5.5 bits, so its rate is 176.
                const double p = (st.cdf[v + 1] - st.cdf[v]) / 65535.0;
                const double bits = -std::log2(p);
                // The cap is written 255L because std::lround returns long and std::min needs both
                // arguments of one type. It is reached from just under 8 bits upward.
                EXPECT_EQ(st.rates[v], std::min(255L, std::lround(32.0 * bits)))
                    << "order " << cb->order << " stage " << s << " vector " << v;
                if (st.rates[v] == 255) ++saturated;
            }
            // A capped rate no longer tells vectors apart, so fewer than half may be capped: at
            // most 63 of 128, or 3 of 8.
            EXPECT_LT(saturated, st.vectors / 2) << "order " << cb->order << " stage " << s;
        }
    }
}

}  // namespace
