/*
 * Derives a tone curve from the luma of a picture and maps the luma through it. Process checks the
 * descriptors, calls Equalise and then copies the chroma. Equalise sends two rounds of jobs
 * through RunStripes, the first counting levels and the second mapping pixels; in between, on the
 * calling thread, it turns the counts into a curve and blends that into curve_, which persists
 * between pictures. The counting round must end before mapping starts, because the output may
 * overwrite the input.
 */
#include "vpp/clahe.h"

#include "codec/util/result.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kCropMismatch = code(0xFB80FFBD);
constexpr rvcResult kWidthNotBy4 = code(0xFB7AFFBD);
constexpr rvcResult kEmptyCrop = code(0xFB79FFBD);
constexpr rvcResult kCropOutside = code(0xFB78FFBD);
constexpr rvcResult kNullPlane = code(0xFB77FFBF);
constexpr rvcResult kShortStride = code(0xFB76FFBD);
constexpr rvcResult kSetNull = code(0xFD5CFFBF);
constexpr rvcResult kSetUnknown = code(0xFD4FFFBB);
constexpr rvcResult kGetNull = code(0xFD46FFBF);
constexpr rvcResult kGetUnknown = code(0xFD3AFFBB);

// The clip level is this fraction of the mean count per level. A 640 x 360 crop has 57600 samples,
// a mean of about 261 and so a clip level of 104.
constexpr float kClipFactor = 0.4f;
constexpr int kLow = 16, kHigh = 235, kLevels = 220, kBandingSteps = 25;

// The sums are 64-bit so that a large origin plus a large size cannot overflow.
bool crop_inside(const rvcVppPicDesc& p) {
    return p.cropX >= 0 && p.cropY >= 0 && int64_t{p.cropX} + p.cropWidth <= p.width &&
           int64_t{p.cropY} + p.cropHeight <= p.height;
}

// Histogram of every second pixel of every second row, and the banding
// histogram of grid neighbours 8 apart that differ by exactly 1, over the
// rows of one stripe (its first row a multiple of 8).
void count_stripe(const rvcCCLAHE::job& j) {
    const uint8_t* s = j.src;
    const int64_t ss = j.src_stride;
    for (int32_t y = j.first; y < j.end; y += 2)
        for (int32_t x = 0; x < j.width; x += 2) ++j.hist[s[y * ss + x]];
    // Horizontal pairs come only from complete bands of 8 rows: a height of 20 gives 8, so rows 0
    // and 8 count, and a height below 8 gives a negative row and no pairs.
    const int32_t last_grid_row = 8 * (j.height / 8 - 1);
    for (int32_t y = j.first; y < j.end && y <= last_grid_row; y += 8)
        for (int32_t x = 0; x <= j.width - 9; x += 8) {
            const int a = s[y * ss + x], b = s[y * ss + x + 8];
            if (a - b == 1 || b - a == 1) ++j.banding[a], ++j.banding[b];
        }
    // Vertical pairs ending in this stripe's rows or in the next stripe's first row.
    for (int32_t y = j.first + 8; y <= j.end && y < j.height; y += 8)
        for (int32_t x = 0; x < j.width; x += 8) {
            // With 400 rows cut at 200, the first stripe counts the pair 192/200 and the second
            // starts with 200/208, so the pair at the cut is counted once.
            const int a = s[(y - 8) * ss + x], b = s[y * ss + x];
            if (a - b == 1 || b - a == 1) ++j.banding[a], ++j.banding[b];
        }
}

void apply_stripe(const rvcCCLAHE::job& j) {
    for (int32_t y = j.first; y < j.end; ++y) {
        const uint8_t* s = j.src + y * j.src_stride;
        uint8_t* d = j.dst + y * j.dst_stride;
        for (int32_t x = 0; x < j.width; ++x) d[x] = static_cast<uint8_t>(j.curve[s[x]] & 0xFF);
    }
}

}  // namespace

rvcCCLAHE* rvcCCLAHE::Create(uint32_t) { return new (std::nothrow) rvcCCLAHE(); }

