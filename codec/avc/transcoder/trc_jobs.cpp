/*
 * Cuts an output picture into contiguous macroblock ranges for slice jobs, evenly by rows or in
 * two around the overlays. Cuts fall only on row boundaries, and both splitters use OneJob's
 * single range when no split applies.
 */
#include "codec/avc/transcoder/trc_jobs.h"

#include <algorithm>

namespace ns_avc {

namespace {

void OneJob(int32_t widthMbs, int32_t heightMbs, ns_util::rvcCPairList* ranges) {
    ranges->Clear();
    const int64_t n = int64_t(widthMbs) * heightMbs;
    // The floor at 0 keeps an empty picture from wrapping the last address around to 0xffffffff.
    ranges->SetPair(0, uint32_t(std::max<int64_t>(n - 1, 0)), 0);
}

}  // namespace

void SplitRows(int32_t jobs, int32_t widthMbs, int32_t heightMbs, ns_util::rvcCPairList* ranges) {
    if (jobs < 2 || jobs > heightMbs) {
        OneJob(widthMbs, heightMbs, ranges);
        return;
    }
    ranges->Clear();
    const int32_t rows = heightMbs / jobs, extra = heightMbs % jobs;
    int32_t row = 0;
    for (int32_t i = 0; i < jobs; ++i) {
        // 68 rows in 3 jobs become 23, 23 and 22; at width 120 the first range is 0 to 2759.
        const int32_t end = row + rows + (i < extra ? 1 : 0);
        ranges->SetPair(uint32_t(row * widthMbs), uint32_t(end * widthMbs - 1), uint32_t(i));
        row = end;
    }
}

void SplitAtOverlays(int32_t jobs, int32_t widthMbs, int32_t heightMbs, const rvcCTrcOverlayList& overlays,
                     ns_util::rvcCPairList* ranges) {
    OneJob(widthMbs, heightMbs, ranges);
    if (jobs < 2 || heightMbs < 2 || overlays.count() <= 0) return;
    int32_t top = heightMbs, bottom = 0;
    for (int32_t j = 0; j < overlays.count(); ++j) {
        const rvcTrcOverlay& e = overlays.entry(j);
        if (e.alpha || !e.placed) continue;
        top = std::min(top, e.py);
        bottom = std::max(bottom, e.py + e.h);
    }
    const int32_t s = (top + bottom) >> 1;
    // A split row of 0 or one at the height would leave one of the two ranges empty, so the single
    // job set above stays.
    if (top + bottom < 2 || s >= heightMbs) return;
    ranges->Clear();
    ranges->SetPair(0, uint32_t(s * widthMbs - 1), 0);
    ranges->SetPair(uint32_t(s * widthMbs), uint32_t(widthMbs * heightMbs - 1), 1);
}

}  // namespace ns_avc
