/*
 * Sends an avatar model and then single frames to the media-AI processor, and reads back a
 * rendered picture with its mask. Each frame goes in as rotation, face list and source picture;
 * the output is read next and the mask last, so a failure at one step skips the rest.
 */
#include "orrery/orrery/source/elements/lum_process_avatar.h"

#include <cstring>

namespace Orrery {

bool CLumProcess_ThreeDAvatar::SetModel(const char* text, int32_t value) {
    if (text == nullptr || !EnsureProcessor()) return false;
    // The added 1 covers the terminator: "abc" goes out as 4 bytes.
    return Set(kModel, text, static_cast<uint32_t>(std::strlen(text) + 1)) && Set(kModelValue, &value, sizeof(value));
}

bool CLumProcess_ThreeDAvatar::Render(const uint8_t* face_list, int32_t degrees, const uint8_t* y, const uint8_t* u,
                                      const uint8_t* v, int32_t y_stride, int32_t chroma_stride,
                                      const int32_t size[2], const LumOutput& out, uint8_t* out_mask) {
    if (face_list == nullptr || !EnsureProcessor() || !SetRotation(degrees)) return false;
    uint8_t copy[1004];
    std::memcpy(copy, face_list, sizeof(copy));
    if (!Set(kFaceList, copy, sizeof(copy))) return false;
    if (!RunPicture(LumPicture_I420(y, u, v, y_stride, chroma_stride, size[0], size[1])) || !ReadOutput(out)) {
        return false;
    }
    LumImageBlock mask = LumPicture_Mask(out_mask, out.y_stride, out.width, out.height);
    return Get(kMask, &mask, sizeof(mask));
}

}  // namespace Orrery
