// CFrameFaceDetector_LUM: face detection through the media-AI module on
// pictures a caller hands in one at a time (no graph element). Factory
// slot FrameFaceDetectorLum.
//
// Threads: no lock; one caller at a time.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/elements/capture_bases.h"  // VideoFormatDesc
#include "orrery/orrery/source/elements/lum_process_detectors.h"

namespace Orrery {

inline constexpr IID IID_IFrameFaceDetector{0x15D27367, 0x3111, 0x4073, {0xA1, 0xDB, 0x0B, 0x1A, 0x50, 0x32, 0xE0, 0xA4}};

class IFrameFaceDetector : public IKplUnknown {
public:
    // 0x80000003 for null data, format, rectangle or degrees, length 0, a
    // rectangle side of 1 or less or outside the picture, a length short of
    // the picture, or degrees other than 0, 90, 180, 270; 0x80000001 for a
    // format without a variant or a failed detection. status: 0 success,
    // 1 module code 8, 2 other failure, 3 no processor.
    virtual ErrorCode Detect(const uint8_t* data, int32_t length, const VideoFormatDesc* format, const int32_t rect[4],
                             const int32_t* degrees, int32_t* result, int32_t* status, int32_t* detail) = 0;
    virtual ErrorCode QueryModuleValue(int32_t* out) = 0;

protected:
    ~IFrameFaceDetector() = default;
};

class CFrameFaceDetector_LUM final : public CKplUnknown, public IFrameFaceDetector, public CLumProcess_FD {
public:
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Detect(const uint8_t* data, int32_t length, const VideoFormatDesc* format, const int32_t rect[4],
                     const int32_t* degrees, int32_t* result, int32_t* status, int32_t* detail) override;
    ErrorCode QueryModuleValue(int32_t* out) override;

    // The bytes a tightly stored picture of `format` and size needs; 0 for
    // a format without a variant.
    static uint64_t PictureBytes(int32_t format, uint32_t width, uint32_t height);

private:
    CFrameFaceDetector_LUM() = default;
    ~CFrameFaceDetector_LUM() override = default;
};

}  // namespace Orrery
