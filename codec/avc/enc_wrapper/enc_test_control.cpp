#include "codec/avc/enc_wrapper/enc_test_control.h"

namespace ns_codec {

bool rvcCEncTestControl::SetOverride(int32_t array, int32_t index, int32_t value) {
    if (array < 0 || array > 1 || index < 0 || index >= kLayers) return false;
    overrides_[static_cast<size_t>(array)][static_cast<size_t>(index)] = value;
    return true;
}

int32_t rvcCEncTestControl::override_value(int32_t array, int32_t index) const {
    if (array < 0 || array > 1 || index < 0 || index >= kLayers) return 0;
    return overrides_[static_cast<size_t>(array)][static_cast<size_t>(index)];
}

}  // namespace ns_codec
