/*
 * Keeps an overlay as I420 colours plus inverted alpha, fits it to a target size and turn, and
 * mixes it into a rectangle of an I420 picture. SetParam stores mode, overlay and rectangle;
 * Process works out the pixel region, calls Rebuild when the prepared overlay no longer fits, then
 * clips and blends. An overlay and a rectangle must both be set before Process, since the initial
 * all-zero rectangle is refused. Two flags link the calls: a new overlay sets rebuild_, and a
 * failed Rebuild leaves prepared_ false.
 */
#include "vpp/blend_local.h"

#include "vpp/composite_rows.h"
#include "vpp/picture_checks.h"
#include "vpp/special_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ns_vpp {

using ns_util::rvcFail;
using ns_util::rvcFailed;
namespace k = ns_util::kind;
using special_pictures::grey_plane;
using special_pictures::i420_in;

namespace {

// Passed to rvcFail to tell the failing checks apart. The values run on from 0x2A0, so kSiteRect
// is 0x2A7; Process adds 0x100 and 0x200 to it for its two further rectangle and mode checks.
enum site : uint32_t {
    kSiteNull = 0x2A0,
    kSiteOverlayFormat,
    kSiteOverlayPlane,
    kSiteOverlaySize,
    kSiteOverlayBuffer,
    kSiteNotI420,
    kSiteNoOverlay,
    kSiteRect,
    kSiteTarget,
    kSitePrepBuffer,
    kSitePicture,
    kSiteObjects,
};

int32_t round16(int32_t v) { return (v + 15) & ~15; }

}  // namespace

// The constructor cannot return an error, so it records in built_ok_ whether all five helpers
// exist. A half-built object is deleted here and the caller sees null, as it does when the
// allocation itself fails.
rvcCBlendLocal* rvcCBlendLocal::Create(uint32_t cpu_word) {
    auto* p = new (std::nothrow) rvcCBlendLocal(cpu_word);
    if (p && !p->built_ok_) {
        delete p;
        return nullptr;
    }
    return p;
}

rvcCBlendLocal::rvcCBlendLocal(uint32_t cpu_word)
    : rvcIVppAlgoBase(0),
      matting_(rvcCMatting::Create(cpu_word)),
      bilinear_(rvcCBilinear::Create(cpu_word)),
      upsample_(rvcCUpsample::Create(cpu_word)),
      rotate_(rvcCRotate::Create(cpu_word)),
      converter_(rvcCColorSpaceCvt::Create(cpu_word)) {
    built_ok_ = matting_ && bilinear_ && upsample_ && rotate_ && converter_;
}

rvcCBlendLocal::~rvcCBlendLocal() = default;

rvcResult rvcCBlendLocal::SetParam(int32_t param, void* value) {
    if (!value) return rvcFail(kSiteNull, k::null_pointer);
    switch (param) {
        // Stored without a range check; Process refuses a mode outside 0..3.
        case 0: mode_ = *static_cast<const int32_t*>(value); return 0;
        case 2: std::memcpy(rect_, value, sizeof rect_); return 0;
        case 1: break;
        default: return 0;
    }
    auto& ov = *static_cast<rvcVppPicDesc*>(value);
    int alpha_byte;
    switch (ov.format) {
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_RGBA: alpha_byte = 3; break;
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_ABGR: alpha_byte = 0; break;
        default: return rvcFail(kSiteOverlayFormat, 1);
    }
    if (!ov.plane[0]) return rvcFail(kSiteOverlayPlane, k::out_of_range);
    // Rounded before the size check, so a crop one pixel wide becomes 0 and is refused.
    ov.cropWidth &= ~1;
    ov.cropHeight &= ~1;
    const int32_t w = ov.cropWidth, h = ov.cropHeight;
    // From here on the old overlay is given up, because its buffer is about to be reused: a later
    // failure leaves none and Process refuses to run. The format and plane checks above return
    // earlier and keep the old one.
    have_overlay_ = false;
    if (w <= 0 || h <= 0 || !checks::crop_inside(ov) || !checks::sane_size(ov) || !checks::single_plane(ov, 4))
        return rvcFail(kSiteOverlaySize, k::bad_size);
    if (!overlay_buf_.reserve(size_t{4} * w * h, kSiteOverlayBuffer))
        return rvcFail(kSiteOverlayBuffer, k::no_memory_block);
    overlay_colour_ = i420_in(overlay_buf_.data(), w, h, w, h);
    const rvcResult r = converter_->Process(&ov, &overlay_colour_);
    if (rvcFailed(r)) return r;
    // The alpha follows the I420 planes in the same buffer. For 64x32 the colours take 3072 bytes,
    // the alpha runs from 3072 to 5120, and 8192 were reserved.
    uint8_t* inverted = overlay_buf_.data() + static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2;
    overlay_alpha_ = grey_plane(inverted, w, h, w);
    // The alpha of the same pixels the colours came from: the crop.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = ov.plane[0] + (ov.cropY + y) * ov.stride[0] + int64_t{ov.cropX} * 4;
        for (int32_t x = 0; x < w; ++x) inverted[y * w + x] = static_cast<uint8_t>(255 - row[4 * x + alpha_byte]);
    }
    ow_ = w, oh_ = h;
    have_overlay_ = true;
    rebuild_ = true;
    return 0;
}

