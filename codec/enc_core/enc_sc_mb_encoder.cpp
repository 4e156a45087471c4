/*
 * Layers screen-content state over the plain macroblock encoder: both overrides call the base
 * version first and then write their own values over what it left.
 */
#include "codec/enc_core/enc_sc_mb_encoder.h"

namespace ns_avc {

void rvcCScMbEncoder::SetTextCursor(const rvcScTextCursor* maps, int32_t n) {
    // A null block leaves the cursor where it was. A null map inside it stays null, which
    // NextTextCursor tests before it advances.
    if (maps == nullptr) return;
    auto at = [n](const uint8_t* base) { return base != nullptr ? base + n : nullptr; };
    textCursor_.textClass = at(maps->textClass);
    textCursor_.measureA = at(maps->measureA);
    textCursor_.measureB = at(maps->measureB);
}

void rvcCScMbEncoder::NextTextCursor() {
    auto step = [](const uint8_t*& p) {
        if (p != nullptr) ++p;
    };
    step(textCursor_.textClass);
    step(textCursor_.measureA);
    step(textCursor_.measureB);
}

void rvcCScMbEncoder::ResetMbInfo() {
    rvcCMbEncoder::ResetMbInfo();
    if (zeroMvs_ && cursor().mbKind != nullptr && cursor().mvs != nullptr)
        for (int k = 0; k < 16; ++k) cursor().mvs[k] = rvcMv{};
}

void rvcCScMbEncoder::StartMbContext(int32_t mbAddr, int32_t qp) {
    rvcCMbEncoder::StartMbContext(mbAddr, qp);
    rvcMbContext& m = mb_context();
    // The 8x8 transform serves Intra 8x8 macroblocks of I slices only.
    m.allowI8x8PSlice = 0;
    m.allowInter8x8 = 0;
    m.scResidual = 0;
    m.blockCopy = 0;
    // The hint is copied by value here, so the analysis choice must be in place before the
    // macroblock starts.
    if (slice_type() == 0 && m.analysisRef != nullptr) m.refIdxHint = *m.analysisRef;
}

}  // namespace ns_avc
