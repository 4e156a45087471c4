/*
 * Corrects the brightness of an I420 crop, one picture per Process call. Process checks both
 * descriptions, copies the face list, sizes the buffers through prepare, and then either takes the
 * fixed curve or measures a histogram that decides between two corrections. One correction is a
 * table over illumination and luma, the other a gain per luma level; blend_fade mixes them while a
 * switch is under way. The scene history, smoothed levels, last face brightness and saved table
 * carry over from call to call, so pictures have to arrive in stream order.
 */
#include "vpp/light_adaption.h"

#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kBadFormat = code(0xFE31FFBB);
constexpr rvcResult kCropMismatch = code(0xFE2CFFBD);
constexpr rvcResult kOddCrop = code(0xFE27FFBD);
constexpr rvcResult kSmallCrop = code(0xFE22FFBD);
constexpr rvcResult kBadPicture = code(0xFE21FFBD);
constexpr rvcResult kNoMemory = code(0xFFFFFFF0);
constexpr rvcResult kUnknownParam = code(0xFE3CFFBB);

// The face list's address sits at byte 32 of the extension block.
constexpr size_t kFacePointerAt = 32;
// The 32 bytes before the address plus 8 for the address itself.
constexpr int32_t kFaceExtBytes = 40;

template <class T>
bool allocate(std::unique_ptr<T[]>& p, size_t n) {
    // The trailing () zeroes the array. The new array is made before the old one is freed, so both
    // exist for a moment when a buffer is resized.
    p.reset(new (std::nothrow) T[n]());
    return p != nullptr;
}

// Repeats the edges of the w x h image at (border, border) of a buffer of
// (w + 2 border) x (h + 2 border) into its border.
void extend(uint8_t* buf, int64_t stride, int32_t w, int32_t h, int32_t border) {
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = buf + (y + border) * stride;
        std::memset(row, row[border], border);
        std::memset(row + border + w, row[border + w - 1], border);
    }
    // Runs after the side borders are filled, so the copied rows bring the corners with them.
    // Whole strides are copied, which needs stride to equal w + 2 * border, as it does for each
    // caller here.
    for (int32_t y = 0; y < border; ++y) {
        std::memcpy(buf + y * stride, buf + border * stride, stride);
        std::memcpy(buf + (border + h + y) * stride, buf + (border + h - 1) * stride, stride);
    }
}

}  // namespace

rvcCLightAdaption* rvcCLightAdaption::Create(uint32_t cpu_word) {
    return new (std::nothrow) rvcCLightAdaption(cpu_word);
}

rvcCLightAdaption::rvcCLightAdaption(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId),
      apply_(rvcChooseForm(kernels::light::forms(), cpu_word).fn),
      guided_(rvcChooseForm(kernels::guided::forms(), cpu_word).fn),
      down8_(rvcChooseFormOfLevels(kernels::bilinear::forms(), cpu_word, {"sse2", "avx2"}).fn->down8to1),
      up2_(rvcChooseForm(kernels::upsample_bilinear::forms(), cpu_word).fn->exact[1]),
      up4_(rvcChooseForm(kernels::upsample_bilinear::forms(), cpu_word).fn->exact[3]),
      brightness_map_(rvcChooseForm(kernels::color::forms(), cpu_word).fn->max_component[1]) {
    // The + 1 keeps level 0 finite: ln_[0] is 0 and ln_[1] is 0.693147 after rounding to six
    // decimals.
    for (int32_t v = 0; v < 256; ++v) ln_[v] = std::round(std::log(v + 1.0) * 1e6) / 1e6;
}

rvcResult rvcCLightAdaption::SetParam(int32_t param, void* value) {
    if (param != kParamAnalysis && param != kParamStrength) return kUnknownParam;
    // A null value for a known parameter is accepted and changes nothing.
    if (!value) return 0;
    if (param == kParamAnalysis) {
        fixed_ = *static_cast<const unsigned char*>(value) == 0;
    } else {
        const double s = *static_cast<const double*>(value);
        // A NaN strength counts as 0.
        strength_ = s > 0 ? std::min(s, 1.0) : 0.0;
        // Strength 0 gives 1 and strength 1 gives -0.15, the lowest curve parameter that column_of
        // has to handle.
        fixed_curve_ = 1 - 1.15 * strength_;
    }
    return 0;
}

