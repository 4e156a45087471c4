/*
 * Enlarges the cropped part of one planar picture into the crop of another, plane by plane.
 * Process checks both descriptions before touching samples, derives the mode from the two crop
 * sizes, then copies, hands the call to the owned resampler, or goes on to Interpolate. There
 * PadPlanes first copies the planes into an owned buffer with one more column and row; factors 2,
 * 3 and 4 run one kernel on it, while the remaining ratios run a row pass and then a column pass
 * through 16-bit samples. Buffers, fraction tables and the mode stay in the object between calls.
 */
#include "vpp/upsample_bilinear.h"

#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <cstring>
#include <new>

namespace ns_vpp {

namespace ub = kernels::upsample_bilinear;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kNoResampler = code(0xF9A9FFF5);
constexpr rvcResult kNullPlane = code(0xF9A6FFBF);
constexpr rvcResult kBadCrop = code(0xF9A3FFBD);
constexpr rvcResult kFormatMismatch = code(0xF9A0FFBB);
constexpr rvcResult kOddCrop = code(0xF99DFFBD);
constexpr rvcResult kBadFormat = code(0xF973FFFF);
constexpr rvcResult kNoTables = code(0xF9E0FFEF);
constexpr rvcResult kNoPadded = code(0xF80BFFEF);

constexpr int32_t kFormatGrey = 0xD00;

// Planes and the chroma planes' size shift of a format, false for others.
bool planes_of(int32_t format, int32_t& planes, int32_t& shift) {
    // An unknown format leaves both outputs unwritten, so the caller initialises them.
    switch (format) {
        case ns_util::VIDEOFMT_RGB_PLANAR:
        case ns_util::VIDEOFMT_I444:
            planes = 3;
            shift = 0;
            return true;
        case ns_util::VIDEOFMT_I420:
            planes = 3;
            shift = 1;
            return true;
        case kFormatGrey: planes = 1; shift = 0; return true;
        default: return false;
    }
}

bool crop_inside(const rvcVppPicDesc& p) {
    // The sums are widened because an offset near the 32-bit maximum plus a size would overflow
    // and could pass as inside.
    return p.cropX >= 0 && p.cropY >= 0 && int64_t{p.cropX} + p.cropWidth <= p.width &&
           int64_t{p.cropY} + p.cropHeight <= p.height;
}

// The start of plane p's crop (planes 1 and 2 addressed with stride 1).
uint8_t* crop_start(const rvcVppPicDesc& d, int32_t p, int32_t shift) {
    // Halved offsets round down: a cropX of 5 starts at chroma sample 2.
    const int64_t stride = d.stride[p == 0 ? 0 : 1];
    const int32_t s = p == 0 ? 0 : shift;
    return d.plane[p] + (d.cropY >> s) * stride + (d.cropX >> s);
}

}  // namespace

// Returns null if the object itself cannot be allocated. A missing resampler shows only later,
// when Process returns kNoResampler.
rvcCUpSampleBilinear* rvcCUpSampleBilinear::Create(uint32_t cpu_word) {
    return new (std::nothrow) rvcCUpSampleBilinear(cpu_word);
}

rvcCUpSampleBilinear::rvcCUpSampleBilinear(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), resampler_(rvcCUpsample::Create(cpu_word)), table_(rvcChooseForm(ub::forms(), cpu_word).fn) {}

rvcCUpSampleBilinear::~rvcCUpSampleBilinear() = default;

// Needs positive w and h, as it divides by them; Process checks that first. The order of tests
// matters, since 2x, 3x and 4x would also pass as integer. From 640 x 360, 1280 x 1080 is integer
// (2 by 3) and 960 x 540 is half (1.5 each way); shrinking either side means resampling.
uint32_t rvcCUpSampleBilinear::ModeFor(int32_t w, int32_t h, int32_t out_w, int32_t out_h) {
    if (out_w < w || out_h < h) return kModeResample;
    if (out_w == w && out_h == h) return kModeCopy;
    if (out_w == 2 * w && out_h == 2 * h) return kMode2x;
    if (out_w == 3 * w && out_h == 3 * h) return kMode3x;
    if (out_w == 4 * w && out_h == 4 * h) return kMode4x;
    if (out_w % w == 0 && out_h % h == 0) return kModeInteger;
    if ((2 * int64_t{out_w}) % w == 0 && (2 * int64_t{out_h}) % h == 0 && w != 2 && h != 2) return kModeHalf;
    return kModeResample;
}

