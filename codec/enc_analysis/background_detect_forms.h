// Vector forms of the background detection's kernels (background_detect.h):
// the same records and block statistics as rvcBgdFillRecords and
// rvcBgdChromaBlock for every input (unaligned loads, any stride and
// threshold, nothing read past the macroblocks or the block).
#pragma once

#include <cstdint>

#include "codec/enc_analysis/background_detect.h"

namespace ns_avc::bgd_forms {

// SSE4.1: two macroblocks a step (their four 8x8 values in one register),
// then one; writes the five fields of each record the plain form writes.
void FillRecordsSse41(rvcBgdMbStat* records, const rvcPicStatsData* stats, int32_t first, int32_t count);
// SSE2: two 8-sample rows per register.
void ChromaBlockSse2(const uint8_t* cur, const uint8_t* ref, int64_t stride, int32_t threshold,
                     rvcChromaBlockStat* out);
// SSE2: the same for a 16x16 block (rvcBgdDiff16x16), one row per register.
void Diff16x16Sse2(const uint8_t* cur, const uint8_t* ref, int64_t stride, int32_t threshold,
                   rvcChromaBlockStat* out);

}  // namespace ns_avc::bgd_forms
