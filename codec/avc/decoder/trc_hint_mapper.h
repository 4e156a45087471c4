// The encoder side of the transcoding hints: the choices an encode session
// and the encoder core make per picture through the operations of
// rvcTrcHintMapper (declared with the record in trc_vid_helper.h: target
// class, scale and letterbox, hint mode) and the mapping of the decoded
// picture's hint entries onto the encoder's macroblock grid (same grid,
// half and quarter scale with their vectors, or QPs only by the nearest
// source macroblock or a 2 x 2 mean), with the override rectangles and the
// average-QP shift.
//
// Threads: no locking; the mapper and its source record are used by one
// thread at a time (the decoder's, then the encoder's).
#pragma once

#include <cstdint>

#include "codec/avc/decoder/trc_vid_helper.h"

namespace ns_avc {

// Hint motion record words.
inline constexpr uint16_t kTrcCandSkip = 0x20;
inline constexpr uint16_t kTrcCandIntra = 0x0300;
inline constexpr uint16_t kTrcCandOverride = 0x0301;

}  // namespace ns_avc
