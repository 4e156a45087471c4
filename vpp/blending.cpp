/*
 * Mixes a foreground with its own alpha plane into a rectangle of an I420 background. Process
 * first checks both pictures and the rectangle from the extension block, then picks its source:
 * the foreground's own planes when the crop already has the rectangle's size, otherwise a scaled
 * copy in the scratch buffer laid out by PrepareScratch. Both paths end in the same set of
 * pointers and strides, which the blending loops at the end read. The background is written only
 * in those loops, so a refused call or a failed scaling leaves it unchanged.
 */
#include "vpp/blending.h"

#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kNotXyuv = code(0xFFC2FFBB);
constexpr rvcResult kBadBackground = code(0xFFC1FFBB);
constexpr rvcResult kNullPlane = code(0xFFC0FFBF);
constexpr rvcResult kShortExt = code(0xFFBEFFBD);
constexpr rvcResult kEmptyRect = code(0xFFBDFFBD);
constexpr rvcResult kRectOutside = code(0xFFB9FFBD);
constexpr rvcResult kOddRect = code(0xFFB6FFBE);
constexpr rvcResult kBadForeground = code(0xFFB5FFBD);
constexpr rvcResult kShortStride = code(0xFFB4FFBD);
constexpr rvcResult kNoScratch = code(0xFF04FFEF);

bool crop_inside(const rvcVppPicDesc& p) {
    return p.cropX >= 0 && p.cropY >= 0 && p.cropWidth > 0 && p.cropHeight > 0 &&
           int64_t{p.cropX} + p.cropWidth <= p.width && int64_t{p.cropY} + p.cropHeight <= p.height;
}

// Mixes distances from `centre`, 16 for luma and 128 for chroma, and each division truncates
// towards zero. With b 100, f 200, a 128 and centre 16 it gives 41 + 92 + 16 = 149. Alpha 0
// returns b and 255 returns f exactly; the sum stays within 0..255, so the cast loses nothing.
uint8_t blend(int b, int f, int a, int centre) {
    return static_cast<uint8_t>((b - centre) * (255 - a) / 255 + a * (f - centre) / 255 + centre);
}

}  // namespace

rvcCBlending* rvcCBlending::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCBlending(cpu_word); }

rvcCBlending::rvcCBlending(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), bilinear_(new rvcCBilinear(cpu_word)), upsample_(new rvcCUpsample(cpu_word)) {}

// One buffer holds alpha, Y, U and V in that order. For 50x30 the stride is 64, and the planes
// start at 0, 1920, 3840 and 4320 of 4800 bytes. The height must be even for the quarter-size
// planes to come out exact; Process has checked that.
bool rvcCBlending::PrepareScratch(int32_t w, int32_t h) {
    const int64_t s = (int64_t{w} + 15) / 16 * 16;
    if (!scratch_.reserve(static_cast<size_t>(5 * s * h / 2), 0xFF04)) return false;
    scratch_alpha_ = scratch_.data();
    scratch_desc_ = rvcVppPicDesc{};
    scratch_desc_.plane[0] = scratch_.data() + s * h;
    scratch_desc_.plane[1] = scratch_desc_.plane[0] + s * h;
    scratch_desc_.plane[2] = scratch_desc_.plane[1] + s * h / 4;
    scratch_desc_.stride[0] = s;
    scratch_desc_.stride[1] = scratch_desc_.stride[2] = s / 2;
    scratch_desc_.width = scratch_desc_.cropWidth = w;
    scratch_desc_.height = scratch_desc_.cropHeight = h;
    scratch_desc_.format = ns_util::VIDEOFMT_I420;
    return true;
}

