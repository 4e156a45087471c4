/*
 * Analyses one 16x16 or 8x8 plane of a screen-text macroblock and writes its reconstruction and
 * syntax record. AnalyzeBlock measures the range of each row and column, picks one direction and a
 * mask of nearly constant lines, then builds a histogram and palette from the samples outside
 * those lines. That state travels in an rvcTextPlane: RecheckLines may add lines to the mask,
 * CodeFlatLines writes the masked lines, and MapPalette then fills in the rest. The range kernels
 * leave their results in a scratch buffer owned by the object, which the clamped sums read next,
 * so one object handles one block at a time.
 */
#include "codec/enc_analysis/text_quant_recon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "codec/enc_analysis/text_quant_recon_forms.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

// Indexed by QP, 0 to 51. The largest entry is 127, so the flat tolerance of twice the entry, at
// most 254, still fits the uint8_t parameter of AnalyzeBlock. From index 21 on, twice the entry
// exceeds 24, which switches on the second search for flat lines there.
const uint8_t kTextLumaTolerance[52] = {0,  0,  0,  0,  0,  1,  1,  2,  3,  3,  4,  4,   5,   5,   6,   7,  8,  9,
                                        10, 11, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,  32,  35,  38,  41, 44, 47,
                                        50, 53, 56, 60, 64, 69, 74, 79, 84, 90, 96, 102, 108, 114, 120, 127};
// Grows more slowly than the luma table above index 20, so doubled entries pass 24 only from index
// 23 on.
const uint8_t kTextChromaTolerance[52] = {0,  0,  0,  0,  0,  1,  1,  2,  3,  3,  4,  4,  5,  5,  6,  7,  8,  9,
                                          10, 11, 12, 12, 12, 13, 15, 16, 18, 19, 21, 22, 24, 26, 28, 30, 33, 35,
                                          37, 39, 42, 45, 48, 51, 55, 59, 63, 67, 72, 76, 81, 85, 90, 96};

namespace {

// Step i measures row i and column i together, so a single outer loop yields both halves of the
// result. With n = 8 only bits 0-7 and 16-23 can be set. A row running from 10 to 14 under
// tolerance 4 sets its mask bit but does not raise flatCounts, which counts lines of range 0 only.
uint32_t LineRanges(const uint8_t* block, int64_t stride, int32_t n, int32_t tolerance, uint16_t* flatCounts,
                    uint8_t* rowRanges, uint8_t* colRanges) {
    uint32_t rowMask = 0, colMask = 0, constRows = 0, constCols = 0;
    for (int32_t i = 0; i < n; ++i) {
        int rmin = 255, rmax = 0, cmin = 255, cmax = 0;
        for (int32_t k = 0; k < n; ++k) {
            const int r = block[i * stride + k], c = block[k * stride + i];
            rmin = std::min(rmin, r), rmax = std::max(rmax, r);
            cmin = std::min(cmin, c), cmax = std::max(cmax, c);
        }
        rowRanges[i] = static_cast<uint8_t>(rmax - rmin);
        colRanges[i] = static_cast<uint8_t>(cmax - cmin);
        if (rmax - rmin <= tolerance) {
            rowMask |= 1u << i;
            constRows += rmax == rmin ? 1 : 0;
        }
        if (cmax - cmin <= tolerance) {
            colMask |= 1u << i;
            constCols += cmax == cmin ? 1 : 0;
        }
    }
    flatCounts[0] = static_cast<uint16_t>(constRows);
    flatCounts[1] = static_cast<uint16_t>(constCols);
    return (colMask << 16) | rowMask;
}

// Capping a range at tolerance + 1 makes all lines beyond the tolerance cost the same, so one very
// busy line cannot outweigh several good ones. With tolerance 4, ranges 0, 3 and 90 add 0 + 3 + 5
// = 8. Sixteen byte ranges sum to at most 4080, so the row sum never carries into the column half.
uint32_t ClippedSums(const uint8_t* rows, const uint8_t* cols, int32_t n, int32_t tolerance) {
    uint32_t r = 0, c = 0;
    for (int32_t i = 0; i < n; ++i) {
        r += static_cast<uint32_t>(std::min<int32_t>(rows[i], tolerance + 1));
        c += static_cast<uint32_t>(std::min<int32_t>(cols[i], tolerance + 1));
    }
    return (c << 16) | r;
}

}  // namespace

