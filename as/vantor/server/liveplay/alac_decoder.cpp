#include "as/vantor/server/liveplay/alac_decoder.h"

#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/contract/liveplay.h"

namespace ns_liveplay {

alac_t::alac_t() : decoder_base_t(liveplay_alac) {}

alac_params alac_params_from_fmtp(const int32_t f[11]) {
    alac_params p;
    p.frame_length = uint32_t(f[0]);
    p.compatible_version = uint8_t(f[1]);
    p.bit_depth = uint8_t(f[2]);
    p.pb = uint8_t(f[3]);
    p.mb = uint8_t(f[4]);
    p.kb = uint8_t(f[5]);
    p.channels = uint8_t(f[6]);
    p.max_run = uint16_t(f[7]);
    p.max_frame_bytes = uint32_t(f[8]);
    p.average_bit_rate = uint32_t(f[9]);
    p.sample_rate = uint32_t(f[10]);
    return p;
}

int32_t alac_t::open(int32_t /*type*/, const void* parameters) {
    if (opened_) return 0;
    if (parameters == nullptr) return liveplay_rc::missing;
    const auto* config = static_cast<const audio_config*>(parameters);
    if (config->channels != 2 || config->alac[2] != 16) return liveplay_rc::bad_format;
    alac_params p = alac_params_from_fmtp(config->alac);
    // The session bounds the frame length (1..4096) and the Rice limit fits 5 bits.
    if (p.frame_length == 0 || p.frame_length > 4096 || p.kb == 0 || p.kb > 31) return liveplay_rc::bad_format;
    frame_.reset(new (std::nothrow) alac_frame_decoder(p));
    if (!frame_) return liveplay_rc::no_object;
    opened_ = true;
    return 0;
}

int32_t alac_t::decode(const liveplay_record& in, liveplay_record& out) {
    if (!opened_) return liveplay_rc::unsupported;
    const AVPacket* packet = in.data.packet;
    if (packet == nullptr || out.data.pcm == nullptr) return liveplay_rc::missing;
    const size_t capacity = out.data.bytes > 0 ? size_t(out.data.bytes) / 4 : 0;
    uint32_t frames = 0;
    const size_t length = packet->data != nullptr && packet->size > 0 ? size_t(packet->size) : 0;
    const int32_t e = frame_->decode(packet->data, length, out.data.pcm,
                                     capacity, &frames);
    out.type = liveplay_pcm;
    out.sample_width = 16;
    out.data.bytes = e == 0 ? int32_t(frames * 4) : 0;
    return e == 0 ? 0 : liveplay_rc::engine_base - e;
}

}  // namespace ns_liveplay
