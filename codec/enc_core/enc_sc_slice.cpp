// The screen-content slice encoder (see enc_sc_slice.h).
#include "codec/enc_core/enc_sc_slice.h"

namespace ns_avc {

ns_util::rvcResult rvcCScEncSlice::SetAnalysisBuffers(const uint8_t* const* planes) {
    if (planes == nullptr || planes[0] == nullptr) return enc_slice_job_error::kMissing;
    for (int32_t k = 0; k < 3; ++k) planes_[k] = planes[k];
    planesSet_ = true;
    // Every writer of this slice learns them now (worker writers again at their slice's start).
    return slice_data().SetScreenPlanes(planes_);
}

void rvcCScEncSlice::SetScreenBuffers(const uint8_t* matchMap, const int32_t* motionMap, const uint8_t* refIndexMap,
                                      const std::vector<rvcMdCopyHint>* copyHints) {
    matchMap_ = matchMap;
    motionMap_ = motionMap;
    refIndexMap_ = refIndexMap;
    copyHints_ = copyHints;
    mapsSet_ = true;
}

ns_util::rvcResult rvcCScEncSlice::StartSlice(rvcCEncSliceData& data, int32_t sliceIndex, int32_t firstMb,
                                              rvcCBsWriter* writer) {
    // The maps first: the decision sees them when the slice begins.
    if (planesSet_)
        if (ns_util::rvcResult r = data.SetScreenPlanes(planes_)) return r;
    if (mapsSet_) {
        data.SetMatchMap(matchMap_);
        data.SetMotionMap(motionMap_);
        data.SetRefIndexMap(refIndexMap_);
        data.SetCopyHints(copyHints_);
    }
    return rvcCEncSlice::StartSlice(data, sliceIndex, firstMb, writer);
}

}  // namespace ns_avc
