// Preparation of every frame of background extraction: the sub-objects, the
// background the composition reads, and the RGB working picture.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"

#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/rotate_mirror.h"
#include "vpp/upsample_bilinear.h"

#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

bool has_planes(const rvcVppPicDesc& p) {
    if (p.format == ns_util::VIDEOFMT_RGB_PLANAR || (p.format & 0xff00) != 0)
        return p.plane[0] && p.plane[1] && p.plane[2];
    return p.plane[0] != nullptr;
}

}  // namespace

rvcResult rvcCBackgroundExtraction::PrepareObjects() {
    // The OpenCL wrapper, once the platform is ready (bgx_opencl.cpp).
    const rvcResult cl = InitOpenCl();
    if (ns_util::rvcFailed(cl)) return cl;
    if (!csc_) {
        csc_.reset(rvcCColorSpaceCvt::Create(cpu_flags_));
        if (!csc_) return kNoConverter;
    }
    if (!rotate_) {
        rotate_.reset(rvcCRotate::Create(cpu_flags_));
        if (!rotate_) return kNoRotator;
    }
    if (!scaler_) {
        scaler_.reset(rvcCBilinear::Create(cpu_flags_));
        if (!scaler_) return kNoScaler;
    }
    if (!upsampler_) {
        upsampler_.reset(rvcCUpSampleBilinear::Create(cpu_flags_));
        if (!upsampler_) return kNoUpsampler;
    }
    return 0;
}

// Views `source` through bg_view_ when its crop is exactly the frame's, else
// scales its crop into bg_pic_. The scalers take even crops: an odd frame
// size is scaled into its even neighbour above (the working size holds it).
rvcResult rvcCBackgroundExtraction::ViewOrScale(rvcVppPicDesc& source, const Rect& rect) {
    const int32_t a = bg_pic_.cropWidth, b = bg_pic_.cropHeight;
    if (rect.w == a && rect.h == b) {
        bg_view_ = source;
        bg_pic_ptr_ = &bg_view_;
        return 0;
    }
    bg_pic_ptr_ = &bg_pic_;
    rvcVppPicDesc target = bg_pic_;
    target.cropWidth = (a + 1) & ~1;
    target.cropHeight = (b + 1) & ~1;
    if (rect.w <= 0 || rect.h <= 0) return kBgTooSmall;
    return ScalePicture(source, target);
}

rvcResult rvcCBackgroundExtraction::RotateBackground() {
    const int32_t w = user_bg_pic_.width, h = user_bg_pic_.height;
    const bool turned = rot_code_ == 1 || rot_code_ == 3;
    const int64_t s = int64_t{w + 16} * (h + 16);
    if (s != rot_bg_size_ || !rot_bg_buf_) {
        rot_bg_buf_.reset();
        rot_bg_size_ = 0;
        rot_bg_buf_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(static_cast<size_t>(s * 3 / 2), ns_util::rvcTag(0xce12))));
        if (!rot_bg_buf_) return kNoRotatedBg;
        rot_bg_size_ = s;
    }
    rvcVppPicDesc& p = rot_bg_pic_;
    p = rvcVppPicDesc{};
    p.width = turned ? h + 16 : w + 16;
    p.height = turned ? w + 16 : h + 16;
    p.cropWidth = turned ? user_bg_pic_.cropHeight : user_bg_pic_.cropWidth;
    p.cropHeight = turned ? user_bg_pic_.cropWidth : user_bg_pic_.cropHeight;
    p.format = ns_util::VIDEOFMT_I420;
    p.stride[0] = p.width;
    p.stride[1] = p.stride[2] = p.width / 2;
    p.planeSize[0] = static_cast<int32_t>(s);
    p.planeSize[1] = p.planeSize[2] = static_cast<int32_t>(s / 4);
    p.plane[0] = rot_bg_buf_.get();
    p.plane[1] = rot_bg_buf_.get() + s;
    p.plane[2] = rot_bg_buf_.get() + s + s / 4;
    int32_t angle = rot_code_;
    rotate_->SetParam(rvcCRotate::kParamAngle, &angle);
    return rotate_->Process(&user_bg_pic_, &rot_bg_pic_);
}