// Larger regions are sampled more coarsely to bound the work. The 640 x 360 plane of a 1280 x 720
// picture gets shift 2, so every fourth pixel of every fourth row is counted, 160 x 90 = 14400
// samples.
int32_t rvcCLightAdaption::sampling_shift(int32_t width, int32_t height) {
    const int32_t m = std::max(width, height), n = std::min(width, height);
    if (m < 640) return (m >= 320 && n >= 180) ? 1 : 0;
    if (m < 1280) return n >= 360 ? 2 : n >= 180 ? 1 : 0;
    return n >= 720 ? 3 : n >= 360 ? 2 : n >= 180 ? 1 : 0;
}

int32_t rvcCLightAdaption::column_of(double a) {
    // Works out to 8 - 8a, truncated: a = 1 gives column 0, a = 0.8 gives 1 and a = -0.15 gives 9.
    // Parameters from -0.15 to 1 therefore stay within the ten columns of power_; a wider range
    // would index past them.
    return static_cast<int32_t>((0.5 - 0.4 * a) * 20 - 2) & 255;
}

bool rvcCLightAdaption::prepare(int32_t w, int32_t h) {
    // These tables do not depend on the picture size and are made once. power_ doubles as the
    // "ready" mark, so a failure drops all three and the next call starts over.
    if (!power_) {
        if (!allocate(power_, size_t{256} * 256 * 10) || !allocate(table_, size_t{256} * 256) ||
            !allocate(saved_, size_t{256} * 256)) {
            power_.reset();
            table_.reset();
            saved_.reset();
            return false;
        }
        for (int32_t i = 0; i < 256; ++i)
            for (int32_t j = 0; j < 256; ++j) {
                // The 0.01 offsets avoid a division by zero at luma 0. The ratio is 1 where
                // illumination equals luma and grows as the surroundings get brighter than the
                // pixel.
                const double ratio = (j + 0.01) / (i + 0.01);
                for (int32_t k = 0; k < 10; ++k) power_[(i * 256 + j) * 10 + k] = std::pow(ratio, 0.1 + 0.05 * k);
            }
    }
    if (w == buf_w_ && h == buf_h_) return true;
    // The size is cleared first and stored again only after every allocation succeeds; otherwise a
    // later call with the same size would return early with buffers absent.
    buf_w_ = buf_h_ = 0;
    const size_t w8 = w / 8, h8 = h / 8;
    const size_t ew = w8 + 2 * kBorder, eh = h8 + 2 * kBorder;
    const bool ok = allocate(plane_, size_t(w / 2) * (h / 2)) && allocate(small_, w8 * h8) &&
                    allocate(ext_, ew * eh) && allocate(sum_, (ew + 1) * (eh + 1)) &&
                    allocate(sq_, (ew + 1) * (eh + 1)) && allocate(box_mean_, w8 * h8) && allocate(var_, w8 * h8) &&
                    allocate(a_, w8 * h8) && allocate(b_, w8 * h8) && allocate(filtered_, (w8 + 2) * (h8 + 2)) &&
                    allocate(up2_buf_, 4 * w8 * h8) && allocate(up2_ext_, (2 * w8 + 2) * (2 * h8 + 2)) &&
                    allocate(map_, size_t(w) * h);
    if (!ok) {
        for (auto* p : {&plane_, &small_, &ext_, &box_mean_, &a_, &b_, &filtered_, &up2_buf_, &up2_ext_, &map_})
            p->reset();
        var_.reset();
        sum_.reset();
        sq_.reset();
        return false;
    }
    buf_w_ = w;
    buf_h_ = h;
    return true;
}

void rvcCLightAdaption::histogram(const uint8_t* plane, int64_t stride, int32_t w, int32_t h,
                                  std::array<uint32_t, 256>& hist, int64_t& count) const {
    hist.fill(0);
    const int32_t step = 1 << sampling_shift(w, h);
    for (int32_t y = 0; y < h; y += step)
        for (int32_t x = 0; x < w; x += step) ++hist[plane[y * stride + x]];
    // Rounds up to match the loops above: a width of 5 with step 2 visits x = 0, 2 and 4, three
    // samples.
    count = int64_t{(w + step - 1) / step} * ((h + step - 1) / step);
}

