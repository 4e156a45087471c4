/*
 * Builds a macroblock encoder, rvcCScMbEncoder for kind 1 and the base class for any other kind,
 * and hands it out only once Init has succeeded.
 */
#include <new>

#include "codec/enc_core/enc_sc_mb_encoder.h"

namespace ns_avc {

std::unique_ptr<rvcCMbEncoder> rvcCMbEncoder::CreateMbEncoder(int32_t kind, int32_t widthMbs, int32_t heightMbs,
                                                              rvcEncMbState* states, ns_util::rvcResult* result) {
    std::unique_ptr<rvcCMbEncoder> mb;
    if (kind == 1)
        mb.reset(new (std::nothrow) rvcCScMbEncoder());
    else
        mb.reset(new (std::nothrow) rvcCMbEncoder());
    ns_util::rvcResult r = mb ? mb->Init(widthMbs, heightMbs, states) : mb_encoder_error::kCreateFailed;
    if (result != nullptr) *result = r;
    // A failed Init destroys the encoder here; the optional result carries the reason.
    if (r != 0) return nullptr;
    return mb;
}

}  // namespace ns_avc
