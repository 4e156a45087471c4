// The face tracker: start, step, patch extraction and the filter; the colour
// model is face_track_colour.cpp.
//
// Boxes are fractions of the picture's crop; the tracker adds the crop's
// origin when it turns them into pixels, so a crop away from the picture's
// origin is followed where it lies.
#include "vpp/face/face_track.h"

#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/kernel_choice.h"
#include "vpp/upsample_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ns_vpp {
namespace {


int32_t even(int32_t v) { return v & ~1; }

template <class T>
bool alloc(std::unique_ptr<T, ns_util::rvcAlignedDeleter>& p, size_t count) {
    if (p) return true;
    p.reset(static_cast<T*>(ns_util::rvcAlignedCalloc(count * sizeof(T), ns_util::rvcTag(0x23C0))));
    return p != nullptr;
}

}  // namespace

float rvcTrackBoxOverlap(float ax0, float ax1, float ay0, float ay1, float bx0, float bx1, float by0, float by1) {
    const float u = std::min(ax1 - bx0, bx1 - ax0) / (ax1 - ax0);
    if (u < 0) return -1.0f;
    const float v = std::min(ay1 - by0, by1 - ay0) / (ay1 - ay0);
    if (v < 0) return -1.0f;
    return u * v;
}

void rvcTrackFindPeak(const float* grid, int32_t n, float& col_offset, float& row_offset, float& peak) {
    float max = 0.0f;
    int32_t br = 0, bc = 0;
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c)
            if (grid[r * n + c] > max) max = grid[r * n + c], br = r, bc = c;
    const float half = static_cast<float>(n) * 0.5f;
    col_offset = static_cast<float>(bc) - half;
    row_offset = static_cast<float>(br) - half;
    if (bc > 0 && bc < n - 1) {
        const float l = grid[br * n + bc - 1], r = grid[br * n + bc + 1];
        const float d = 2.0f * max - l - r;
        if (d > 0.00001f) col_offset += (r - l) * 0.5f / d;
    }
    if (br > 0 && br < n - 1) {
        const float u = grid[(br - 1) * n + bc], b = grid[(br + 1) * n + bc];
        const float d = 2.0f * max - u - b;
        if (d > 0.00001f) row_offset += (b - u) * 0.5f / d;
    }
    peak = max;
}

rvcCTrack* rvcCTrack::Create(uint32_t cpu_word) {
    rvcCTrack* t = new (std::nothrow) rvcCTrack(cpu_word);
    if (t && (!t->csc_ || !t->bilinear_ || !t->upsample_)) {
        delete t;
        return nullptr;
    }
    return t;
}

rvcCTrack::rvcCTrack(uint32_t cpu_word)
    : rvcIVppAlgoBase(0), cpu_word_(cpu_word), csc_(rvcCColorSpaceCvt::Create(cpu_word)),
      bilinear_(rvcCBilinear::Create(cpu_word)), upsample_(rvcCUpsample::Create(cpu_word)),
      kernels_(rvcChooseForm(kernels::track::forms(), cpu_word).fn) {}

rvcCTrack::~rvcCTrack() { FreeBuffers(); }

rvcResult rvcCTrack::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    if (param == kParamActive) active_ = *static_cast<const int32_t*>(value);
    else if (param == kParamBox) std::memcpy(&box_, value, sizeof box_);
    else if (param == vppparam::err_help) err_help_ = static_cast<ns_util::rvcCErrHelp*>(value);
    return 0;
}

rvcResult rvcCTrack::GetParam(int32_t param, void* out) {
    if (!out) return kNullOut;
    switch (param) {
        case kParamActiveOut: std::memcpy(out, &active_, 4); break;
        case kParamBoxOut: std::memcpy(out, &box_, sizeof box_); break;
        case kParamConfidence: std::memcpy(out, &confidence_, 4); break;
        case kParamRegion: {
            const float cx = (window_[0] + window_[2]) * 0.5f, cy = (window_[1] + window_[3]) * 0.5f;
            const float w = window_[2] - window_[0], h = window_[3] - window_[1];
            const float r[4] = {cx - w, cy - h, cx + w, cy + h};
            std::memcpy(out, r, sizeof r);
            break;
        }
        case kParamSteps: std::memcpy(out, &steps_, 4); break;
        default: break;
    }
    return 0;
}

