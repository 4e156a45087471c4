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

#include <cstring>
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
    std::unique_ptr<ns_vmk::vmkInterface, WrapperDeleter> wrapper;
    // Method 0: the working picture (already on the device), the caller's
    // output, the background in planar RGB.
    ns_vmk::vmkPicture in_rec, out_rec, bg_rec;
    // Method 1: the caller's input and the working picture.
    ns_vmk::vmkPicture cvt_src_rec, cvt_dst_rec;
    // The mask and the block map, adjacent (one entry hands both), and the
    // key shape table.
    ns_vmk::vmkBufferDesc bufs[2];
    ns_vmk::vmkBufferDesc tab;
    ns_vmk::vmkParam args[7];
    ns_vmk::vmkParam cvt_args[3];
    int32_t cvt_rotation = 0;
    // The pass mode entry 0 points at, and this frame's block-pass
    // parameters (entry 4 of the mask pass without a screen still names them).
    int32_t mode = 0;
    rvcCBackgroundExtraction::ClBlockParams block_params{};
    // The working picture with the mapped planes of method 1's output.
    rvcVppPicDesc work{};
    // The background picture last handed over (its first plane and size).
    const uint8_t* bg_sent = nullptr;
    int32_t bg_sent_w = 0, bg_sent_h = 0;
};

void ClStateDeleter::operator()(ClState* state) const { delete state; }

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

ns_vmk::vmkInterface& W(ClState& s) { return *s.wrapper; }

}  // namespace

void* rvcCBackgroundExtraction::vmk_wrapper() const { return cl_ ? cl_->wrapper.get() : nullptr; }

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
    const uint8_t* P = avr_pure_bg_rgb_;
    const int16_t lo = static_cast<int16_t>(luma_low_avg_), hi = static_cast<int16_t>(luma_high_avg_);
    const int16_t t = static_cast<int16_t>(chroma_tol_avg_);
    const int32_t cr = static_cast<int16_t>((2 * P[0] - P[1] - P[2] + 2) >> 2);
    const int32_t cg = static_cast<int16_t>((2 * P[1] - P[0] - P[2] + 2) >> 2);
    const int32_t cb = static_cast<int16_t>((2 * P[2] - P[0] - P[1] + 2) >> 2);
    const int32_t s = std::clamp<int32_t>(sqrt16_ ? sqrt16_[std::min(cr * cr + cg * cg + cb * cb, 65535)] : 0, 8, 12);
    b.p[0] = lo;
    b.p[1] = hi;
    b.p[2] = t;
    b.p[3] = static_cast<int16_t>(t + s);
    b.p[4] = static_cast<int16_t>(lo - 24);
    b.p[5] = static_cast<int16_t>(hi + 24);
    b.p[6] = P[0];
    b.p[7] = P[1];
    b.p[8] = P[2];
    b.p[9] = max_ch_;
    const int32_t base = chroma_tol_avg_ < 20 ? (5 * chroma_tol_avg_ + 2) >> 2 : 20;
    const int32_t mid = 3 - min_ch_ - max_ch_;
    const int32_t tol = (mid >= 0 && mid < 3 && max_ch_ < 3) ? base + P[mid] - P[max_ch_] : base;
    b.p[10] = static_cast<float>(std::clamp(tol, 0, 255));
    b.key = key_pipeline_;
    return b;
}

