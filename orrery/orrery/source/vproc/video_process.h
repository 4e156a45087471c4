// The image-processing base that renderers, draw contexts and elements
// inherit: one video-processing interface per object, created on the first
// operation that needs it (a failed creation is not retried until Reset), and
// operations that describe caller-owned planes and run one algorithm on them.
// The operations hold no picture memory and log nothing; they answer bool.
//
// Threads: no lock; an object's operations run on one thread at a time (the
// owner serialises them).
#pragma once

#include <cstdint>

#include "codec/util/err_help.h"
#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "vpp/vpp_interface.h"

namespace Orrery {

class CVideoHelper {};

// Creates the video-processing library's interface (the first argument is
// not used) and passes on the library's result, 0 on success.
int32_t CreateVppInterface(void* ignored, ns_vpp::rvcIVpp** out);

class CVideoProcess : public CVideoHelper {
public:
    CVideoProcess();
    virtual ~CVideoProcess();
    CVideoProcess(const CVideoProcess&) = delete;
    CVideoProcess& operator=(const CVideoProcess&) = delete;

    virtual bool EnsureVpp();
    virtual bool CanExtractBackground() { return true; }
    virtual bool CanDenoise() { return true; }
    virtual bool CanAdaptLight() { return true; }

    static bool CreateVpp(ns_util::rvcIEventCallBack* callback, CRvcWrapper** token, ns_vpp::rvcIVpp** out);
    static void DestroyVpp(CRvcWrapper* token, ns_vpp::rvcIVpp* vpp);
    void ReleaseAlgorithm();
    void Reset();
    bool CreationAttempted() const { return attempted_ != 0; }
    bool HasVpp() const { return vpp_ != nullptr; }

    // Shared parameter setters (after EnsureVpp).
    bool SetRotateAngle(int32_t degrees);
    bool SetFaceDetectRotation(int32_t degrees);
    // The library converts with colour mode 0 (BT.601 limited range) when
    // `mode` is 1, else with colour mode 1 (full range).
    bool SetColorMode(int32_t mode);
    static int32_t RotationCode(int32_t degrees);