rvcResult rvcCBlending::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kNullPlane;
    const rvcVppPicDesc& fg = *in_desc;
    const rvcVppPicDesc& bg = *out_desc;
    // No extension block means no rectangle, so there is nothing to blend and the call succeeds,
    // whatever the format.
    if (!fg.ext) return 0;
    if (fg.format != ns_util::VIDEOFMT_xYUV) return kNotXyuv;
    if (fg.extSize < kOverlayExtBytes) return kShortExt;
    rvcVppOverlayRect r;
    std::memcpy(&r, static_cast<const uint8_t*>(fg.ext) + 8, sizeof r);
    if (r.width <= 0 || r.height <= 0) return kEmptyRect;
    // Sums are taken in 64 bits so that a huge x or y cannot wrap round and pass.
    if (r.x < 0 || r.y < 0 || int64_t{r.x} + r.width > bg.cropWidth || int64_t{r.y} + r.height > bg.cropHeight)
        return kRectOutside;
    if ((r.x | r.y | r.width | r.height) & 1) return kOddRect;
    // The background is written as I420: other layouts are refused.
    if (bg.format != ns_util::VIDEOFMT_I420) return kBadBackground;
    for (int i = 0; i < 3; ++i)
        if (!fg.plane[i] || !bg.plane[i]) return kNullPlane;
    if (!crop_inside(fg)) return kBadForeground;
    // The loops below apply x and y from the start of the planes, so the rectangle has to fit the
    // whole picture as well as the crop size.
    if (int64_t{r.x} + r.width > bg.width || int64_t{r.y} + r.height > bg.height) return kRectOutside;
    if (fg.stride[0] < fg.width || fg.stride[1] < fg.width / 2 || fg.stride[2] < fg.width / 2 ||
        bg.stride[0] < bg.width || bg.stride[1] < bg.width / 2 || bg.stride[2] < bg.width / 2)
        return kShortStride;

    const int32_t w = r.width, h = r.height;
    rvcVppPicDesc colour = fg;
    // plane[0] points at the alpha; the Y plane starts one full picture height further on. U and V
    // keep their own pointers, which makes this copy a plain I420 picture for the scalers.
    colour.plane[0] = fg.plane[0] + int64_t{fg.height} * fg.stride[0];
    colour.format = ns_util::VIDEOFMT_I420;
    colour.ext = nullptr, colour.extSize = 0;
    const uint8_t *alpha, *fy, *fu, *fv;
    int64_t fys, fus, fvs;
    if (fg.cropWidth == w && fg.cropHeight == h) {
        alpha = fg.plane[0] + int64_t{fg.cropY} * fg.stride[0] + fg.cropX;
        fy = colour.plane[0] + int64_t{fg.cropY} * fg.stride[0] + fg.cropX;
        fu = fg.plane[1] + int64_t{fg.cropY / 2} * fg.stride[1] + fg.cropX / 2;
        fv = fg.plane[2] + int64_t{fg.cropY / 2} * fg.stride[2] + fg.cropX / 2;
        // Alpha has no stride of its own: on both paths it shares the luma stride, and the loops
        // below rely on that.
        fys = fg.stride[0], fus = fg.stride[1], fvs = fg.stride[2];
    } else {
        if (!PrepareScratch(w, h)) return kNoScratch;
        const bool shrink = fg.cropWidth > w && fg.cropHeight > h;
        const rvcResult rc = shrink ? bilinear_->Process(&colour, &scratch_desc_) : upsample_->Process(&colour, &scratch_desc_);
        if (rc != 0) return rc;
        const float rx = static_cast<float>(fg.cropWidth) / static_cast<float>(w);
        const float ry = static_cast<float>(fg.cropHeight) / static_cast<float>(h);
        const uint8_t* src = fg.plane[0] + int64_t{fg.cropY} * fg.stride[0] + fg.cropX;
        for (int32_t i = 0; i < h; ++i) {
            int32_t sy = static_cast<int32_t>(ry * static_cast<float>(i));
            // Guards against float rounding at the far edge. For a crop 100 wide and w 40 the step
            // is 2.5, so column 3 reads 7 and column 39 reads 97.
            if (sy > fg.cropHeight - 1) sy = fg.cropHeight - 1;
            for (int32_t j = 0; j < w; ++j) {
                int32_t sx = static_cast<int32_t>(static_cast<float>(j) * rx);
                if (sx > fg.cropWidth - 1) sx = fg.cropWidth - 1;
                scratch_alpha_[i * scratch_desc_.stride[0] + j] = src[sy * fg.stride[0] + sx];
            }
        }
        alpha = scratch_alpha_;
        fy = scratch_desc_.plane[0], fu = scratch_desc_.plane[1], fv = scratch_desc_.plane[2];
        fys = scratch_desc_.stride[0], fus = fvs = scratch_desc_.stride[1];
    }
    uint8_t* by = bg.plane[0] + int64_t{r.y} * bg.stride[0] + r.x;
    for (int32_t i = 0; i < h; ++i)
        for (int32_t j = 0; j < w; ++j)
            by[i * bg.stride[0] + j] = blend(by[i * bg.stride[0] + j], fy[i * fys + j], alpha[i * fys + j], 16);
    for (int p = 1; p < 3; ++p) {
        uint8_t* bc = bg.plane[p] + int64_t{r.y / 2} * bg.stride[p] + r.x / 2;
        const uint8_t* fc = p == 1 ? fu : fv;
        const int64_t fcs = p == 1 ? fus : fvs;
        // A chroma sample takes the alpha of the top left pixel of its 2x2 block, without
        // averaging. The even rectangle makes the halved sizes exact.
        for (int32_t i = 0; i < h / 2; ++i)
            for (int32_t j = 0; j < w / 2; ++j)
                bc[i * bg.stride[p] + j] = blend(bc[i * bg.stride[p] + j], fc[i * fcs + j], alpha[2 * i * fys + 2 * j], 128);
    }
    return 0;
}

}  // namespace ns_vpp
