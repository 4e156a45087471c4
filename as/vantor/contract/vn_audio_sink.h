// Where a receiver hands decoded sound to the host: the host's sharing data
// handler implements it, the AirPlay playback pipeline and the screen-share
// proxy call it on their audio threads.
#pragma once

#include <cstdint>

class vn_audio_sink {
public:
    virtual void on_audio(uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data, uint32_t length) = 0;

protected:
    ~vn_audio_sink() = default;
};
