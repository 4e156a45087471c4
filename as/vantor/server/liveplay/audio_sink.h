// The pipeline's audio sink: queues compressed audio packets for the audio
// engine, which pulls them on its playout thread, has them decoded by the
// current audio decoder (codec payload type 10) and hands every played block
// back, to go to the host's data handler. It also reports the playout
// position to the video sink for lip sync.
//
// Threads: the router (push, flush, options; under the pipeline lock) and the
// engine's playout thread (PullPackets, the decode functions, OnPlayoutPcm).
// The ring has one producer and one consumer; packets lent to the engine are
// kept here by id, so a record the engine drops never leaks and a stale one
// never reaches freed memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/server/liveplay/device_sink.h"
#include "as/vantor/server/liveplay/liveplay_data.h"
#include "audio/simple_wren.h"
#include "common/platform/util/h/ring_queue.h"

namespace ns_liveplay {

class video_sink_t;

// Which engine the audio sink creates (tests install a recording engine).
struct audio_engine_factory {
    int (*create)(simpleWren::ISimpleWrenPlayback** out) = nullptr;
    int (*destroy)(simpleWren::ISimpleWrenPlayback* engine) = nullptr;
};
void set_audio_engine_factory(const audio_engine_factory& factory);

inline constexpr int32_t kAudioPayloadType = 10;
inline constexpr uint32_t kAudioRingEntries = 16384;
// Packets handed to the engine and not decoded yet; the oldest go beyond this.
inline constexpr size_t kMaxLentPackets = 4096;

class audio_direct_sink_t final : public device_sink_t, public simpleWren::IDataSink {
public:
    explicit audio_direct_sink_t(liveplay_data_it* host);
    ~audio_direct_sink_t() override;

    int32_t start_engine();
    int32_t start(int32_t channels, int32_t sample_rate);
    void flush();
    // Queues a copy of the record's packet; -26 when the ring is full.
    int32_t push(const liveplay_record& record);
    void set_volume(int32_t volume);
    void set_flag(int32_t sequence);
    void set_output_device(int32_t index);
    void stop();

    void set_decoder(std::shared_ptr<decoder_base_t> decoder);
    void set_video_sink(video_sink_t* sink) { video_sink_.store(sink, std::memory_order_release); }
    bool is_empty() const override { return empty_.load(std::memory_order_acquire); }
    simpleWren::ISimpleWrenPlayback* engine() const { return engine_; }

    int PullPackets() override;
    int ReleasePacket(void* packet) override;
    int OnDeviceError(int code) override;
    int OnPlayoutPcm(int sample_rate, int channels, int bits, const int16_t* pcm, int bytes) override;

    // The engine's decode functions (instance = the sink).
    static int decode_fn(void* instance, const uint8_t* record, int length, int16_t* pcm, int capacity);
    static int decode_with_type_fn(void* instance, const uint8_t* record, int16_t length, int16_t* pcm,
                                   int16_t* speech_type);

private:
    int decode(const uint8_t* record, int16_t* pcm, int capacity);
    void report_position();
    void drop_queue();
    void drop_lent();

    liveplay_data_it* host_;
    audio_engine_factory factory_;
    simpleWren::ISimpleWrenPlayback* engine_ = nullptr;
    bool started_ = false;
    std::atomic<bool> empty_{false};
    std::atomic<video_sink_t*> video_sink_{nullptr};

    std::mutex decoder_lock_;
    std::shared_ptr<decoder_base_t> decoder_;

    // One producer (push, without the lock) and one consumer side
    // (PullPackets and flush, under queue_lock_).
    std::mutex queue_lock_;
    kpl::ring_queue_t<liveplay_record> queue_;

    std::mutex lent_lock_;
    std::map<uint32_t, struct AVPacket*> lent_;  // id -> packet the engine holds a record of
    uint32_t next_id_ = 1;
};

}  // namespace ns_liveplay