uint32_t rvcCEncTextQuantRecon::LineRanges16x16(const uint8_t* block, int64_t stride, int32_t threshold,
                                                uint16_t* flatCounts, uint8_t* ranges) {
    return LineRanges(block, stride, 16, threshold, flatCounts, ranges, ranges + 16);
}
uint32_t rvcCEncTextQuantRecon::LineRanges8x8(const uint8_t* block, int64_t stride, int32_t threshold,
                                              uint16_t* flatCounts, uint8_t* ranges) {
    return LineRanges(block, stride, 8, threshold, flatCounts, ranges, ranges + 8);
}
uint32_t rvcCEncTextQuantRecon::ClampSum16x16(const uint8_t* w, int32_t t) { return ClippedSums(w, w + 16, 16, t); }
uint32_t rvcCEncTextQuantRecon::ClampSum8x8(const uint8_t* w, int32_t t) { return ClippedSums(w, w + 8, 8, t); }

uint32_t rvcCEncTextQuantRecon::PopCount16(uint32_t mask) {
    uint32_t n = 0;
    // mask & (mask - 1) clears the lowest set bit, so the loop runs once per set bit: 0b1010
    // becomes 0b1000, then 0, giving 2.
    for (mask &= 0xFFFF; mask; mask &= mask - 1) ++n;
    return n;
}

uint32_t rvcCEncTextQuantRecon::LowestSetBit16(uint32_t mask) {
    mask &= 0xFFFF;
    // Besides giving the agreed answer for an empty mask, this return keeps the search below from
    // running past bit 15 without end.
    if (mask == 0) return 255;
    uint32_t i = 0;
    while (!(mask & (1u << i))) ++i;
    return i;
}

rvcTextLineKernels rvcSelectTextLineKernels(uint32_t cpuWord) {
    rvcTextLineKernels k{rvcCEncTextQuantRecon::LineRanges16x16, rvcCEncTextQuantRecon::LineRanges8x8,
                         rvcCEncTextQuantRecon::ClampSum16x16, rvcCEncTextQuantRecon::ClampSum8x8};
#if defined(__x86_64__)
    if (cpuWord & ns_util::cpuflag::sse2)
        k = {tqr_forms::rvcCEncTextQuantRecon_kernel6_sse2, tqr_forms::rvcCEncTextQuantRecon_kernel5_sse2,
             tqr_forms::rvcCEncTextQuantRecon_kernel8_sse2, tqr_forms::rvcCEncTextQuantRecon_kernel7_sse2};
    // The SSE4.1 forms replace only the two line-range kernels and here need both bits; the
    // clamped sums keep the SSE2 forms assigned just above.
    if ((cpuWord & ns_util::cpuflag::sse2) && (cpuWord & ns_util::cpuflag::sse41)) {
        k.LineRanges16x16 = tqr_forms::rvcCEncTextQuantRecon_kernel6_sse41;
        k.LineRanges8x8 = tqr_forms::rvcCEncTextQuantRecon_kernel5_sse41;
    }
#else
    (void)cpuWord;
#endif
    return k;
}

uint32_t rvc_bsf32(uint32_t mask) {
    mask &= 0xFFFF;
    // __builtin_ctz is undefined for 0, so the empty mask is answered before the call, with the
    // same 255 as LowestSetBit16.
    return mask == 0 ? 255u : static_cast<uint32_t>(__builtin_ctz(mask));
}

// The argument is the count held in isaLevelCount_, not a CPU word. Rows must follow the field
// order of rvcTextKernelRow, which puts the 8x8 form before the 16x16 one, the reverse of
// rvcTextLineKernels. The bit operations are the plain ones in each row.
const rvcTextKernelRow& rvc_tqr_level_table(uint32_t level) {
    using TQ = rvcCEncTextQuantRecon;
#if defined(__x86_64__)
    static const rvcTextKernelRow rows[3] = {
        {TQ::ClampSum8x8, TQ::ClampSum16x16, TQ::LineRanges8x8, TQ::LineRanges16x16, TQ::PopCount16,
         TQ::LowestSetBit16},
        {tqr_forms::rvcCEncTextQuantRecon_kernel7_sse2, tqr_forms::rvcCEncTextQuantRecon_kernel8_sse2,
         tqr_forms::rvcCEncTextQuantRecon_kernel5_sse2, tqr_forms::rvcCEncTextQuantRecon_kernel6_sse2, TQ::PopCount16,
         TQ::LowestSetBit16},
        {tqr_forms::rvcCEncTextQuantRecon_kernel7_sse2, tqr_forms::rvcCEncTextQuantRecon_kernel8_sse2,
         tqr_forms::rvcCEncTextQuantRecon_kernel5_sse41, tqr_forms::rvcCEncTextQuantRecon_kernel6_sse41, TQ::PopCount16,
         TQ::LowestSetBit16},
    };
    // Levels above 2 share the last row, so the index stays inside the table.
    return rows[level > 2 ? 2 : level];
#else
    (void)level;
    static const rvcTextKernelRow row = {TQ::ClampSum8x8,     TQ::ClampSum16x16, TQ::LineRanges8x8,
                                         TQ::LineRanges16x16, TQ::PopCount16,    TQ::LowestSetBit16};
    return row;
#endif
}

