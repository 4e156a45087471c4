// The image-processing base of video elements and decoders: holds one
// video-processing interface, created on first use and kept for the life of
// the object, and runs scaling and conversion on caller-owned planes.
//
// Threads: no lock; an object's operations run on one thread at a time (the
// owning element serialises them).
#pragma once

#include <cstdint>

#include "codec/util/err_help.h"

namespace ns_vpp {
class rvcIVpp;
}

namespace Orrery {

class CRvcWrapper;

// Copies a width x height luma plane and two (width / 2) x (height / 2)
// chroma planes row by row.
void CopyI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
              int32_t src_stride_u, int32_t src_stride_v, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
              int32_t dst_stride_y, int32_t dst_stride_u, int32_t dst_stride_v, uint32_t width, uint32_t height);

class CVideoProcess {
public:
    // Algorithm ids of the video-processing library.
    static constexpr int32_t kColourConversion = 1;
    static constexpr int32_t kBilinearScaler = 3;
    static constexpr int32_t kCubicResampler = 5;

    CVideoProcess() = default;
    virtual ~CVideoProcess();
    CVideoProcess(const CVideoProcess&) = delete;
    CVideoProcess& operator=(const CVideoProcess&) = delete;

    // True when the interface exists; one creation attempt until Reset.
    virtual bool EnsureVpp();
    // Frees the interface and the binding; the attempt stays recorded.
    void ReleaseAlgorithm();
    // ReleaseAlgorithm and forget the attempt: the next operation tries again.
    void Reset();

    // Equal sizes copy (no library needed); a destination wider or taller
    // than the source, or of other proportions, goes to the cubic resampler;
    // a proportional shrink to the bilinear scaler.
    bool ScaleI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                   int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u,
                   uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                   uint32_t dst_height);
    // The aspect-keeping path: equal sizes copy, else the cubic resampler.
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

    // For tests: whether an interface is held / a creation was attempted.
    bool HasVpp() const { return vpp_ != nullptr; }
    bool CreationTried() const { return tried_; }
    // The algorithm id of the last library run (0 when none ran), for tests.
    int32_t LastAlgorithm() const { return last_algorithm_; }

private:
    // The library's text messages have no sink in this program: dropped.
    class CrvcIEventCallBack final : public ns_util::rvcIEventCallBack {
    public:
        int32_t OnEvent(int32_t, void*) override { return 0; }
    };

    static bool CreateVpp(ns_util::rvcIEventCallBack* callback, CRvcWrapper** token, ns_vpp::rvcIVpp** vpp);
    static void DestroyVpp(CRvcWrapper* token, ns_vpp::rvcIVpp* vpp);
    bool RunScale(int32_t algorithm, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                  int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width, uint32_t src_height,
                  uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                  uint32_t dst_width, uint32_t dst_height);

    bool tried_ = false;
    ns_vpp::rvcIVpp* vpp_ = nullptr;
    CRvcWrapper* token_ = nullptr;
    CrvcIEventCallBack callback_;
    int32_t last_algorithm_ = 0;
};

}  // namespace Orrery