// Geometric mean of level + 1 over the levels lo to hi: a region wholly at level 99 yields 100.
// With no samples in the range the sum is 0 and the result is 1.
double rvcCLightAdaption::brightness(const std::array<uint32_t, 256>& hist, int32_t lo, int32_t hi) const {
    double sum = 0;
    int64_t n = 0;
    for (int32_t v = lo; v <= hi; ++v) {
        sum += hist[v] * ln_[v];
        n += hist[v];
    }
    if (n == 0) n = 1;
    return std::exp(sum / static_cast<double>(n));
}

// The first face's rectangle in the brightness plane; false when there is no
// usable face (no count, or a coordinate that is not a finite number).
bool rvcCLightAdaption::face_rect(int32_t pw, int32_t ph, int32_t r[4]) const {
    if (faces_.count <= 0) return false;
    const rvcVppFaceRecord& f = faces_.face[0];
    const float c[4] = {f.left, f.top, f.right, f.bottom};
    for (int i = 0; i < 4; ++i) {
        // Tested before the clamp because a NaN passes through std::clamp, and converting it to an
        // integer is undefined.
        if (!std::isfinite(c[i])) return false;
        const float v = std::clamp(c[i], 0.0f, 1.0f);
        r[i] = static_cast<int32_t>(v * static_cast<float>(i % 2 ? ph : pw));
    }
    return true;
}

// Called only when face_rect has already succeeded for this picture, so its result is not tested
// again here. An empty rectangle leaves the histogram at zero and gives brightness 1. The value is
// kept and goes on steering later pictures in which no face is found.
int32_t rvcCLightAdaption::measure_face(int32_t pw, int32_t ph) {
    int32_t r[4];
    face_rect(pw, ph, r);
    std::array<uint32_t, 256> hist{};
    int64_t n = 0;
    const int32_t fw = std::max(0, r[2] - r[0]), fh = std::max(0, r[3] - r[1]);
    if (fw > 0 && fh > 0) histogram(plane_.get() + int64_t{r[1]} * pw + r[0], pw, fw, fh, hist, n);
    face_brightness_ = static_cast<int32_t>(std::lround(brightness(hist, 1, 255)));
    face_seen_ = true;
    return face_brightness_;
}

// Uses the face of this picture, else the last one measured, else the whole plane without level 0
// and the levels above 250. The ramp joins its ends without a jump: 0.3 gives 0, 0.5 gives 0.4 and
// 0.8 gives 1.
double rvcCLightAdaption::backlit_target(int32_t pw, int32_t ph, bool face_now,
                                         const std::array<uint32_t, 256>& hist) {
    double g;
    if (face_now)
        g = measure_face(pw, ph);
    else if (face_seen_)
        g = face_brightness_;
    else
        g = brightness(hist, 1, 250);
    const double x = g / 255;
    if (x < 0.3) return 0;
    if (x > 0.8) return 1;
    return 2 * x - 0.6;
}

void rvcCLightAdaption::estimate_tone(int32_t pw, int32_t ph, bool face_now, const std::array<uint32_t, 256>& hist,
                                      int64_t n) {
    int32_t dark = 0;
    while (dark < 255 && hist[dark] == 0) ++dark;
    // Only an empty histogram reaches 255 with nothing there.
    if (hist[dark] == 0) dark = 0;

    // Runs of non-empty levels from the top, each with the gap below it.
    const int64_t enough = n >> 10;
    // candidate becomes the top of the first run wider than two thirds of the gap beneath it,
    // which passes over isolated highlights. A lone level 255 above 20 empty levels fails, since 3
    // * 1 is not above 2 * 20. The search ends once more than n / 1024 samples have been passed;
    // without a candidate the highest non-empty level is used.
    int32_t candidate = -1, highest = -1;
    int64_t running = 0;
    int32_t v = 255;
    while (v >= 0) {
        while (v >= 0 && hist[v] == 0) --v;
        if (v < 0) break;
        const int32_t top = v;
        while (v >= 0 && hist[v] != 0) running += hist[v--];
        const int32_t run = top - v;
        int32_t below = v;
        while (below >= 0 && hist[below] == 0) --below;
        const int32_t gap = v - below;
        if (highest < 0) highest = top;
        if (candidate < 0 && 3 * run > 2 * gap) candidate = top;
        if (running > enough) break;
    }
    int32_t bright = candidate >= 0 ? candidate : std::max(highest, 0);
    // Besides setting a floor, this keeps the index bright - 15 below from going negative.
    bright = std::max(bright, 32);
    int64_t s = 0;
    for (int32_t l = bright - 15; l <= bright; ++l) s += hist[l];
    const int64_t u = (n >> 8) + (n < 256 ? 1 : 0);
    // A crowded top end raises the white level. With n = 14400, u is 56; 1120 samples in the top
    // sixteen levels exceed 4 * 56 and add 1120 / 56 = 20 levels, with 48 as the limit.
    if (s > 4 * u) bright += static_cast<int32_t>(std::min<int64_t>(s / u, 48));
    bright = std::min(bright, 255);

    int32_t mean = static_cast<int32_t>(std::lround(brightness(hist, 1, 255)));
    if (face_now) measure_face(pw, ph);
    if (face_seen_) {
        const int32_t f = face_brightness_;
        // A face less than 31 levels below the mean, or brighter than it, replaces the mean; a
        // darker one gets three quarters of the weight. Mean 160 with face 80 gives (160 + 240) >>
        // 2 = 100.
        mean = mean - f < 31 ? f : (mean + 3 * f) >> 2;
        bright = std::max(bright, std::min(2 * f, 255));
        // The pieces join at 100 and at 130, where both lines give 250. Results may pass 255, for
        // instance 450 for 150; build_curve uses the mean only as a scale, not as a level.
        if (mean > 100) mean = mean < 130 ? 5 * mean - 400 : 10 * mean - 1050;
    }
    // Each picture covers one hundredth of the remaining distance, so bright_ at 251 with a
    // measured 151 moves to 250. This keeps the correction from flickering.
    dark_ += (dark - dark_) / 100;
    bright_ += (bright - bright_) / 100;
    mean_ += (mean - mean_) / 100;
}

