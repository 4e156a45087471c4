/*
 * Carries out the operations of CVideoFilterBase with the media-AI processing calls. Configuration
 * operations forward straight to them, with a choice by format for pictures. For frames, the plane
 * pointers and strides prepared by the base are first wrapped in a LumImageBlock that fits the
 * source format, and a single Apply call then writes I420; frames with alpha take a separate call.
 * The results go back to the base, which keeps the filter state.
 */
#include "orrery/orrery/source/elements/video_filter_lum.h"

#include <new>

#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

ErrorCode CVideoFilter_LUM::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CVideoFilter_LUM();
    if (element == nullptr) return err::out_of_memory;
    // Held across QueryInterface so the new element cannot go away during the call, and given back
    // after it whether or not the query succeeded.
    element->CKplUnknown::AddRef();
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

CVideoFilter_LUM::~CVideoFilter_LUM() {
    // Queued commands hold a raw pointer to this element, so they are dropped before the processor
    // is released.
    ReleaseFilter();
    ReleaseProcessor();
}

bool CVideoFilter_LUM::OpEnableFilter(VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size) {
    // The qualified name matters: CVideoFilterBase has a SetFilter with similar parameters that
    // would queue another command instead of enabling the filter.
    return CLumProcess_Filter::SetFilter(type, param, data, static_cast<int32_t>(size));
}

bool CVideoFilter_LUM::OpDisableFilter(VideoFilterType type, int32_t param) { return RemoveFilter(type, param); }

bool CVideoFilter_LUM::OpSetPicture(int32_t format, int32_t param, const uint8_t* pixels, int32_t stride,
                                    int32_t width, int32_t height) {
    // The format has to match the byte order and pixel size of the picture, because the stride and
    // corner were computed from it. Other formats fail the whole customized set.
    switch (format) {
        case kFormatRGB24: return SetCustomizedPicture_RGB24(param, pixels, stride, width, height);
        case kFormatRGBA32: return SetCustomizedPicture_RGBA(param, pixels, stride, width, height);
        case kFormatBGRA32: return SetCustomizedPicture_BGRA(param, pixels, stride, width, height);
        default: return false;
    }
}

bool CVideoFilter_LUM::OpSetCustomizedFlag(int32_t param, uint8_t flag) { return SetCustomizedFlag(param, flag); }

bool CVideoFilter_LUM::OpEffectData(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size) {
    return SetEffectData(type, param, data, static_cast<int32_t>(size));
}

bool CVideoFilter_LUM::OpEffectColor(VideoEffectType type, int32_t param, uint8_t level, const uint8_t colour[3]) {
    // colour points to three bytes in the order red, green, blue; the base leaves out alpha.
    return SetEffectLevelColor(type, param, level, colour);
}

bool CVideoFilter_LUM::OpApply(const uint8_t* faces, int32_t degrees, int32_t format, const uint8_t* p0,
                               const uint8_t* p1, const uint8_t* p2, int32_t s0, int32_t s1, uint32_t width,
                               uint32_t height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                               int32_t dst_stride_uv) {
    const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    // Describes the region, not the full frame: the pointers are already at its corner, while the
    // strides still span full source rows.
    LumImageBlock source;
    switch (format) {
        case kFormatI420:
        case kFormatYV12: source = LumPicture_I420(p0, p1, p2, s0, s1, w, h); break;
        case kFormatYUY2: source = LumPicture_YUY2(p0, s0, w, h); break;
        case kFormatUYVY: source = LumPicture_UYVY(p0, s0, w, h); break;
        case kFormatBGR24:
        // Both row orders fit one block type because s0 carries the direction: negative for
        // bottom-up, with p0 at the region's top row.
        case kFormatBGR24BottomUp: source = LumPicture_BGR24(p0, s0, w, h); break;
        case kFormatRGB24:
        case kFormatRGB24BottomUp: source = LumPicture_RGB24(p0, s0, w, h); break;
        case kFormatBGRA32: source = LumPicture_BGRA(p0, s0, w, h); break;
        case kFormatNV12: source = LumPicture_NV12(p0, p1, s0, w, h); break;
        case kFormatNV21: source = LumPicture_NV21(p0, p1, s0, w, h); break;
        default: return false;
    }
    // The destination takes the same w and h as the source block, so the result has the region's
    // size, whatever the source format.
    return Apply(faces, degrees, source, {dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, w, h});
}

bool CVideoFilter_LUM::OpApplyAlpha(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* u,
                                    const uint8_t* v, const uint8_t* alpha, int32_t stride_y, int32_t stride_uv,
                                    uint32_t width, uint32_t height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                    uint8_t* dst_alpha, int32_t dst_stride_y, int32_t dst_stride_uv) {
    const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    // Colour is described by the two blocks, while the alpha planes go in as bare pointers without
    // strides of their own. They must therefore be laid out with the Y strides, as Filter arranges
    // them.
    return Apply_I420Alpha(faces, degrees, LumPicture_I420(y, u, v, stride_y, stride_uv, w, h),
                           {dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, w, h}, alpha, dst_alpha);
}

}  // namespace Orrery