rvcResult rvcCUpSampleBilinear::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!resampler_) return kNoResampler;
    if (!in_desc || !out_desc || !in_desc->plane[0] || !out_desc->plane[0]) return kNullPlane;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    if (in.cropWidth <= 0 || in.cropHeight <= 0 || out.cropWidth <= 0 || out.cropHeight <= 0) return kBadCrop;
    if (in.format != out.format) return kFormatMismatch;
    // One odd size sets the low bit of the combined value. Even sizes let the I420 chroma planes
    // halve exactly.
    if ((in.cropWidth | in.cropHeight | out.cropWidth | out.cropHeight) & 1) return kOddCrop;
    int32_t planes = 0, shift = 0;
    if (!planes_of(in.format, planes, shift)) return kBadFormat;
    // Crops outside their pictures, or missing planes, would be read or
    // written outside them.
    if (!crop_inside(in) || !crop_inside(out)) return kBadCrop;
    for (int32_t p = 1; p < planes; ++p)
        if (!in.plane[p] || !out.plane[p]) return kNullPlane;
    // Rows shorter than the picture's, or chroma planes with strides of their
    // own (both are stepped by plane 1's), would be read or written past.
    if (!checks::rows_fit(in) || !checks::rows_fit(out)) return kBadCrop;

    // Set only once all checks have passed, so a rejected call leaves the previous mode in place.
    mode_ = ModeFor(in.cropWidth, in.cropHeight, out.cropWidth, out.cropHeight);
    if (mode_ == kModeResample) return resampler_->Process(in_desc, out_desc);
    if (mode_ == kModeCopy) {
        for (int32_t p = 0; p < planes; ++p) {
            const int32_t s = p == 0 ? 0 : shift;
            table_->exact[0](crop_start(out, p, shift), out.stride[p == 0 ? 0 : 1], crop_start(in, p, shift),
                             in.stride[p == 0 ? 0 : 1], in.cropWidth >> s, in.cropHeight >> s, 1);
        }
        return 0;
    }
    return Interpolate(in, out, planes, shift);
}

rvcResult rvcCUpSampleBilinear::PadPlanes(const rvcVppPicDesc& in, int32_t planes, int32_t shift) {
    // The luma size serves for each plane, and three are allocated whatever the format. For 640 x
    // 360 that is 362 * 642 = 232404 bytes a plane. Planes start at multiples of the capacity, not
    // of need, as the buffer may be larger; after a failure the capacity is 0, so the next call
    // tries again.
    const int64_t need = (int64_t{in.cropHeight} + 2) * (int64_t{in.cropWidth} + 2);
    if (need > padded_capacity_) {
        padded_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(need) * 3]);
        padded_capacity_ = padded_ ? need : 0;
        if (!padded_) return kNoPadded;
    }
    for (int32_t p = 0; p < planes; ++p) {
        const int32_t s = p == 0 ? 0 : shift;
        const int32_t w = in.cropWidth >> s, h = in.cropHeight >> s;
        // Halved chroma keeps room for the extra column: a width of 640 gives luma stride 642 and
        // chroma stride 321, for 320 samples and one more.
        const int64_t stride = p == 0 || s == 0 ? int64_t{in.cropWidth} + 2 : (int64_t{in.cropWidth} + 2) / 2;
        padded_stride_[p] = stride;
        uint8_t* dst = padded_.get() + p * padded_capacity_;
        const uint8_t* src = crop_start(in, p, shift);
        const int64_t ss = in.stride[p == 0 ? 0 : 1];
        for (int32_t y = 0; y < h; ++y) {
            std::memcpy(dst + y * stride, src + y * ss, static_cast<size_t>(w));
            dst[y * stride + w] = src[y * ss + w - 1];
        }
        // Copied from the padded row, after its extra sample was written, so the new corner
        // repeats the last sample too.
        std::memcpy(dst + h * stride, dst + (h - 1) * stride, static_cast<size_t>(w) + 1);
    }
    return 0;
}

