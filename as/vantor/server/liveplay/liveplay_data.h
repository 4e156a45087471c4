// The host's data handler as the playback pipeline sees it: every block of
// 16-bit PCM the audio engine plays is handed to it.
#pragma once

#include <cstdint>

struct liveplay_audio_data {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t bits_per_sample = 0;
    int32_t bytes = 0;
    const int16_t* pcm = nullptr;
};

// Thread: called on the audio engine's playout thread.
class liveplay_data_it {
public:
    virtual ~liveplay_data_it() = default;
    // The result goes back to the engine unchanged.
    virtual int32_t on_audio_data(const liveplay_audio_data& data) = 0;
};
