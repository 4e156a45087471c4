/*
 * Turns a codec id into an opened core by choosing the class, allocating it and running Open, with
 * one exit for every failure.
 */
#include "codec/enc_core/enc_core_factory.h"

#include <new>

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_sc_core.h"

namespace ns_avc {

std::unique_ptr<rvcCEncoderCore> rvcCreateEncoderCore(int32_t codecId, ns_util::rvcResult* result) {
    std::unique_ptr<rvcCEncoderCore> core;
    if (enc_codec_id::IsScreen(codecId))
        core.reset(new (std::nothrow) rvcCScEncoderCore(codecId));
    else
        core.reset(new (std::nothrow) rvcCEncoderCore(codecId));
    // When allocation yields null, Open is skipped and kNoMemory stands in for its result.
    ns_util::rvcResult r = core ? core->Open() : enc_core_error::kNoMemory;
    // Stored before the failure check, so success overwrites the caller's old value too.
    if (result != nullptr) *result = r;
    if (ns_util::rvcFailed(r)) return nullptr;
    return core;
}

}  // namespace ns_avc
