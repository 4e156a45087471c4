/*
 * Converts the four fixed-point NLSF codebooks to float and finds the float copy of a given one.
 * All four are built together on the first lookup, once even if threads arrive together, and are
 * only read after that.
 */
#include "audio/silk/silk_nlsf_codebook_float.h"

namespace {

// The largest codebook: order 16, voiced: 128 + 16 + 7 x 8 + 16 vectors.
constexpr int kMaxVectors = 216;
constexpr int kMaxOrder = 16;

// The codebook's pointers lead into the arrays beside it, so a copied object would still point at
// the original's storage.
struct FloatCodebookStorage {
    SilkNlsfCodebookFloat codebook;
    float values[kMaxVectors * kMaxOrder];
    float rates[kMaxVectors];
    float minSpacing[kMaxOrder + 1];
};

void Build(FloatCodebookStorage* out, const SilkNlsfCodebook* cb) {
    SilkNlsfCodebookFloat& f = out->codebook;
    f.stages = cb->stages;
    f.order = cb->order;
    f.fixed = cb;
    // Counts the vectors placed so far; stages lie end to end, so after a first stage of 128
    // vectors the next starts at values + 128 * order.
    int used = 0;
    for (int s = 0; s < cb->stages && s < kSilkNlsfMaxStages; ++s) {
        const SilkNlsfStage& stage = cb->stage[s];
        float* values = out->values + used * cb->order;
        float* rates = out->rates + used;
        for (int v = 0; v < stage.vectors && used + v < kMaxVectors; ++v) {
            for (int i = 0; i < cb->order; ++i) {
                // Q15 to a fraction: 16384 becomes 0.5.
                values[v * cb->order + i] = static_cast<float>(stage.values[v * cb->order + i]) / 32768.0f;
            }
            rates[v] = static_cast<float>(stage.rates[v]) / 32.0f;
        }
        f.stage[s] = {stage.vectors, values, rates};
        used += stage.vectors;
    }
    for (int i = 0; i <= cb->order; ++i) out->minSpacing[i] = static_cast<float>(cb->minSpacing[i]) / 32768.0f;
    f.minSpacing = out->minSpacing;
}

struct FloatCodebooks {
    FloatCodebookStorage book[4];
    FloatCodebooks() {
        Build(&book[0], &kSilkNlsfCodebookOrder10Voiced);
        Build(&book[1], &kSilkNlsfCodebookOrder10Unvoiced);
        Build(&book[2], &kSilkNlsfCodebookOrder16Voiced);
        Build(&book[3], &kSilkNlsfCodebookOrder16Unvoiced);
    }
};

}  // namespace

const SilkNlsfCodebookFloat* SilkNlsf_FloatCodebook(const SilkNlsfCodebook* codebook) {
    static const FloatCodebooks books;  // built on first use
    for (const FloatCodebookStorage& b : books.book) {
        // Matches by address, not content; a codebook other than the four gives null.
        if (b.codebook.fixed == codebook) return &b.codebook;
    }
    return nullptr;
}