rvcResult rvcCUpSampleBilinear::Interpolate(const rvcVppPicDesc& in, const rvcVppPicDesc& out, int32_t planes,
                                            int32_t shift) {
    if (rvcResult r = PadPlanes(in, planes, shift); r != 0) return r;
    if (mode_ == kMode2x || mode_ == kMode3x || mode_ == kMode4x) {
        // The low byte is both the kernel index and the factor less one: kMode3x gives index 2 and
        // k = 3.
        const int32_t k = static_cast<int32_t>(mode_ & 0xFF) + 1;
        for (int32_t p = 0; p < planes; ++p) {
            const int32_t s = p == 0 ? 0 : shift;
            table_->exact[mode_ & 0xFF](crop_start(out, p, shift), out.stride[p == 0 ? 0 : 1],
                                        padded_.get() + p * padded_capacity_, padded_stride_[p], in.cropWidth >> s,
                                        in.cropHeight >> s, k);
        }
        return 0;
    }

    // Two passes over a 16-bit intermediate, with fraction tables for the ratios.
    const double rx = static_cast<double>(out.cropWidth) / in.cropWidth;
    const double ry = static_cast<double>(out.cropHeight) / in.cropHeight;
    const int64_t inter_need = int64_t{out.cropWidth} * (int64_t{in.cropHeight} + 2);
    const bool grow =
        out.cropWidth > fraction_capacity_[0] || out.cropHeight > fraction_capacity_[1] || inter_need > inter_capacity_;
    // All three buffers are replaced together, and the capacities take the new sizes even where
    // one is smaller: going from 1920 x 800 to 1280 x 1440 lowers the width capacity to 1280.
    if (grow) {
        column_fractions_.reset(new (std::nothrow) int16_t[static_cast<size_t>(out.cropWidth)]);
        row_fractions_.reset(new (std::nothrow) int16_t[static_cast<size_t>(out.cropHeight)]);
        inter_.reset(new (std::nothrow) int16_t[static_cast<size_t>(inter_need) * 3]);
        if (!column_fractions_ || !row_fractions_ || !inter_) {
            column_fractions_.reset();
            row_fractions_.reset();
            inter_.reset();
            fraction_capacity_[0] = fraction_capacity_[1] = 0;
            inter_capacity_ = 0;
            fractions_built_ = false;
            return kNoTables;
        }
        fraction_capacity_[0] = out.cropWidth;
        fraction_capacity_[1] = out.cropHeight;
        inter_capacity_ = inter_need;
    }
    if (grow || !fractions_built_ || rx != built_ratio_[0] || ry != built_ratio_[1]) {
        for (int32_t i = 0; i < out.cropWidth; ++i) column_fractions_[i] = ub::fraction16(i, rx);
        for (int32_t i = 0; i < out.cropHeight; ++i) row_fractions_[i] = ub::fraction16(i, ry);
        built_ratio_[0] = rx;
        built_ratio_[1] = ry;
        fractions_built_ = true;
    }
    // A ratio of 2.5 is passed as 5 and, in the same mode, a ratio of 2 as 4. These quotients are
    // exact in double, so the casts below lose nothing.
    const bool half = mode_ == kModeHalf;
    // The routines take whole factors: doubled for half-integer ratios, which they halve again.
    const auto fx = static_cast<int32_t>(half ? 2 * rx : rx);
    const auto fy = static_cast<int32_t>(half ? 2 * ry : ry);
    for (int32_t p = 0; p < planes; ++p) {
        const int32_t s = p == 0 ? 0 : shift;
        const int32_t w = in.cropWidth >> s, h = in.cropHeight >> s, out_w = out.cropWidth >> s;
        int16_t* inter = inter_.get() + p * inter_capacity_;
        const int64_t inter_stride = out_w;
        // The row pass gets h rows, without the padded one. The copy of its last output row takes
        // that place and must be made before the column pass runs.
        table_->rows[half ? 1 : 0](inter, inter_stride, padded_.get() + p * padded_capacity_, padded_stride_[p], w, h,
                                   fx, column_fractions_.get(), half);
        // The last 16-bit row once more below.
        std::memcpy(inter + h * inter_stride, inter + (h - 1) * inter_stride, static_cast<size_t>(out_w) * 2);
        table_->columns[half ? 1 : 0](crop_start(out, p, shift), out.stride[p == 0 ? 0 : 1], inter, inter_stride,
                                      out_w, h, fy, row_fractions_.get(), half);
    }
    return 0;
}

}  // namespace ns_vpp
