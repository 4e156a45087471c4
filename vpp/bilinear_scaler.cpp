/*
 * Shrinks or copies the crop of one picture into the crop of another. Process checks both
 * descriptors before it touches a pixel, moves copies of them to the crop origin, and deals with
 * equal sizes itself. Otherwise it passes rectangles of output pixels to ScaleRect, directly or as
 * job records that the pool's workers bring back through Run. ScaleRect tries ExactRatio first,
 * except for NV12, and interpolates when no fixed ratio fits. The job records point at locals of
 * Process, so Process has to outlast every stripe. NV12 goes through luma_, a buffer kept between
 * calls.
 */
#include "vpp/bilinear_scaler.h"

#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"
#include "vpp/kernel_choice.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
// Only the low 16 bits decide: kBadSize carries 0xFFBD there and counts as failed, while a result
// with nothing but upper bits set counts as success.
inline bool failed(rvcResult r) { return (r & 0xFFFF) != 0; }

constexpr rvcResult kBadSize = code(0xFF32FFBD);
constexpr rvcResult kFormatMismatch = code(0xFF2BFFBD);
constexpr rvcResult kNotShrinking = code(0xFF23FFBD);
constexpr rvcResult kBadFormat = code(0xFEBFFFFF);
constexpr rvcResult kNullValue = code(0xFF50FFBF);
constexpr rvcResult kUnknownParam = code(0xFF43FFBB);
constexpr rvcResult kNoLuma = code(0xFF3EFFF0);

// Sample positions are 32-bit with up to 16 fraction bits.
constexpr int32_t kMaxCrop = 32767;

// Fixed-point sampling of one kernel call: fraction bits and bytes per sample.
struct mode {
    // The two fraction widths differ for s0, so steps and start fractions must be built with the
    // mode that belongs to the kernel being called.
    int32_t x_bits, y_bits, bytes;
};
constexpr mode kLuma{16, 15, 1}, kChroma{15, 15, 1}, kPacked32{15, 15, 4};

// The braces follow the member order of layout: i420, nv12_to_packed, bytes_per_pixel, planes,
// shift_x, shift_y. On false l keeps its old value and Process returns kBadFormat.
bool layout_for(int32_t format, int32_t out_format, rvcCBilinear::layout& l) {
    switch (format) {
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_RGBA:
        case ns_util::VIDEOFMT_ABGR: l = {false, false, 4, 1, 0, 0}; return true;
        case ns_util::VIDEOFMT_RGB_PLANAR:
        case ns_util::VIDEOFMT_I444: l = {false, false, 1, 3, 0, 0}; return true;
        case ns_util::VIDEOFMT_I420: l = {true, false, 1, 3, 1, 1}; return true;
        case rvcCBilinear::kFormatGrey:
            l = {false, false, 1, 1, 0, 0};
            return true;
        case ns_util::VIDEOFMT_NV12:
            // NV12 to NV12 passes the format comparison in Process and is turned down here, so it
            // ends in kBadFormat and not kFormatMismatch.
            if (out_format != rvcCBilinear::kFormat0Yuv) return false;
            // A U, V pair takes two bytes for two luma columns, so a chroma row has as many bytes
            // as a luma row: shift_x stays 0 and only the rows are halved.
            l = {false, true, 1, 2, 0, 1};
            return true;
        default:
            return false;
    }
}

// The crop lies inside the picture and is small enough for the sample positions.
bool crop_ok(const rvcVppPicDesc& p) {
    // The sums are taken in 64 bits, so a cropX near the int32_t limit cannot wrap round and pass.
    // The size limit keeps positions below 32767 << 16 = 2147418112, which fits 32 bits. Sizes of
    // zero or less are not caught here; Process rejects them first.
    return p.cropX >= 0 && p.cropY >= 0 && p.cropWidth <= kMaxCrop && p.cropHeight <= kMaxCrop &&
           int64_t{p.cropX} + p.cropWidth <= p.width && int64_t{p.cropY} + p.cropHeight <= p.height;
}

