/*
 * Turns screen coding on in a local copy of the configuration, leaving the caller's unchanged, and
 * ranks pictures without regard to their temporal layer.
 */
#include "codec/enc_core/enc_sc_core.h"

namespace ns_avc {

ns_util::rvcResult rvcCScEncoderCore::Configure(const rvcEncStreamConfig& cfg, int32_t sliceCount) {
    rvcEncStreamConfig screen = cfg;
    screen.screen_content = 1;
    return rvcCEncoderCore::Configure(screen, sliceCount);
}

int32_t rvcCScEncoderCore::PictureNalRefIdc(int32_t /*tid*/) const {
    return ScreenNalRefIdc(configured_config().sc_reference_level);
}

}  // namespace ns_avc