rvcResult rvcCBackgroundExtraction::PrepareBackground() {
    const int32_t a = geo_.a, b = geo_.b;
    if (ext_mask_set_ && bg_dirty_) {
        const int64_t f = int64_t{geo_.w} * geo_.h;
        std::memset(bg_pic_.plane[0], bg_color_yuv_.y, static_cast<size_t>(f));
        std::memset(bg_pic_.plane[1], bg_color_yuv_.u, static_cast<size_t>(f / 4));
        std::memset(bg_pic_.plane[2], bg_color_yuv_.v, static_cast<size_t>(f / 4));
        bg_dirty_ = 0;
        return 0;
    }
    if (ext_mask_frame_) {
        const bool changed = !(ext_rect_ == prev_ext_rect_);
        prev_ext_rect_ = ext_rect_;
        if ((!bg_dirty_ && !changed) || !has_planes(user_bg_pic_)) return 0;
        rvcVppPicDesc kept = user_bg_pic_;
        user_bg_pic_.cropX = ext_rect_.x;
        user_bg_pic_.cropY = ext_rect_.y;
        user_bg_pic_.cropWidth = ext_rect_.w;
        user_bg_pic_.cropHeight = ext_rect_.h;
        const rvcResult r = ViewOrScale(user_bg_pic_, ext_rect_);
        user_bg_pic_.cropX = kept.cropX;
        user_bg_pic_.cropY = kept.cropY;
        user_bg_pic_.cropWidth = kept.cropWidth;
        user_bg_pic_.cropHeight = kept.cropHeight;
        if (ns_util::rvcFailed(r)) return r;
        bg_dirty_ = 0;
        return r;
    }
    if (!bg_dirty_ || !has_planes(user_bg_pic_)) return 0;
    rvcResult r = 0;
    if (rot_code_ == 0) {
        const Rect rect = FitAspect(user_bg_pic_.cropWidth, user_bg_pic_.cropHeight, a, b);
        const rvcVppPicDesc kept = user_bg_pic_;
        user_bg_pic_.cropX = rect.x;
        user_bg_pic_.cropY = rect.y;
        user_bg_pic_.cropWidth = rect.w;
        user_bg_pic_.cropHeight = rect.h;
        r = ViewOrScale(user_bg_pic_, rect);
        user_bg_pic_.cropX = kept.cropX;
        user_bg_pic_.cropY = kept.cropY;
        user_bg_pic_.cropWidth = kept.cropWidth;
        user_bg_pic_.cropHeight = kept.cropHeight;
    } else {
        r = RotateBackground();
        if (ns_util::rvcFailed(r)) return r;
        Rect rect = FitAspect(rot_bg_pic_.cropWidth, rot_bg_pic_.cropHeight, a, b);
        const int32_t dw = user_bg_pic_.width - user_bg_pic_.cropWidth,
                      dh = user_bg_pic_.height - user_bg_pic_.cropHeight;
        if (rot_code_ == 1) rect.x += dh;
        else if (rot_code_ == 2) rect.x += dw, rect.y += dh;
        else if (rot_code_ == 3) rect.y += dw;
        const rvcVppPicDesc kept = rot_bg_pic_;
        rot_bg_pic_.cropX = rect.x;
        rot_bg_pic_.cropY = rect.y;
        rot_bg_pic_.cropWidth = rect.w;
        rot_bg_pic_.cropHeight = rect.h;
        r = ViewOrScale(rot_bg_pic_, rect);
        rot_bg_pic_.cropX = kept.cropX;
        rot_bg_pic_.cropY = kept.cropY;
        rot_bg_pic_.cropWidth = kept.cropWidth;
        rot_bg_pic_.cropHeight = kept.cropHeight;
    }
    if (ns_util::rvcFailed(r)) return r;
    bg_dirty_ = 0;
    cl_bg_dirty_ = 1;
    cl_frame_no_ = 0;
    return 0;
}

rvcResult rvcCBackgroundExtraction::EvenCrops(const rvcVppPicDesc& in, rvcVppPicDesc& in_even, rvcVppPicDesc& out_even,
                                              bool& short_w, bool& short_h) {
    // The converter takes even crops. An odd crop takes one more column or
    // row when the picture has it, else one less (the last one is then
    // repeated by the caller).
    in_even = in;
    short_w = short_h = false;
    if (in.cropWidth & 1) {
        if (int64_t{in.cropX} + in.cropWidth + 1 <= in.width)
            ++in_even.cropWidth;
        else
            --in_even.cropWidth, short_w = true;
    }
    if (in.cropHeight & 1) {
        if (int64_t{in.cropY} + in.cropHeight + 1 <= in.height)
            ++in_even.cropHeight;
        else
            --in_even.cropHeight, short_h = true;
    }
    out_even.cropWidth = in_even.cropWidth;
    out_even.cropHeight = in_even.cropHeight;
    return in_even.cropWidth > 0 && in_even.cropHeight > 0 ? 0 : kMissingPlanes;
}

rvcResult rvcCBackgroundExtraction::ConvertInput(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    return ClWanted() ? ConvertInputOnCl(in, out) : ConvertInputOnCpu(in, out);
}

rvcResult rvcCBackgroundExtraction::ConvertInputOnCpu(const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    rvcVppPicDesc src{}, dst = work_pic_;
    bool short_w = false, short_h = false;
    rvcResult r = EvenCrops(*in, src, dst, short_w, short_h);
    if (ns_util::rvcFailed(r)) return r;
    r = csc_->Process(&src, &dst);
    if (ns_util::rvcFailed(r)) return r;
    // One column or row short of an odd crop: repeat the last converted one.
    for (int k = 0; k < 3; ++k) {
        uint8_t* plane = work_pic_.plane[k];
        const int64_t s = work_pic_.stride[0];
        const int32_t a = geo_.a, b = geo_.b;
        if (short_w)
            for (int32_t y = 0; y < b; ++y) plane[y * s + a - 1] = plane[y * s + a - 2];
        if (short_h) std::memcpy(plane + (b - 1) * s, plane + (b - 2) * s, static_cast<size_t>(a));
    }
    work_pic_ptr_ = &work_pic_;
    in_pic_ = in;
    out_pic_ = out;
    PadWorkPicture();
    return r;
}

void rvcCBackgroundExtraction::PadWorkPicture() {
    const rvcVppPicDesc& p = *work_pic_ptr_;
    const int32_t a = geo_.a, b = geo_.b, W = geo_.w, H = geo_.h;
    const int64_t s = p.stride[0];
    for (int k = 0; k < 3; ++k) {
        uint8_t* plane = p.plane[k];
        if (W > a)
            for (int32_t y = 0; y < b; ++y) std::memset(plane + y * s + a, plane[y * s + a - 1], static_cast<size_t>(W - a));
        for (int32_t y = b; y < H; ++y) std::memcpy(plane + y * s, plane + (b - 1) * s, static_cast<size_t>(W));
    }
}

}  // namespace ns_vpp
