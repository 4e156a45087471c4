// The SILK format's constant tables: the cumulative frequency tables of the
// frame syntax, the pitch contours, the NLSF and LTP codebooks, the shell split
// tables, the decoder's constants and the resampler's coefficients. The long
// tables live in silk_tables_generated.cpp (scripts/silk_tables.py).
#pragma once

#include <cstdint>

struct SilkNlsfStage {
    int32_t vectors;           // number of vectors of the stage
    const int16_t* values;     // vectors × order, Q15
    const uint8_t* rates;      // code length per vector, 1/32 bit (encoder only)
    const uint16_t* cdf;       // vectors + 1 entries
    int32_t startIndex;        // where the decoder's symbol search begins
};

struct SilkNlsfCodebook {
    int32_t stages;
    int32_t order;
    const SilkNlsfStage* stage;
    const int32_t* minSpacing;  // order + 1 values, Q15
};

// Frame syntax tables.
extern const uint16_t kSilkRateCdf[5];
extern const uint16_t kSilkTypeOffsetCdf[5];
extern const uint16_t kSilkTypeOffsetCondCdf[4][5];
extern const uint16_t kSilkNlsfInterpCdf[6];
extern const uint16_t kSilkContourCdf8[12];
extern const uint16_t kSilkContourCdf[35];
extern const uint16_t kSilkPeriodicityCdf[4];
extern const uint16_t kSilkLtpScaleCdf[4];
extern const uint16_t kSilkSeedCdf[5];
extern const uint16_t kSilkExtraBitCdf[3];
extern const uint16_t kSilkVadCdf[3];
extern const uint16_t kSilkTerminatorCdf[5];
extern const uint16_t kSilkLtpIndexCdf0[11];
extern const uint16_t kSilkLtpIndexCdf1[21];
extern const uint16_t kSilkLtpIndexCdf2[41];
extern const uint16_t kSilkRateLevelCdf[2][10];
extern const uint16_t kSilkDeltaGainCdf[46];
extern const uint16_t kSilkFirstGainCdf[2][65];
extern const uint16_t kSilkPulseCountCdf[10][21];
extern const uint16_t kSilkSignProb[36];
extern const int8_t kSilkContour8[4][11];
extern const int8_t kSilkContour[4][34];
extern const int32_t kSilkShellOffsets[19];
extern const int32_t kSilkLtpScales[3];

// The long tables (generated).
extern const uint16_t kSilkPitchLagCdf8[130];
extern const uint16_t kSilkPitchLagCdf12[194];
extern const uint16_t kSilkPitchLagCdf16[258];
extern const uint16_t kSilkPitchLagCdf24[386];
extern const int16_t kSilkLtpCodebook0[10][5];
extern const int16_t kSilkLtpCodebook1[20][5];
extern const int16_t kSilkLtpCodebook2[40][5];
extern const SilkNlsfCodebook kSilkNlsfCodebookOrder16Voiced;
extern const SilkNlsfCodebook kSilkNlsfCodebookOrder16Unvoiced;
extern const SilkNlsfCodebook kSilkNlsfCodebookOrder10Voiced;
extern const SilkNlsfCodebook kSilkNlsfCodebookOrder10Unvoiced;
extern const uint16_t kSilkShellSplit16[207];
extern const uint16_t kSilkShellSplit8[207];
extern const uint16_t kSilkShellSplit4[207];
extern const uint16_t kSilkShellSplit2[207];
extern const int16_t kSilkResamplerFrac144[144][3];
extern const int32_t kSilkCosineQ12[129];
extern const int16_t kSilkPulseCountLengthQ6[9][20];
extern const int16_t kSilkRateLevelLengthQ6[2][9];

// Decoder constants.
extern const int32_t kSilkQuantOffsetQ10[2][2];  // [signal type][offset type]
extern const int32_t kSilkHighPassNum[3];
extern const int32_t kSilkHighPassDen[4][2];     // by rate index 8, 12, 16, 24 kHz

// Resampler coefficients: 2 AR (Q14), then 6 FIR taps per phase.
extern const int16_t kSilkResamplerDown3_4[2 + 3 * 6];
extern const int16_t kSilkResamplerDown2_3[2 + 2 * 6];
extern const int16_t kSilkResamplerDown1_2[2 + 6];
extern const int16_t kSilkResamplerDown3_8[2 + 3 * 6];
extern const int16_t kSilkResamplerDown1_3[2 + 6];
// ARMA sets for the 44.1 kHz ratios: a0..a5 (Q14), output gain (Q16).
extern const int16_t kSilkResamplerArma80_441[7];
extern const int16_t kSilkResamplerArma120_441[7];
extern const int16_t kSilkResamplerArma160_441[7];
extern const int16_t kSilkResamplerArma240_441[7];
extern const int16_t kSilkResamplerArma320_441[7];
