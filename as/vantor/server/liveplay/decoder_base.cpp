/*
 * Copies PCM straight through for streams that need no decoding, builds the decoder object for a
 * packet type, and translates between packet types and FFmpeg codec ids. The factory constructs
 * without opening, so its caller must call open before decode. ALAC and AAC-ELD have decoders here
 * but no entry in the id mapping.
 */
#include "as/vantor/server/liveplay/decoder_base.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/server/liveplay/aac_eld_decoder.h"
#include "as/vantor/server/liveplay/alac_decoder.h"
#include "as/vantor/server/liveplay/ff_decoders.h"
#include "as/vantor/contract/liveplay.h"

namespace ns_liveplay {

int32_t decoder_base_t::open(int32_t /*type*/, const void* /*parameters*/) { return 0; }

int32_t decoder_base_t::decode(const liveplay_record& in, liveplay_record& out) {
    const AVPacket* packet = in.data.packet;
    if (packet == nullptr || out.data.pcm == nullptr) return liveplay_rc::missing;
    const int32_t size = std::max(0, packet->size);
    // out.data.bytes comes in as the buffer's capacity and goes out as the bytes written. Clearing
    // the low bit keeps whole 16-bit samples: a 7-byte packet into a 100-byte buffer copies 6.
    const int32_t n = std::min(size, std::max(0, out.data.bytes)) & ~1;
    if (n > 0) std::memcpy(out.data.pcm, packet->data, size_t(n));
    out.data.bytes = n;
    out.type = liveplay_pcm;
    out.sample_width = 16;
    return 0;
}

int32_t decoder_create(int32_t type, std::shared_ptr<decoder_base_t>* out) {
    if (out == nullptr) return liveplay_rc::missing;
    // Emptied first, so a failure leaves no earlier decoder in the caller's hands.
    out->reset();
    switch (type) {
        case liveplay_alac: out->reset(new (std::nothrow) alac_t()); break;
        case liveplay_aac_eld: out->reset(new (std::nothrow) fdk_wrapper_t()); break;
        case liveplay_aac: out->reset(new (std::nothrow) ff_audiodec_t()); break;
        case liveplay_pcm: out->reset(new (std::nothrow) decoder_base_t(liveplay_pcm)); break;
        case liveplay_h264_mirror:
        case liveplay_h264:
        case liveplay_jpeg: out->reset(new (std::nothrow) ff_videodec_t()); break;
        default: return liveplay_rc::no_object;
    }
    return *out ? 0 : liveplay_rc::no_object;
}

int32_t codec_id_of_type(int32_t type) {
    switch (type) {
        case liveplay_aac: return AV_CODEC_ID_AAC;
        case liveplay_h264_mirror:
        case liveplay_h264: return AV_CODEC_ID_H264;
        case liveplay_jpeg: return AV_CODEC_ID_MJPEG;
        default: return liveplay_rc::unsupported;
    }
}

// Not an exact inverse: liveplay_h264_mirror maps to the H.264 id, which comes back as
// liveplay_h264.
int32_t type_of_codec_id(int32_t codec_id) {
    switch (codec_id) {
        case AV_CODEC_ID_AAC: return liveplay_aac;
        case AV_CODEC_ID_H264: return liveplay_h264;
        case AV_CODEC_ID_MJPEG: return liveplay_jpeg;
        default: return liveplay_rc::unsupported;
    }
}

}  // namespace ns_liveplay
