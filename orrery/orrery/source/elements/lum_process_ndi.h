// The NDI sender of the media-AI module (the sub-host of kind 4), the base
// of the NDI render. No NDI transport lives here: the module sends.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/lum_processor_module.h"
#include "orrery/orrery/source/core/module_wrappers.h"

namespace Orrery {

class CLumProcess_NDI {
public:
    CLumProcess_NDI() = default;
    virtual ~CLumProcess_NDI();
    CLumProcess_NDI(const CLumProcess_NDI&) = delete;
    CLumProcess_NDI& operator=(const CLumProcess_NDI&) = delete;

    // Creates the sender, initialises and opens it (a and b passed on). A
    // failure leaves what was done for Close.
    bool Open(int32_t a, int32_t b);
    void Close();
    bool IsOpen() const { return open_; }

    // An I420 picture, time stamp in milliseconds.
    bool SendVideo(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t y_stride, int32_t chroma_stride,
                   int32_t width, int32_t height, uint32_t time_stamp);
    // 8-bit or 16-bit integer samples only.
    bool SendAudio(const uint8_t* data, int32_t samples_per_channel, int32_t channels, int32_t sample_rate,
                   int32_t bits_per_sample, bool integer_samples, uint32_t time_stamp);

private:
    ILumSender* sender_ = nullptr;
    CLumSubHostHolder* holder_ = nullptr;
    int32_t handle_ = 0;
    bool initialised_ = false;
    bool open_ = false;
};

}  // namespace Orrery
