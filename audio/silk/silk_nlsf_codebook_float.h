// The NLSF codebooks in the float form the encoder's search works in: each is
// the fixed-point codebook of the same order and signal type (silk_tables.h)
// with its vectors and minimum spacings divided by 32,768 (NLSFs as fractions
// of pi, 0..1) and its rates by 32 (bits). The four are built once, on first
// use, into static storage; nothing is allocated.
#pragma once

#include <cstdint>

#include "audio/silk/silk_tables.h"

inline constexpr int kSilkNlsfMaxStages = 10;

struct SilkNlsfStageFloat {
    int32_t vectors;      // number of vectors of the stage
    const float* values;  // vectors x order
    const float* rates;   // code length per vector, bits
};

struct SilkNlsfCodebookFloat {
    int32_t stages;
    int32_t order;
    SilkNlsfStageFloat stage[kSilkNlsfMaxStages];
    const float* minSpacing;        // order + 1 values
    const SilkNlsfCodebook* fixed;  // the codebook it was built from
};

// The float form of one of the four NLSF codebooks of silk_tables.h; null for
// any other pointer.
const SilkNlsfCodebookFloat* SilkNlsf_FloatCodebook(const SilkNlsfCodebook* codebook);
