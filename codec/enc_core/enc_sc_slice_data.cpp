// The screen-content slice-data writer (see enc_sc_slice_data.h).
#include "codec/enc_core/enc_sc_slice_data.h"

namespace ns_avc {

// Stores pointers only, so the planes must outlive their use; the second and third may be null and
// still replace the earlier ones.
ns_util::rvcResult rvcCScEncSliceData::SetScreenPlanes(const uint8_t* const* planes) {
    if (planes == nullptr || planes[0] == nullptr) return enc_slice_data_error::kMissingInput;
    rvcMbDecisionSlice& slice = decision_slice();
    slice.textClass = planes[0];
    slice.textMeasureA = planes[1];
    slice.textMeasureB = planes[2];
    return 0;
}

}  // namespace ns_avc
