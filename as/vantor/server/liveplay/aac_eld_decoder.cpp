#include "as/vantor/server/liveplay/aac_eld_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/contract/liveplay.h"

namespace ns_liveplay {

fdk_wrapper_t::fdk_wrapper_t() : ff_audiodec_t(liveplay_aac_eld) {}

int32_t fdk_wrapper_t::open(int32_t /*type*/, const void* /*parameters*/) {
    if (opened_) return 0;
    static const uint8_t config[4] = {0xF8, 0xE8, 0x50, 0x00};
    return open_codec(AV_CODEC_ID_AAC, nullptr, config, sizeof config);
}

}  // namespace ns_liveplay