    // Out of YUV into 32-bit B, G, R, A (the library leaves the alpha bytes 0).
    bool ConvertI420ToBGRA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                           int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI444ToBGRA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride,
                           uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertYUYVToBGRA(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                           uint32_t width, uint32_t height);
    bool ConvertUYVYToBGRA(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                           uint32_t width, uint32_t height);
    // NV12 to BGRA.
    bool ConvertColor_800(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst,
                          int32_t dst_stride, uint32_t width, uint32_t height);
    // ConvertI420ToBGRA, then alpha from the alpha plane (rows stride_y apart);
    // the P form premultiplies: colour x alpha >> 8.
    bool ConvertI420AToBGRA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, const uint8_t* alpha,
                            int32_t stride_y, int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width,
                            uint32_t height);
    bool ConvertI420AToPBGRA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, const uint8_t* alpha,
                             int32_t stride_y, int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width,
                             uint32_t height);

    // I420 scalers. ScaleI420: equal sizes copy (no library needed); a
    // destination wider or taller than the source, or of other proportions,
    // goes to the cubic resampler (algorithm 5); a proportional shrink to the
    // bilinear scaler (algorithm 3). ScaleI420Keep, the aspect-keeping path:
    // equal sizes copy, else the cubic resampler.
    bool ScaleI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                   int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u,
                   uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                   uint32_t dst_height);
    bool ScaleI420Keep(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                       int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, uint8_t* dst_y,
                       uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                       uint32_t dst_width, uint32_t dst_height);
    bool ScaleI420Upsample(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                           int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, uint8_t* dst_y,
                           uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                           uint32_t dst_width, uint32_t dst_height);
    bool ScaleI420Bilinear(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                           int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, uint8_t* dst_y,
                           uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                           uint32_t dst_width, uint32_t dst_height);
    // NV12 (one stride for both planes) into I420 of the same size.
    bool ConvertColor_500_800(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_stride, uint8_t* dst_y,
                              uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                              uint32_t width, uint32_t height);

    // Into I420 of the same size (the library converts even sizes only).
    // Members with `mode` set the colour mode first (see SetColorMode); the
    // others convert with the mode last set on this object.
    bool ConvertColor_500_700(const uint8_t* src, int32_t src_stride, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                              int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width, uint32_t height);
    bool ConvertColor_300_500(const uint8_t* src, int32_t src_stride, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                              int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width, uint32_t height);
    // 24-bit B, G, R (a negative stride reads a bottom-up picture from its last row).
    bool ConvertColor_500_A(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                            uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                            uint32_t height);
    // 24-bit R, G, B.
    bool ConvertColor_500_B(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                            uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                            uint32_t height);
    // 32-bit B, G, R, A.
    bool ConvertColor_500_C(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                            uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                            uint32_t height);
    // 32-bit R, G, B, A.
    bool ConvertRGBAToI420(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                           uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                           uint32_t height);
    bool ConvertNV21ToI420(const uint8_t* src_y, const uint8_t* src_vu, int32_t src_stride, uint8_t* dst_y,
                           uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                           uint32_t width, uint32_t height);
    bool ConvertI444ToI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride,
                           uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                           int32_t dst_stride_uv, uint32_t width, uint32_t height);

    // ---- the rest of the colour-conversion set (algorithm 1); "mode" as in
    // SetColorMode, the members without it convert with the mode last set.
    // Into I420: packed input, mode, I420 output.
    bool ConvertRGBA4444ToI420(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                               uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                               uint32_t height);
    bool ConvertRGB565ToI420(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                             uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                             uint32_t height);
    bool ConvertARGBToI420(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                           uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                           uint32_t height);
    bool ConvertRGBPlanarToI420(const uint8_t* src0, const uint8_t* src1, const uint8_t* src2, int32_t src_stride,
                                int32_t mode, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                int32_t dst_stride_uv, uint32_t width, uint32_t height);

    // Out of I444 (three planes, one stride) into packed RGB.
    bool ConvertI444ToBGR888(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride,
                             uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI444ToBGR555(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride,
                             uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI444ToBGR565(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride,
                             uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI444ToRGBA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride,
                           uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    // Out of I420 into packed RGB.
    bool ConvertI420ToBGR888(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                             int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI420ToBGR555(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                             int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI420ToBGR565(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                             int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI420ToRGB888(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                             int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI420ToRGBA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                           int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI420ToRGBPlanar(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                int32_t stride_uv, uint8_t* dst0, uint8_t* dst1, uint8_t* dst2, int32_t dst_stride,
                                uint32_t width, uint32_t height);
    // Out of packed 4:2:2 (YUYV, UYVY) into packed or planar RGB.
    bool ConvertYUYVToBGR888(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             uint32_t width, uint32_t height);
    bool ConvertYUYVToBGR555(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             uint32_t width, uint32_t height);
    bool ConvertYUYVToBGR565(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             uint32_t width, uint32_t height);
    bool ConvertYUYVToRGB888(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             uint32_t width, uint32_t height);
    bool ConvertUYVYToBGR888(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             uint32_t width, uint32_t height);
    bool ConvertUYVYToBGR555(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             uint32_t width, uint32_t height);
    bool ConvertUYVYToBGR565(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             uint32_t width, uint32_t height);
    bool ConvertUYVYToRGB888(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                             uint32_t width, uint32_t height);
    bool ConvertYUYVToRGBPlanar(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1,
                                uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertUYVYToRGBPlanar(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1,
                                uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height);
    // Out of NV12 / NV21 (one stride for both planes) into packed or planar RGB.
    bool ConvertNV12ToBGR888(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst,
                             int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertNV12ToBGR555(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst,
                             int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertNV12ToBGR565(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst,
                             int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertNV12ToRGB888(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst,
                             int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertNV21ToBGRA(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst, int32_t
                           dst_stride, uint32_t width, uint32_t height);
    bool ConvertNV21ToRGB888(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst,
                             int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertNV12ToRGBPlanar(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst0,
                                uint8_t* dst1, uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertNV21ToRGBPlanar(int32_t mode, const uint8_t* y, const uint8_t* vu, int32_t stride, uint8_t* dst0,
                                uint8_t* dst1, uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height);

    // Without a colour mode: I420 into packed 4:2:2 or NV12, packed RGB into planar RGB.
    bool ConvertI420ToYUYV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_uv,
                           uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI420ToUYVY(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_uv,
                           uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertI420ToNV12(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_uv,
                           uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertBGR888ToRGBPlanar(const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1, uint8_t*
                                  dst2, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertRGB888ToRGBPlanar(const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1, uint8_t*
                                  dst2, int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertBGRAToRGBPlanar(const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1, uint8_t* dst2,
                                int32_t dst_stride, uint32_t width, uint32_t height);
    bool ConvertRGBAToRGBPlanar(const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1, uint8_t* dst2,
                                int32_t dst_stride, uint32_t width, uint32_t height);

    // 32-bit pictures into I420 plus an alpha plane (rows dst_stride_y
    // apart) holding byte 3 of every source pixel; the alpha is copied only
    // when the conversion succeeded.
    bool ConvertBGRAToI420A(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                            uint8_t* dst_v, uint8_t* alpha, int32_t dst_stride_y, int32_t dst_stride_uv,
                            uint32_t width, uint32_t height);
    bool ConvertRGBAToI420A(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                            uint8_t* dst_v, uint8_t* alpha, int32_t dst_stride_y, int32_t dst_stride_uv,
                            uint32_t width, uint32_t height);
    // The same with the alpha plane stacked above the luma plane in `dst`:
    // alpha at dst, luma at dst + dst_stride_y x height.
    bool ConvertBGRAToI420AStacked(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst, uint8_t* dst_u,
                                   uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                                   uint32_t height);

    // Cubic resampling (algorithm 5) of planar RGB (format 13) and 24-bit R, G, B (format 9).
    bool ScaleRGBPlanar(const uint8_t* src0, const uint8_t* src1, const uint8_t* src2, int32_t src_stride,
                        uint32_t src_width, uint32_t src_height, uint8_t* dst0, uint8_t* dst1, uint8_t* dst2,
                        int32_t dst_stride, uint32_t dst_width, uint32_t dst_height);
    bool ScaleRGB888(const uint8_t* src, int32_t src_stride, uint32_t src_width, uint32_t src_height, uint8_t* dst,
                     int32_t dst_stride, uint32_t dst_width, uint32_t dst_height);
    // Chroma up-sampling (algorithm 12): I420 in, I444 (one stride) out.
    bool UpsampleChromaI420ToI444(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                  int32_t src_stride_y, int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u,
                                  uint8_t* dst_v, int32_t dst_stride, uint32_t width, uint32_t height);
    // *out := 0, then the up-sampler's 32-bit answer; 0 again on failure.
    bool GetChromaUpsampleInfo(int32_t* out);

    // Colour adaption (algorithm 13). Mode 0 takes full-range samples to
    // video range, mode 1 video range to full range; the option turns
    // BT.709 samples into BT.601.
    bool SetColorAdaptionMode0();
    bool SetColorAdaptionMode1();
    bool SetColorAdaptionOption();
    bool AdaptColor_500(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                        int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                        int32_t dst_stride_uv, uint32_t width, uint32_t height);
    bool AdaptColor_500_B(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                          int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                          int32_t dst_stride_uv, uint32_t width, uint32_t height);
    bool AdaptColor_800(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_stride, uint8_t* dst_y,
                        uint8_t* dst_uv, int32_t dst_stride, uint32_t width, uint32_t height);
    bool AdaptColor_700(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
                        uint32_t height);

    // Rotation by a quarter-turn multiple (algorithm 2). Both sizes go to the
    // library as given: a caller turning by 90 or 270 exchanges them itself.
    bool Process2_500(int32_t degrees, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                      int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width, uint32_t src_height,
                      uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                      uint32_t dst_width, uint32_t dst_height);
    // Process2_500, then the single planes (rows of the luma strides).
    bool Process2_D00(int32_t degrees, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                      const uint8_t* src_plane, int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                      uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, uint8_t* dst_plane,
                      int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height);
    bool RotateRGBPlanar(int32_t degrees, const uint8_t* src0, const uint8_t* src1, const uint8_t* src2,
                         int32_t src_stride, uint32_t src_width, uint32_t src_height, uint8_t* dst0, uint8_t* dst1,
                         uint8_t* dst2, int32_t dst_stride, uint32_t dst_width, uint32_t dst_height);
    // Left-right mirror (algorithm 21); `size` is width, height.
    bool Mirror_500(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                    int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                    int32_t dst_stride_uv, const uint32_t size[2]);
    bool Mirror_D00(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, const uint8_t* src_plane,
                    int32_t src_stride_y, int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                    uint8_t* dst_plane, int32_t dst_stride_y, int32_t dst_stride_uv, const uint32_t size[2]);

    // A picture with its own alpha plane (xYUV: the alpha plane directly
    // followed by luma at src_y, rows src_stride_y apart) laid over the
    // rectangle (x0, y0)-(x1, y1) of an I420 picture, in place: blended
    // (algorithm 7, scaled to the rectangle) or matted (algorithm 24, the
    // source's crop is the rectangle).
    bool BlendXYUVToI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                         int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, int32_t x0, int32_t y0,
                         int32_t x1, int32_t y1, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                         int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height);
    bool MatteXYUVToI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                         int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, int32_t x0, int32_t y0,
                         int32_t x1, int32_t y1, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                         int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height);

    // A region of a picture of `format` (frame formats 1 to 12) into an I420
    // buffer from `allocator`. I420 and YV12 pass through unchanged (the
    // source with one reference); other formats convert the rectangle,
    // rounded down to even, into a buffer of its own. False, outputs
    // untouched, on an unknown format, a rectangle outside the picture, a
    // source too short for it, or a failed allocation or conversion.
    bool ConvertToI420Buffer(IMemoryBufferAllocator* allocator, IMemoryBuffer* source, int32_t format, int32_t range,
                             const uint32_t size[2], const OrreryRect* rect, IMemoryBuffer** out_buffer,
                             int32_t* out_format, int32_t* out_range, uint32_t out_size[2], OrreryRect* out_rect);
    // The algorithm id of the last scale or conversion run (0 when none), for tests.
    int32_t LastAlgorithm() const { return last_algorithm_; }

    // ---- 2x up-scaling by directional cubic conversion (algorithm 16).
    bool ScaleI420Directional(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                              int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, uint8_t* dst_y,
                              uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                              uint32_t dst_width, uint32_t dst_height);
    // *out := the library's answer (non-zero: usable), 0 on failure.
    bool GetDirectionalScaleInfo(int32_t* out);

    // ---- enhancement filters. Face lists are 1004 bytes or null; the
    // library reads a copy made on the stack.
    // Temporal denoise (algorithm 20): the 12-byte configuration, whether the
    // library would denoise this picture (result untouched on failure), and
    // the run.
    bool SetDenoiseConfig(int32_t first, int32_t second, uint8_t third);
    bool QueryDenoiseState(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_uv,
                           uint32_t width, uint32_t height, bool* result);
    bool DenoiseI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                     int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                     int32_t dst_stride_uv, uint32_t width, uint32_t height);
    // Face beautification (algorithm 15).
    bool SetBeautifyStrength(double strength);
    bool BeautifyFaceI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                          int32_t src_stride_uv, const uint8_t* face_list, uint8_t* dst_y, uint8_t* dst_u,
                          uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                          uint32_t height);
    // Light adaption (algorithm 28): the mode byte (0 fixed strength), the
    // strength, and the run, which writes the source size into the top left
    // of a destination that may be larger.
    bool SetLightAdaptionFlag(uint8_t flag);
    bool SetLightAdaptionStrength(double strength);
    bool AdaptLightI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                        int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, const uint8_t* face_list,
                        uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                        uint32_t dst_width, uint32_t dst_height);

    // For tests: a creator of the library interface used instead of the
    // real one (null restores it).
    using VppCreator = bool (*)(ns_vpp::rvcIVpp** out);
    static void SetVppCreatorForTest(VppCreator creator);
    // The creator installed for tests (null: the library's own).
    static VppCreator VppCreatorForTest();

    // ---- operations of the special method (algorithm 26). Sizes are two
    // uint32, width then height. Single planes are format 0xD00.
    // Crop to fill: the source I420 scaled to cover the destination, cut to it.
    bool Special0E_500(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                       int32_t src_stride_uv, const uint32_t src_size[2], uint8_t* dst_y, uint8_t* dst_u,
                       uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, const uint32_t dst_size[2]);
    // The same, then the single planes with the luma strides.
    bool Special0E_D00(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, const uint8_t* src_plane,
                       int32_t src_stride_y, int32_t src_stride_uv, const uint32_t src_size[2], uint8_t* dst_y,
                       uint8_t* dst_u, uint8_t* dst_v, uint8_t* dst_plane, int32_t dst_stride_y,
                       int32_t dst_stride_uv, const uint32_t dst_size[2]);
    // fg over bg through the mask (stride stride_y) into dst; all of one size.
    bool Special0F_500(const uint8_t* fg_y, const uint8_t* fg_u, const uint8_t* fg_v, const uint8_t* mask,
                       int32_t stride_y, int32_t stride_uv, const uint8_t* bg_y, const uint8_t* bg_u,
                       const uint8_t* bg_v, int32_t bg_stride_y, int32_t bg_stride_uv, uint8_t* dst_y, uint8_t* dst_u,
                       uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, const uint32_t size[2]);
    // Special0F_500 with bg as the destination too.
    bool IsReady(const uint8_t* fg_y, const uint8_t* fg_u, const uint8_t* fg_v, const uint8_t* mask, int32_t stride_y,
                 int32_t stride_uv, uint8_t* bg_y, uint8_t* bg_u, uint8_t* bg_v, int32_t bg_stride_y,
                 int32_t bg_stride_uv, const uint32_t size[2]);
    // A single plane fitted into another with black bars.
    bool Special11_D00(const uint8_t* src, int32_t src_stride, const uint32_t src_size[2], uint8_t* dst,
                       int32_t dst_stride, const uint32_t dst_size[2]);
    // Face rectangles of a 1004-byte list remapped by three rectangles (four
    // int32 each); `dst` receives the result only on success.
    bool Special14(const uint8_t* src_list, uint8_t* dst_list, const int32_t a[4], const int32_t b[4],
                   const int32_t c[4]);
    // One RGB colour (c0 red, c1 green, c2 blue) to limited-range Y, U, V;
    // outputs untouched on failure.
    bool ConvertColorToYUV(uint8_t c0, uint8_t c1, uint8_t c2, int32_t reserved, uint8_t* out0, uint8_t* out1,
                           uint8_t* out2);
    bool ConvertColorToYUVA(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t alpha, int32_t reserved, uint8_t* out0,
                            uint8_t* out1, uint8_t* out2, uint8_t* out_alpha);
    // Premultiplied to straight alpha; pictures narrower or lower than 16
    // pixels use the plain kernel and never create the library.
    bool UnpremultiplyBGRA(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
                           uint32_t height);
    bool UnpremultiplyRGBA(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
                           uint32_t height);
    // The overlay laid over I420 frames in place: its picture (RGBA or BGRA,
    // held by the library), its style (four floats: left, top, right, bottom
    // as fractions of the frame) and the drawing, turned by `degrees`.
    bool SetOverlayPicture_A(const uint8_t* pixels, int32_t stride, const uint32_t size[2]);
    bool SetOverlayPicture_5(const uint8_t* pixels, int32_t stride, const uint32_t size[2]);
    bool SetOverlayStyle(float s0, float s1, float s2, float s3);
    bool ApplyOverlay(int32_t degrees, uint8_t* y, uint8_t* u, uint8_t* v, int32_t stride_y, int32_t stride_uv,
                      const uint32_t size[2]);

    // Framing (face-detection algorithm 23). Rectangles are four int32 each;
    // the face list is 1004 bytes. Mode 0 for A, 1 for B.
    static constexpr uint32_t kFaceListSize = 1004;
    static void FaceListSize(int32_t* out) { *out = static_cast<int32_t>(kFaceListSize); }
    bool SetFaceList(const uint8_t* list);
    bool DetectFaces_A(int32_t degrees, const int32_t a[4], const int32_t b[4], const uint8_t* list, int32_t out_a[4],
                       int32_t out_b[4]);
    bool DetectFaces_B(int32_t degrees, const int32_t a[4], const int32_t b[4], const uint8_t* list, int32_t out_a[4],
                       int32_t out_b[4]);

    // The rectangle of a mask record (bytes 0-15: x, y, w, h; bytes 56-63: the
    // reference width and height) scaled to `size`, in unsigned 32-bit
    // arithmetic. A zero reference side gives the empty rectangle.
    static void ScaleRectToSize(uint32_t out[4], const uint8_t* record, const uint32_t size[2]);

    // 0 when the low 16 bits are 0, 1 when they are 8, else 2.
    static void MapResultCode(int32_t code, int32_t* status);

    // ---- the face-aware filter (algorithm 29). Kinds 0, 1, 2 select modes
    // 1, 2, 4 (plain) or 6, 7, 8 (extended, the effects); another kind fails
    // before any call. Colours are three bytes, packed c0 << 16 | c1 << 8 | c2.
    static int32_t FilterMode29(int32_t kind);
    static int32_t FilterModeEx29(int32_t kind);
    bool SetFilterRegion29(int32_t mode, int32_t value, const void* region, int32_t extra);
    bool SetFilterMode29(int32_t mode, int32_t value, int32_t selector, int32_t setting);
    bool SetFilterValue29(const void* pointer);
    bool SetFaceList29(const uint8_t* list);
    bool SetRotation29(int32_t degrees);
    bool EnableFilter29(int32_t kind, int32_t value, const void* region, int32_t extra);
    bool DisableFilter29(int32_t kind, int32_t value, const void* region);
    bool EnableFilter29Ex(int32_t kind, int32_t value, const void* region, int32_t extra);
    bool SetFilterFlag29(int32_t value, uint8_t flag);
    bool SetFilterColor29(int32_t kind, int32_t value, uint8_t opacity, const uint8_t colour[3]);
    // Customized pictures: 24-bit R, G, B (_9), R, G, B, A (_A), B, G, R, A (_5).
    bool SetFilterPicture29_9(int32_t value, const uint8_t* pixels, int32_t stride, int32_t width, int32_t height);
    bool SetFilterPicture29_A(int32_t value, const uint8_t* pixels, int32_t stride, int32_t width, int32_t height);
    bool SetFilterPicture29_5(int32_t value, const uint8_t* pixels, int32_t stride, int32_t width, int32_t height);
    // A picture of `size` (width, height) into an I420 destination of the same
    // size; `faces` is a 1004-byte list or null.
    bool Filter29_500(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                      int32_t stride_y, int32_t stride_uv, const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u,
                      uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv);
    bool Filter29_800(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* uv, int32_t stride,
                      const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                      int32_t dst_stride_uv);
    bool Filter29_900(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* vu, int32_t stride,
                      const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                      int32_t dst_stride_uv);
    // One packed plane: YUY2 (_700), UYVY (_300), B, G, R (_4), R, G, B (_9),
    // B, G, R, A (_5); a negative stride reads bottom-up.
    bool Filter29_700(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                      uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv);
    bool Filter29_300(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                      uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv);
    bool Filter29_4(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                    uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv);
    bool Filter29_9(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                    uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv);
    bool Filter29_5(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                    uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv);
    // The I420 part filtered into a destination of dst_size, then the extra
    // plane copied: src_size rows of src_size width bytes, at the Y strides.
    bool Filter29_500A(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                       const uint8_t* plane, int32_t stride_y, int32_t stride_uv, const uint32_t src_size[2],
                       uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, uint8_t* dst_plane, int32_t dst_stride_y,
                       int32_t dst_stride_uv, const uint32_t dst_size[2]);

    // ---- background extraction (algorithm 14), the second segmentation
    // (algorithm 19, absent from the library), frame blur (algorithm 33) and
    // the composition operations of the special method (algorithm 26).
    // Camera pictures come in eight formats; each family's eight members are
    // one member taking the picture a Camera_<suffix> builder describes.
    struct CameraPicture {
        int32_t format = 0;  // VIDEOFMT_*
        const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
        int32_t stride_y = 0;
        int32_t stride_uv = 0;
        uint32_t width = 0;
        uint32_t height = 0;
    };
    static CameraPicture Camera_500(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                    int32_t stride_uv, uint32_t width, uint32_t height);
    static CameraPicture Camera_4(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    static CameraPicture Camera_9(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    static CameraPicture Camera_5(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    static CameraPicture Camera_800(const uint8_t* y, const uint8_t* uv, int32_t stride, uint32_t width,
                                    uint32_t height);
    static CameraPicture Camera_900(const uint8_t* y, const uint8_t* vu, int32_t stride, uint32_t width,
                                    uint32_t height);
    static CameraPicture Camera_700(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    static CameraPicture Camera_300(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    // A camera picture into three 8-bit planes R, G, B of its size, rows of
    // `dst_stride` (colour conversion, algorithm 1). The YUV sources convert
    // with colour mode 0 (limited range) when `range` is 0, else mode 1.
    bool ConvertToRGBPlanar(int32_t range, const CameraPicture& source, uint8_t* dst0, uint8_t* dst1, uint8_t* dst2,
                            int32_t dst_stride);

    bool SetExtractionRotation(int32_t degrees);
    // Switches the OpenCL path of algorithm 14 (parameter 254; the byte is
    // sent as a 32-bit value).
    bool SetFlag_FE00000E(uint8_t enable);
    // Rotation of the second segmentation (algorithm 19, parameter 1).
    bool SetRotation19(int32_t degrees);
    // Algorithm 14 set-up.
    bool SetMode(int32_t value, uint8_t c0, uint8_t c1, uint8_t c2);
    bool SetBackgroundPictureRGBPlanar(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t stride,
                                       uint32_t width, uint32_t height);
    bool SetParamA(int32_t reserved, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetParamB(int32_t reserved, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetParamC(int32_t reserved, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetMask(int32_t reserved, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                 int32_t stride_uv, uint32_t width, uint32_t height);
    // The queries send an RGB-planar picture with a 16-byte query block the
    // library fills; results are written only on success.
    bool QueryBackgroundParam2(int32_t in0, int32_t in1, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                               int32_t stride, uint32_t width, uint32_t height, int32_t* value, uint8_t* b0,
                               uint8_t* b1, uint8_t* b2);
    bool QueryBackgroundParam3(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t stride,
                               uint32_t width, uint32_t height, int32_t* value, uint8_t* b0, uint8_t* b1,
                               uint8_t* b2);
    bool QueryBackgroundParam5(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t stride,
                               uint32_t width, uint32_t height, int32_t* value, uint8_t* b0, uint8_t* b1,
                               uint8_t* b2);
    // The result field starts as 0x04000000; `flag` gets its bit 27.
    bool QueryBackgroundParam3Ex(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t stride,
                                 uint32_t width, uint32_t height, int32_t* value, uint8_t* b0, uint8_t* b1,
                                 uint8_t* b2, bool* flag);
    // Algorithm 14 runs.
    bool ExtractBackgroundRGBPlanar(const uint8_t* src0, const uint8_t* src1, const uint8_t* src2, int32_t src_stride,
                                    uint8_t* dst0, uint8_t* dst1, uint8_t* dst2, int32_t dst_stride, uint32_t width,
                                    uint32_t height);
    // The extraction writes whole 16 x 16 blocks: `rows` is the number of
    // rows the output's luma plane holds (its chroma planes half as many);
    // 0 means `dst_height`, and a picture whose height is not a multiple of
    // 16 is then refused by the library.
    bool Run(int32_t degrees, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
             int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height,
             uint32_t rows = 0);
    // The 80-byte extraction record goes to `record`, which continues with
    // the area its pointer names; the output's plane sizes count `rows` rows.
    bool ExtractWithInfo(int32_t degrees, const CameraPicture& camera, const int32_t rect[4], int32_t value,
                         const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                         int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height, uint32_t rows,
                         uint8_t* record);
    // `rows` as for Run.
    bool ExtractWithMask(int32_t degrees, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                         const uint8_t* mask, int32_t stride_y, int32_t stride_uv, const uint32_t size[2],
                         uint32_t rows = 0);
    // Algorithm 19.
    bool Run19(int32_t degrees, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
               int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height);
    // The replacement's background picture, in one of four layouts.
    bool SetPicture19_5(int32_t reserved, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetPicture19_A(int32_t reserved, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetPicture19_9(int32_t reserved, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetPicture19_500(int32_t reserved, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                          int32_t stride_uv, uint32_t width, uint32_t height);
    bool Enable_7000013();
    bool RunWithMask19(int32_t degrees, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                       const uint8_t* mask, int32_t stride_y, int32_t stride_uv, const uint32_t size[2]);
    // Has the replacement map a face list (kFaceListSize bytes) onto its output picture.
    bool Process_8000013(const uint8_t* src_list, uint8_t* dst_list);
    // Algorithm 33.
    bool BlurWithMask(int32_t degrees, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                      const uint8_t* mask, int32_t stride_y, int32_t stride_uv, uint8_t* dst_y, uint8_t* dst_u,
                      uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, const uint32_t size[2]);
    bool Process33(const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                   int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height);
    bool Enable_Variant();
    // Composition. `record` is the caller's 72-byte composition record (80
    // for ComposeOp3's extraction record) followed by its data.
    bool ComposeOp1(const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v, int32_t bg_stride_y,
                    int32_t bg_stride_uv, const uint32_t bg_size[2], uint8_t flag, int32_t value, int32_t degrees,
                    const CameraPicture& camera, const uint8_t* record, uint8_t* dst_y, uint8_t* dst_u,
                    uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv);
    bool ComposeOp3(const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v, int32_t bg_stride_y,
                    int32_t bg_stride_uv, const uint32_t bg_size[2], uint8_t flag, int32_t value, int32_t degrees,
                    const CameraPicture& camera, const uint8_t* record, uint8_t* dst_y, uint8_t* dst_u,
                    uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv);
    // The mask goes to extraction + 80; the record is filled on success.
    bool ComposeOp9(const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v, int32_t bg_stride_y,
                    int32_t bg_stride_uv, const uint32_t bg_size[2], uint8_t flag, int32_t value, int32_t degrees,
                    const CameraPicture& camera, const uint8_t* record, uint8_t* extraction);
    bool ComposeOp4(const uint32_t size[2], const int32_t rect_in[4], int32_t rect_out[4]);
    bool ComposeOpA(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                    int32_t src_stride_uv, const uint32_t size[2], const uint8_t* record, uint8_t* dst_y,
                    uint8_t* dst_u, uint8_t* dst_v, uint8_t* mask, int32_t dst_stride_y, int32_t dst_stride_uv);
    static void MaskBufferSize(const uint32_t size[2], uint32_t* out) { *out = size[0] * size[1] + 80; }

    // ---- face location (algorithm 23): the library's 1004-byte face list
    // of a camera picture; the list is written only on success.
    bool GetFaceList(uint8_t* list);
    bool SetFaceDetectBudget(int32_t value);
    bool LocateFaces(int32_t degrees, const CameraPicture& camera, uint8_t* list);

    // ---- the classifier (algorithm 34): class 0, 1 or 2 of a camera
    // picture of `size`; any other answer fails. `value` goes to the library
    // as it is.
    bool Classify34_500(const void* value, int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                        int32_t stride_y, int32_t stride_uv, const uint32_t size[2], int32_t* klass);
    bool Classify34_800(const void* value, int32_t degrees, const uint8_t* y, const uint8_t* uv, int32_t stride,
                        const uint32_t size[2], int32_t* klass);
    bool Classify34_900(const void* value, int32_t degrees, const uint8_t* y, const uint8_t* vu, int32_t stride,
                        const uint32_t size[2], int32_t* klass);
    // One packed plane: YUYV (_700), UYVY (_300), B, G, R (_4), R, G, B (_9), B, G, R, A (_5).
    bool Classify34_700(const void* value, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                        int32_t* klass);
    bool Classify34_300(const void* value, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                        int32_t* klass);
    bool Classify34_4(const void* value, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                      int32_t* klass);
    bool Classify34_9(const void* value, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                      int32_t* klass);
    bool Classify34_5(const void* value, int32_t degrees, const uint8_t* src, int32_t stride, const uint32_t size[2],
                      int32_t* klass);

    // ---- the tracker (algorithm 30). A result list is 16 entries of six
    // int32 then the count (388 bytes); the library's own list 16 entries of
    // 48 bytes then the count (772 bytes). Counts are kept within 0 to 16.
    static constexpr uint32_t kTrackListSize = 388;
    static constexpr uint32_t kPlacementListSize = 772;
    // The tracker given only a picture size (no pixels).
    bool Detect30(const void* value, const uint32_t size[2], uint8_t* result);
    bool Detect30_500(const void* value, const void* reserved, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                      int32_t stride_y, int32_t stride_uv, const uint32_t size[2], uint8_t* result);
    // Sends bytes 0-31 of each entry; on success writes bytes 32-47 back.
    bool Read30(uint8_t* list);

    // ---- the portrait process (algorithm 36).
    // The portrait's model (a pointer the library keeps) and its value.
    bool SetParam_2000024(const void* pointer, int32_t value);
    // settings: null or a record of at least 501 bytes.
    bool Process36(const uint8_t* faces, const uint8_t* settings, int32_t degrees, const uint8_t* src_y,
                   const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y, int32_t src_stride_uv,
                   const uint32_t src_size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, uint8_t* mask,
                   int32_t dst_stride_y, int32_t dst_stride_uv, const uint32_t dst_size[2]);

protected:
    ns_vpp::rvcIVpp* Vpp() const { return vpp_; }

private:
    friend class CVideoVmkProcess;

    class CrvcIEventCallBack final : public ns_util::rvcIEventCallBack {
    public:
        int32_t OnEvent(int32_t type, void* data) override;
    };

    bool ConvertToPacked(int32_t mode, int32_t in_format, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                         int32_t s0, int32_t s1, uint8_t* dst, int32_t dst_stride, int32_t out_format, uint32_t width,
                         uint32_t height);
    // Algorithm 1 between two filled descriptors, setting the colour mode
    // first when `mode` is not null.
    bool ConvertDescs(const int32_t* mode, const ns_util::rvcVppPicDesc& in, const ns_util::rvcVppPicDesc& out);
    bool ConvertWithAlpha(int32_t in_format, const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                          uint8_t* dst_u, uint8_t* dst_v, uint8_t* alpha, int32_t dst_stride_y,
                          int32_t dst_stride_uv, uint32_t width, uint32_t height);
    bool ConvertIntoI420(const ns_util::rvcVppPicDesc& in, const int32_t* mode, uint8_t* dst_y, uint8_t* dst_u,
                         uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                         uint32_t height);
    bool Adapt(int32_t which, const ns_util::rvcVppPicDesc& in, const ns_util::rvcVppPicDesc& out);
    bool RunRotation(int32_t degrees, const ns_util::rvcVppPicDesc& in, const ns_util::rvcVppPicDesc& out);
    bool PlaceXYUV(int32_t algorithm, bool crop_to_rect, const uint8_t* src_y, const uint8_t* src_u,
                   const uint8_t* src_v, int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                   uint32_t src_height, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t* dst_y,
                   uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                   uint32_t dst_height);
    bool RunScale(int32_t algorithm, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                  int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width, uint32_t src_height,
                  uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                  uint32_t dst_width, uint32_t dst_height);
    bool RunSpecial(int32_t operation, void* in, void* out);
    bool RunWithFaces(int32_t algorithm, ns_util::rvcVppPicDesc& in, const ns_util::rvcVppPicDesc& out,
                      const uint8_t* face_list);
    bool SetOverlayPicture(int32_t format, const uint8_t* pixels, int32_t stride, const uint32_t size[2]);
    bool Unpremultiply(int32_t in_format, int32_t out_format, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                       int32_t dst_stride, uint32_t width, uint32_t height);
    bool DetectFaces(int32_t mode, int32_t degrees, const int32_t a[4], const int32_t b[4], const uint8_t* list,
                     int32_t out_a[4], int32_t out_b[4]);
    bool Classify34(const void* value, int32_t degrees, ns_util::rvcVppPicDesc& in, int32_t* klass);
    bool Classify34Packed(int32_t format, const void* value, int32_t degrees, const uint8_t* src, int32_t stride,
                          const uint32_t size[2], int32_t* klass);
    static void CameraDesc(ns_util::rvcVppPicDesc& d, const CameraPicture& camera);
    bool SetPictureParam(int32_t packed, const ns_util::rvcVppPicDesc& desc);
    bool QueryBackground(int32_t packed, int32_t in0, int32_t in1, int32_t preset, const uint8_t* p0,
                         const uint8_t* p1, const uint8_t* p2, int32_t stride, uint32_t width, uint32_t height,
                         int32_t* value, uint8_t* b0, uint8_t* b1, uint8_t* b2);
    bool RunCamera(int32_t algorithm, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                   int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height,
                   uint32_t rows = 0);
    bool RunWithMask(int32_t algorithm, int32_t mask_param, const CameraPicture& camera, uint8_t* dst_y,
                     uint8_t* dst_u, uint8_t* dst_v, const uint8_t* mask, int32_t stride_y, int32_t stride_uv,
                     const uint32_t size[2], uint32_t rows = 0);
    bool Compose(int32_t operation, const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v,
                 int32_t bg_stride_y, int32_t bg_stride_uv, const uint32_t bg_size[2], uint8_t flag, int32_t value,
                 int32_t degrees, const CameraPicture& camera, const uint8_t* record, uint8_t* dst_y, uint8_t* dst_u,
                 uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint8_t* extraction);
    bool RunTracker(const void* value, ns_util::rvcVppPicDesc& in, uint8_t* result);
    bool SetFilterPicture29(int32_t format, int32_t value, const uint8_t* pixels, int32_t stride, int32_t width,
                            int32_t height);
    bool Filter29(const uint8_t* faces, int32_t degrees, ns_util::rvcVppPicDesc& in, uint8_t* dst_y, uint8_t* dst_u,
                  uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, const uint32_t size[2]);
    bool Filter29Packed(int32_t format, const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride,
                        const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                        int32_t dst_stride_uv);

    uint8_t attempted_ = 0;
    ns_vpp::rvcIVpp* vpp_ = nullptr;
    CRvcWrapper* token_ = nullptr;
    CrvcIEventCallBack callback_;
    int32_t last_algorithm_ = 0;
};

}  // namespace Orrery