// Sets up two separate dispatch paths: the slots, through which AnalyzeBlock calls the flat-line
// and map-line routines, and isaLevelCount_, which selects the table row for its range, sum and
// bit kernels. Changing a range kernel in the slots alone therefore does not affect AnalyzeBlock.
// The context is kept as a plain pointer and not freed here, so it must outlive the object.
rvcCEncTextQuantRecon::rvcCEncTextQuantRecon(uint32_t instanceId, ns_util::rvcResult* result, uint32_t cpuWord,
                                             rvcScTextContext* context)
    : ctx_(context), instanceId_(instanceId) {
    if (result != nullptr) *result = 0;
#if defined(__x86_64__)
    if (cpuWord & ns_util::cpuflag::sse2) {
        slots.LineRanges8x8 = tqr_forms::rvcCEncTextQuantRecon_kernel5_sse2;
        slots.LineRanges16x16 = tqr_forms::rvcCEncTextQuantRecon_kernel6_sse2;
        slots.ClampSum8x8 = tqr_forms::rvcCEncTextQuantRecon_kernel7_sse2;
        slots.ClampSum16x16 = tqr_forms::rvcCEncTextQuantRecon_kernel8_sse2;
    }
    // Tested after SSE2 so that these two assignments override the SSE2 line ranges.
    if (cpuWord & ns_util::cpuflag::sse41) {
        slots.LineRanges8x8 = tqr_forms::rvcCEncTextQuantRecon_kernel5_sse41;
        slots.LineRanges16x16 = tqr_forms::rvcCEncTextQuantRecon_kernel6_sse41;
    }
    if (cpuWord & ns_util::cpuflag::popcnt) slots.PopCount16 = rvc_popcnt32;
#endif
    if (cpuWord & ns_util::cpuflag::present) slots.LowestSetBit16 = rvc_bsf32;
    isaLevelCount_ = static_cast<uint8_t>(((cpuWord & ns_util::cpuflag::sse2) ? 1 : 0) +
                                          ((cpuWord & ns_util::cpuflag::sse41) ? 1 : 0));
    // 32 bytes hold the 16 row and 16 column ranges of a luma block; an 8x8 block uses the first
    // 16.
    analysisScratch_ = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(32, ns_util::rvcTag(0xB5, instanceId)));
    if (analysisScratch_ == nullptr && result != nullptr) *result = text_quant_error::kMemory;
}

rvcCEncTextQuantRecon::~rvcCEncTextQuantRecon() { ns_util::rvcAlignedFree(analysisScratch_); }

rvcCEncTextQuantRecon* rvcCreateEncTextQuantRecon(uint32_t instanceId, ns_util::rvcResult* result, uint32_t cpuWord,
                                                  rvcScTextContext* context) {
    // The status is collected in a local variable, so a failed scratch allocation is noticed even
    // when the caller passes no result pointer. The caller gets either a complete object, which it
    // then owns, or null.
    ns_util::rvcResult r = 0;
    auto* p = new (std::nothrow) rvcCEncTextQuantRecon(instanceId, &r, cpuWord, context);
    if (p == nullptr) r = text_quant_error::kMemory;
    if (result != nullptr) *result = r;
    if (p != nullptr && ns_util::rvcFailed(r)) {
        delete p;
        return nullptr;
    }
    return p;
}

