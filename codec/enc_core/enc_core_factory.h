// Making an encoder core from a codec id: the screen-content core when the
// id's low four bits are 1 (enc_codec_id), the plain core otherwise, opened.
#pragma once

#include <memory>

#include "codec/enc_core/enc_core.h"

namespace ns_avc {

// Null with *result set when the core cannot be made or opened (a core
// whose Open fails is deleted).
std::unique_ptr<rvcCEncoderCore> rvcCreateEncoderCore(int32_t codecId, ns_util::rvcResult* result);

}  // namespace ns_avc