rvcResult rvcCTrack::Control(int32_t op, void* picture, void* box_out) {
    if (op == kOpStart) {
        if (!picture) return kNullValue;
        if (rvcResult rc = AllocBuffers()) return rc;
        if (rvcResult rc = Start(*static_cast<const rvcVppPicDesc*>(picture))) return rc;
        active_ = 1;
        steps_ = 0;
        return 0;
    }
    if (op == kOpStep) {
        if (!buffers_ready_ || !active_) return kNotActive;
        if (!picture) return kNullValue;
        if (rvcResult rc = Step(*static_cast<const rvcVppPicDesc*>(picture))) return rc;
        if (steps_++ > 100) active_ = 0;
        if (box_out) {
            rvcFaceBox* dst = *static_cast<rvcFaceBox**>(box_out);
            if (dst) *dst = box_;
        }
        return 0;
    }
    return 0;
}

// sigma = n / divisor x factor; the peak at (n / 2, n / 2). With
// `with_spectrum` the grid's forward transform goes to `spectrum`.
void rvcCTrack::MakeGaussian(float* grid, int32_t n, float divisor, float factor, bool with_spectrum,
                             float* spectrum) {
    const float sigma = static_cast<float>(std::sqrt(static_cast<double>(n * n)) / divisor * factor);
    const float c = -0.5f / (sigma * sigma);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t col = 0; col < n; ++col) {
            const int32_t dr = r - n / 2, dc = col - n / 2;
            const float arg = static_cast<float>(dr * dr + dc * dc) * c;
            grid[r * n + col] = static_cast<float>(std::exp(static_cast<double>(arg)));
        }
    if (with_spectrum) Forward(grid, spectrum);
}

void rvcCTrack::FreeBuffers() {
    for (bbuf* b : {&scaled_block_, &full_block_, &rgb_block_, &i420_block_}) b->reset();
    full_bytes_ = 0;
    for (fbuf* b : {&acos_, &cell_weights_, &hann_, &labels_, &label_spectrum_, &features_, &model_spectra_,
                    &scratch_spectrum_, &filter_, &response_spectrum_, &cf_response_, &likelihood_,
                    &colour_response_, &gauss88_, &merged_})
        b->reset();
    bg_hist_.reset();
    fg_hist_.reset();
    scaled_patch_ = full_i420_ = rgb_patch_ = i420_patch_ = rvcVppPicDesc{};
    buffers_ready_ = 0;
}