// Logarithmic curve that sends the dark level to 0 and the bright level to 1. Capping dark at 16
// and holding bright at 32 or more keeps f above e, so the division below is never by zero; s is
// at least 4 for the same reason of range.
void rvcCLightAdaption::build_curve() {
    const double d0 = dark_, b0 = std::max(32.0, bright_), m0 = mean_;
    const double s = std::max(b0 / 8, m0);
    const double e = std::log(std::min(16.0, d0) / s + 1);
    const double f = std::log(b0 / s + 1);
    for (int32_t v = 0; v < 256; ++v) {
        const double g = std::clamp((std::log(v / s + 1) - e) / (f - e), 0.0, 1.0);
        // Stored as output / input in 8.8 fixed point: level 100 mapped to 150 gives 384, or 1.5.
        // The limit 1792 is a gain of 7, and max(v, 1) guards level 0.
        gain_[v] = std::min(1792, (static_cast<int32_t>(g * 255 + 0.5) & 255) * 256 / std::max(v, 1));
    }
}

void rvcCLightAdaption::build_table(double a) {
    const int32_t k = column_of(a);
    column_ = k;
    for (int32_t v = 0; v < 256; ++v) {
        const double base = v * 0.00392;
        const double c = std::pow(base, 0.75 * a + 0.25);
        const double d = std::pow(base, 2 - a);
        // Averages a power that lifts shadows, a power that deepens them and an offset that fades
        // towards white. At a = 1 both exponents are 1 and the offset is 0, so m equals base;
        // smaller a pulls the terms apart.
        const double m = (c + (1 - base) * 0.35 * (1 - a) + d) * 0.5;
        for (int32_t j = 0; j < 256; ++j) {
            // The exponent is 1 where illumination equals luma. For m below 1, a brighter
            // neighbourhood raises the exponent and darkens the pixel, and a darker one brightens
            // it, which makes the mapping local.
            const int32_t out = static_cast<int32_t>(std::pow(m, power_[(v * 256 + j) * 10 + k]) * 255 + 0.5) & 255;
            table_[j * 256 + v] = std::min(1792, out * 256 / std::max(v, 1));
        }
    }
}

void rvcCLightAdaption::blend_fade() {
    const int32_t w = fade_step_;
    for (int32_t j = 0; j < 256; ++j)
        for (int32_t v = 0; v < 256; ++v) {
            int32_t& t = table_[j * 256 + v];
            // w / 32 is the share of the incoming correction: at step 8, an incoming gain of 512
            // over an outgoing 256 gives 320. Entering backlit, table_ was rebuilt just before, so
            // it can be mixed in place. Leaving it, table_ already holds the previous blend, so
            // the mix starts from saved_ instead.
            t = backlit_ ? (w * t + (kFadeSteps - w) * gain_[v]) >> 5
                         : (w * gain_[v] + (kFadeSteps - w) * saved_[j * 256 + v]) >> 5;
        }
}

