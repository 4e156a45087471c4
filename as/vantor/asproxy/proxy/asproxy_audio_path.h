// The shared sound of a screen-share data connection: RTP packets of the
// sound wait in a bounded queue until the playback engine pulls them on its
// device thread; sender reports map RTP time to NTP time; from them and the
// engine's playout position the receive channel learns the audio clock (so
// pictures follow the sound) and whether sound is present at all. When the
// host takes the sound, the engine plays on its dummy device and every PCM
// block goes to the host's audio observers.
//
// Threads: start, stop, intake and the output device on the server's worker
// thread; PullPackets and OnPlayoutPcm on the engine's device thread. The
// queue and the report fields are shared under the process-wide audio lock,
// held only to append or take one record or to update the report fields; no
// engine call and no clock-sink call happens under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/simple_wren.h"

// Milliseconds to NTP 32.32 fixed point (the other way is Orrery::NtpToMs).
uint64_t asproxy_ms_to_ntp(uint64_t ms);

// The size of an RTP header (fixed part, CSRC list, extension) and the
// payload's bounds; false when the packet fails rtp_packet_check.
bool asproxy_rtp_payload(const uint8_t* packet, size_t length, size_t& offset, size_t& payload_length);

// What the audio path tells the receive channel.
class asproxy_audio_clock_sink {
public:
    // 1: pace by the sender's time stamps (no sound); 0: follow the time reference.
    virtual void SetPacingMode(int mode) = 0;
    // NTP time of the sound now playing.
    virtual void SetTimeReference(uint64_t ntp) = 0;

protected:
    ~asproxy_audio_clock_sink() = default;
};

inline constexpr int asproxy_audio_min_delay_ms = 300;
inline constexpr int asproxy_audio_max_delay_ms = 1000;
inline constexpr uint32_t asproxy_audio_sync_after_ms = 5000;
// Packets the queue holds before it drops the oldest (10 s of 20 ms packets).
inline constexpr size_t asproxy_audio_queue_limit = 500;
inline constexpr size_t asproxy_audio_max_packet = 65535;

class asproxy_audio_path final : public simpleWren::IDataSink {
public:
    using pcm_observer = std::function<void(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data,
                                            uint32_t length)>;
    using engine_factory = std::function<simpleWren::ISimpleWrenPlayback*()>;
    using engine_disposer = std::function<void(simpleWren::ISimpleWrenPlayback*)>;

    // Without a factory the engine of the audio library is made.
    explicit asproxy_audio_path(pcm_observer observer, engine_factory make = {}, engine_disposer dispose = {});
    ~asproxy_audio_path() override;
    asproxy_audio_path(const asproxy_audio_path&) = delete;
    asproxy_audio_path& operator=(const asproxy_audio_path&) = delete;

    // Creates and starts the engine: dummy device when not playing locally,
    // the jitter-buffer codec mode, delay bounds 300 to 1000 ms, the chosen
    // output device when there is a choice. False when no engine could be made.
    bool start(bool play_locally, bool device_chosen, int32_t device);
    // Stops and destroys the engine and frees the queue; the report fields stay.
    void stop();
    bool running() const { return engine_.load(std::memory_order_acquire) != nullptr; }
    void set_output_device(int32_t device);
    // The receive channel, once there is one (may be null).
    void set_clock_sink(asproxy_audio_clock_sink* sink) { clock_sink_.store(sink, std::memory_order_release); }

    // One RTP packet of the sound, after loss recovery; copied. Dropped
    // without an engine; the oldest goes when the queue is full.
    void queue_packet(const uint8_t* packet, size_t length);
    // RTCP packets of the sound: each well-formed sender report updates the
    // report fields. Nothing without an engine.
    void sender_reports(const uint8_t* data, size_t length);

    // ---- simpleWren::IDataSink (device thread)
    int PullPackets() override;
    int ReleasePacket(void*) override { return 0; }
    int OnDeviceError(int) override { return 0; }
    int OnPlayoutPcm(int sampleRate, int channels, int bitsPerSample, const int16_t* pcm, int bytes) override;

    // ---- for tests
    size_t queued();
    bool audio_absent() const { return audio_absent_; }
    bool sync_ready() const { return sync_ready_; }

private:
    struct report_fields {
        bool seen = false;
        uint32_t rtp_time = 0;
        uint64_t ntp_time = 0;
        uint32_t first_tick = 0;
    };
    void track_level(simpleWren::ISimpleWrenPlayback* engine, asproxy_audio_clock_sink* sink);

    pcm_observer observer_;
    engine_factory make_;
    engine_disposer dispose_;
    std::atomic<simpleWren::ISimpleWrenPlayback*> engine_{nullptr};
    std::atomic<bool> play_locally_{true};
    std::atomic<asproxy_audio_clock_sink*> clock_sink_{nullptr};

    // Under the audio lock.
    std::deque<std::vector<uint8_t>> queue_;
    report_fields report_;

    // Device thread only.
    bool sync_ready_ = false;
    uint32_t level_tick_ = 0;
    uint32_t sound_counter_ = 0;
    bool audio_absent_ = true;
};