rvcResult rvcCBackgroundExtraction::InitOpenCl() {
    if (cl_tried_ || vmk_platform_ == nullptr) return 0;
    auto* platform = static_cast<ns_vmk::vmkPlatform*>(vmk_platform_);
    // Not ready yet (its set-up runs on its own thread) or never: try again
    // on a later frame; the CPU path runs meanwhile.
    if (platform->IsReady() == 0) return 0;
    cl_tried_ = 1;
    unsigned created = 0;
    ns_vmk::vmkInterface* wrapper = platform->CreateWrapper(&created);
    if (wrapper == nullptr) return low_failed(static_cast<rvcResult>(created)) ? static_cast<rvcResult>(created) : 0;
    cl_.reset(new (std::nothrow) ClState);
    if (!cl_) {
        // No room for the records: no OpenCL for this object.
        WrapperDeleter{}(wrapper);
        return 0;
    }
    cl_->wrapper.reset(wrapper);
    ClState& s = *cl_;
    // The entries that never change: the working picture, the background and
    // the key shape table for method 0; the three of method 1.
    s.args[1] = {1, &s.in_rec, 1};
    s.args[3] = {3, &s.bg_rec, 0};
    s.args[6] = {6, &s.tab, 0};
    s.cvt_args[0] = {0, &s.cvt_src_rec, 0};
    s.cvt_args[1] = {0, &s.cvt_dst_rec, 1};
    s.cvt_args[2] = {0, &s.cvt_rotation, 0};
    const rvcResult r0 = W(s).Init(0);
    if (r0 != 0) {
        use_cl_ = 0;
        cl_failure_ = r0;
    }
    const rvcResult r = W(s).Init(1);
    if (r != 0) {
        use_cl_ = 0;
        cl_failure_ = r;
        if (low_failed(r)) return r;
    }
    return 0;
}

rvcResult rvcCBackgroundExtraction::RunClConversion(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    ClState& s = *cl_;
    s.cvt_args[0].value = 0;
    s.cvt_args[1].value = 1;
    FillFromCrop(s.cvt_src_rec, *in);
    Fill(s.cvt_dst_rec, *out);
    const rvcResult r = W(s).Prepare(1, s.cvt_args, 3);
    if (low_failed(r)) return r;
    return W(s).Run(1);
}

rvcResult rvcCBackgroundExtraction::MapClPicture(const rvcVppPicDesc* picture, rvcVppPicDesc* mapped) {
    if (picture == nullptr || mapped == nullptr) return kNullValue;
    if (!cl_ || !cl_->wrapper) return kClNoWrapper;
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
    const rvcResult r = MapClPicture(work_pic_ptr_, &s.work);
    if (r != 0) {
        use_cl_ = 0;
        cl_failure_ = r;
        return;
    }
    Fill(s.in_rec, *work_pic_ptr_);
    Fill(s.out_rec, *out);
    Fill(s.bg_rec, cl_aux_pic_);
    work_pic_ptr_ = &s.work;
}

rvcResult rvcCBackgroundExtraction::RunClBlockPass() {
    ClState& s = *cl_;
    s.block_params = BuildClBlockParams();
    s.mode = key_pipeline_ ? 1 : 0;
    const uint32_t W_ = static_cast<uint32_t>(geo_.w), H = static_cast<uint32_t>(geo_.h);
    const uint32_t C = static_cast<uint32_t>(geo_.c), R = static_cast<uint32_t>(geo_.r);
    s.bufs[0] = ns_vmk::vmkBufferDesc{};
    s.bufs[0].host = mask_buf_.get();
    s.bufs[0].kind = 2;
    s.bufs[0].width = s.bufs[0].pitch = W_ + 32;
    s.bufs[0].height = H + 8;
    s.bufs[1] = ns_vmk::vmkBufferDesc{};
    s.bufs[1].host = blk_map2_.get();
    s.bufs[1].kind = 2;
    s.bufs[1].width = s.bufs[1].pitch = C;
    s.bufs[1].height = R;
    s.tab = ns_vmk::vmkBufferDesc{};
    s.tab.host = reinterpret_cast<uint8_t*>(key_shape_.get());
    s.tab.kind = 1;
    s.tab.width = s.tab.pitch = 361 * 181 * 4;
    s.tab.height = 1;
    s.args[0] = {0, &s.mode, 0};
    s.args[2] = {2, &s.out_rec, 0};
    // Mended: a new working size reallocates the background picture; without
    // a caller picture nothing marks it as changed, and the device would
    // keep composing over the old size's background.
    if (s.bg_rec.planes[0] != s.bg_sent || s.bg_rec.width != s.bg_sent_w || s.bg_rec.height != s.bg_sent_h)
        cl_frame_no_ = 0;
    s.args[3].value = cl_frame_no_;
    s.args[4] = {4, &s.block_params, 0};
    s.args[5] = {5, s.bufs, 1};
    rvcResult r = W(s).Prepare(0, s.args, static_cast<unsigned>(6 + s.mode));
    if (low_failed(r)) return r;
    r = W(s).Run(0);
    if (low_failed(r)) return r;
    // The background is on the device until it changes.
    cl_frame_no_ = 1;
    s.bg_sent = s.bg_rec.planes[0];
    s.bg_sent_w = s.bg_rec.width;
    s.bg_sent_h = s.bg_rec.height;
    s.bufs[1].mapped = nullptr;
    ns_vmk::vmkParam entry{0, &s.bufs[1], 0};
    r = W(s).Map(0, &entry, 1, 1, 0);
    if (low_failed(r)) return r;
    const uint8_t* flags = s.bufs[1].mapped;
    if (flags == nullptr) return kClNoBlockMap;
    int32_t count = 0;
    const int32_t n = geo_.c * geo_.r;
    for (int32_t i = 0; i < n; ++i) {
        blocks_[i].mostly_bg = flags[i];
        count += flags[i];
    }
    bg_block_count_ = count;
    return r;
}

