// Test helper: the per-macroblock arrays of a two-macroblock picture, zeroed,
// for tests that drive a macroblock decoder or a slice-data object directly.
#pragma once

#include "codec/avc/mb_record.h"

#include <cstdint>

namespace dec_test {

struct TwoMbArrays {
    uint32_t sliceIds[2] = {};
    uint8_t mbKinds[2] = {}, qps[2] = {}, chromaQps[2] = {}, chromaModes[2] = {};
    int8_t intraModes[2][16] = {}, refIdx[2][4] = {};
    uint8_t edgeModes[2][8] = {}, nzCounts[2][24] = {};
    ns_avc::rvcMv mvs[2][16] = {}, mvds[2][16] = {};
    int32_t cbps[2] = {};
    uint32_t cbfBits[2] = {};
    ns_avc::rvcMbInfoArrays arrays;

    TwoMbArrays() {
        arrays.sliceIds = sliceIds;
        arrays.mbKinds = mbKinds;
        arrays.intraModes = intraModes;
        arrays.edgeModes = edgeModes;
        arrays.qps = qps;
        arrays.chromaQps = chromaQps;
        arrays.mvs = mvs;
        arrays.refIdx = refIdx;
        arrays.nzCounts = nzCounts;
        arrays.cbps = cbps;
        arrays.cbfBits = cbfBits;
        arrays.mvds = mvds;
        arrays.chromaModes = chromaModes;
    }
    TwoMbArrays(const TwoMbArrays&) = delete;
    TwoMbArrays& operator=(const TwoMbArrays&) = delete;
};

}  // namespace dec_test
