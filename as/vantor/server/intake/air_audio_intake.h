// RTP audio packets of a session: sync packets set the audio clock, audio
// packets are decrypted (AES-128-CBC over the whole blocks, each packet from
// the stream's IV) and pushed into the playback pipeline with their sequence
// number and time.
//
// Thread: the media thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "as/vantor/server/intake/air_audio_clock.h"

class aes_cbc;
class liveplay_it;

class air_audio_intake {
public:
    static constexpr size_t rtp_header = 12;
    static constexpr size_t sync_size = 20;
    static constexpr uint8_t payload_audio = 96;
    static constexpr uint8_t payload_sync = 84;

    struct keys {
        aes_cbc* cipher = nullptr;
        const uint8_t* iv = nullptr;
        bool ready = false;
    };

    // -1 when the codec is not configured yet or not supported, 0 for sync
    // and ignored packets (also anything shorter than an RTP header),
    // otherwise the pipeline's push result.
    int on_packet(const uint8_t* packet, size_t length, uint8_t codec, const keys& k, liveplay_it* pipeline);

    air_audio_clock& clock() { return clock_; }
    const air_audio_clock& clock() const { return clock_; }

private:
    air_audio_clock clock_;
    uint8_t buffer_[2048];
};
