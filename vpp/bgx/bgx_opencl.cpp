// The OpenCL hand-over of background extraction: the wrapper made once from
// the platform of SetParam 255, method 1 converting each frame into the RGB
// working picture (which the CPU stages then read through its mapping), and
// method 0 classifying the blocks (block pass) and building the mask and the
// output (mask pass) after the region stages. Any failure switches OpenCL off
// and the frame goes on on the CPU.
//
// The layer is reached only through the platform's and the wrapper's virtual
// operations (vpp/opencl/platform.h, wrapper.h), so the library links none of
// its code; the records below are the layer's own (vmkPicture, vmkBufferDesc,
// vmkParam).
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_border.h"
#include "vpp/bgx/bgx_codes.h"

#include "vpp/color_space_cvt.h"
#include "vpp/opencl/platform.h"
#include "vpp/opencl/wrapper.h"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <new>

namespace ns_vpp {

using namespace bgx;

namespace bgx {

// Removes both methods before the wrapper goes.
struct WrapperDeleter {
    void operator()(ns_vmk::vmkInterface* wrapper) const {
        wrapper->Remove(0);
        wrapper->Remove(1);
        delete wrapper;
    }
};

struct ClState {
    std::unique_ptr<ns_vmk::vmkInterface, WrapperDeleter> m_pVmk;
    // Method 0: the working picture (already on the device), the caller's
    // output, the background in planar RGB.
    ns_vmk::vmkPicture m_clInPicRec, m_clOutPicRec, m_clBgPicRec;
    // Method 1: the caller's input and the working picture.
    ns_vmk::vmkPicture m_clCvtSrcRec, m_clCvtDstRec;
    // The mask and the block map, adjacent and in this order (one entry
    // hands both, the method reads two records from it), and the key shape
    // table.
    struct BufferPair {
        ns_vmk::vmkBufferDesc m_clMaskBuf;
        ns_vmk::vmkBufferDesc m_clBlkBuf;
    } pair;
    ns_vmk::vmkBufferDesc m_clTabBuf;
    ns_vmk::vmkParam m_clArgs[7];
    ns_vmk::vmkParam m_clCvtArgs[3];
    int32_t m_iClCvtRotation = 0;
    // The pass mode entry 0 points at, and this frame's block-pass
    // parameters (entry 4 of the mask pass without a screen still names them).
    int32_t mode = 0;
    rvcCBackgroundExtraction::ClBlockParams block_params{};
    // The working picture with the mapped planes of method 1's output.
    rvcVppPicDesc m_clWorkPic{};
    // The background picture last handed over (its first plane and size).
    const uint8_t* bg_sent = nullptr;
    int32_t bg_sent_w = 0, bg_sent_h = 0;
};

void ClStateDeleter::operator()(ClState* state) const { delete state; }

static_assert(std::is_standard_layout_v<ClState::BufferPair> &&
                  offsetof(ClState::BufferPair, m_clBlkBuf) == sizeof(ns_vmk::vmkBufferDesc),
              "argument entry 5 hands the mask and the block map records as one pair");

}  // namespace bgx

namespace {

static_assert(sizeof(rvcCBackgroundExtraction::ClBlockParams) == 48, "the keying kernels take 48 bytes");

constexpr bool low_failed(rvcResult r) { return (static_cast<uint32_t>(r) & 0xffffu) != 0; }

// The record of a picture as the layer reads it: planes, size, crop, plane
// sizes, strides (their low 32 bits) and format.
void Fill(ns_vmk::vmkPicture& record, const rvcVppPicDesc& p) {
    record = ns_vmk::vmkPicture{};
    for (int k = 0; k < 3; ++k) {
        record.planes[k] = p.plane[k];
        record.plane_sizes[k] = static_cast<uint32_t>(p.planeSize[k]);
        record.strides[k] = static_cast<int32_t>(p.stride[k]);
    }
    record.width = p.width;
    record.height = p.height;
    record.cropX = p.cropX;
    record.cropY = p.cropY;
    record.cropWidth = p.cropWidth;
    record.cropHeight = p.cropHeight;
    record.format = p.format;
}

// The camera picture from its crop origin: the conversion kernels read from
// the start of each plane, so the planes move to the crop and the picture
// becomes the crop.
void FillFromCrop(ns_vmk::vmkPicture& record, const rvcVppPicDesc& p) {
    Fill(record, p);
    const int64_t x = p.cropX, y = p.cropY;
    int64_t offset[3] = {y * p.stride[0] + x, 0, 0};
    if (p.format == ns_util::VIDEOFMT_I420) {
        offset[1] = y / 2 * p.stride[1] + x / 2;
        offset[2] = y / 2 * p.stride[2] + x / 2;
    } else if (p.format == ns_util::VIDEOFMT_NV12 || p.format == ns_util::VIDEOFMT_NV21) {
        offset[1] = y / 2 * p.stride[1] + x;
    } else if (p.format == ns_util::VIDEOFMT_YUYV) {
        offset[0] = y * p.stride[0] + 2 * x;
    }
    for (int k = 0; k < 3; ++k) {
        if (!p.plane[k] || offset[k] == 0) continue;
        record.planes[k] = p.plane[k] + offset[k];
        const int64_t left = int64_t{p.planeSize[k]} - offset[k];
        record.plane_sizes[k] = left > 0 ? static_cast<uint32_t>(left) : 0;
    }
    record.width = p.cropWidth;
    record.height = p.cropHeight;
    record.cropX = record.cropY = 0;
}

ns_vmk::vmkInterface& W(ClState& s) { return *s.m_pVmk; }

}  // namespace

void* rvcCBackgroundExtraction::vmk_wrapper() const { return cl_ ? cl_->m_pVmk.get() : nullptr; }

bool rvcCBackgroundExtraction::ClFrameFits(const rvcVppPicDesc& in, const rvcVppPicDesc& out) const {
    // The conversion kernels convert whole 8-pixel columns and pairs of rows
    // from the crop's even origin; the method composes from the output's
    // first row over its width and height and copies its planes back whole,
    // so the output must be the frame itself within the working size.
    const int32_t w16 = (in.cropWidth + 15) & ~15, h16 = (in.cropHeight + 15) & ~15;
    return ((in.cropX | in.cropY) & 1) == 0 && (in.cropWidth & 7) == 0 && (in.cropHeight & 1) == 0 &&
           in.cropWidth > 0 && in.cropHeight > 0 && out.cropX == 0 && out.cropY == 0 && out.width <= w16 &&
           out.height <= h16;
}

rvcCBackgroundExtraction::ClBlockParams rvcCBackgroundExtraction::BuildClBlockParams() const {
    ClBlockParams b{};
    const uint8_t* P = m_u8AvrPureBgRgb;
    const int16_t lo = static_cast<int16_t>(m_iLumaLowAvg), hi = static_cast<int16_t>(m_iLumaHighAvg);
    const int16_t t = static_cast<int16_t>(m_iChromaTolAvg);
    const int32_t cr = static_cast<int16_t>((2 * P[0] - P[1] - P[2] + 2) >> 2);
    const int32_t cg = static_cast<int16_t>((2 * P[1] - P[0] - P[2] + 2) >> 2);
    const int32_t cb = static_cast<int16_t>((2 * P[2] - P[0] - P[1] + 2) >> 2);
    const int32_t s =
        std::clamp<int32_t>(m_pSqrt16 ? m_pSqrt16[std::min(cr * cr + cg * cg + cb * cb, 65535)] : 0, 8, 12);
    b.p[0] = lo;
    b.p[1] = hi;
    b.p[2] = t;
    b.p[3] = static_cast<int16_t>(t + s);
    b.p[4] = static_cast<int16_t>(lo - 24);
    b.p[5] = static_cast<int16_t>(hi + 24);
    b.p[6] = P[0];
    b.p[7] = P[1];
    b.p[8] = P[2];
    b.p[9] = m_u8MaxCh;
    const int32_t base = m_iChromaTolAvg < 20 ? (5 * m_iChromaTolAvg + 2) >> 2 : 20;
    const int32_t mid = 3 - m_u8MinCh - m_u8MaxCh;
    const int32_t tol = (mid >= 0 && mid < 3 && m_u8MaxCh < 3) ? base + P[mid] - P[m_u8MaxCh] : base;
    b.p[10] = static_cast<float>(std::clamp(tol, 0, 255));
    b.key = m_bKeyPipeline;
    return b;
}

rvcResult rvcCBackgroundExtraction::InitOpenCl() {
    if (m_bClTried || m_pVmkPlatform == nullptr) return 0;
    auto* platform = static_cast<ns_vmk::vmkPlatform*>(m_pVmkPlatform);
    // Not ready yet (its set-up runs on its own thread) or never: try again
    // on a later frame; the CPU path runs meanwhile.
    if (platform->IsReady() == 0) return 0;
    m_bClTried = 1;
    unsigned created = 0;
    ns_vmk::vmkInterface* wrapper = platform->CreateWrapper(&created);
    if (wrapper == nullptr) return low_failed(static_cast<rvcResult>(created)) ? static_cast<rvcResult>(created) : 0;
    cl_.reset(new (std::nothrow) ClState);
    if (!cl_) {
        // No room for the records: no OpenCL for this object.
        WrapperDeleter{}(wrapper);
        return 0;
    }
    cl_->m_pVmk.reset(wrapper);
    ClState& s = *cl_;
    // The entries that never change: the working picture, the background and
    // the key shape table for method 0; the three of method 1.
    s.m_clArgs[1] = {1, &s.m_clInPicRec, 1};
    s.m_clArgs[3] = {3, &s.m_clBgPicRec, 0};
    s.m_clArgs[6] = {6, &s.m_clTabBuf, 0};
    s.m_clCvtArgs[0] = {0, &s.m_clCvtSrcRec, 0};
    s.m_clCvtArgs[1] = {0, &s.m_clCvtDstRec, 1};
    s.m_clCvtArgs[2] = {0, &s.m_iClCvtRotation, 0};
    const rvcResult r0 = W(s).Init(0);
    if (r0 != 0) {
        m_bUseCl = 0;
        cl_failure_ = r0;
    }
    const rvcResult r = W(s).Init(1);
    if (r != 0) {
        m_bUseCl = 0;
        cl_failure_ = r;
        if (low_failed(r)) return r;
    }
    return 0;
}

rvcResult rvcCBackgroundExtraction::RunClConversion(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    ClState& s = *cl_;
    s.m_clCvtArgs[0].value = 0;
    s.m_clCvtArgs[1].value = 1;
    FillFromCrop(s.m_clCvtSrcRec, *in);
    Fill(s.m_clCvtDstRec, *out);
    const rvcResult r = W(s).Prepare(1, s.m_clCvtArgs, 3);
    if (low_failed(r)) return r;
    return W(s).Run(1);
}

rvcResult rvcCBackgroundExtraction::MapClPicture(const rvcVppPicDesc* picture, rvcVppPicDesc* mapped) {
    if (picture == nullptr || mapped == nullptr) return kNullValue;
    if (!cl_ || !cl_->m_pVmk) return kClNoWrapper;
    *mapped = *picture;
    ns_vmk::vmkPicture request{};
    for (int k = 0; k < 3; ++k) request.planes[k] = picture->plane[k];
    ns_vmk::vmkParam entry{0, &request, 0};
    const rvcResult r = W(*cl_).Map(0, &entry, 1, 2, 0);
    if (low_failed(r)) return r;
    for (int k = 0; k < 3; ++k)
        if (request.mapped[k] == nullptr) return kClNoPlane;
    for (int k = 0; k < 3; ++k) mapped->plane[k] = request.mapped[k];
    return 0;
}

void rvcCBackgroundExtraction::MapWorkPicture(const rvcVppPicDesc* out) {
    ClState& s = *cl_;
    const rvcResult r = MapClPicture(m_pWorkPic, &s.m_clWorkPic);
    if (r != 0) {
        m_bUseCl = 0;
        cl_failure_ = r;
        return;
    }
    Fill(s.m_clInPicRec, *m_pWorkPic);
    Fill(s.m_clOutPicRec, *out);
    Fill(s.m_clBgPicRec, *m_pClAuxPic);
    m_pWorkPic = &s.m_clWorkPic;
}

rvcResult rvcCBackgroundExtraction::RunClBlockPass() {
    ClState& s = *cl_;
    s.block_params = BuildClBlockParams();
    s.mode = m_bKeyPipeline ? 1 : 0;
    const uint32_t W_ = static_cast<uint32_t>(m_iAlignedWidth), H = static_cast<uint32_t>(m_iAlignedHeight);
    const uint32_t C = static_cast<uint32_t>(m_iBlkCols), R = static_cast<uint32_t>(m_iBlkRows);
    s.pair.m_clMaskBuf = ns_vmk::vmkBufferDesc{};
    s.pair.m_clMaskBuf.host = m_pMaskBuf.get();
    s.pair.m_clMaskBuf.kind = 2;
    s.pair.m_clMaskBuf.width = s.pair.m_clMaskBuf.pitch = W_ + 32;
    s.pair.m_clMaskBuf.height = H + 8;
    s.pair.m_clBlkBuf = ns_vmk::vmkBufferDesc{};
    s.pair.m_clBlkBuf.host = m_pBlkMap2.get();
    s.pair.m_clBlkBuf.kind = 2;
    s.pair.m_clBlkBuf.width = s.pair.m_clBlkBuf.pitch = C;
    s.pair.m_clBlkBuf.height = R;
    s.m_clTabBuf = ns_vmk::vmkBufferDesc{};
    s.m_clTabBuf.host = reinterpret_cast<uint8_t*>(m_pKeyShapeTable.get());
    s.m_clTabBuf.kind = 1;
    s.m_clTabBuf.width = s.m_clTabBuf.pitch = 361 * 181 * 4;
    s.m_clTabBuf.height = 1;
    s.m_clArgs[0] = {0, &s.mode, 0};
    s.m_clArgs[2] = {2, &s.m_clOutPicRec, 0};
    // Mended: a new working size reallocates the background picture; without
    // a caller picture nothing marks it as changed, and the device would
    // keep composing over the old size's background.
    if (s.m_clBgPicRec.planes[0] != s.bg_sent || s.m_clBgPicRec.width != s.bg_sent_w ||
        s.m_clBgPicRec.height != s.bg_sent_h)
        m_iClFrameNo = 0;
    s.m_clArgs[3].value = m_iClFrameNo;
    s.m_clArgs[4] = {4, &s.block_params, 0};
    s.m_clArgs[5] = {5, &s.pair.m_clMaskBuf, 1};
    rvcResult r = W(s).Prepare(0, s.m_clArgs, static_cast<unsigned>(6 + s.mode));
    if (low_failed(r)) return r;
    r = W(s).Run(0);
    if (low_failed(r)) return r;
    // The background is on the device until it changes.
    m_iClFrameNo = 1;
    s.bg_sent = s.m_clBgPicRec.planes[0];
    s.bg_sent_w = s.m_clBgPicRec.width;
    s.bg_sent_h = s.m_clBgPicRec.height;
    s.pair.m_clBlkBuf.mapped = nullptr;
    ns_vmk::vmkParam entry{0, &s.pair.m_clBlkBuf, 0};
    r = W(s).Map(0, &entry, 1, 1, 0);
    if (low_failed(r)) return r;
    const uint8_t* flags = s.pair.m_clBlkBuf.mapped;
    if (flags == nullptr) return kClNoBlockMap;
    int32_t count = 0;
    const int32_t n = m_iBlkCols * m_iBlkRows;
    for (int32_t i = 0; i < n; ++i) {
        m_pBlocks[i].m_bMostlyBg = flags[i];
        count += flags[i];
    }
    m_iBgBlockCount = count;
    return r;
}

rvcResult rvcCBackgroundExtraction::RunClMaskPass(const int32_t* screen) {
    ClState& s = *cl_;
    s.pair.m_clMaskBuf.mapped = nullptr;
    ns_vmk::vmkParam entry{0, &s.pair.m_clMaskBuf, 0};
    rvcResult r = W(s).Map(0, &entry, 1, 1, 0);
    if (low_failed(r)) return r;
    uint8_t* mapped = s.pair.m_clMaskBuf.mapped;
    if (mapped == nullptr) return kClNoMask;
    const int64_t ms = m_iMaskStride;
    ReplicateMaskBorder(mapped + 4 * ms + 16, ms, m_pInPic->cropWidth, m_pInPic->cropHeight);
    // The mask stays readable in the object's own buffer, as it would be
    // where the device works in host memory.
    if (mapped != m_pMaskBuf.get())
        std::memcpy(m_pMaskBuf.get(), mapped, static_cast<size_t>(ms * (m_iAlignedHeight + 8)));
    s.mode = screen ? 3 : 2;
    s.m_clArgs[0] = {0, &s.mode, 0};
    unsigned n = 5;
    if (screen) {
        s.m_clArgs[4] = {4, const_cast<int32_t*>(screen), 0};
        n = 6;
    }
    r = W(s).Prepare(0, s.m_clArgs, n);
    if (low_failed(r)) return r;
    return W(s).Run(0);
}

rvcResult rvcCBackgroundExtraction::RunClFrame() {
    rvcResult r = RunClBlockPass();
    if (!low_failed(r)) r = RunClMaskPass(m_bScreenSteady ? m_clKeyParams : nullptr);
    if (low_failed(r)) {
        m_bUseCl = 0;
        cl_failure_ = r;
    }
    return r;
}

rvcResult rvcCBackgroundExtraction::ConvertInputOnCl(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    // Step 1: the frame into the working picture on the device.
    const rvcResult r = RunClConversion(in, &m_workPic);
    if (r != 0) {
        m_bUseCl = 0;
        cl_failure_ = r;
    }
    if (!m_bUseCl) return ConvertInputOnCpu(in, out);
    m_pWorkPic = &m_workPic;
    m_pWorkExt = m_workExt;
    m_pInPic = in;
    m_pOutPic = out;
    // Step 4: the background in planar RGB when it changed, then the CPU
    // stages read the converted frame through its mapping.
    if (m_bClBgDirty) {
        const rvcResult b = m_pCsc->Process(m_pBgPic, m_pClAuxPic);
        if (ns_util::rvcFailed(b)) return b;
        m_bClBgDirty = 0;
    }
    MapWorkPicture(out);
    // Mended: with the frame left on the device, a failed map leaves the host
    // working picture as an older frame: convert again on the CPU.
    if (!m_bUseCl) return ConvertInputOnCpu(in, out);
    PadWorkPicture();
    return 0;
}

}  // namespace ns_vpp