rvcResult rvcCBackgroundExtraction::RunClMaskPass(const int32_t* screen) {
    ClState& s = *cl_;
    s.bufs[0].mapped = nullptr;
    ns_vmk::vmkParam entry{0, &s.bufs[0], 0};
    rvcResult r = W(s).Map(0, &entry, 1, 1, 0);
    if (low_failed(r)) return r;
    uint8_t* mapped = s.bufs[0].mapped;
    if (mapped == nullptr) return kClNoMask;
    const int64_t ms = geo_.mask_stride;
    ReplicateMaskBorder(mapped + 4 * ms + 16, ms, in_pic_->cropWidth, in_pic_->cropHeight);
    // The mask stays readable in the object's own buffer, as it would be
    // where the device works in host memory.
    if (mapped != mask_buf_.get())
        std::memcpy(mask_buf_.get(), mapped, static_cast<size_t>(ms * (geo_.h + 8)));
    s.mode = screen ? 3 : 2;
    s.args[0] = {0, &s.mode, 0};
    unsigned n = 5;
    if (screen) {
        s.args[4] = {4, const_cast<int32_t*>(screen), 0};
        n = 6;
    }
    r = W(s).Prepare(0, s.args, n);
    if (low_failed(r)) return r;
    return W(s).Run(0);
}

rvcResult rvcCBackgroundExtraction::RunClFrame() {
    rvcResult r = RunClBlockPass();
    if (!low_failed(r)) r = RunClMaskPass(screen_steady_ ? cl_key_params_ : nullptr);
    if (low_failed(r)) {
        use_cl_ = 0;
        cl_failure_ = r;
    }
    return r;
}

rvcResult rvcCBackgroundExtraction::ConvertInputOnCl(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    // Step 1: the frame into the working picture on the device.
    const rvcResult r = RunClConversion(in, &work_pic_);
    if (r != 0) {
        use_cl_ = 0;
        cl_failure_ = r;
    }
    if (!use_cl_) return ConvertInputOnCpu(in, out);
    work_pic_ptr_ = &work_pic_;
    in_pic_ = in;
    out_pic_ = out;
    // Step 4: the background in planar RGB when it changed, then the CPU
    // stages read the converted frame through its mapping.
    if (cl_bg_dirty_) {
        const rvcResult b = csc_->Process(bg_pic_ptr_, &cl_aux_pic_);
        if (ns_util::rvcFailed(b)) return b;
        cl_bg_dirty_ = 0;
    }
    MapWorkPicture(out);
    // Mended: with the frame left on the device, a failed map leaves the host
    // working picture as an older frame: convert again on the CPU.
    if (!use_cl_) return ConvertInputOnCpu(in, out);
    PadWorkPicture();
    return 0;
}

}  // namespace ns_vpp
