// The macroblock encoder of the screen-content core (rvcCScEncoderCore): the
// plain encoder that starts with the screen-content syntax on (level 0) and
// whose level the core's configuration then sets (0 to 2, see
// rvcCMbEncoder::SetScreenContent). The screen coding itself (text
// macroblocks, block copies, the residual-mode flag) stays in rvcCMbEncoder,
// which the wavefront writer shares. This class adds what only the
// screen-content slices have:
// - the text cursor into the screen analysis' per-picture maps (class and
//   two measures), set by SetTextCursor and advanced by NextTextCursor, for
//   the screen-content decision to read;
// - the 8x8 transform only for Intra 8x8 macroblocks of I slices;
// - per macroblock in P slices, the analysis' reference choice as the
//   reference hint (when the owner points the context at it);
// - the zero-vector switch: every macroblock's sixteen cursor vectors are
//   cleared at its start.
//
// Threads: like rvcCMbEncoder, the thread that codes its slice.
#pragma once

#include "codec/enc_core/enc_mb_encoder.h"

namespace ns_avc {

class rvcCScMbEncoder : public rvcCMbEncoder {
public:
    rvcCScMbEncoder() : rvcCMbEncoder(1) { SetScreenContent(0); }

    void SetTextCursor(const rvcScTextCursor* maps, int32_t n) override;
    void NextTextCursor() override;
    // The cursor the screen-content decision reads (the address stays valid
    // for the encoder's life).
    const rvcScTextCursor* text_cursor() const { return &textCursor_; }
    void SetZeroMvs(uint32_t on) override { zeroMvs_ = on; }
    uint32_t zero_mvs() const { return zeroMvs_; }

protected:
    void ResetMbInfo() override;
    void StartMbContext(int32_t mbAddr, int32_t qp) override;

private:
    alignas(32) rvcScTextCursor textCursor_;
    uint32_t zeroMvs_ = 0;
};

}  // namespace ns_avc
