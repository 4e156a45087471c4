/*
 * Hands background-replacement requests to a processing base through its algorithm 19 calls. The
 * picture setters go straight to the base, while the run methods first describe their source as a
 * camera picture and then share RunCamera. Success or failure comes back from the base unchanged.
 */
#include "orrery/orrery/source/vproc/video_background_replace_process.h"

namespace Orrery {

bool CVideoBackgroundReplaceProcess::SetBackgroundBGRA(const uint8_t* pixels, int32_t stride, uint32_t width,
                                                       uint32_t height) {
    // As in the other three setters, the first argument is a fixed 0 that callers cannot choose.
    return base_.SetPicture19_5(0, pixels, stride, width, height);
}
bool CVideoBackgroundReplaceProcess::SetBackgroundRGBA(const uint8_t* pixels, int32_t stride, uint32_t width,
                                                       uint32_t height) {
    return base_.SetPicture19_A(0, pixels, stride, width, height);
}
bool CVideoBackgroundReplaceProcess::SetBackgroundRGB888(const uint8_t* pixels, int32_t stride, uint32_t width,
                                                         uint32_t height) {
    return base_.SetPicture19_9(0, pixels, stride, width, height);
}
bool CVideoBackgroundReplaceProcess::SetBackgroundI420(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                       int32_t stride_y, int32_t stride_uv, uint32_t width,
                                                       uint32_t height) {
    return base_.SetPicture19_500(0, y, u, v, stride_y, stride_uv, width, height);
}

bool CVideoBackgroundReplaceProcess::RunCamera(int32_t degrees, const CVideoProcess::CameraPicture& camera,
                                               const Output& out) {
    // The camera's width and height are passed again as the output size, so the planes in `out`
    // must be large enough for that region whatever size the background picture has.
    return base_.Run19(degrees, camera, out.y, out.u, out.v, out.stride_y, out.stride_uv, camera.width, camera.height);
}

bool CVideoBackgroundReplaceProcess::Run(int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                         int32_t stride_y, int32_t stride_uv, uint32_t width, uint32_t height,
                                         const Output& out) {
    // Takes separate luma and chroma strides, whereas the two interleaved forms below have one
    // stride for both planes.
    return RunCamera(degrees, CVideoProcess::Camera_500(y, u, v, stride_y, stride_uv, width, height), out);
}
bool CVideoBackgroundReplaceProcess::RunNV12(int32_t degrees, const uint8_t* y, const uint8_t* uv, int32_t stride,
                                             uint32_t width, uint32_t height, const Output& out) {
    return RunCamera(degrees, CVideoProcess::Camera_800(y, uv, stride, width, height), out);
}
bool CVideoBackgroundReplaceProcess::RunNV21(int32_t degrees, const uint8_t* y, const uint8_t* vu, int32_t stride,
                                             uint32_t width, uint32_t height, const Output& out) {
    // Differs from RunNV12 only in the describer, which tells the base that V comes before U in
    // the chroma plane.
    return RunCamera(degrees, CVideoProcess::Camera_900(y, vu, stride, width, height), out);
}

}  // namespace Orrery