// Scales colours and alpha into the buffers with index 0 and, for modes 1 to 3, turns them into
// those with index 1, since the turn needs separate source and target. The caller passes even
// sizes of at least 2.
rvcResult rvcCBlendLocal::Rebuild(int32_t tw, int32_t th) {
    const int32_t rows = round16(th), cols = round16(tw);  // A and B
    const size_t bytes = size_t{4} * rows * cols;
    for (int i = 0; i < 2; ++i)
        if (!colour_buf_[i].reserve(bytes, kSitePrepBuffer) || !alpha_buf_[i].reserve(bytes, kSitePrepBuffer))
            return rvcFail(kSitePrepBuffer, k::no_memory_block);
    rvcVppPicDesc colour = i420_in(colour_buf_[0].data(), tw, th, cols, rows);
    rvcVppPicDesc alpha = grey_plane(alpha_buf_[0].data(), tw, th, cols);
    // Both directions must shrink for the bilinear scaler; 100x40 to 50x60 goes to the upsampler.
    // Colours and alpha take the same scaler so that their edges stay aligned.
    const bool shrink = tw < ow_ && th < oh_;
    rvcIVppAlgoBase* scaler = shrink ? static_cast<rvcIVppAlgoBase*>(bilinear_.get()) : upsample_.get();
    rvcResult r = scaler->Process(&overlay_colour_, &colour);
    if (!rvcFailed(r)) r = scaler->Process(&overlay_alpha_, &alpha);
    if (rvcFailed(r)) return r;
    if (mode_ == 0) {
        prep_colour_ = colour, prep_alpha_ = alpha;
    } else {
        // Turn the whole padded pictures (sizes multiples of 16); the useful
        // part of the result lies where the padding did not go.
        int32_t angle = 4 - mode_;
        rotate_->SetParam(rvcCRotate::kParamAngle, &angle);
        colour.width = alpha.width = cols;
        colour.height = alpha.height = rows;
        const bool turned = mode_ != 2;
        const int32_t rw = turned ? rows : cols, rh = turned ? cols : rows;
        rvcVppPicDesc colour_t = i420_in(colour_buf_[1].data(), rw, rh, rw, rh);
        rvcVppPicDesc alpha_t = grey_plane(alpha_buf_[1].data(), rw, rh, rw);
        r = rotate_->Process(&colour, &colour_t);
        if (!rvcFailed(r)) r = rotate_->Process(&alpha, &alpha_t);
        if (rvcFailed(r)) return r;
        const int32_t uw = turned ? th : tw, uh = turned ? tw : th;
        // Example with tw 50 and th 30, padded to 64x32: mode 1 gives a 32x64 result with the
        // useful 30x50 at (0, 14), mode 2 has 50x30 at (14, 2), mode 3 has 30x50 at (2, 0). The
        // offsets are even, as multiples of 16 less even sizes, so chroma stays aligned.
        const int32_t ux = mode_ == 1 ? 0 : rw - uw, uy = mode_ == 3 ? 0 : rh - uh;
        for (rvcVppPicDesc* p : {&colour_t, &alpha_t})
            p->cropX = ux, p->cropY = uy, p->cropWidth = uw, p->cropHeight = uh;
        prep_colour_ = colour_t, prep_alpha_ = alpha_t;
    }
    ++builds_;
    return 0;
}

