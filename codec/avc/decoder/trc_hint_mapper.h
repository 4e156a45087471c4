// The encoder side of the transcoding hints: the choices an encode session
// and the encoder core make per picture over an rvcTrcHintMapper (target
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

// Target class (2 IDR, 0 otherwise) and source-intra flag for the next picture.
void rvcTrcChooseTargetClass(rvcTrcHintMapper* m);
// With the override flag: the source picture is no reference and its list 0
// starts with itself.
void rvcTrcClearOverrideReference(rvcTrcHintMapper* m);
// Scale (source samples per target sample x 256), scaled size and letterbox offsets.
void rvcTrcComputeScale(rvcTrcHintMapper* m);
// Hint mode 0, 1 or 2 (decision and motion levels 1, 2, 4); stored and returned.
int32_t rvcTrcChooseMode(rvcTrcHintMapper* m);
// The source macroblock of target macroblock (col, row); outside: whether the
// macroblock's centre lay outside the scaled source area.
void rvcTrcSourcePosition(const rvcTrcHintMapper& m, int32_t col, int32_t row, int32_t* x, int32_t* y,
                          bool* outside = nullptr);
// Maps the hints for the target grid; returns the average QP the hints were
// shifted by (27 when none was counted; the override path gives 24).
int32_t rvcTrcMapHints(rvcTrcHintMapper* m);

// Hint motion record words.
inline constexpr uint16_t kTrcCandSkip = 0x20;
inline constexpr uint16_t kTrcCandIntra = 0x0300;
inline constexpr uint16_t kTrcCandOverride = 0x0301;

}  // namespace ns_avc