// The step of one axis: unit x ratio truncated, lowered (only where the
// single-precision ratio rounded up) until the last output's neighbourhood
// stays inside the `in_extent` source samples.
uint32_t axis_step(float ratio, int32_t unit_bits, int32_t out_first, int32_t out_count, int32_t in_extent) {
    const int64_t unit = int64_t{1} << unit_bits;
    // Shrinking 7 samples to 5 with 15 bits gives 32768 x 1.4 = 45875.2, cut to 45875. The last
    // output then falls on sample (45875 x 4 + 6553) >> 15 = 5, its neighbour is sample 6, the
    // last one, and the step stays as it is.
    int64_t step = static_cast<int64_t>(static_cast<float>(unit) * ratio);
    // This is the position formula of the plane lambda in ScaleRect. The two must change together,
    // or the bound no longer describes what the kernels read.
    auto last_index = [&](int64_t s) { return (s * (out_first + out_count - 1) + (s - unit) / 2) >> unit_bits; };
    while (step > unit && last_index(step) + 1 > in_extent - 1) --step;
    // The loop stops at unit at the latest, so a shrinking ratio never yields a step below one
    // source sample and the start offset (step - unit) / 2 cannot be negative.
    return static_cast<uint32_t>(step);
}

}  // namespace

// Returns null when the allocation fails; otherwise the caller owns the object.
rvcCBilinear* rvcCBilinear::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCBilinear(cpu_word); }

rvcCBilinear::rvcCBilinear(uint32_t cpu_word) : rvcIVppAlgoBase(kTypeId) {
    const auto& form = rvcChooseForm(kernels::bilinear::forms(), cpu_word);
    table_ = form.fn;
    form_name_ = form.name;
}

rvcCBilinear::~rvcCBilinear() { ns_util::rvcAlignedFree(luma_); }

rvcResult rvcCBilinear::SetParam(int32_t param, void* value) {
    // The parameter is tested before the value, so an unknown one with a null value gives
    // kUnknownParam.
    if (param != vppparam::share_threads) return kUnknownParam;
    if (!value) return kNullValue;
    return threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
}

rvcResult rvcCBilinear::Run(void* argument) {
    // ScaleRect has no way to fail, so a stripe reports success every time; whatever can be
    // refused has to be refused in Process before a job exists.
    ScaleRect(*static_cast<const job*>(argument));
    return 0;
}

