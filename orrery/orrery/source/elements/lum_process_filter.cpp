/*
 * Configures filters and effects on a media-AI processor and applies them to pictures. Callers
 * pass small type numbers, which are turned into module codes; a data record then carries the
 * content for a code and param, and a switch record turns it on or off or adjusts it. Apply runs a
 * frame with whatever has been configured, sending the face list and rotation before the picture.
 * The setters create the processor on demand, so they may come before the first Apply.
 */
#include "orrery/orrery/source/elements/lum_process_filter.h"

#include <cstring>

#include "orrery/orrery/source/vproc/picture_descs.h"

namespace Orrery {

// Type 2 maps to 4, not 3, because code 3 is kCustomizedCode and belongs to the customized
// pictures.
int32_t CLumProcess_Filter::FilterCode(int32_t type) {
    static constexpr int32_t kCodes[3] = {1, 2, 4};
    return type >= 0 && type < 3 ? kCodes[type] : -1;
}

// Effect types 0, 1 and 2 become 6, 7 and 8, clear of the filter codes.
int32_t CLumProcess_Filter::EffectCode(int32_t type) { return type >= 0 && type < 3 ? 6 + type : -1; }

// Does not create the processor itself; the methods here that use it call EnsureProcessor first,
// and so must other callers. The record holds the data pointer, not the bytes. The same
// precondition applies to SetSwitch.
bool CLumProcess_Filter::SetData(int32_t code, int32_t param, const void* data, int32_t size) {
    LumFilterData record;
    record.code = code;
    record.param = param;
    record.data = data;
    record.size = size;
    return Set(kData, &record, sizeof(record));
}

bool CLumProcess_Filter::SetSwitch(int32_t code, int32_t param, int32_t sub, int32_t value) {
    LumFilterSwitch record;
    record.code = code;
    record.param = param;
    record.sub = sub;
    record.value = value;
    return Set(kSwitch, &record, sizeof(record));
}

bool CLumProcess_Filter::SetFilter(int32_t type, int32_t param, const void* data, int32_t size) {
    const int32_t code = FilterCode(type);
    // The data goes first and the switch to 1 follows, so a filter whose data was refused is not
    // turned on.
    return code >= 0 && EnsureProcessor() && SetData(code, param, data, size) && SetSwitch(code, param, 0, 1);
}

bool CLumProcess_Filter::RemoveFilter(int32_t type, int32_t param) {
    const int32_t code = FilterCode(type);
    return code >= 0 && EnsureProcessor() && SetSwitch(code, param, 0, 0);
}

bool CLumProcess_Filter::SetCustomizedPicture(int32_t param, uint32_t vpp_format, const uint8_t* picture,
                                              int32_t stride, int32_t width, int32_t height) {
    if (!EnsureProcessor()) return false;
    // Carries the code and param beside the picture. The descriptor points at this local array, so
    // that pointer is valid only until the method returns.
    int32_t extension[2] = {kCustomizedCode, param};
    ns_util::rvcVppPicDesc desc;
    descs::packed(desc, picture, stride, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                  static_cast<int32_t>(vpp_format));
    desc.ext = extension;
    desc.extSize = sizeof(extension);
    return Set(kCustomizedPicture, &desc, sizeof(desc));
}

bool CLumProcess_Filter::SetCustomizedPicture_RGB24(int32_t param, const uint8_t* picture, int32_t stride,
                                                    int32_t width, int32_t height) {
    return SetCustomizedPicture(param, ns_util::VIDEOFMT_RGB888, picture, stride, width, height);
}
bool CLumProcess_Filter::SetCustomizedPicture_RGBA(int32_t param, const uint8_t* picture, int32_t stride,
                                                   int32_t width, int32_t height) {
    return SetCustomizedPicture(param, ns_util::VIDEOFMT_RGBA, picture, stride, width, height);
}
bool CLumProcess_Filter::SetCustomizedPicture_BGRA(int32_t param, const uint8_t* picture, int32_t stride,
                                                   int32_t width, int32_t height) {
    return SetCustomizedPicture(param, ns_util::VIDEOFMT_BGRA, picture, stride, width, height);
}

bool CLumProcess_Filter::SetCustomizedFlag(int32_t param, int32_t flag) {
    // Uses sub 0, the same field that turns filters and effects on and off, but passes the
    // caller's flag unchanged.
    return EnsureProcessor() && SetSwitch(kCustomizedCode, param, 0, flag);
}

bool CLumProcess_Filter::SetEffectData(int32_t type, int32_t param, const void* data, int32_t size) {
    const int32_t code = EffectCode(type);
    if (code < 0 || !EnsureProcessor()) return false;
    if (data != nullptr && !SetData(code, param, data, size)) return false;
    // Null data means switch off: nothing is sent for the content, and the switch goes out as 0.
    return SetSwitch(code, param, 0, data != nullptr ? 1 : 0);
}

bool CLumProcess_Filter::SetEffectLevelColor(int32_t type, int32_t param, int32_t level, const uint8_t colour[3]) {
    const int32_t code = EffectCode(type);
    if (code < 0 || !EnsureProcessor()) return false;
    // Red ends up in the high byte: {255, 128, 0} becomes 0xFF8000.
    const int32_t rgb = colour[0] << 16 | colour[1] << 8 | colour[2];
    // Sub 2 carries the level and sub 1 the colour. Multiplying before dividing keeps the
    // precision: 255 gives 100, 128 gives 50, and 1 truncates to 0. The range of level is not
    // checked here.
    return SetSwitch(code, param, 2, level * 100 / 255) && SetSwitch(code, param, 1, rgb);
}

bool CLumProcess_Filter::Apply(const uint8_t* face_list, int32_t degrees, const LumImageBlock& source,
                               const LumOutput& out) {
    if (!EnsureProcessor()) return false;
    // Without a list the parameter is not touched at all, unlike the gesture recogniser, which
    // sends an empty one.
    if (face_list != nullptr) {
        uint8_t copy[1004];
        std::memcpy(copy, face_list, sizeof(copy));
        if (!Set(kFaceList, copy, sizeof(copy))) return false;
    }
    return SetRotation(degrees) && RunPicture(source) && ReadOutput(out);
}

bool CLumProcess_Filter::Apply_I420Alpha(const uint8_t* face_list, int32_t degrees, const LumImageBlock& source,
                                         const LumOutput& out, const uint8_t* alpha_in, uint8_t* alpha_out) {
    // The alpha is copied only after the picture succeeded, so alpha_out is unchanged on failure.
    if (!Apply(face_list, degrees, source, out)) return false;
    for (int32_t r = 0; r < source.height; ++r) {
        // The amount copied follows the source's width and height, not those of out, so alpha_out
        // must hold source.height rows at the output's Y stride.
        std::memcpy(alpha_out + static_cast<ptrdiff_t>(r) * out.y_stride,
                    alpha_in + static_cast<ptrdiff_t>(r) * source.stride[0], static_cast<size_t>(source.width));
    }
    return true;
}

}  // namespace Orrery