rvcCCLAHE::rvcCCLAHE() : rvcIVppAlgoBase(kTypeId) {}

rvcResult rvcCCLAHE::SetParam(int32_t param, void* value) {
    if (param != vppparam::share_threads) return kSetUnknown;
    if (!value) return kSetNull;
    return threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
}

rvcResult rvcCCLAHE::GetParam(int32_t param, void* value) {
    if (param != kParamEnabled) return kGetUnknown;
    if (!value) return kGetNull;
    *static_cast<int32_t*>(value) = 1;
    return 0;
}

rvcResult rvcCCLAHE::Run(void* argument) {
    const job& j = *static_cast<const job*>(argument);
    if (j.mode == 1)
        count_stripe(j);
    else
        apply_stripe(j);
    return 0;
}

rvcResult rvcCCLAHE::RunStripes(int32_t count) {
    // A single stripe runs on the calling thread and needs no pool.
    if (count <= 1) return Run(&jobs_[0]);
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = threads_.Acquire(count, &result);
    if (!pool) return result;
    for (int32_t i = 0; i < count; ++i) {
        if (rvcResult r = pool->Run(this, &jobs_[i]); ns_util::rvcFailed(r)) {
            // Jobs already started still use jobs_ and the histograms, so they must finish before
            // the error is returned.
            pool->WaitAll(-1);
            return r;
        }
    }
    return pool->WaitAll(-1);
}

rvcResult rvcCCLAHE::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kNullPlane;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    if (in.cropWidth != out.cropWidth || in.cropHeight != out.cropHeight) return kCropMismatch;
    // Zero passes this test and is refused as an empty crop below.
    if (in.cropWidth % 4) return kWidthNotBy4;
    const int32_t w = in.cropWidth, h = in.cropHeight;
    if (w <= 0 || h <= 0) return kEmptyCrop;
    if (!crop_inside(in) || !crop_inside(out)) return kCropOutside;
    // Any other format has only its luma processed.
    const int chroma_planes = in.format == ns_util::VIDEOFMT_I420 || in.format == ns_util::VIDEOFMT_I444 ? 2
                              : in.format == ns_util::VIDEOFMT_NV12                                      ? 1
                                                                                                         : 0;
    if (!in.plane[0] || !out.plane[0]) return kNullPlane;
    for (int i = 1; i <= chroma_planes; ++i)
        if (!in.plane[i] || !out.plane[i]) return kNullPlane;
    if (in.stride[0] < in.width || out.stride[0] < out.width) return kShortStride;
    // NV12 interleaves both chroma components, so its rows are as long as luma rows; only I420
    // halves them.
    const int32_t cw_in = in.format == ns_util::VIDEOFMT_I420 ? in.width / 2 : in.width;
    const int32_t cw_out = out.format == ns_util::VIDEOFMT_I420 ? out.width / 2 : out.width;
    for (int i = 1; i <= chroma_planes; ++i)
        if (in.stride[i] < cw_in || out.stride[i] < cw_out) return kShortStride;

    const uint8_t* src = in.plane[0] + int64_t{in.cropY} * in.stride[0] + in.cropX;
    uint8_t* dst = out.plane[0] + int64_t{out.cropY} * out.stride[0] + out.cropX;
    if (rvcResult r = Equalise(src, in.stride[0], dst, out.stride[0], w, h); ns_util::rvcFailed(r)) return r;

    struct chroma {
        int32_t x, y, bytes, rows;
    };
    chroma c{};
    if (in.format == ns_util::VIDEOFMT_I420) c = {in.cropX / 2, in.cropY / 2, w / 2, h / 2};
    if (in.format == ns_util::VIDEOFMT_I444) c = {in.cropX, in.cropY, w, h};
    if (in.format == ns_util::VIDEOFMT_NV12) c = {in.cropX, in.cropY / 2, w, h / 2};
    const int32_t ox = in.format == ns_util::VIDEOFMT_I420 ? out.cropX / 2 : out.cropX;
    const int32_t oy = in.format == ns_util::VIDEOFMT_I444 ? out.cropY : out.cropY / 2;
    for (int i = 1; i <= chroma_planes; ++i)
        for (int32_t y = 0; y < c.rows; ++y) {
            const uint8_t* s = in.plane[i] + (c.y + y) * in.stride[i] + c.x;
            uint8_t* d = out.plane[i] + (oy + y) * out.stride[i] + ox;
            // memmove, because source and target rows may overlap when both descriptors name the
            // same memory.
            if (s != d) std::memmove(d, s, static_cast<size_t>(c.bytes));
        }
    return 0;
}