rvcResult rvcCBilinear::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kNullValue;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    // The sizes must be known to be positive early: ScaleRect divides by the output sizes, and
    // crop_ok tests upper bounds only.
    if (in.cropWidth <= 0 || in.cropHeight <= 0 || out.cropWidth <= 0 || out.cropHeight <= 0) return kBadSize;
    if (!crop_ok(in) || !crop_ok(out)) return kBadSize;
    if (in.format != out.format && !(in.format == ns_util::VIDEOFMT_NV12 && out.format == kFormat0Yuv))
        return kFormatMismatch;
    const bool same = in.cropWidth == out.cropWidth && in.cropHeight == out.cropHeight;
    // Equal widths demand equal heights; otherwise both sides must get smaller. 640x360 to 320x360
    // or to 640x180 is therefore refused, as is any enlargement.
    if (in.cropWidth == out.cropWidth ? in.cropHeight != out.cropHeight
                                      : !(out.cropWidth < in.cropWidth && out.cropHeight < in.cropHeight))
        return kNotShrinking;
    layout lay;
    if (!layout_for(in.format, out.format, lay)) return kBadFormat;
    // Packed output uses plane 0 alone, so null pointers in its other planes are accepted.
    for (int32_t i = 0; i < lay.planes; ++i)
        if (!in.plane[i] || (!out.plane[i] && !(lay.nv12_to_packed && i > 0))) return kNullValue;
    // Every row must reach the crop's right end: a shorter stride steps rows
    // into one another and the last row past its plane.
    for (const rvcVppPicDesc* p : {&in, &out}) {
        const bool packed_out = p == &out && lay.nv12_to_packed;
        for (int32_t i = 0; i < (packed_out ? 1 : lay.planes); ++i) {
            const int32_t shift = i == 0 ? 0 : lay.shift_x;
            // I420 chroma with cropX 3 and cropWidth 5 ends at 1 + 2 = 3 samples, rounded down in
            // the same way as the plane offsets below. The luma end is at least 1, so a zero or
            // negative stride fails too.
            const int64_t right = (int64_t{p->cropX} >> shift) + (p->cropWidth >> shift);
            if (p->stride[i] < right * (packed_out ? 4 : lay.bytes_per_pixel)) return kBadSize;
        }
    }

    // Both pictures with their planes moved to the crop origin.
    rvcVppPicDesc src = in, dst = out;
    for (rvcVppPicDesc* p : {&src, &dst}) {
        // The packed {0, Y, U, V} output has one plane of four bytes per pixel.
        const bool packed_out = p == &dst && lay.nv12_to_packed;
        // From here on cropX and cropY are spent; later code must not add them again.
        p->plane[0] += int64_t{p->cropY} * p->stride[0] + int64_t{p->cropX} * (packed_out ? 4 : lay.bytes_per_pixel);
        for (int32_t i = 1; i < (packed_out ? 1 : lay.planes); ++i)
            p->plane[i] += int64_t{p->cropY >> lay.shift_y} * p->stride[i] +
                           int64_t{p->cropX >> lay.shift_x} * lay.bytes_per_pixel;
    }

    if (same && lay.nv12_to_packed) {
        // Equal sizes: the repack alone, each chroma pair serving its 2x2 block.
        for (int32_t r = 0; r < in.cropHeight; ++r) {
            const uint8_t* y = src.plane[0] + r * src.stride[0];
            // Rows 0 and 1 read chroma row 0, and columns 4 and 5 both read the pair at bytes 4
            // and 5.
            const uint8_t* uv = src.plane[1] + (r / 2) * src.stride[1];
            uint8_t* o = dst.plane[0] + r * dst.stride[0];
            for (int32_t x = 0; x < in.cropWidth; ++x) {
                o[4 * x] = 0;
                o[4 * x + 1] = y[x];
                o[4 * x + 2] = uv[2 * (x / 2)];
                o[4 * x + 3] = uv[2 * (x / 2) + 1];
            }
        }
        return 0;
    }
    if (same) {
        for (int32_t i = 0; i < lay.planes; ++i) {
            const int32_t sx = i == 0 ? 0 : lay.shift_x, sy = i == 0 ? 0 : lay.shift_y;
            const size_t bytes = static_cast<size_t>(in.cropWidth >> sx) * lay.bytes_per_pixel;
            for (int32_t r = 0; r < (in.cropHeight >> sy); ++r)
                std::memcpy(dst.plane[i] + r * dst.stride[i], src.plane[i] + r * src.stride[i], bytes);
        }
        return 0;
    }

    const int32_t w = out.cropWidth, h = out.cropHeight;
    if (lay.nv12_to_packed) {
        // The scaled luma goes through a buffer of the output crop's size,
        // rows back to back, as the pair kernel consumes it; one thread.
        const int64_t need = int64_t{w} * h;
        // The buffer only grows. Its old contents are not needed, so it is freed before the new
        // allocation.
        if (need > luma_capacity_) {
            ns_util::rvcAlignedFree(luma_);
            luma_ = static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(static_cast<size_t>(need), 0));
            // Pointer and capacity change together: after a failed allocation they are null and 0,
            // so the next call allocates again instead of writing through a stale size.
            luma_capacity_ = luma_ ? need : 0;
            if (!luma_) return kNoLuma;
        }
        thread_count_ = 1;
        ScaleRect({&src, &dst, &lay, {0, 0, w, h}});
        return 0;
    }
    thread_count_ = threads_.ThreadsForJob(8, ns_util::rvcPackSize(640, 360), ns_util::rvcPackSize(w, h));
    if (thread_count_ <= 1) {
        thread_count_ = 1;
        ScaleRect({&src, &dst, &lay, {0, 0, w, h}});
        return 0;
    }
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = threads_.Acquire(thread_count_ < 8 ? thread_count_ : 8, &result);
    if (!pool) return result;
    // Even stripe heights make each stripe start on an even row, so I420 chroma rows halve without
    // a remainder at the joins. With h = 722 and 4 stripes, rows is 361 / 4 x 2 = 180 and the last
    // stripe takes the remaining 182.
    const int32_t rows = (h / 2 / thread_count_) * 2;
    for (int32_t i = 0, y = 0; i < thread_count_; ++i, y += rows) {
        jobs_[i] = {&src, &dst, &lay, {0, y, w, i == thread_count_ - 1 ? h - y : rows}};
        if (rvcResult r = pool->Run(this, &jobs_[i]); failed(r)) {
            // The stripes already submitted use the descriptor copies: wait for them.
            pool->WaitAll(-1);
            return r;
        }
    }
    return pool->WaitAll(-1);
}

