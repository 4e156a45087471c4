// CVideoBackgroundReplaceProcess: the background-replacement calls (the
// second segmentation, algorithm 19) of a processing base, under the names
// the replacer uses; the same shapes as the extraction's calls
// (video_background_extract_process.h), addressed to algorithm 19. It holds
// no state of its own: every call goes to the base's one library interface.
// This system's library has no algorithm 19, so on it every call fails.
//
//   SetBackgroundBGRA / RGBA / RGB888 / I420   the background picture
//   Run, RunNV12, RunNV21   the replacement of a camera region (rotation
//                           set first) into three I420 planes of its size
//
// Threads: as the base (its owner serialises the calls).
#pragma once

#include <cstdint>

#include "orrery/orrery/source/vproc/video_background_extract_process.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CVideoBackgroundReplaceProcess {
public:
    explicit CVideoBackgroundReplaceProcess(CVideoProcess& base) : base_(base) {}

    // Three I420 planes of the source region's width x height, as the
    // extraction describes them (the replacement writes only the region's
    // rows, so `rows` is not read).
    using Output = CVideoBackgroundExtractProcess::Output;

    bool SetBackgroundBGRA(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetBackgroundRGBA(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetBackgroundRGB888(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetBackgroundI420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_uv,
                           uint32_t width, uint32_t height);

    // I420 planes (YV12 given as Y, U, V).
    bool Run(int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_uv,
             uint32_t width, uint32_t height, const Output& out);
    // A luma plane and the interleaved chroma plane, one row length.
    bool RunNV12(int32_t degrees, const uint8_t* y, const uint8_t* uv, int32_t stride, uint32_t width, uint32_t height,
                 const Output& out);
    bool RunNV21(int32_t degrees, const uint8_t* y, const uint8_t* vu, int32_t stride, uint32_t width, uint32_t height,
                 const Output& out);

private:
    bool RunCamera(int32_t degrees, const CVideoProcess::CameraPicture& camera, const Output& out);

    CVideoProcess& base_;
};

}  // namespace Orrery
