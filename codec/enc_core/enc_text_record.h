// The text writer's record of one plane of a text macroblock, from the
// analysis of that plane (its uniform lines: rows or columns, constants or
// ramps, the line values relative to their predictors and the three line
// flags) and from its reconstruction (the two-colour or palette form of the
// other lines).
#pragma once

#include <cstdint>

#include "codec/avc/text_block.h"
#include "codec/enc_analysis/text_quant_recon.h"

namespace ns_avc {

// recon: the plane's reconstructed size x size samples (row stride `stride`),
// which the analysis wrote; usable: the neighbour that predicts the line
// values is a text macroblock (the left one for rows, the upper one for
// columns), as the analysis took it.
void rvcFillTextPlaneRecord(const rvcScTextBlock& analysis, const uint8_t* recon, int64_t stride, int32_t size,
                            bool usable, rvcTextWritePlaneRecord* rec);

}  // namespace ns_avc