// Returns true when the ratio matched, even if this stripe holds no whole group; the rows it
// leaves out belong to a neighbouring stripe. False means nothing was written and the caller must
// interpolate.
bool rvcCBilinear::ExactRatio(const job& j) {
    // The filters combine adjacent bytes, which in packed pixels would mix different channels.
    if (j.lay->bytes_per_pixel != 1) return false;
    const int32_t W = j.in->cropWidth, H = j.in->cropHeight, w = j.out->cropWidth, h = j.out->cropHeight;
    struct filter {
        int32_t num, den;  // num x output = den x input
        kernels::bilinear::fixed_fn fn;
        // Side of one group in source pixels and in output pixels.
        int32_t span, group;
    };
    const filter filters[] = {
        {3, 1, table_->down3to1, 3, 1}, {4, 1, table_->down4to1, 4, 1}, {2, 1, table_->down2to1, 2, 1},
        {4, 3, table_->down4to3, 4, 3}, {3, 2, table_->down3to2, 3, 2}, {8, 1, table_->down8to1, 8, 1},
        {5, 1, table_->down5to1, 5, 1},
    };
    // Products keep the test exact where quotients would round: 1920x1080 to 1280x720 gives 3 x
    // 1280 = 2 x 1920 and 3 x 720 = 2 x 1080, so down3to2 is taken. The listed ratios all differ,
    // so at most one matches.
    const filter* chosen = nullptr;
    for (const filter& f : filters)
        if (int64_t{f.num} * w == int64_t{f.den} * W && int64_t{f.num} * h == int64_t{f.den} * H) chosen = &f;
    if (!chosen) return false;
    const int32_t c = chosen->span, e = chosen->group;
    for (int32_t i = 0; i < j.lay->planes; ++i) {
        const int32_t sx = i == 0 ? 0 : j.lay->shift_x, sy = i == 0 ? 0 : j.lay->shift_y;
        // Both ends round down to whole groups, so neighbouring stripes meet without gap or
        // overlap: at 4:3 with stripes of 134 rows, the first covers rows 0 to 131 and the second
        // 132 to 266.
        const int32_t y0 = (j.area.y >> sy) / e * e, y1 = ((j.area.y + j.area.h) >> sy) / e * e;
        const int32_t x0 = (j.area.x >> sx) / e * e, x1 = ((j.area.x + j.area.w) >> sx) / e * e;
        if (x1 <= x0 || y1 <= y0) continue;
        // y0 and x0 are multiples of e, so the divisions leave no remainder: output row 132 at 4:3
        // starts at source row 4 x 132 / 3 = 176.
        chosen->fn(j.in->plane[i] + j.in->stride[i] * (c * y0 / e) + c * x0 / e, j.in->stride[i],
                   j.out->plane[i] + j.out->stride[i] * y0 + x0, j.out->stride[i], (x1 - x0) / e, (y1 - y0) / e);
    }
    return true;
}

