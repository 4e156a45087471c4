// Background replacement and segmentation through the media-AI module
// (processor kind 1 of the background sub-host), the base of the media-AI
// background elements.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/elements/lum_process.h"

namespace Orrery {

// The result the module gives for a segmentation (0x30003), 24 bytes.
struct LumSegmentResult {
    int32_t flags = 0;  // bit 0: a mask was made
    int32_t reserved4 = 0;
    const LumImageBlock* mask = nullptr;
    int32_t value = 0;
    int32_t reserved20 = 0;
};
static_assert(sizeof(LumSegmentResult) == 24);

// The header of a segmentation record; the mask's rows follow it.
struct LumSegmentHeader {
    int32_t region[4] = {0, 0, 0, 0};
    int32_t width = 0;
    int32_t height = 0;
    int32_t mask_stride = 0;
    int32_t value = 0;
    const void* self = nullptr;
    uint64_t reserved40 = 0;
    int32_t reserved48 = 0;
    int32_t tag = 0;
    int32_t pair[2] = {0, 0};
    uint8_t reserved64[16] = {};
};
static_assert(sizeof(LumSegmentHeader) == 80);

class CLumProcess_BGR : public CLumProcess {
public:
    static constexpr uint32_t kProcessorKind = 1;
    static constexpr uint32_t kRotation = 0x30002;
    static constexpr uint32_t kBackgroundPicture = 0x30001;
    static constexpr uint32_t kSegmentResult = 0x30003;
    static constexpr uint32_t kMask = 0x30004;
    static constexpr uint32_t kEnable = 0x30006;
    static constexpr uint32_t kFaceList = 0x30007;
    static constexpr uint32_t kFaceListSize = 1004;

    CLumProcess_BGR() : CLumProcess({lumhost::background, kProcessorKind, kRotation}) {}
    ~CLumProcess_BGR() override;

    // Mode 0 to 2 and a copy of the resource block, used at the next
    // creation (an existing processor is kept).
    bool SetBackground(int32_t mode, const void* data, uint32_t size);

    bool Replace(int32_t degrees, const LumImageBlock& source, const LumOutput& out);
    bool SetBackgroundPicture_BGRA(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
    bool SetBackgroundPicture_RGBA(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
    bool SetBackgroundPicture_RGB24(const uint8_t* p, int32_t stride, int32_t width, int32_t height);
    bool SetBackgroundPicture_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t y_stride,
                                   int32_t chroma_stride, int32_t width, int32_t height);
    bool Enable();
    // `source` names a picture of `size` (width, height); the output is of
    // that size. On success `record` holds the 80-byte header and
    // height × width mask bytes.
    bool Segment(int32_t degrees, const LumImageBlock& source, const int32_t size[2], const int32_t region[4],
                 int32_t tag, const int32_t pair[2], const LumOutput& out, uint8_t* record);
    // The output's Y stride is `stride`, its size that of the source.
    bool ReplaceWithMask(int32_t degrees, const LumImageBlock& source, uint8_t* out_y, uint8_t* out_u,
                         uint8_t* out_v, const uint8_t* mask, int32_t stride, int32_t out_chroma_stride,
                         const int32_t size[2]);
    bool UpdateFaceList(const uint8_t* in, uint8_t* out);

    int32_t Mode() const { return config_.mode; }

protected:
    const LumProcessorConfig* InitConfig() const override { return &config_; }
    const CLumResource* ResourceCopy() const override { return &resource_; }

private:
    bool SetPicture(const LumImageBlock& block);

    LumProcessorConfig config_;
    CLumResource resource_;
};

}  // namespace Orrery