rvcResult rvcCTrack::AllocBuffers() {
    if (buffers_ready_) return 0;
    constexpr rvcResult e = 0xFFEF;  // the out-of-memory kind
    auto code = [](uint32_t site) { return static_cast<rvcResult>((site << 16) | e); };
    if (!scaled_block_) {
        if (!alloc(scaled_block_, 3 * 25600)) return code(0xFEBF);
        for (int32_t i = 0; i < 3; ++i) {
            scaled_patch_.plane[i] = scaled_block_.get() + i * 25600;
            scaled_patch_.planeSize[i] = 25600;
            scaled_patch_.stride[i] = 320;
        }
        scaled_patch_.width = scaled_patch_.height = 80;
    }
    if (!rgb_block_) {
        if (!alloc(rgb_block_, 19200)) return code(0xFEB4);
        rgb_patch_.plane[0] = rgb_block_.get();
        rgb_patch_.planeSize[0] = 19200;
        rgb_patch_.stride[0] = 240;
        rgb_patch_.width = rgb_patch_.height = rgb_patch_.cropWidth = rgb_patch_.cropHeight = 80;
        rgb_patch_.format = ns_util::VIDEOFMT_RGB888;
    }
    if (!i420_block_) {
        if (!alloc(i420_block_, 9600)) return code(0xFEA7);
        const int32_t sizes[3] = {6400, 1600, 1600}, offsets[3] = {0, 6400, 8000}, strides[3] = {80, 40, 40};
        for (int32_t i = 0; i < 3; ++i) {
            i420_patch_.plane[i] = i420_block_.get() + offsets[i];
            i420_patch_.planeSize[i] = sizes[i];
            i420_patch_.stride[i] = strides[i];
        }
        i420_patch_.width = i420_patch_.height = i420_patch_.cropWidth = i420_patch_.cropHeight = 80;
        i420_patch_.format = ns_util::VIDEOFMT_I420;
    }
    if (!acos_) {
        if (!alloc(acos_, 20020)) return code(0xFE97);
        rvcTrackFillAcos(acos_.get());
    }
    if (!cell_weights_) {
        if (!alloc(cell_weights_, 64)) return code(0xFE86);
        rvcTrackFillCellWeights(cell_weights_.get());
    }
    if (!hann_) {
        if (!alloc(hann_, 400)) return code(0xFE6F);
        rvcTrackFillHann(hann_.get());
    }
    if (!labels_ || !label_spectrum_) {
        if (!alloc(labels_, 400)) return code(0xFE62);
        if (!alloc(label_spectrum_, kTrackSpectrumFloats)) return code(0xFE60);
        std::memset(label_spectrum_.get(), 0, kTrackSpectrumFloats * 4);
        MakeGaussian(labels_.get(), 20, 2.0f, 0.1f, true, label_spectrum_.get());
    }
    if (!alloc(features_, kTrackFeatureFloats)) return code(0xFE58);
    if (!alloc(model_spectra_, 18 * kTrackSpectrumFloats)) return code(0xFE52);
    if (!alloc(scratch_spectrum_, kTrackSpectrumFloats)) return code(0xFE4C);
    if (!alloc(filter_, kTrackSpectrumFloats)) return code(0xFE46);
    if (!alloc(response_spectrum_, kTrackSpectrumFloats)) return code(0xFE40);
    if (!alloc(cf_response_, 400)) return code(0xFE3A);
    if (!alloc(bg_hist_, 32768)) return code(0xFE34);
    if (!alloc(fg_hist_, 32768)) return code(0xFE2E);
    if (!alloc(likelihood_, 6400)) return code(0xFE28);
    if (!alloc(colour_response_, 44 * 44)) return code(0xFE22);
    if (!gauss88_) {
        if (!alloc(gauss88_, 88 * 88)) return code(0xFE1C);
        MakeGaussian(gauss88_.get(), 88, 2.0f, 1.0f, false, nullptr);
    }
    if (!alloc(merged_, 400)) return code(0xFE14);
    buffers_ready_ = 1;
    return 0;
}

void rvcCTrack::Forward(const float* grid, float* spectrum) {
    rvcTrackRowDft(grid, spectrum);
    kernels_->forward(spectrum, spectrum);
}

void rvcCTrack::StartWindow(const rvcVppPicDesc& pic) {
    const float W = static_cast<float>(pic.cropWidth), H = static_cast<float>(pic.cropHeight);
    const float cx = (box_.left + box_.right) * 0.5f, cy = (box_.top + box_.bottom) * 0.5f;
    const float bw = box_.right - box_.left, bh = box_.bottom - box_.top;
    float width = bw, height = bh;
    if (W * bw > H * bh) height = W * bw / H;
    else width = H * bh / W;
    window_[0] = cx - width * 0.5f;
    window_[1] = cy - height * 0.5f;
    window_[2] = cx + width * 0.5f;
    window_[3] = cy + height * 0.5f;
}