// Greedy clustering: the most frequent value not yet merged seeds a colour and absorbs later
// values close to it. The input order matters, since values with the seed's count must follow it
// in ascending order, ahead of all rarer ones. merged is indexed by position in sorted, not by
// sample value.
int32_t rvcCEncTextQuantRecon::MergeColours(const uint8_t* sorted, const int32_t* hist, int32_t n, int32_t merge,
                                            uint8_t* palette) {
    int32_t colours = 0;
    bool merged[256] = {};
    for (int32_t p = 0; p < n; ++p) {
        if (merged[p]) continue;
        merged[p] = true;
        int32_t c = sorted[p], last = 0;
        bool pending = false, skipping = false;
        // Moves the colour to the midpoint between the seed and the last value merged from the
        // equal-count run. It waits for the end of the run so that distances within the run are
        // measured from the seed itself.
        auto settle = [&]() {
            if (pending) c = (c + last) >> 1;
            pending = false;
        };
        for (int32_t q = p + 1; q < n; ++q) {
            if (merged[q]) continue;
            const int32_t qv = sorted[q], qc = hist[qv];
            // Equally frequent values have equal claim to be the colour, so they may span 2 *
            // merge and the midpoint stays within merge of both ends. With merge 3 and values 100,
            // 104 and 106 occurring 5 times each, 104 and 106 join (6 <= 6, 6 * 5 = 30 < 192) and
            // the colour becomes (100 + 106) >> 1 = 103.
            if (qc == hist[sorted[p]]) {
                if (skipping) continue;
                const auto d = static_cast<uint16_t>(qv - c);
                if (d <= 2 * merge && d * qc < 192) {
                    merged[q] = true;
                    last = qv;
                    pending = true;
                } else {
                    settle();
                    // The values ascend within the run, so later ones lie farther from the seed;
                    // the rest of the run is left to seed or join other colours.
                    skipping = true;
                }
            } else {
                settle();
                const int32_t d = std::abs(qv - c);
                // Rarer values join without moving the colour. The product bounds the total error
                // one value may add: a distance of 4 is accepted for 47 samples (188) but not for
                // 48 (192).
                if (d <= merge && d * qc < 192) merged[q] = true;
            }
        }
        // Needed when the equal-count run reaches the end of the list, where no later value has
        // triggered the midpoint step.
        settle();
        palette[colours++] = static_cast<uint8_t>(c);
    }
    return colours;
}

namespace {

int32_t ColourIndex(const rvcTextPlane& p, uint8_t colour) {
    for (int32_t ci = 0; ci < p.paletteCount; ++ci)
        if (p.palette[ci] == colour) return ci;
    return 0;
}

// Lines of the current direction that are not flat and map to one colour.
void RecheckLines(rvcTextPlane* p) {
    // Works for rows and columns alike because Sample follows p->dir. The map must already hold
    // the palette colours, since lines are compared by mapped colour and not by source value.
    for (int32_t i = 0; i < p->size; ++i) {
        if (p->mask & (1u << i)) continue;
        const uint8_t c0 = p->map[p->Sample(i, 0)];
        bool one = true;
        for (int32_t k = 1; k < p->size && one; ++k) one = p->map[p->Sample(i, k)] == c0;
        if (!one) continue;
        p->mask |= 1u << i;
        p->count += 1;
        p->first = std::min(p->first, i);
        // The line's samples leave the palette's share, so a colour used only by such lines drops
        // to 0 and AnalyzeBlock can discard it. CodeFlatLines later codes the line from its source
        // samples, not from this colour.
        p->colourCount[ColourIndex(*p, c0)] -= p->size;
    }
}

}  // namespace

void rvcCEncTextQuantRecon::FlatRowsMasked(rvcTextPlane* p) { RecheckLines(p); }
void rvcCEncTextQuantRecon::FlatColsMasked(rvcTextPlane* p) { RecheckLines(p); }
void rvcCEncTextQuantRecon::FlatRowsAll(rvcTextPlane* p) {
    // A plane without flat lines: its rows are checked and it turns to rows
    // when one of them becomes flat.
    p->dir = 0;
    // Starts at size, above any line index, so that the minimum taken in RecheckLines finds the
    // first new flat line. It returns to 0 below if there is none.
    p->first = p->size;
    RecheckLines(p);
    if (p->mask == 0) {
        p->dir = 2;
        p->first = 0;
    }
}

void rvcCEncTextQuantRecon::MapLine(uint8_t* out, int64_t outStep, const uint8_t* src, int64_t srcStep,
                                    const uint8_t* map, int32_t n, int64_t, int32_t) {
    for (int32_t k = 0; k < n; ++k) out[k * outStep] = map[src[k * srcStep]];
}

