/*
 * Scales I420 pictures and converts NV12 to I420 through a video-processing interface that is
 * created on first need and then kept. The scalers differ in how they choose between a plain copy,
 * the bilinear and the cubic algorithm; they meet in RunScale, which wraps the caller's planes in
 * descriptors and makes one Process call. The interface and the runtime's wrapper binding are
 * obtained and given up as a pair. A failed creation is remembered, so later calls return false at
 * once until Reset.
 */
#include "orrery/orrery/source/core/video_process.h"

#include <cstring>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/core/runtime.h"
#include "vpp/vpp_interface.h"

namespace Orrery {

namespace {

using ns_util::rvcVppPicDesc;

// Copies only the `width` bytes of each row, so the strides may differ and the padding of the
// destination rows keeps its content. Source and destination must not overlap, as memcpy requires.
void CopyRows(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
              uint32_t height) {
    for (uint32_t row = 0; row < height; ++row) {
        std::memcpy(dst, src, width);
        src += src_stride;
        dst += dst_stride;
    }
}

// An I420 picture of the given size with crop (0, 0, width, height).
rvcVppPicDesc DescribeI420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                           int32_t stride_uv, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    // The descriptor has only writable plane pointers, so the const of a source picture is cast
    // away to fill it.
    d.plane[0] = const_cast<uint8_t*>(y);
    d.plane[1] = const_cast<uint8_t*>(u);
    d.plane[2] = const_cast<uint8_t*>(v);
    d.stride[0] = stride_y;
    d.stride[1] = stride_uv;
    d.stride[2] = stride_uv;
    // The products are formed in unsigned arithmetic, where wrapping is defined. A chroma plane
    // has half the rows: stride 320 at height 480 gives 320 * 480 / 2 = 76800 bytes.
    d.plane_size[0] = static_cast<int32_t>(static_cast<uint32_t>(stride_y) * height);
    d.plane_size[1] = static_cast<int32_t>((static_cast<uint32_t>(stride_uv) * height) >> 1);
    d.plane_size[2] = d.plane_size[1];
    d.width = static_cast<int32_t>(width);
    d.height = static_cast<int32_t>(height);
    d.crop_w = d.width;
    d.crop_h = d.height;
    d.format = ns_util::videofmt::i420;
    return d;
}

}  // namespace

void CopyI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
              int32_t src_stride_u, int32_t src_stride_v, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
              int32_t dst_stride_y, int32_t dst_stride_u, int32_t dst_stride_v, uint32_t width, uint32_t height) {
    CopyRows(src_y, src_stride_y, dst_y, dst_stride_y, width, height);
    // Each chroma plane is halved both ways, which takes the picture size as even: 640x480 copies
    // 240 rows of 320 bytes per plane.
    CopyRows(src_u, src_stride_u, dst_u, dst_stride_u, width / 2, height / 2);
    CopyRows(src_v, src_stride_v, dst_v, dst_stride_v, width / 2, height / 2);
}

CVideoProcess::~CVideoProcess() {
    ReleaseAlgorithm();
    tried_ = false;
}

bool CVideoProcess::EnsureVpp() {
    if (vpp_ != nullptr) return true;
    // One failed attempt is final until Reset clears the flag, so a stream of frames does not
    // repeat a costly creation for each picture.
    if (tried_) return false;
    tried_ = true;
    return CreateVpp(&callback_, &token_, &vpp_);
}

bool CVideoProcess::CreateVpp(ns_util::rvcIEventCallBack* callback, CRvcWrapper** token, ns_vpp::rvcIVpp** vpp) {
    // The binding is obtained before the interface is created and is held for as long as the
    // interface lives.
    CRvcWrapper* binding = COrreryRuntime::Instance().AcquireRvcWrapper();
    if (binding == nullptr) return false;
    ns_vpp::rvcIVpp* created = nullptr;
    // Both outputs are written only after Init succeeds, so on failure the caller's pointers keep
    // their values.
    if (ns_vpp::rvcCreateVppInterface(&created) == 0 && created != nullptr) {
        ns_vpp::rvcVppInitParam block;
        block.callback = callback;
        if (created->Init(&block, nullptr) == 0) {
            *token = binding;
            *vpp = created;
            return true;
        }
    }
    // Reached when either creation or Init failed; `created` may still be null here, which
    // DestroyVpp accepts.
    DestroyVpp(binding, created);
    return false;
}

// Undoes CreateVpp in reverse order: the interface is shut down and deleted before the binding it
// was created under goes back to the runtime. Either argument may be null and is then skipped.
void CVideoProcess::DestroyVpp(CRvcWrapper* token, ns_vpp::rvcIVpp* vpp) {
    if (vpp != nullptr) {
        vpp->Uninit();
        delete vpp;
    }
    if (token != nullptr) COrreryRuntime::Instance().ReleaseRvcWrapper(token);
}