void rvcCLightAdaption::build_map(const uint8_t* luma, int64_t stride, int32_t w, int32_t h) {
    const int32_t w8 = w / 8, h8 = h / 8;
    const int64_t ew = w8 + 2 * kBorder, eh = h8 + 2 * kBorder;
    down8_(luma, stride, small_.get(), w8, w8, h8);
    for (int32_t y = 0; y < h8; ++y)
        std::memcpy(ext_.get() + (y + kBorder) * ew + kBorder, small_.get() + y * w8, w8);
    // kWindow is 2 * kBorder + 1, so the window around an edge pixel still lies inside the widened
    // image.
    extend(ext_.get(), ew, w8, h8, kBorder);
    guided_->integral(ext_.get(), ew, static_cast<int32_t>(ew), static_cast<int32_t>(eh), sum_.get(), sq_.get(),
                      ew + 1);
    guided_->mean_variance(sum_.get(), sq_.get(), ew + 1, kWindow, w8, h8, box_mean_.get(), w8, var_.get(), w8);
    const float eps = 52020.0f, scale = 1.0f;
    guided_->coefficients(box_mean_.get(), var_.get(), w8, h8, a_.get(), b_.get(), w8, &eps, &scale);
    // The filtered image lands in the middle of a one-pixel border.
    guided_->apply(small_.get(), a_.get(), b_.get(), w8, h8, box_mean_.get(), w8);
    const int64_t fw = w8 + 2;
    // box_mean_ has been reused as the filter's output; the means are no longer needed once the
    // coefficients exist.
    for (int32_t y = 0; y < h8; ++y) std::memcpy(filtered_.get() + (y + 1) * fw + 1, box_mean_.get() + y * w8, w8);
    extend(filtered_.get(), fw, w8, h8, 1);
    up2_(up2_buf_.get(), 2 * w8, filtered_.get() + fw + 1, fw, w8, h8, 2);
    const int64_t uw = 2 * w8 + 2;
    for (int32_t y = 0; y < 2 * h8; ++y)
        std::memcpy(up2_ext_.get() + (y + 1) * uw + 1, up2_buf_.get() + y * 2 * w8, 2 * w8);
    extend(up2_ext_.get(), uw, 2 * w8, 2 * h8, 1);
    // The two enlargements make up the factor 8: for 1280 x 720 the map grows from 160 x 90 to 320
    // x 180 and then to full size. Each stage gets its own one-pixel border.
    up4_(map_.get(), w, up2_ext_.get() + uw + 1, uw, 2 * w8, 2 * h8, 4);
    // Columns and rows past the last whole 8 x 8 block repeat the map's edge.
    if (w > 8 * w8)
        for (int32_t y = 0; y < 8 * h8; ++y) {
            uint8_t* row = map_.get() + int64_t{y} * w;
            std::memset(row + 8 * w8, row[8 * w8 - 1], w - 8 * w8);
        }
    // Comes after the columns are filled, so the copied row is complete. With h = 724, rows 720 to
    // 723 repeat row 719.
    for (int32_t y = 8 * h8; y < h; ++y) std::memcpy(map_.get() + int64_t{y} * w, map_.get() + int64_t{8 * h8 - 1} * w, w);
}