// Must run in ascending k, because a is the sample just written; for k = 0 it lies before the
// block, as does u on the first line. Both tests are strict, so ties favour the palette colour,
// then u. With s = 100, p = 104, u = 101 and a = 100, u beats p (1 < 4) and a beats u (0 < 1),
// giving 100.
void rvcCEncTextQuantRecon::MapLinePredicted(uint8_t* out, int64_t outStep, const uint8_t* src, int64_t srcStep,
                                             const uint8_t* map, int32_t n, int64_t upOffset, int32_t paletteCount) {
    if (paletteCount <= 2) {
        MapLine(out, outStep, src, srcStep, map, n, upOffset, paletteCount);
        return;
    }
    for (int32_t k = 0; k < n; ++k) {
        const int32_t s = src[k * srcStep], p = map[s];
        const int32_t u = out[k * outStep + upOffset];
        const int32_t a = out[(k - 1) * outStep];
        const int32_t cand = std::abs(s - u) < std::abs(s - p) ? u : p;
        out[k * outStep] = static_cast<uint8_t>(std::abs(s - a) < std::abs(s - cand) ? a : cand);
    }
}

// Expects first_flat to be set and line_value_count to be 0 in the record. Lines are coded from
// the source as a rounded mean or a linear ramp.
void rvcCEncTextQuantRecon::CodeFlatLines(const rvcTextPlane& pl, uint8_t* out, int64_t os, rvcScTextBlock* rec) const {
    const int32_t size = pl.size, lg = pl.lg, dir = pl.dir;
    const uint32_t mask = pl.mask;
    auto outAt = [&](int32_t line, int32_t k) -> uint8_t& {
        return dir == 1 ? out[k * os + line] : out[line * os + k];
    };
    std::memset(rec->line_value_map, 0xFF, sizeof(rec->line_value_map));
    // The weights skip 7 so that one table serves both sizes: entry 7 is 8 and entry 15 is 16, the
    // full weight for 8 and 16 samples. A ramp thus hits its first and last sample exactly.
    static const int32_t W[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Both flags can hold only for two or more flat lines; with a single one they start, and stay,
    // at 0.
    uint8_t noRamp = pl.count > 1 ? 1 : 0, allPred = pl.count > 1 ? 1 : 0;
    for (int32_t i = rec->first_flat; i < size; ++i) {
        if (!(mask & (1u << i))) continue;
        // Without a text neighbour on the relevant side the predictor stays 0, and line_delta
        // carries the value itself.
        int32_t predictor = 0;
        if (dir == 0 && ctx_->left_text) predictor = out[i * os - 1];
        if (dir == 1 && ctx_->upper_text) predictor = out[-os + i];
        int32_t s[16], sum = 0;
        for (int32_t k = 0; k < size; ++k) sum += s[k] = pl.Sample(i, k);
        const int32_t mean = (sum + (1 << (lg - 1))) >> lg;
        bool ramp = false;
        uint8_t rampLine[16];
        // A ramp needs different end samples and no change of direction between them; equal
        // neighbouring samples are allowed. So 10, 10, 12, 15 qualifies, while 10, 12, 11, 15 does
        // not.
        if (s[0] != s[size - 1]) {
            int32_t k = 1;
            while (k < size && s[k] == s[0]) ++k;
            int32_t sign = 0;
            bool monotonic = true;
            for (; k < size && monotonic; ++k) {
                const int32_t d = s[k] - s[k - 1];
                if (d == 0) continue;
                const int32_t sg = d > 0 ? 1 : -1;
                if (sign != 0 && sg != sign) monotonic = false;
                sign = sg;
            }
            if (monotonic) {
                int32_t errRamp = 0, errMean = 0;
                for (int32_t j = 0; j < size; ++j) {
                    // Adds half the divisor before the shift to round. For 16 samples from 10 to
                    // 50, entry 4 is 10 + ((8 + 40 * 4) >> 4) = 20.
                    rampLine[j] = static_cast<uint8_t>(s[0] + (((1 << (lg - 1)) + (s[size - 1] - s[0]) * W[j]) >> lg));
                    errRamp += std::abs(rampLine[j] - s[j]);
                    errMean += std::abs(s[j] - mean);
                }
                // On equal error the constant line wins.
                ramp = errRamp < errMean;
            }
        }
        int32_t value;
        if (ramp) {
            value = s[0];
            rec->ramp_delta[i] = static_cast<int16_t>(s[size - 1] - s[0]);
            for (int32_t k = 0; k < size; ++k) outAt(i, k) = rampLine[k];
            noRamp = 0;
        } else {
            value = mean;
            rec->ramp_delta[i] = 0;
            for (int32_t k = 0; k < size; ++k) outAt(i, k) = static_cast<uint8_t>(mean);
        }
        rec->line_delta[i] = static_cast<int16_t>(value - predictor);
        if (rec->line_delta[i] != 0) allPred = 0;
        // Distinct values are numbered in order of first appearance; a ramp enters with its first
        // sample. With at most 16 lines, an index never reaches the 0xFF marker.
        if (rec->line_value_map[value] == 0xFF) rec->line_value_map[value] = rec->line_value_count++;
    }
    rec->no_ramp = noRamp;
    rec->all_predicted = static_cast<uint8_t>(allPred && noRamp);
    // Excludes all_predicted, so at most one of the two flags is set.
    rec->single_value = static_cast<uint8_t>(rec->line_value_count == 1 && noRamp && !rec->all_predicted);
}

// CodeFlatLines must have run first: in smooth mode a line reads the reconstructed line before it,
// which may be a flat one. For columns, the step along the line is the stride and the previous
// line is one byte to the left.
void rvcCEncTextQuantRecon::MapPalette(uint8_t* out, int64_t os, const rvcTextPlane& pl, bool smooth) const {
    const rvcTextMapLineFn line = smooth ? slots.MapLinePredicted : slots.MapLine;
    const bool columns = pl.dir == 1;
    for (int32_t i = 0; i < pl.size; ++i) {
        if (pl.mask & (1u << i)) continue;
        if (columns)
            line(out + i, os, pl.src + i, pl.size, pl.map, pl.size, -1, pl.paletteCount);
        else
            line(out + i * os, 1, pl.src + i * pl.size, 1, pl.map, pl.size, -os, pl.paletteCount);
    }
}

ns_util::rvcResult rvcCEncTextQuantRecon::AnalyzeBlock(uint8_t* out, const uint8_t* src, int32_t plane, uint8_t merge,
                                                       uint8_t flat) {
    const rvcTextKernelRow& k = rvc_tqr_level_table(isaLevelCount_);
    rvcTextPlane pl;
    pl.src = src;
    pl.size = plane == 0 ? 16 : 8;
    pl.lg = plane == 0 ? 4 : 3;
    const int32_t size = pl.size;
    const int64_t os = plane == 0 ? ctx_->luma_stride : ctx_->luma_stride / 2;
    rvcScTextBlock& rec = ctx_->blocks[plane];
    // 1. Lines.
    const int32_t t = std::min<int32_t>(flat, 24);
    uint16_t flatCounts[2] = {0, 0};
    const uint32_t res = size == 16 ? k.LineRanges16x16(src, size, t, flatCounts, analysisScratch_)
                                    : k.LineRanges8x8(src, size, t, flatCounts, analysisScratch_);
    // The direction with more exactly constant lines wins, and the clamped sums break a tie, with
    // rows preferred if these are equal too. The chosen mask is never empty: if only one direction
    // has lines within tolerance, its sum is the smaller. When res is 0, dir stays 2 and samples
    // are read by rows.
    if (res != 0) {
        const uint32_t r = flatCounts[0], c = flatCounts[1];
        bool rows;
        if (r == uint32_t(size) || r > c)
            rows = true;
        else if (r < c)
            rows = false;
        else {
            const uint32_t sums =
                size == 16 ? k.ClampSum16x16(analysisScratch_, t) : k.ClampSum8x8(analysisScratch_, t);
            rows = (sums & 0xFFFF) <= (sums >> 16);
        }
        pl.dir = rows ? 0 : 1;
        pl.mask = rows ? (res & 0xFFFF) : (res >> 16);
    }
    pl.count = static_cast<int32_t>(k.PopCount16(pl.mask));
    pl.first = pl.mask ? static_cast<int32_t>(k.LowestSetBit16(pl.mask)) : 0;
    // 2. Palette of the samples outside the flat lines.
    for (int v = 0; v < 256; ++v) pl.map[v] = static_cast<uint8_t>(v);
    if (pl.count < size) {
        int32_t hist[256] = {};
        uint8_t order[256];
        int32_t distinct = 0;
        for (int32_t i = 0; i < size; ++i) {
            if (pl.mask & (1u << i)) continue;
            for (int32_t j = 0; j < size; ++j) {
                const uint8_t v = pl.Sample(i, j);
                if (hist[v]++ == 0) order[distinct++] = v;
            }
        }
        // One or two values need no merging: the map stays the identity and these samples keep
        // their exact values. A lone value is stored twice, with a count of 0 for the copy, so the
        // palette size is still 2.
        if (distinct <= 2) {
            pl.paletteCount = 2;
            pl.palette[0] = order[0];
            pl.palette[1] = distinct > 1 ? order[1] : order[0];
            pl.colourCount[0] = hist[order[0]];
            pl.colourCount[1] = distinct > 1 ? hist[order[1]] : 0;
        } else {
            // Sort by count, descending; equal counts in ascending value order.
            uint8_t sorted[256];
            int32_t n = 0;
            for (int v = 0; v < 256; ++v) {
                if (!hist[v]) continue;
                int32_t at = n;
                // Values arrive in ascending order and go in front of the first strictly smaller
                // count, so equal counts stay ascending, as MergeColours requires.
                for (int32_t j = 0; j < n; ++j)
                    if (hist[sorted[j]] < hist[v]) {
                        at = j;
                        break;
                    }
                std::memmove(sorted + at + 1, sorted + at, size_t(n - at));
                sorted[at] = static_cast<uint8_t>(v);
                ++n;
            }
            pl.paletteCount = MergeColours(sorted, hist, n, merge, pl.palette);
            // Assignment of every occurring value to its nearest colour within the tolerance.
            int16_t owner[256];
            std::fill(std::begin(owner), std::end(owner), int16_t{-1});
            for (int32_t ci = 0; ci < pl.paletteCount; ++ci) {
                const int32_t c = pl.palette[ci];
                for (int32_t v = std::max(0, c - merge); v <= std::min(255, c + merge); ++v) {
                    if (!hist[v]) continue;
                    if (owner[v] < 0) {
                        owner[v] = static_cast<int16_t>(ci);
                        pl.colourCount[ci] += hist[v];
                    } else if (std::abs(v - c) < std::abs(v - pl.palette[owner[v]])) {
                        pl.colourCount[owner[v]] -= hist[v];
                        owner[v] = static_cast<int16_t>(ci);
                        pl.colourCount[ci] += hist[v];
                    }
                }
            }
            for (int v = 0; v < 256; ++v)
                if (owner[v] >= 0) pl.map[v] = pl.palette[owner[v]];
            // Lines whose samples all take one colour become flat.
            if (flat > 24) {
                if (pl.dir == 0)
                    slots.FlatRowsMasked(&pl);
                else if (pl.dir == 1)
                    slots.FlatColsMasked(&pl);
                else
                    slots.FlatRowsAll(&pl);
            }
            // Compacts the palette in place after the recheck has lowered the counts. The map
            // holds colour values rather than indices, so it stays valid. If the recheck made all
            // lines flat, the palette ends up empty.
            int32_t kept = 0;
            for (int32_t ci = 0; ci < pl.paletteCount; ++ci)
                if (pl.colourCount[ci] > 0) {
                    pl.palette[kept] = pl.palette[ci];
                    pl.colourCount[kept] = pl.colourCount[ci];
                    ++kept;
                }
            pl.paletteCount = kept;
        }
    }
    paletteSize_ = pl.paletteCount;
    rec.palette_size = pl.paletteCount;
    std::memcpy(rec.palette, pl.palette, size_t(pl.paletteCount));
    // Reset here because CodeFlatLines increments the count and is skipped for blocks without flat
    // lines. In that case line_value_map, line_delta and ramp_delta keep their earlier contents,
    // so flat_mask decides whether they apply.
    rec.line_value_count = 0;
    rec.all_predicted = rec.no_ramp = rec.single_value = 0;
    rec.direction = static_cast<uint8_t>(pl.dir);
    rec.flat_mask = static_cast<uint16_t>(pl.mask);
    rec.flat_count = static_cast<uint8_t>(pl.count);
    rec.first_flat = static_cast<uint8_t>(pl.mask ? pl.first : 0);
    // 3. Flat lines.
    if (pl.mask != 0) CodeFlatLines(pl, out, os, &rec);
    // 4. The other lines from the palette.
    if (pl.count < size) MapPalette(out, os, pl, ctx_->left_text && ctx_->upper_text);
    return 0;
}

}  // namespace ns_avc
