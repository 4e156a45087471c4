// The 3-D avatar through the media-AI module (processor kind 7 of the avatar
// sub-host), the base of the media-AI virtual-portrait element.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/elements/lum_process.h"

namespace Orrery {

class CLumProcess_ThreeDAvatar : public CLumProcess {
public:
    static constexpr uint32_t kProcessorKind = 7;
    static constexpr uint32_t kRotation = 0xD0001;
    static constexpr uint32_t kFaceList = 0xD0002;
    static constexpr uint32_t kModel = 0xD0003;
    static constexpr uint32_t kMask = 0xD0005;
    static constexpr uint32_t kModelValue = 0xD0006;

    CLumProcess_ThreeDAvatar() : CLumProcess({lumhost::avatar, kProcessorKind, kRotation}) {}

    // The model's name (sent with its terminator) and its value.
    bool SetModel(const char* text, int32_t value);
    // face_list (1004 bytes) is required. The source is I420 of `size`; the
    // output I420 of out.width × out.height, its mask in out_mask at the
    // output's Y stride.
    bool Render(const uint8_t* face_list, int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                int32_t y_stride, int32_t chroma_stride, const int32_t size[2], const LumOutput& out,
                uint8_t* out_mask);
};

}  // namespace Orrery