rvcResult rvcCTrack::ExtractPatch(const rvcVppPicDesc& pic) {
    if (!csc_ || !bilinear_ || !upsample_) return kNoSubObject;
    const float W = static_cast<float>(pic.cropWidth), H = static_cast<float>(pic.cropHeight);
    const float wx = (window_[2] - window_[0]) * 2.0f * W + 0.5f, wy = (window_[3] - window_[1]) * 2.0f * H + 0.5f;
    // Outside the int range (or not a number) the region has no size.
    if (!(wx > 0 && wx < 1e9f && wy > 0 && wy < 1e9f)) return kEmptyRegion;
    const int32_t wpx = even(static_cast<int32_t>(wx)), hpx = even(static_cast<int32_t>(wy));
    if (wpx <= 0 || hpx <= 0) return kEmptyRegion;
    const float fcx = (window_[0] + window_[2]) * 0.5f * W + 0.5f, fcy = (window_[1] + window_[3]) * 0.5f * H + 0.5f;
    if (!(std::fabs(fcx) < 1e9f && std::fabs(fcy) < 1e9f)) return kEmptyRegion;
    const int32_t xs = pic.cropX + static_cast<int32_t>(fcx) - wpx / 2;
    const int32_t ys = pic.cropY + static_cast<int32_t>(fcy) - hpx / 2;
    patch_scale_ = 80.0f / static_cast<float>(wpx);

    int32_t w = wpx, h = hpx, xl = xs, yt = ys;
    const int32_t right = pic.cropX + pic.cropWidth, bottom = pic.cropY + pic.cropHeight;
    if (xs + wpx > right) w = even(right - xs);
    if (ys + hpx > bottom) h = even(bottom - ys);
    if (xs < pic.cropX) w = even(w + xs - pic.cropX), xl = pic.cropX;
    if (ys < pic.cropY) h = even(h + ys - pic.cropY), yt = pic.cropY;
    if (w <= 0 || h <= 0) return kEmptyRegion;

    const int32_t dx = (xl - xs) * 80 / wpx, dy = (yt - ys) * 80 / hpx;
    const int32_t dw = even(w * 80 / wpx), dh = even(h * 80 / hpx);
    if (dw <= 0 || dh <= 0) return kEmptyRegion;
    std::memset(scaled_block_.get(), 0, 3 * 25600);
    std::memset(i420_block_.get(), 0, 9600);
    rvcVppPicDesc copy = pic;
    copy.cropX = xl, copy.cropY = yt, copy.cropWidth = w, copy.cropHeight = h;
    scaled_patch_.format = pic.format;
    for (rvcVppPicDesc* p : {&scaled_patch_, &i420_patch_})
        p->cropX = dx, p->cropY = dy, p->cropWidth = dw, p->cropHeight = dh;

    rvcIVppAlgoBase* scaler = wpx > 80 && hpx > 80 ? static_cast<rvcIVppAlgoBase*>(bilinear_.get()) : upsample_.get();
    if (scaler->Process(&copy, &scaled_patch_) == 0) return csc_->Process(&scaled_patch_, &i420_patch_);

    // The picture's format is not one the scalers take: through I420.
    const int64_t pixels = int64_t{pic.width} * pic.height;
    if (pixels <= 0) return kEmptyRegion;
    if (full_bytes_ < pixels * 3) {
        full_block_.reset(static_cast<uint8_t*>(
            ns_util::rvcAlignedMalloc(static_cast<size_t>(pixels * 3), ns_util::rvcTag(0x23C1))));
        full_bytes_ = full_block_ ? pixels * 3 : 0;
        if (!full_block_) return kWholeAlloc;
    }
    full_i420_ = {};
    for (int32_t i = 0; i < 3; ++i) {
        full_i420_.plane[i] = full_block_.get() + i * pixels;
        full_i420_.planeSize[i] = static_cast<int32_t>(pixels);
        full_i420_.stride[i] = pic.width;
    }
    full_i420_.width = pic.width, full_i420_.height = pic.height;
    full_i420_.format = ns_util::VIDEOFMT_I420;
    std::memset(full_block_.get(), 0, static_cast<size_t>(pixels * 3));
    full_i420_.cropX = xl, full_i420_.cropY = yt, full_i420_.cropWidth = w, full_i420_.cropHeight = h;
    if (rvcResult rc = csc_->Process(&copy, &full_i420_)) return rc;
    return scaler->Process(&full_i420_, &i420_patch_);
}

void rvcCTrack::Features() {
    std::memset(features_.get(), 0, 7200 * 4);
    kernels_->features(i420_patch_.plane[0], features_.get(), acos_.get() + 10010, cell_weights_.get(), hann_.get());
}

rvcResult rvcCTrack::Start(const rvcVppPicDesc& pic) {
    StartWindow(pic);
    if (rvcResult rc = ExtractPatch(pic)) return rc;
    Features();
    float* spectra = model_spectra_.get();
    float power[kTrackSpectrumFloats / 2] = {};
    for (int32_t k = 0; k < 18; ++k) {
        float* x = spectra + k * kTrackSpectrumFloats;
        Forward(features_.get() + k * 400, x);
        for (int32_t b = 0; b < 240; ++b) power[b] = power[b] + (x[2 * b] * x[2 * b] + x[2 * b + 1] * x[2 * b + 1]);
    }
    float* a = filter_.get();
    const float* y = label_spectrum_.get();
    for (int32_t b = 0; b < 240; ++b) {
        a[2 * b] = y[2 * b] / (power[b] / 7200.0f + 0.0001f);
        a[2 * b + 1] = 0;
    }
    if (rvcResult rc = MakeRgbPatch()) return rc;
    BuildHistograms();
    confidence_ = 1.0f;
    return 0;
}

