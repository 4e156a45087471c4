// CVideoFilter_LUM: the video filter (video_filter_base.h) with its pixel
// work done by the media-AI module's filter processor. Without the module
// every operation fails: no filter or effect becomes active and frames pass
// unchanged. Factory slot VideoFilterLum.
#pragma once

#include "orrery/orrery/source/elements/lum_process_filter.h"
#include "orrery/orrery/source/elements/video_filter_base.h"

namespace Orrery {

class CVideoFilter_LUM final : public CVideoFilterBase, public CLumProcess_Filter {
public:
    static ErrorCode Create(IKplUnknown** out);

private:
    CVideoFilter_LUM() : CVideoFilterBase("CVideoFilter_LUM::m_pAllocator") {}
    ~CVideoFilter_LUM() override;

    bool OpEnableFilter(VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size) override;
    bool OpDisableFilter(VideoFilterType type, int32_t param) override;
    bool OpSetPicture(int32_t format, int32_t param, const uint8_t* pixels, int32_t stride, int32_t width,
                      int32_t height) override;
    bool OpSetCustomizedFlag(int32_t param, uint8_t flag) override;
    bool OpEffectData(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size) override;
    bool OpEffectColor(VideoEffectType type, int32_t param, uint8_t level, const uint8_t colour[3]) override;
    bool OpApply(const uint8_t* faces, int32_t degrees, int32_t format, const uint8_t* p0, const uint8_t* p1,
                 const uint8_t* p2, int32_t s0, int32_t s1, uint32_t width, uint32_t height, uint8_t* dst_y,
                 uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv) override;
    bool OpApplyAlpha(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                      const uint8_t* alpha, int32_t stride_y, int32_t stride_uv, uint32_t width, uint32_t height,
                      uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, uint8_t* dst_alpha, int32_t dst_stride_y,
                      int32_t dst_stride_uv) override;
};

}  // namespace Orrery