void rvcCBilinear::ScaleRect(const job& j) {
    if (!j.lay->nv12_to_packed && ExactRatio(j)) return;
    const float ratio_x = static_cast<float>(j.in->cropWidth) / static_cast<float>(j.out->cropWidth);
    const float ratio_y = static_cast<float>(j.in->cropHeight) / static_cast<float>(j.out->cropHeight);
    // One plane: `r` in output samples of that plane, `in_w` x `in_h` the source extent.
    auto plane = [&](const mode& m, kernels::bilinear::general_fn fn, const uint8_t* sp, int64_t ss, uint8_t* dp,
                     int64_t ds, rect r, int32_t in_w, int32_t in_h, int32_t out_w, int32_t out_h) {
        // Stripes are empty when h / 2 is below the stripe count, and a halved chroma rectangle
        // can vanish; the kernels require at least one row and one column.
        if (r.w <= 0 || r.h <= 0) return;
        const uint32_t step_x = axis_step(ratio_x, m.x_bits, 0, out_w, in_w);
        const uint32_t step_y = axis_step(ratio_y, m.y_bits, 0, out_h, in_h);
        const int64_t x_unit = int64_t{1} << m.x_bits, y_unit = int64_t{1} << m.y_bits;
        // Output k is centred at (k + 0.5) x ratio - 0.5, in fixed point k x step + (step - unit)
        // / 2. At ratio 2.5 the first column lies at (163840 - 65536) / 2 = 49152, or 0.75 of a
        // sample. Multiplying by the rectangle's origin puts a stripe on the same grid as a single
        // pass.
        const int64_t px = int64_t{step_x} * r.x + (int64_t{step_x} - x_unit) / 2;
        const int64_t py = int64_t{step_y} * r.y + (int64_t{step_y} - y_unit) / 2;
        fn(sp + ss * (py >> m.y_bits) + m.bytes * (px >> m.x_bits), ss, dp + ds * r.y + int64_t{r.x} * m.bytes, ds,
           r.w, r.h, static_cast<uint32_t>(px & (x_unit - 1)), static_cast<uint32_t>(py & (y_unit - 1)), step_x,
           step_y, 0);
    };
    const rvcVppPicDesc& s = *j.in;
    const rvcVppPicDesc& d = *j.out;
    const rect a = j.area;
    if (j.lay->nv12_to_packed) {
        const rect whole{0, 0, d.cropWidth, d.cropHeight};
        plane(kLuma, table_->scalePlaneLuma, s.plane[0], s.stride[0], luma_, d.cropWidth, whole, s.cropWidth,
              s.cropHeight, d.cropWidth, d.cropHeight);
        // Chroma pairs at half the ratio in pair units; the start is kept
        // inside the plane and the step lowered where the last pair's right
        // or lower neighbour would fall outside it.
        const int32_t pairs_w = s.cropWidth / 2, pairs_h = s.cropHeight / 2;
        auto chroma_axis = [](double ratio, int32_t out_count, int32_t extent, int64_t& start) {
            const int64_t unit = 0x8000;
            // A shrink from 1920 to 1280 has ratio 1.5 and starts with step 24576. The last of
            // 1280 outputs would fall on pair 959 of 960 and need pair 960, so the loop lowers the
            // step to 24569, where it falls on pair 958.
            int64_t step = static_cast<int64_t>(ratio * 0.5 * 32768);
            // Below ratio 2 an output pixel advances less than one pair and the centred start
            // turns negative, (24576 - 32768) / 2 = -4096 at ratio 1.5, hence the clamp to 0.
            auto first = [&](int64_t st) { return std::max<int64_t>(0, (st - unit) / 2); };
            while (step > 0 && ((first(step) + step * (out_count - 1)) >> 15) + 1 > extent - 1) --step;
            start = first(step);
            return static_cast<uint32_t>(step);
        };
        // The pair kernel reads a 2x2 block of pairs, so it needs two of them along both axes.
        if (pairs_w < 2 || pairs_h < 2) {
            // Too small to interpolate: nearest pair.
            for (int32_t r = 0; r < d.cropHeight; ++r)
                for (int32_t x = 0; x < d.cropWidth; ++x) {
                    uint8_t* o = d.plane[0] + r * d.stride[0] + 4 * x;
                    const uint8_t* uv = s.plane[1];
                    o[0] = 0, o[1] = luma_[r * d.cropWidth + x], o[2] = uv[0], o[3] = uv[1];
                }
            return;
        }
        int64_t px = 0, py = 0;
        const uint32_t step_x = chroma_axis(ratio_x, d.cropWidth, pairs_w, px);
        const uint32_t step_y = chroma_axis(ratio_y, d.cropHeight, pairs_h, py);
        // The luma pass above must have filled luma_ by now, with rows exactly cropWidth bytes
        // apart.
        table_->scaleNv12ToPacked(s.plane[1] + s.stride[1] * (py >> 15) + 2 * (px >> 15), s.stride[1], d.plane[0],
                                  d.stride[0], d.cropWidth, d.cropHeight, static_cast<uint32_t>(px & 0x7fff),
                                  static_cast<uint32_t>(py & 0x7fff), step_x, step_y, luma_);
        return;
    }
    if (j.lay->bytes_per_pixel == 4) {
        plane(kPacked32, table_->scalePacked32, s.plane[0], s.stride[0], d.plane[0], d.stride[0], a, s.cropWidth,
              s.cropHeight, d.cropWidth, d.cropHeight);
        return;
    }
    plane(kLuma, table_->scalePlaneLuma, s.plane[0], s.stride[0], d.plane[0], d.stride[0], a, s.cropWidth, s.cropHeight,
          d.cropWidth, d.cropHeight);
    for (int32_t i = 1; i < j.lay->planes; ++i) {
        if (j.lay->i420) {
            // Stripe origins are even, so the halved rectangles of neighbouring stripes still
            // join.
            const rect c{a.x / 2, a.y / 2, a.w / 2, a.h / 2};
            plane(kChroma, table_->scalePlaneChroma, s.plane[i], s.stride[i], d.plane[i], d.stride[i], c,
                  s.cropWidth / 2, s.cropHeight / 2, d.cropWidth / 2, d.cropHeight / 2);
        } else {
            // Planes of full size share the first plane's rectangle and extents, and so its
            // sampling grid.
            plane(kLuma, table_->scalePlaneLuma, s.plane[i], s.stride[i], d.plane[i], d.stride[i], a, s.cropWidth,
                  s.cropHeight, d.cropWidth, d.cropHeight);
        }
    }
}

}  // namespace ns_vpp