void rvcCTrack::FilterResponse() {
    float* r = response_spectrum_.get();
    std::memset(r, 0, kTrackSpectrumFloats * 4);
    for (int32_t k = 0; k < 18; ++k) {
        Forward(features_.get() + k * 400, scratch_spectrum_.get());
        kernels_->cmac(scratch_spectrum_.get(), model_spectra_.get() + k * kTrackSpectrumFloats, r);
    }
    const float* a = filter_.get();
    for (int32_t b = 0; b < 240; ++b) {
        r[2 * b] = r[2 * b] * 0.00013888889f * a[2 * b];
        r[2 * b + 1] = r[2 * b + 1] * 0.00013888889f * a[2 * b];
    }
    kernels_->inverse(r, r);
    float* g = cf_response_.get();
    rvcTrackRowIdft(r, g);
    for (int32_t i = 0; i < 400; ++i) g[i] = g[i] * 0.0025f;
}

rvcResult rvcCTrack::Step(const rvcVppPicDesc& pic) {
    if (rvcResult rc = ExtractPatch(pic)) return rc;
    Features();
    FilterResponse();
    const float* cf = cf_response_.get();
    float ox, oy, p;
    rvcTrackFindPeak(cf, 20, ox, oy, p);
    auto cf_at = [&](float row, float col) {
        const int32_t r = std::clamp(static_cast<int32_t>(row), 0, 19), c = std::clamp(static_cast<int32_t>(col), 0, 19);
        return cf[r * 20 + c];
    };
    float sx = 4.0f * ox, sy = 4.0f * oy, confidence = p;
    const bool inside = window_[0] >= 0 && window_[2] <= 1 && window_[1] >= 0 && window_[3] <= 1;
    if (inside && p >= 0.1f && p < 0.3f) {
        if (rvcResult rc = MakeRgbPatch()) return rc;
        ColourResponse();
        float pc, pr, q;
        rvcTrackFindPeak(colour_response_.get(), 44, pc, pr, q);
        if (p >= 0.2f) {
            MergeResponses(cf, pr, pc);
            float m;
            rvcTrackFindPeak(merged_.get(), 20, ox, oy, m);
            sx = 4.0f * ox, sy = 4.0f * oy;
            confidence = cf_at(oy + 10.0f, ox + 10.0f) >= 0.05f ? (m - 0.3f) / 10.0f + 0.3f : p;
        } else {
            sx = pc, sy = pr;
            confidence = cf_at(pr * 0.25f + 10.0f, pc * 0.25f + 10.0f) >= 0.05f ? (q - 0.3f) / 10.0f + 0.3f : p;
        }
    }
    confidence_ = confidence;
    const float W = static_cast<float>(pic.cropWidth), H = static_cast<float>(pic.cropHeight);
    const float dx = sx / (W * patch_scale_), dy = sy / (H * patch_scale_);
    box_.left += dx, box_.right += dx, window_[0] += dx, window_[2] += dx;
    box_.top += dy, box_.bottom += dy, window_[1] += dy, window_[3] += dy;
    auto outside = [&](float x0, float y0, float x1, float y1) {
        return x1 < 4.0f / W || x0 > (W - 4.0f) / W || y1 < 4.0f / H || y0 > (H - 4.0f) / H;
    };
    if (outside(box_.left, box_.top, box_.right, box_.bottom) || outside(window_[0], window_[1], window_[2], window_[3])) {
        if (err_help_)
            err_help_->Print(1, "[FD] TK-OverBound, (%.3f,%.3f,%.3f,%.3f)", window_[0], window_[2], window_[1],
                             window_[3]);
        active_ = 0;
    }
    if (confidence_ < 0.3f) active_ = 0;
    return 0;
}

}  // namespace ns_vpp
