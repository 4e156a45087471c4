// The screen-content encoder core (desktop and application sharing): the
// plain core of codec id screen content, whose every configuration codes
// screen content (rvcEncStreamConfig::screen_content and its sc_* words) and
// whose non-IDR pictures take nal_ref_idc from the reference-level word
// alone, whatever the temporal layers. The screen-content state itself (the
// text planes, the copy analysis, the scene analysis and reference choice,
// the first IDR picture's passes, the ten PPS variants) is kept by
// rvcCEncoderCore and chosen there by the configuration's switch.
#pragma once

#include "codec/enc_core/enc_core.h"

namespace ns_avc {

class rvcCScEncoderCore : public rvcCEncoderCore {
public:
    rvcCScEncoderCore() : rvcCEncoderCore(enc_codec_id::kScreen) {}
    // A codec id whose low four bits are not 1 is taken as screen content all the same.
    explicit rvcCScEncoderCore(int32_t codecId) : rvcCEncoderCore((codecId & ~0xF) | enc_codec_id::kScreen) {}

    // The configuration with screen_content on.
    ns_util::rvcResult Configure(const rvcEncStreamConfig& cfg, int32_t sliceCount) override;

protected:
    int32_t PictureNalRefIdc(int32_t tid) const override;
};

}  // namespace ns_avc
