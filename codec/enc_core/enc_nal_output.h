// Annex-B output of the encoder core's bit writers: every NAL unit the core
// writes ends with a mark in its writer (EndNalUnit), so the writer's marks
// split its bytes into NAL units; each gets a start code and emulation
// prevention.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/base/enc_bitstream.h"
#include "codec/util/result.h"

namespace ns_avc {

// Appends the NAL units of writer (marks from firstMark on) to out.
ns_util::rvcResult rvcPackAnnexB(const rvcCBsWriter& writer, std::vector<uint8_t>* out, int32_t firstMark = 0);

}  // namespace ns_avc