rvcResult rvcCBlendLocal::Process(const rvcVppPicDesc* pic_desc, const rvcVppPicDesc*) {
    if (!pic_desc || pic_desc->format != ns_util::VIDEOFMT_I420) return rvcFail(kSiteNotI420, k::out_of_range);
    if (!have_overlay_) return rvcFail(kSiteNoOverlay, k::busy);
    const rvcVppPicDesc& pic = *pic_desc;
    if (!checks::i420_planes(pic) || !checks::crop_inside(pic) || !checks::crop_even(pic) || !checks::sane_size(pic))
        return rvcFail(kSitePicture, k::bad_size);
    const float x0 = rect_[0], y0 = rect_[1], x1 = rect_[2], y1 = rect_[3];
    // Fractions far outside the picture (or not numbers) would make
    // overlays of any size: refused with the other bad rectangles.
    for (float f : rect_)
        if (!(f >= -8.0f && f <= 8.0f)) return rvcFail(kSiteRect, k::out_of_range);
    if (!(x1 >= x0 && y0 <= y1 && x0 < 1 && y0 < 1 && x1 > 0 && y1 > 0))
        return rvcFail(kSiteRect + 0x100, k::out_of_range);
    if (mode_ < 0 || mode_ > 3) return rvcFail(kSiteRect + 0x200, k::out_of_range);
    float left, top, right, bottom;
    switch (mode_) {
        // A half turn mirrors the rectangle through the picture's centre: x from 0.1 to 0.3
        // becomes 0.7 to 0.9.
        case 2: left = 1 - x1, top = 1 - y1, right = 1 - x0, bottom = 1 - y0; break;
        case 1: left = y0, top = 1 - y1, right = y1, bottom = 1 - y0; break;
        case 3: left = 1 - y1, top = y0, right = 1 - y0, bottom = y1; break;
        default: left = x0, top = y0, right = x1, bottom = y1; break;
    }
    const int32_t W = pic.cropWidth, H = pic.cropHeight;
    if (W <= 0 || H <= 0) return 0;
    // Pixel edges, made even so that the chroma of the picture and of the
    // overlay stay on their 2x2 blocks.
    const int32_t L = static_cast<int32_t>(left * W) & ~1, R = static_cast<int32_t>(right * W) & ~1;
    const int32_t T = static_cast<int32_t>(top * H) & ~1, B = static_cast<int32_t>(bottom * H) & ~1;
    // The rectangle is not compared: after a new one alone, the overlay keeps its built size and
    // the clipping below bounds what is read.
    if (!prepared_ || rebuild_ || mode_ != built_mode_ || W != built_w_ || H != built_h_) {
        int32_t tw, th;
        if (mode_ == 0 || mode_ == 2) {
            tw = R - L, th = B - T;
        } else {
            const float ratio = static_cast<float>(W) / H;
            tw = static_cast<int32_t>((R - L) * ratio), th = static_cast<int32_t>(ratio * (B - T));
        }
        tw &= ~1, th &= ~1;
        if (tw < 2 || th < 2) return rvcFail(kSiteTarget, k::out_of_range);
        // Cleared first, because Rebuild overwrites the buffers: after a failure halfway the next
        // Process must build again.
        prepared_ = false;
        const rvcResult r = Rebuild(tw, th);
        if (rvcFailed(r)) return r;
        prepared_ = true;
        rebuild_ = false;
        built_mode_ = mode_, built_w_ = W, built_h_ = H;
    }
    // The region clipped to the picture; a negative edge moves the start
    // into the overlay. Clipped to the prepared overlay too: for turned
    // modes on a picture that is not square the region and the overlay
    // differ in size.
    const int32_t skip_x = L < 0 ? -L : 0, skip_y = T < 0 ? -T : 0;
    const int32_t px = std::max(L, 0), py = std::max(T, 0);
    // With L -10, R 40, W 100 and a prepared width of 50, skip_x is 10, px is 0 and w is min(40,
    // 100, 40) = 40.
    const int32_t w = std::min({R, W, px + prep_colour_.cropWidth - skip_x}) - px;
    const int32_t h = std::min({B, H, py + prep_colour_.cropHeight - skip_y}) - py;
    if (w <= 0 || h <= 0) return 0;
    const rvcPlanes3 over = rvcI420At(prep_colour_, prep_colour_.cropX + skip_x, prep_colour_.cropY + skip_y);
    const uint8_t* m =
        prep_alpha_.plane[0] + (prep_alpha_.cropY + skip_y) * prep_alpha_.stride[0] + prep_alpha_.cropX + skip_x;
    const rvcPlanes3 at = rvcI420At(pic, pic.cropX + px, pic.cropY + py);
    // The picture position is passed as both background and target, which makes the blend in
    // place. Sizes are even because rows go in pairs that share a chroma row.
    rvcBlendRowPairs(matting_->table().matteI420OnI420, m, prep_alpha_.stride[0], at, over, at, w & ~1, h & ~1);
    return 0;
}

}  // namespace ns_vpp
