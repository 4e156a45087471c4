// The per-macroblock rules of the screen-content mode decision: the text
// information a macroblock carries (content class and two measures), the
// test whether an inter prediction leaves strong local differences, the
// noisy-copy test, the text macroblock's quantisation tolerances, the QP of
// a static macroblock re-coded finer and of a copy hint, the block-copy
// window and match test, and the screen-content early skip.
//
// Pure functions over the caller's samples and values; callable from any
// thread.
#pragma once

#include <cstdint>

namespace ns_avc {

// Content classes: 0 ordinary content, 1..3 screen content (text, graphics).
struct rvcScTextInfo {
    uint8_t textClass = 0;
    uint8_t textParamA = 0;  // local contrast of the text (measure A)
    uint8_t textParamB = 0;  // density of the text (measure B)
};

// The macroblock's record as the text cursor shows it: class 0 unless the
// information is enabled (exactly 1) and the class byte is 0..3; the two
// measures are read only for such a class.
rvcScTextInfo rvcScReadTextInfo(uint32_t enabled, const uint8_t* classByte, const uint8_t* measureA,
                                const uint8_t* measureB);

// Whether the 16x16 prediction leaves strong local differences: per 8x8
// quadrant the OR of |source - prediction|, against a threshold of 64, 32,
// 16 or 8 by measure A (halved when measure B is 4 or less); one quadrant
// suffices, two when measure B is 8 or more.
bool rvcScInterResidualStrong(const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride,
                              const rvcScTextInfo& info);

// Whether a copy's difference is a field of small changes: some 8x8 quadrant
// with 32 or more differing samples while the OR of all differences is below 20.
bool rvcScNoisyCopy(const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride);

// The tolerances the text macroblock is quantised with (merge a, flat d) for
// luma and chroma at QP q.
struct rvcScTextTolerances {
    uint8_t lumaMerge = 0, lumaFlat = 0, chromaMerge = 0, chromaFlat = 0;
};
rvcScTextTolerances rvcScTextParameters(int32_t q, const rvcScTextInfo& info);

// The finer QP of a static macroblock re-coded at a QP of its own: at least
// 18 and 3 below the co-located QP, within -26..+25 of the previous coded
// macroblock's QP. *refine = 0 (and the current QP is returned) when the new
// QP would not lie at least 3 below the co-located one.
int32_t rvcScStaticRefinementQp(int32_t colocatedQp, int32_t previousQp, int32_t currentQp, int32_t* refine);

// The QP of a text macroblock with a copy hint's QP offset c: unchanged for
// c = 0 or c < -2, else max(24, qp - c - 2).
int32_t rvcScCopyHintQp(int32_t qp, int32_t offset);

// The block-copy search window in whole samples (x min, x max, y min, y max):
// each bound 19 samples inside the picture and the search range.
void rvcScCopyWindow(int32_t mbX, int32_t mbY, int32_t widthPx, int32_t heightPx, int32_t range, int32_t window[4]);

// Whether a candidate copy matches: tolerance 0 needs a luma SAD of 0 and
// equal chroma; tolerance 1 or 2 also takes a SAD below 256 when every luma
// sample lies within the tolerance, and then chroma within it too.
struct rvcScCopyBlock {
    const uint8_t* y = nullptr;  // 16x16
    int64_t strideY = 0;
    const uint8_t* cb = nullptr;  // 8x8
    const uint8_t* cr = nullptr;
    int64_t strideC = 0;
};
bool rvcScCopyMatches(const rvcScCopyBlock& source, const rvcScCopyBlock& candidate, uint32_t lumaSad,
                      int32_t tolerance);

// The screen-content early skip: whether the macroblock is coded at once
// (at zero displacement when matched in place, else at its displacement).
// matchValue: -1 no match map, 0 not matched, 1 in place, 2 displaced.
// *earlySkip = 1 for a macroblock matched in place.
struct rvcScEarlySkipInput {
    int32_t backgroundMode = 0;  // 0 match map only, 1 with the background analysis
    int32_t matchValue = -1;
    int32_t matchTolerance = 0;
    int32_t staticFromRef = 0;
    int32_t staticRefine = 0;
};
bool rvcScTryEarlySkip(const rvcScEarlySkipInput& in, int32_t* earlySkip);

}  // namespace ns_avc
