// The screen-content slice encoder: the slice encoder of the screen-content
// core, which keeps the picture's screen maps and hands them to every
// slice-data writer it starts a slice on (its own and, in wavefront rows,
// each worker's): the text information planes (SetAnalysisBuffers) and the
// source list's match, motion and reference-index maps with the screen
// motion analysis' copy hints (SetScreenBuffers). Maps that were never set
// are not handed on, so a writer keeps what the core gave it directly.
//
// Thread: as rvcCEncSlice; the maps are set by the core's thread between
// pictures while no job runs.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/enc_core/enc_slice.h"

namespace ns_avc {

class rvcCScEncSlice : public rvcCEncSlice {
public:
    using rvcCEncSlice::rvcCEncSlice;

    ns_util::rvcResult SetAnalysisBuffers(const uint8_t* const* planes) override;
    void SetScreenBuffers(const uint8_t* matchMap, const int32_t* motionMap, const uint8_t* refIndexMap,
                          const std::vector<rvcMdCopyHint>* copyHints) override;

protected:
    ns_util::rvcResult StartSlice(rvcCEncSliceData& data, int32_t sliceIndex, int32_t firstMb,
                                  rvcCBsWriter* writer) override;

private:
    const uint8_t* planes_[3] = {};
    bool planesSet_ = false;
    bool mapsSet_ = false;
    const uint8_t* matchMap_ = nullptr;
    const int32_t* motionMap_ = nullptr;
    const uint8_t* refIndexMap_ = nullptr;
    const std::vector<rvcMdCopyHint>* copyHints_ = nullptr;
};

}  // namespace ns_avc
