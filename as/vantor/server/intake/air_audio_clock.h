// Turns RTP time stamps of the audio stream into milliseconds of the
// sender's wall clock, from the sync packets it sends on the control port.
//
// Thread: used on the media thread; reset by SETUP and ANNOUNCE before the
// stream starts.
#pragma once

#include <cstdint>

class air_audio_clock {
public:
    struct sync_point {
        int32_t ms = 0;
        uint32_t rtp = 0;
        uint32_t applies_from = 0;
    };

    void set_rate(uint32_t rate) { rate_ = rate; }
    uint32_t rate() const { return rate_; }
    // Forgets the sync points.
    void reset() { held_ = 0; }
    void add_sync(const sync_point& p);
    // An audio packet: its sequence number and RTP time become the current
    // packet's; with a known rate its time is computed and kept as the last
    // time. Without a rate the current packet keeps the time computed last.
    void on_audio(int16_t sequence, uint32_t t);
    uint8_t held() const { return held_; }
    int16_t current_sequence() const { return current_sequence_; }
    uint32_t current_rtp() const { return current_rtp_; }
    uint32_t current_ms() const { return current_ms_; }

private:
    static int64_t scaled(uint32_t difference, uint32_t rate);

    uint32_t rate_ = 0;
    sync_point points_[2];
    uint8_t held_ = 0;
    int32_t last_ms_ = 0;
    uint32_t last_rtp_ = 0;
    bool have_last_ = false;
    uint32_t current_rtp_ = 0;
    uint32_t current_ms_ = 0;
    int16_t current_sequence_ = 0;
};
