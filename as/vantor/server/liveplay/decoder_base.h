// The pipeline's decoder interface and its PCM pass-through, the decoder
// factory by packet type and the packet type <-> FFmpeg codec id mapping.
//
// Thread: a decoder is opened by the router (under the pipeline lock) and then
// used by one thread at a time: the audio engine's playout thread or the video
// source's worker. Decoders are shared (std::shared_ptr): the router may
// replace one while a sink's thread still finishes a call on it.
#pragma once

#include <cstdint>
#include <memory>

#include "as/vantor/server/liveplay/liveplay_record.h"

namespace ns_liveplay {

// The router's audio configuration: channels followed by the 11 ALAC values.
struct audio_config {
    int32_t channels = 0;
    int32_t alac[11] = {};
};

class decoder_base_t {
public:
    explicit decoder_base_t(int32_t type) : type_(type) {}
    virtual ~decoder_base_t() = default;
    decoder_base_t(const decoder_base_t&) = delete;
    decoder_base_t& operator=(const decoder_base_t&) = delete;

    virtual int32_t get_type() const { return type_; }
    // parameters: the audio configuration for audio decoders, the decoder
    // lock (std::mutex) for the FFmpeg ones.
    virtual int32_t open(int32_t type, const void* parameters);
    virtual int32_t close() { return 0; }
    virtual int32_t flush() { return 0; }
    virtual int32_t reserved() { return 0; }
    virtual int32_t decode(const liveplay_record& in, liveplay_record& out);
    virtual int32_t get_frame(liveplay_record& /*out*/) { return 0; }
    // Time stamp and duration of the last decoded frame.
    virtual int32_t get_timing(int64_t out[2]) {
        (void)out;
        return 0;
    }
    // Limited-range video.
    virtual bool get_flag() const { return false; }

protected:
    int32_t type_;
    bool opened_ = false;
};

// 0 or -14 (an unknown type).
int32_t decoder_create(int32_t type, std::shared_ptr<decoder_base_t>* out);

// FFmpeg codec id of a packet type, and back; -31 for anything unknown.
int32_t codec_id_of_type(int32_t type);
int32_t type_of_codec_id(int32_t codec_id);

}  // namespace ns_liveplay
