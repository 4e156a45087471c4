// Filters and effects through the media-AI module (processor kind 5 of the
// filter sub-host), the processing base of the media-AI video filter.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/elements/lum_process.h"

namespace Orrery {

// SetData's record (0xB0003), 24 bytes.
struct LumFilterData {
    int32_t code = 0;
    int32_t param = 0;
    const void* data = nullptr;
    int32_t size = 0;
    int32_t reserved20 = 0;
};
static_assert(sizeof(LumFilterData) == 24);

// SetSwitch's record (0xB0004), 28 bytes.
struct LumFilterSwitch {
    int32_t code = 0;
    int32_t param = 0;
    int32_t sub = 0;
    int32_t value = 0;
    int32_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(LumFilterSwitch) == 28);

class CLumProcess_Filter : public CLumProcess {
public:
    static constexpr uint32_t kProcessorKind = 5;
    static constexpr uint32_t kRotation = 0xB0001;
    static constexpr uint32_t kFaceList = 0xB0002;
    static constexpr uint32_t kData = 0xB0003;
    static constexpr uint32_t kSwitch = 0xB0004;
    static constexpr uint32_t kCustomizedPicture = 0xB0005;
    static constexpr int32_t kCustomizedCode = 3;

    CLumProcess_Filter() : CLumProcess({lumhost::filter, kProcessorKind, kRotation}) {}

    // The module's code of filter types 0, 1, 2 and effect types 0, 1, 2;
    // -1 for any other type.
    static int32_t FilterCode(int32_t type);
    static int32_t EffectCode(int32_t type);

    bool SetData(int32_t code, int32_t param, const void* data, int32_t size);
    bool SetSwitch(int32_t code, int32_t param, int32_t sub, int32_t value);

    bool SetFilter(int32_t type, int32_t param, const void* data, int32_t size);
    bool RemoveFilter(int32_t type, int32_t param);
    bool SetCustomizedPicture_RGB24(int32_t param, const uint8_t* picture, int32_t stride, int32_t width,
                                    int32_t height);
    bool SetCustomizedPicture_RGBA(int32_t param, const uint8_t* picture, int32_t stride, int32_t width,
                                   int32_t height);
    bool SetCustomizedPicture_BGRA(int32_t param, const uint8_t* picture, int32_t stride, int32_t width,
                                   int32_t height);
    bool SetCustomizedFlag(int32_t param, int32_t flag);
    bool SetEffectData(int32_t type, int32_t param, const void* data, int32_t size);
    // level 0..255 is sent as a percentage; colour is R, G, B.
    bool SetEffectLevelColor(int32_t type, int32_t param, int32_t level, const uint8_t colour[3]);

    // face_list: null or a 1004-byte face list.
    bool Apply(const uint8_t* face_list, int32_t degrees, const LumImageBlock& source, const LumOutput& out);
    // Apply on an I420 source, then the alpha plane copied row by row: source
    // rows from alpha_in at the source Y stride to alpha_out at the output Y stride.
    bool Apply_I420Alpha(const uint8_t* face_list, int32_t degrees, const LumImageBlock& source,
                         const LumOutput& out, const uint8_t* alpha_in, uint8_t* alpha_out);

private:
    bool SetCustomizedPicture(int32_t param, uint32_t vpp_format, const uint8_t* picture, int32_t stride,
                              int32_t width, int32_t height);
};

}  // namespace Orrery