rvcResult rvcCCLAHE::Equalise(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t w, int32_t h) {
    // The nominal sample count, one pixel in four. Width is at least 4 here, so m is at least 1
    // and can be a divisor.
    const int64_t m = int64_t{w} * h / 4;
    std::memset(hist_, 0, sizeof hist_);
    std::memset(banding_, 0, sizeof banding_);
    stripes_ = threading_ ? threads_.ThreadsForJob(2, ns_util::rvcPackSize(640, 360), ns_util::rvcPackSize(w, h)) : 1;
    if (stripes_ != 2) stripes_ = 1;
    // The cut must fall on a multiple of 8 because the banding grid starts at each stripe's first
    // row: 360 rows split into 176 and 184.
    const int32_t rows = stripes_ == 2 ? (h / 8 / 2) * 8 : h;
    for (int32_t i = 0; i < stripes_; ++i)
        jobs_[i] = {src, ss, w, h, i * rows, i == stripes_ - 1 ? h : (i + 1) * rows, 1, hist_[i], banding_[i], nullptr, 0, nullptr};
    if (rvcResult r = RunStripes(stripes_); ns_util::rvcFailed(r)) return r;
    int64_t hist[256], band[256];
    for (int l = 0; l < 256; ++l) {
        hist[l] = hist_[0][l] + (stripes_ == 2 ? hist_[1][l] : 0);
        band[l] = banding_[0][l] + (stripes_ == 2 ? banding_[1][l] : 0);
    }

    // Banding mask: levels with more than 1 % of the banding pairs.
    int64_t band_total = 0;
    for (int64_t b : band) band_total += b;
    bool mask[256];
    // Each pair was counted at both of its levels, so 1025 pairs give a total of 2050, a limit of
    // 20, and a mark from 21 counts up.
    for (int l = 0; l < 256; ++l) mask[l] = band[l] > static_cast<int64_t>(0.01 * static_cast<double>(band_total));

    // Anchor: the bins added until half the samples are reached.
    int anchor = 0;
    // The anchor ends one above the level that reaches half: if level 100 does, it is 101. The cap
    // of 254 keeps anchor + 1 a valid index.
    if (m / 2 > 0) {
        int64_t sum = 0;
        for (int l = 0; l < 256; ++l) {
            sum += hist[l];
            ++anchor;
            if (sum >= m / 2) break;
        }
        anchor = std::min(anchor, 254);
    }

    // Dark and bright ends, then fold everything outside into them.
    const int64_t tail = m >> 10;
    int dark = 0, bright = 0;
    {
        int64_t sum = 0;
        for (int l = 0; l < 256; ++l) {
            sum += hist[l];
            if (sum >= tail) {
                dark = l;
                break;
            }
        }
        sum = 0;
        for (int l = 255; l >= 0; --l) {
            sum += hist[l];
            if (sum >= tail) {
                bright = l;
                break;
            }
        }
    }
    const int lo = std::max(kLow, dark), hi = std::min(kHigh, bright);
    // Each level is zeroed as it is moved, so the total count stays the same.
    for (int l = 0; l < lo; ++l) hist[lo] += hist[l], hist[l] = 0;
    for (int l = 255; l > hi; --l) hist[hi] += hist[l], hist[l] = 0;

    // Clip and spread the excess over the 220 video levels.
    clip_ = std::max(1, static_cast<int32_t>(static_cast<float>(m) * kClipFactor / 220.0f));
    excess_ = 0;
    for (int l = kLow; l <= kHigh; ++l)
        if (hist[l] > clip_) excess_ += hist[l] - clip_, hist[l] = clip_;
    const int64_t each = excess_ / kLevels;
    for (int l = kLow; l <= kHigh; ++l) hist[l] += each;
    int64_t rest = excess_ - kLevels * each;
    if (rest > 0) {
        // The remainder is spread evenly: 3 left over gives a step of 73 and adds one to levels
        // 16, 89 and 162.
        const int64_t step = std::max<int64_t>(1, kLevels / rest);
        for (int64_t l = kLow; l <= kHigh && rest > 0; l += step, --rest) ++hist[l];
    }

    // Tone curve.
    int32_t curve[256];
    int64_t s = 0;
    for (int l = kLow; l <= kHigh; ++l) {
        s += hist[l];
        // Half of the samples map to 16 + 109 = 125. The cap at 235 matters for odd heights, where
        // s can pass m: a 4 x 5 crop yields 6 samples but m is 5.
        curve[l] = static_cast<int32_t>(std::min<int64_t>(kHigh, kLow + (219 * s) / m));
    }
    for (int l = 0; l < kLow; ++l) curve[l] = curve[kLow];
    for (int l = kHigh + 1; l < 256; ++l) curve[l] = curve[kHigh];

    // Banding protection: steps of 1 across marked levels, else the curve's own steps.
    int32_t ref[256];
    // The loops below overwrite curve, so the original steps are read from this copy.
    std::memcpy(ref, curve, sizeof ref);
    int used = 0;
    // Walks down from the anchor, whose value stays fixed. If marked levels 60 and 61 map to 50
    // and 53, the step shrinks to 1 and level 60 and those below it move up by 2. At most 25 steps
    // shrink on each side.
    for (int l = anchor - 1; l >= 0; --l) {
        if (mask[l] && mask[l + 1] && ref[l + 1] - ref[l] > 1 && used < kBandingSteps) {
            curve[l] = curve[l + 1] - 1;
            ++used;
        } else {
            curve[l] = curve[l + 1] - (ref[l + 1] - ref[l]);
        }
    }
    used = 0;
    for (int l = anchor + 1; l < 256; ++l) {
        if (mask[l] && mask[l - 1] && ref[l] - ref[l - 1] > 1 && used < kBandingSteps) {
            curve[l] = curve[l - 1] + 1;
            ++used;
        } else {
            curve[l] = curve[l - 1] + (ref[l] - ref[l - 1]);
        }
    }
    for (int32_t& v : curve) v = std::clamp(v, kLow, kHigh);

    // Ease the new curve in.
    int64_t d = 0;
    // Squared distance between the curve in use and the new one. At 1280 or less the old curve
    // stays, so small changes cause no flicker.
    for (int l = kLow; l <= kHigh; ++l) d += int64_t{curve_[l] - curve[l]} * (curve_[l] - curve[l]);
    if (d > 1280) {
        // The further apart the curves, the faster the change: a distance of 3840 blends half and
        // half, 7680 or more takes the new curve whole. The first picture starts from an all-zero
        // curve_, which gives at least 220 * 16 * 16 = 56320, so its curve is adopted at once.
        const double b = std::min(1.0, static_cast<double>(d) / 7680.0);
        for (int l = 0; l < 256; ++l) {
            const int v = static_cast<int>(curve[l] * b + curve_[l] * (1.0 - b) + 0.5) & 0xFF;
            curve_[l] = std::min(kHigh, v);
        }
    }

    // Mapping treats each pixel alone, so this cut needs no multiple of 8.
    const int32_t apply_rows = stripes_ == 2 ? h / 2 : h;
    for (int32_t i = 0; i < stripes_; ++i)
        jobs_[i] = {src, ss, w, h, i * apply_rows, i == stripes_ - 1 ? h : (i + 1) * apply_rows, 0, nullptr, nullptr, dst, ds, curve_};
    return RunStripes(stripes_);
}

}  // namespace ns_vpp
