/*
 * Carries out the abstract operations of CVideoFilterBase with the processing calls that have 29
 * in their names. The base queues configuration, runs it on the delivering thread and works out
 * plane pointers and strides; the code here picks the call that fits the pixel format and hands
 * its bool back. No filter state is kept at this level. When an apply operation returns false, the
 * base delivers the incoming frame instead.
 */
#include "orrery/orrery/source/elements/video_filter.h"

#include <new>

#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

ErrorCode CVideoFilter::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CVideoFilter();
    if (element == nullptr) return err::out_of_memory;
    // This temporary reference keeps the element alive while QueryInterface runs. Once it is given
    // back, the reference obtained through out is the one that holds the element.
    element->CKplUnknown::AddRef();
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

CVideoFilter::~CVideoFilter() {
    // ReleaseFilter goes first, so the output is disconnected and queued commands are dropped
    // before the processing side goes away. The base destructor calls it again and finds nothing
    // queued.
    ReleaseFilter();
    ReleaseAlgorithm();
}

bool CVideoFilter::OpEnableFilter(VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size) {
    return EnableFilter29(type, param, data, static_cast<int32_t>(size));
}

bool CVideoFilter::OpDisableFilter(VideoFilterType type, int32_t param) {
    // Reached for types 0 to 2; the customized filter is switched off by OpSetCustomizedFlag with
    // flag 0.
    return DisableFilter29(type, param, nullptr);
}

bool CVideoFilter::OpSetPicture(int32_t format, int32_t param, const uint8_t* pixels, int32_t stride, int32_t width,
                                int32_t height) {
    // RunCustomizedSet accepts the same three formats. One added there but not here would return
    // false and abort the whole set.
    switch (format) {
        case kFormatRGB24: return SetFilterPicture29_9(param, pixels, stride, width, height);
        case kFormatRGBA32: return SetFilterPicture29_A(param, pixels, stride, width, height);
        case kFormatBGRA32: return SetFilterPicture29_5(param, pixels, stride, width, height);
        default: return false;
    }
}

bool CVideoFilter::OpSetCustomizedFlag(int32_t param, uint8_t flag) { return SetFilterFlag29(param, flag); }

bool CVideoFilter::OpEffectData(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size) {
    // Null data with size 0 must get through unchanged, because that is how RunEffectRemoval
    // switches an effect off.
    return EnableFilter29Ex(type, param, data, static_cast<int32_t>(size));
}

bool CVideoFilter::OpEffectColor(VideoEffectType type, int32_t param, uint8_t level, const uint8_t colour[3]) {
    return SetFilterColor29(type, param, level, colour);
}

bool CVideoFilter::OpApply(const uint8_t* faces, int32_t degrees, int32_t format, const uint8_t* p0,
                           const uint8_t* p1, const uint8_t* p2, int32_t s0, int32_t s1, uint32_t width,
                           uint32_t height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                           int32_t dst_stride_uv) {
    const uint32_t size[2] = {width, height};
    switch (format) {
        case kFormatI420:
        case kFormatYV12:
            // One call serves both layouts because Filter has already ordered the planes: p1 is U
            // and p2 is V, even though YV12 stores V first.
            return Filter29_500(faces, degrees, p0, p1, p2, s0, s1, size, dst_y, dst_u, dst_v, dst_stride_y,
                                dst_stride_uv);
        case kFormatYUY2:
            return Filter29_700(faces, degrees, p0, s0, size, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv);
        case kFormatUYVY:
            return Filter29_300(faces, degrees, p0, s0, size, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv);
        case kFormatBGR24:
        case kFormatBGR24BottomUp:
            // Bottom-up pictures share the top-down call: p0 is the region's top row and s0 is
            // negative, so adding s0 still moves one row down the picture.
            return Filter29_4(faces, degrees, p0, s0, size, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv);
        case kFormatRGB24:
        case kFormatRGB24BottomUp:
            return Filter29_9(faces, degrees, p0, s0, size, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv);
        case kFormatBGRA32:
            return Filter29_5(faces, degrees, p0, s0, size, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv);
        case kFormatNV12:
            // NV12 and NV21 arrive with p1 computed alike; the choice of call alone conveys the
            // order of U and V in each pair.
            return Filter29_800(faces, degrees, p0, p1, s0, size, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv);
        case kFormatNV21:
            return Filter29_900(faces, degrees, p0, p1, s0, size, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv);
        default:
            return false;
    }
}

bool CVideoFilter::OpApplyAlpha(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* u,
                                const uint8_t* v, const uint8_t* alpha, int32_t stride_y, int32_t stride_uv,
                                uint32_t width, uint32_t height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                uint8_t* dst_alpha, int32_t dst_stride_y, int32_t dst_stride_uv) {
    const uint32_t size[2] = {width, height};
    return Filter29_500A(faces, degrees, y, u, v, alpha, stride_y, stride_uv, size, dst_y, dst_u, dst_v, dst_alpha,
                         dst_stride_y, dst_stride_uv, size);
}

}  // namespace Orrery
