// The slice jobs of an output picture that is not cut along the decoded
// slices: (first, last) macroblock ranges in output raster order, one per
// job. Each job codes one slice of the output.
#pragma once

#include <cstdint>

#include "codec/avc/transcoder/trc_overlay.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

// Whole rows in `jobs` jobs: heightMbs / jobs rows each, the first
// heightMbs % jobs jobs one row more; one job over the picture when jobs is
// below 2 or above heightMbs.
void SplitRows(int32_t jobs, int32_t widthMbs, int32_t heightMbs, ns_util::rvcCPairList* ranges);

// The jobs of an update picture: one over the picture, or, with jobs of at
// least 2, a picture at least two rows high and overlays set, two split at
// the middle row of the span the opaque overlays (those without alpha)
// cover: s = (top + bottom) / 2 with top their smallest first row (the
// picture's height when there is none) and bottom their largest end row (0
// when there is none), when top + bottom is at least 2 and s lies inside the
// picture. The overlays' rows are where BuildMap placed them; entries it
// skipped do not count.
void SplitAtOverlays(int32_t jobs, int32_t widthMbs, int32_t heightMbs, const rvcCTrcOverlayList& overlays,
                     ns_util::rvcCPairList* ranges);

}  // namespace ns_avc
