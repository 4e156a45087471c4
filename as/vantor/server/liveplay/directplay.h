// The pipeline's router: owns the sinks and decoders, routes each packet by
// its type (audio 1..255, pictures 4096, video 256 and above), and keeps the
// small file cache of pictures.
//
// Thread: one caller at a time (the pipeline lock); it takes no lock of its
// own. The sinks' threads reach decoders only through shared references.
#pragma once

#include <memory>
#include <mutex>

#include "as/vantor/server/liveplay/audio_sink.h"
#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/contract/liveplay.h"
#include "as/vantor/server/liveplay/picture_cache.h"
#include "as/vantor/server/liveplay/video_sink.h"

namespace ns_liveplay {

class directplay_t {
public:
    directplay_t() = default;
    ~directplay_t() { close(); }

    int32_t open(const liveplay_open_params& params);
    int32_t push(const liveplay_packet& packet);
    int32_t close();
    int32_t set_option(int32_t type, const void* argument);

    audio_direct_sink_t* audio_sink() const { return audio_.get(); }
    video_sink_t* video_sink() const { return video_.get(); }
    const audio_config& audio_configuration() const { return audio_config_; }

private:
    enum class path { audio, video, picture };
    int32_t switch_decoder(std::shared_ptr<decoder_base_t>& field, int32_t type, path p, bool* created);
    int32_t push_audio(const liveplay_packet& packet);
    int32_t push_video(const liveplay_packet& packet);
    int32_t push_picture(const liveplay_packet& packet);

    picture_cache cache_;
    std::unique_ptr<audio_direct_sink_t> audio_;
    std::unique_ptr<video_sink_t> video_;
    std::shared_ptr<decoder_base_t> audio_decoder_, video_decoder_, picture_decoder_;
    std::mutex decoder_lock_;  // FFmpeg codec opening
    liveplay_stream_info stream_info_;
    audio_config audio_config_;
};

}  // namespace ns_liveplay
