// The macroblock encoder of the screen-content core (rvcCScEncoderCore): the
// plain encoder that starts with the screen-content syntax on (level 0) and
// whose level the core's configuration then sets (0 to 2, see
// rvcCMbEncoder::SetScreenContent). The screen coding itself (text
// macroblocks, block copies, the residual-mode flag) stays in rvcCMbEncoder,
// which the wavefront writer shares.
//
// Threads: like rvcCMbEncoder, the thread that codes its slice.
#pragma once

#include "codec/enc_core/enc_mb_encoder.h"

namespace ns_avc {

class rvcCScMbEncoder : public rvcCMbEncoder {
public:
    rvcCScMbEncoder() { SetScreenContent(0); }
};

}  // namespace ns_avc