rvcResult rvcCLightAdaption::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kBadPicture;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    if (in.format != ns_util::VIDEOFMT_I420 || out.format != ns_util::VIDEOFMT_I420) return kBadFormat;
    const int32_t w = in.cropWidth, h = in.cropHeight;
    if (out.cropWidth != w || out.cropHeight != h) return kCropMismatch;
    if (!checks::crop_even(in) || !checks::crop_even(out)) return kOddCrop;
    // The minimum leaves at least one whole 8 x 8 block each way, without which build_map would
    // have no edge to repeat.
    if (w < kMinWidth || h < kMinHeight) return kSmallCrop;
    if (!checks::sane_size(in) || !checks::sane_size(out) || !checks::crop_inside(in) || !checks::crop_inside(out) ||
        !checks::rows_fit(in) || !checks::rows_fit(out))
        return kBadPicture;

    // The face list: its address at byte 32 of an extension block of at least 40 bytes.
    faces_ = rvcVppFaceList{};
    if (in.ext && in.extSize >= kFaceExtBytes) {
        const void* list = nullptr;
        // Copied bytewise because the block need not be aligned for a pointer. The list itself is
        // copied too, so the caller's memory is not read again after this step.
        std::memcpy(&list, static_cast<const uint8_t*>(in.ext) + kFacePointerAt, sizeof list);
        if (list) std::memcpy(&faces_, list, sizeof faces_);
    }

    if (!prepare(w, h)) return kNoMemory;
    crop_y_ = in.plane[0] + in.cropY * in.stride[0] + in.cropX;
    crop_u_ = in.plane[1] + (in.cropY / 2) * in.stride[1] + in.cropX / 2;
    crop_v_ = in.plane[2] + (in.cropY / 2) * in.stride[2] + in.cropX / 2;
    y_stride_ = in.stride[0];
    uv_stride_ = in.stride[1];

    if (fixed_) {
        // Also the value from which smoothing resumes if the analysis is switched back on.
        curve_ = fixed_curve_;
        build_table(curve_);
    } else {
        const int32_t pw = w / 2, ph = h / 2;
        brightness_map_(plane_.get(), pw, crop_y_, crop_u_, crop_v_, pw, ph, y_stride_, uv_stride_);
        std::array<uint32_t, 256> hist{};
        int64_t n = 0;
        histogram(plane_.get(), pw, pw, ph, hist, n);
        uint64_t dark = 0, mid = 0, bright = 0;
        for (int32_t v = 1; v <= 70; ++v) dark += hist[v];
        for (int32_t v = 71; v <= 128; ++v) mid += hist[v];
        for (int32_t v = 201; v <= 255; ++v) bright += hist[v];
        // At least half the samples in levels 1 to 128, at least 9/64 in 201 to 255, and more
        // below 71 than in the middle band. For n = 14400 that means 7200 dark or middle and 2025
        // bright samples.
        const bool candidate = int64_t(dark + mid) >= n / 2 && int64_t(bright) >= ((9 * n) >> 6) && mid < dark;
        history_ = (history_ << 1) | (candidate ? 1u : 0u);
        const bool was = backlit_;
        // Switching either way takes 32 agreeing pictures in a row; a mixed history keeps the
        // current state.
        if (history_ == 0xFFFFFFFFu) backlit_ = true;
        if (history_ == 0) backlit_ = false;
        if (backlit_ != was && pictures_ > 0) fade_step_ = 1;
        int32_t r[4];
        const bool face_now = face_rect(pw, ph, r);
        if (backlit_) {
            curve_ += (backlit_target(pw, ph, face_now, hist) - curve_) / 100;
            build_table(curve_);
            // Saved before any blending, so a later fade out of backlit starts from the pure
            // table.
            std::memcpy(saved_.get(), table_.get(), sizeof(int32_t) * 256 * 256);
        } else {
            estimate_tone(pw, ph, face_now, hist, n);
            build_curve();
        }
        if (fade_step_ > 0) blend_fade();
    }

    kernels::light::planes p{};
    p.in[0] = crop_y_;
    p.in[1] = crop_u_;
    p.in[2] = crop_v_;
    p.in_stride[0] = y_stride_;
    p.in_stride[1] = uv_stride_;
    p.out[0] = out.plane[0] + out.cropY * out.stride[0] + out.cropX;
    p.out[1] = out.plane[1] + (out.cropY / 2) * out.stride[1] + out.cropX / 2;
    p.out[2] = out.plane[2] + (out.cropY / 2) * out.stride[2] + out.cropX / 2;
    p.out_stride[0] = out.stride[0];
    p.out_stride[1] = out.stride[1];
    // During a fade away from backlit the blend lives in table_, so the table route stays in use
    // although backlit_ is already false.
    if (fade_step_ > 0 || backlit_ || fixed_) {
        // The map has to be finished before any output is written, since both descriptions may
        // name the same picture.
        build_map(crop_y_, y_stride_, w, h);
        apply_->apply_table(p, w, h, table_.get(), map_.get(), w);
    } else {
        apply_->apply_curve(p, w, h, gain_.data());
    }
    // Steps 1 to 31 are blended; reaching 32 ends the fade, and the next picture uses the new
    // correction alone.
    if (fade_step_ > 0 && ++fade_step_ >= kFadeSteps) fade_step_ = 0;
    ++pictures_;
    return 0;
}

}  // namespace ns_vpp
