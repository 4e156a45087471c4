/*
 * Judges one macroblock of screen content at a time: whether a prediction or copy is good enough,
 * which tolerances and QP it gets, and where a copy may be looked for. The record made by
 * rvcScReadTextInfo feeds the residual test and the text tolerances. rvcScCopyWindow bounds a
 * copy's vector and rvcScCopyMatches accepts or refuses the block found. No function keeps state,
 * so the caller carries each result to the next step.
 */
#include "codec/enc_core/md_screen_content.h"

#include <algorithm>

#include "codec/enc_analysis/text_quant_recon.h"

namespace ns_avc {

namespace {

int32_t AbsDiff(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }

// Whether every sample of an n x n block lies within `tolerance` of the other's.
bool WithinTolerance(const uint8_t* a, int64_t strideA, const uint8_t* b, int64_t strideB, int32_t n,
                     int32_t tolerance) {
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            if (AbsDiff(a[y * strideA + x], b[y * strideB + x]) > tolerance) return false;
    return true;
}

}  // namespace

rvcScTextInfo rvcScReadTextInfo(uint32_t enabled, const uint8_t* classByte, const uint8_t* measureA,
                                const uint8_t* measureB) {
    rvcScTextInfo info;
    if (enabled != 1 || classByte == nullptr || *classByte > 3) return info;
    info.textClass = *classByte;
    info.textParamA = measureA != nullptr ? *measureA : 0;
    info.textParamB = measureB != nullptr ? *measureB : 0;
    return info;
}

bool rvcScInterResidualStrong(const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride,
                              const rvcScTextInfo& info) {
    // With textParamA 40 and textParamB 3 the threshold is 32, then halved to 16.
    int32_t threshold = info.textParamA >= 64 ? 64 : info.textParamA >= 32 ? 32 : info.textParamA >= 16 ? 16 : 8;
    if (info.textParamB <= 4) threshold >>= 1;
    int32_t strong = 0;
    for (int32_t q = 0; q < 4; ++q) {
        const int32_t bx = (q & 1) * 8, by = (q >> 1) * 8;
        int32_t v = 0;
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
                v |= AbsDiff(src[(by + y) * srcStride + bx + x], pred[(by + y) * predStride + bx + x]);
        // The threshold is a power of two, so the OR reaches it exactly when one of the 64
        // differences does.
        if (v >= threshold) ++strong;
    }
    return info.textParamB >= 8 ? strong >= 2 : strong >= 1;
}

bool rvcScNoisyCopy(const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride) {
    int32_t orAll = 0;
    bool denseQuadrant = false;
    for (int32_t q = 0; q < 4; ++q) {
        const int32_t bx = (q & 1) * 8, by = (q >> 1) * 8;
        int32_t differing = 0;
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                const int32_t d = AbsDiff(src[(by + y) * srcStride + bx + x], pred[(by + y) * predStride + bx + x]);
                orAll |= d;
                differing += d != 0;
            }
        if (differing >= 32) denseQuadrant = true;
    }
    // The OR can exceed the largest difference: 16 and 4 give 20 and fail, though both lie below
    // the limit.
    return denseQuadrant && orAll < 20;
}

rvcScTextTolerances rvcScTextParameters(int32_t q, const rvcScTextInfo& info) {
    q = std::clamp(q, 0, 51);
    rvcScTextTolerances t;
    t.lumaMerge = kTextLumaTolerance[q];
    t.chromaMerge = kTextChromaTolerance[q];
    t.lumaFlat = static_cast<uint8_t>(2 * t.lumaMerge);
    t.chromaFlat = static_cast<uint8_t>(2 * t.chromaMerge);
    const int32_t sparseLimit = info.textParamB <= 4 ? 80 : 64;
    // Classes 2 and 3, and sparse text of limited contrast, get fixed tolerances that no longer
    // follow the QP.
    if (info.textClass >= 2 || (info.textParamB <= 8 && info.textParamA <= sparseLimit)) {
        t.lumaMerge = 1;
        t.lumaFlat = 2;
        t.chromaMerge = 8;
        t.chromaFlat = 16;
    } else if (t.lumaFlat >= info.textParamA) {
        // The flat tolerance stays below the text's own contrast (an 8-bit
        // value: a contrast of 0 leaves the widest tolerance).
        t.lumaFlat = static_cast<uint8_t>(info.textParamA - 1);
        // With textParamA 10 and a flat tolerance of 12, flat becomes 9 and merge 4.
        t.lumaMerge = static_cast<uint8_t>(t.lumaFlat >> 1);
    }
    return t;
}

int32_t rvcScStaticRefinementQp(int32_t colocatedQp, int32_t previousQp, int32_t currentQp, int32_t* refine) {
    int32_t qp = std::max(18, colocatedQp - 3);
    // A co-located QP of 30 after a previous QP of 28 gives 27 and refines; one of 20 stops at 18,
    // only 2 lower, and does not. The clamp comes last, so the previous QP's window outranks the
    // floor of 18.
    qp = std::clamp(qp, previousQp - 26, previousQp + 25);
    if (static_cast<int8_t>(colocatedQp - qp) >= 3) {
        *refine = 1;
        return qp;
    }
    *refine = 0;
    return currentQp;
}

int32_t rvcScCopyHintQp(int32_t qp, int32_t offset) {
    if (offset == 0 || offset < -2) return qp;
    // QP 30 with offset 4 gives 24, and with offset -2 stays 30; a QP of 20 is lifted to 24.
    return std::max(24, qp - offset - 2);
}

void rvcScCopyWindow(int32_t mbX, int32_t mbY, int32_t widthPx, int32_t heightPx, int32_t range, int32_t window[4]) {
    // Away from the picture's edges a range of 64 gives -45..45, while a range of 16 gives 3 and
    // -3, an empty window.
    window[0] = std::max(-16 * mbX, -range) + 19;
    window[1] = std::min(widthPx - 16 * (mbX + 1), range) - 19;
    window[2] = std::max(-16 * mbY, -range) + 19;
    window[3] = std::min(heightPx - 16 * (mbY + 1), range) - 19;
}

bool rvcScCopyMatches(const rvcScCopyBlock& source, const rvcScCopyBlock& candidate, uint32_t lumaSad,
                      int32_t tolerance) {
    tolerance = std::clamp(tolerance, 0, 2);
    bool found = lumaSad == 0;
    // The SAD limit spares the sample scan for distant blocks. It also refuses a block whose 256
    // samples all differ by 1, since that SAD is 256.
    if (!found && tolerance > 0 && lumaSad < 256)
        found = WithinTolerance(source.y, source.strideY, candidate.y, candidate.strideY, 16, tolerance);
    if (!found) return false;
    return WithinTolerance(source.cb, source.strideC, candidate.cb, candidate.strideC, 8, tolerance) &&
           WithinTolerance(source.cr, source.strideC, candidate.cr, candidate.strideC, 8, tolerance);
}

bool rvcScTryEarlySkip(const rvcScEarlySkipInput& in, int32_t* earlySkip) {
    if (in.backgroundMode == 0 && (in.matchValue < 0 || in.matchTolerance > 0)) return false;
    if (in.matchValue == 0) return false;
    if (in.backgroundMode == 1 && in.staticFromRef == 0) return false;
    if (in.staticRefine != 0) return false;
    // Written for an in-place match alone, so the caller must preset it.
    if (in.matchValue == 1) *earlySkip = 1;
    return true;
}

}  // namespace ns_avc