void CVideoProcess::ReleaseAlgorithm() {
    DestroyVpp(token_, vpp_);
    // Clearing both pointers makes a second release harmless, as when the destructor follows a
    // Reset.
    token_ = nullptr;
    vpp_ = nullptr;
}

// ReleaseAlgorithm alone leaves `tried_` set, and EnsureVpp would then refuse to create a new
// interface. Clearing it here lets the next scale or conversion start afresh, also after an
// earlier failure.
void CVideoProcess::Reset() {
    ReleaseAlgorithm();
    tried_ = false;
}

bool CVideoProcess::RunScale(int32_t algorithm, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                             int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width, uint32_t src_height,
                             uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                             int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height) {
    if (!EnsureVpp()) return false;
    const rvcVppPicDesc in = DescribeI420(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height);
    const rvcVppPicDesc out = DescribeI420(dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
    // Recorded before the call, so it names the algorithm last attempted even when Process fails.
    // Plain copies do not come through here and leave it unchanged.
    last_algorithm_ = algorithm;
    return vpp_->Process(algorithm, &in, &out) == 0;
}

bool CVideoProcess::ScaleI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                              int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, uint8_t* dst_y,
                              uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                              uint32_t dst_width, uint32_t dst_height) {
    // Equal sizes need no interface, so this path succeeds even where the interface cannot be
    // created.
    if (src_width == dst_width && src_height == dst_height) {
        CopyI420(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_stride_uv, dst_y, dst_u, dst_v, dst_stride_y,
                 dst_stride_uv, dst_stride_uv, dst_width, dst_height);
        return true;
    }
    bool proportional = false;
    // Bilinear is kept for reductions that preserve the aspect ratio exactly. 1280x720 to 640x360
    // gives the same quotient twice and is bilinear; 1280x720 to 640x480 compares 1.78 with 1.33
    // and is cubic; 640x360 to 1280x720 enlarges, skips this test and is cubic too.
    if (dst_width <= src_width && dst_height <= src_height) {
        const float src_aspect = static_cast<float>(src_width) / static_cast<float>(src_height);
        const float dst_aspect = static_cast<float>(dst_width) / static_cast<float>(dst_height);
        proportional = src_aspect == dst_aspect;
    }
    const int32_t algorithm = proportional ? kBilinearScaler : kCubicResampler;
    return RunScale(algorithm, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y, dst_u,
                    dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

// Differs from ScaleI420 in that each real size change is cubic: 1280x720 to 640x360 is resampled
// here, where ScaleI420 would take the bilinear scaler.
bool CVideoProcess::ScaleI420Keep(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                  int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                  uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                  int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                  uint32_t dst_height) {
    if (src_width == dst_width && src_height == dst_height) {
        CopyI420(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_stride_uv, dst_y, dst_u, dst_v, dst_stride_y,
                 dst_stride_uv, dst_stride_uv, dst_width, dst_height);
        return true;
    }
    return ScaleI420Upsample(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y, dst_u,
                             dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

// Does not compare the sizes: reductions and equal sizes go through the cubic resampler as well,
// so callers wanting the copy shortcut use ScaleI420Keep.
bool CVideoProcess::ScaleI420Upsample(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                      int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                      uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                      int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                      uint32_t dst_height) {
    return RunScale(kCubicResampler, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y,
                    dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

// Forces the bilinear scaler whatever the sizes or aspect ratios, again without the copy shortcut.
bool CVideoProcess::ScaleI420Bilinear(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                      int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                      uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                      int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                      uint32_t dst_height) {
    return RunScale(kBilinearScaler, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y,
                    dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

// Builds its source descriptor by hand, since DescribeI420 covers only three-plane pictures. Input
// and output have the same size; only the chroma layout changes.
bool CVideoProcess::ConvertColor_500_800(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_stride,
                                         uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                         int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in;
    in.plane[0] = const_cast<uint8_t*>(src_y);
    in.plane[1] = const_cast<uint8_t*>(src_uv);
    // NV12 keeps U and V interleaved in one plane, so the second and third entries both point to
    // it.
    in.plane[2] = const_cast<uint8_t*>(src_uv);
    // One stride serves both planes, because a chroma row holds width / 2 pairs of bytes, as long
    // as a luma row.
    in.stride[0] = in.stride[1] = in.stride[2] = src_stride;
    in.plane_size[0] = static_cast<int32_t>(static_cast<uint32_t>(src_stride) * height);
    // The interleaved plane has half the rows at full stride: 1280x720 with stride 1280 gives
    // 921600 bytes of luma and 460800 of chroma.
    in.plane_size[1] = in.plane_size[2] = static_cast<int32_t>((static_cast<uint32_t>(src_stride) * height) >> 1);
    in.width = in.crop_w = static_cast<int32_t>(width);
    in.height = in.crop_h = static_cast<int32_t>(height);
    in.format = ns_util::videofmt::nv12;
    const rvcVppPicDesc out = DescribeI420(dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
    last_algorithm_ = kColourConversion;
    return vpp_->Process(kColourConversion, &in, &out) == 0;
}

}  // namespace Orrery
