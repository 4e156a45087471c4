/*
 * Resamples a picture crop plane by plane, with weight tables built from the first plane's crop
 * size and shared by the later, possibly smaller planes. Process checks both descriptors, grows
 * the intermediate buffer, has BuildTables refresh the weights and then calls ScalePlane per
 * plane. ScalePlane either fills the whole intermediate in batches of rows before its vertical
 * pass, or, through PrepareRows and HorizontalRows, fills rows just ahead of it. All planes
 * overwrite the same intermediate buffer, so they must run one after another. SetParam takes
 * effect at the next Process by marking the tables stale.
 */
#include "vpp/upsample_scaler.h"

#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"
#include "vpp/kernel_choice.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kBadPicture = code(0xFEBDFFBD);
constexpr rvcResult kFormatMismatch = code(0xFEBAFFBB);
constexpr rvcResult kBadFormat = code(0xFE8CFFFF);
constexpr rvcResult kNoIntermediate = code(0xFF36FFF0);
// Also the answer when an axis needs more than kMaxTapRow taps, not just when storage is short.
constexpr rvcResult kNoTables = code(0xFF43FFF0);
constexpr rvcResult kNoRawWeights = code(0xFE3EFFF0);
constexpr rvcResult kNullValue = code(0xFEDEFFBF);
constexpr rvcResult kUnknownParam = code(0xFEC6FFBB);

constexpr int32_t kFormatGrey = 0xD00;
// Longest window accepted, and the base size of the stack buffers that window_taps fills. An axis
// needs ceil(4 x stretch) taps, so at 100 percent strength shrinking is possible down to 1/1024.
constexpr int32_t kMaxTapRow = 4096;

// chroma_shift halves both directions, and applies only to the planes after the first.
struct format_info {
    int32_t planes, bytes_per_pixel, chroma_shift;
};

// Channel order does not matter here, because each channel is filtered alike; only the layout
// counts. On false, out is left unset.
bool format_of(int32_t f, format_info& out) {
    switch (f) {
        case ns_util::VIDEOFMT_BGR888:
        case ns_util::VIDEOFMT_RGB888: out = {1, 3, 0}; return true;
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_RGBA:
        case ns_util::VIDEOFMT_ABGR: out = {1, 4, 0}; return true;
        case ns_util::VIDEOFMT_I420: out = {3, 1, 1}; return true;
        case ns_util::VIDEOFMT_RGB_PLANAR:
        case ns_util::VIDEOFMT_I444: out = {3, 1, 0}; return true;
        case kFormatGrey: out = {1, 1, 0}; return true;
        default: return false;
    }
}

// The sums are taken in 64 bits so that a large offset plus a large size cannot wrap around and
// pass as inside.
bool crop_ok(const rvcVppPicDesc& p) {
    return p.cropX >= 0 && p.cropY >= 0 && p.cropWidth > 0 && p.cropHeight > 0 &&
           int64_t{p.cropX} + p.cropWidth <= p.width && int64_t{p.cropY} + p.cropHeight <= p.height;
}

// The weights of one axis: `in` input samples to `out` output samples. 0,
// or the code of the storage that could not be had.
rvcResult build_axis(int32_t in, int32_t out, double strength, rvcCUpsample::axis& a) {
    // Shrinking widens the filter and enlarging leaves it at its natural width. At 100 percent,
    // 1920 to 960 gives stretch 2, support 4 and 8 taps; any enlargement gives stretch 1, support
    // 2 and 4 taps.
    const double stretch = std::max(1.0, static_cast<double>(in) / out) * strength;
    const double support = std::max(0.5, stretch * 2.0);
    const int32_t taps = static_cast<int32_t>(std::ceil(2 * support));
    if (taps > kMaxTapRow) return kNoTables;
    a.taps = taps;
    a.out = out;
    a.weights.reset(new (std::nothrow) int16_t[static_cast<size_t>(out) * taps]());
    a.first.reset(new (std::nothrow) int32_t[static_cast<size_t>(out)]);
    a.end.reset(new (std::nothrow) int32_t[static_cast<size_t>(out)]);
    if (!a.weights || !a.first || !a.end) return kNoTables;
    std::unique_ptr<double[]> raw(new (std::nothrow) double[static_cast<size_t>(taps)]);
    if (!raw) return kNoRawWeights;
    const double ratio = static_cast<double>(out) / in;
    for (int32_t i = 0; i < out; ++i) {
        // The centre of output sample i in input coordinates, where input sample j has its centre
        // at j + 0.5. For 4 to 8 samples, i = 3 gives f = 1.75 and, with support 2, the window 0
        // to 4 (exclusive).
        const double f = (i + 0.5) / ratio;
        const int32_t first = std::max(0, static_cast<int32_t>(f - support + 0.5));
        int32_t end = std::min(static_cast<int32_t>(support + f + 0.5), in);
        // Holds the window to the taps entries that raw and this position's row of weights have
        // room for.
        if (end - first > taps) end = first + taps;
        double sum = 0;
        for (int32_t j = first; j < end; ++j) {
            // A strength of zero or less leaves stretch at or below 0, so the division is skipped
            // and the weights are all 0. The correction below then gives the whole 16384 to one
            // tap, which picks a single input sample.
            raw[j - first] = stretch > 0 ? kernels::upsample::rvcCUpsample_weight_cubic((j + 0.5 - f) / stretch) : 0.0;
            sum += raw[j - first];
        }
        // Dividing by the sum also makes up for taps cut off at the picture's edges.
        const double scale = sum != 0 ? 16384 / sum : 16384;
        int16_t* w = a.weights.get() + static_cast<size_t>(i) * taps;
        int32_t total = 0;
        for (int32_t j = first; j < end; ++j) {
            double v = scale * raw[j - first] + 0.5;
            // Makes the cast below round negative values to the nearest too: -10.3 becomes -9.8,
            // then -10.8, and truncates to -10. Without it the result would be -9.
            if (v < 0) v -= 1;
            w[j - first] = static_cast<int16_t>(static_cast<int32_t>(v));
            total += w[j - first];
        }
        // Rounding each tap can leave the total a little off 16384, which would shift flat areas
        // in brightness. The difference goes to one tap near the window's centre, where it weighs
        // least in proportion.
        if (total != 16384) {
            const int32_t at = std::clamp(static_cast<int32_t>(f + 0.5), first, end - 1);
            w[at - first] = static_cast<int16_t>(w[at - first] + 16384 - total);
        }
        a.first[i] = first;
        a.end[i] = end;
    }
    return 0;
}

// The taps of one window for a plane of `extent` input samples: copied,
// folded onto the part inside the plane when the window runs past it, and
// zero-padded to a multiple of 4. Answers the window's start and length.
int32_t window_taps(const rvcCUpsample::axis& a, int32_t i, int32_t extent, int16_t* row, int32_t* first_out) {
    int32_t first = a.first[i];
    const int32_t len = a.end[i] - first;
    const int16_t* w = a.weights.get() + static_cast<size_t>(i) * a.taps;
    if (first >= extent) {
        // The window lies wholly past the plane: its last sample takes all.
        *first_out = extent - 1;
        row[0] = 16384, row[1] = row[2] = row[3] = 0;
        return 1;
    }
    int32_t inside = std::min(len, extent - first);
    for (int32_t k = 0; k < inside; ++k) row[k] = w[k];
    if (inside < len) {
        int32_t kept = 0, dropped = 0;
        for (int32_t k = 0; k < inside; ++k) kept += w[k];
        for (int32_t k = inside; k < len; ++k) dropped += w[k];
        int32_t sum = 0;
        for (int32_t k = 0; k < inside; ++k) {
            // Spreads the dropped weight over the kept taps in proportion. Kept taps 8192 and 4096
            // with 4096 dropped become 10922 and 5461; their sum is 16383, so the last tap gets
            // the missing 1 below.
            if (kept != 0) row[k] = static_cast<int16_t>(w[k] + dropped * w[k] / kept);
            sum += row[k];
        }
        row[inside - 1] = static_cast<int16_t>(row[inside - 1] + 16384 - sum);
    }
    // Zero taps let a kernel of fixed tap count serve a shorter window (5 taps run as 8), provided
    // the samples under the padding can be read.
    const int32_t padded = (inside + 3) & ~3;
    for (int32_t k = inside; k < padded; ++k) row[k] = 0;
    *first_out = first;
    return inside;
}

}  // namespace

// Answers null when the object cannot be allocated.
rvcCUpsample* rvcCUpsample::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCUpsample(cpu_word); }

// The kernel table is chosen once here and stays the same for the object's life.
rvcCUpsample::rvcCUpsample(uint32_t cpu_word) : rvcIVppAlgoBase(kTypeId) {
    const auto& form = rvcChooseForm(kernels::upsample::forms(), cpu_word);
    table_ = form.fn;
    form_name_ = form.name;
}

rvcCUpsample::~rvcCUpsample() { ns_util::rvcAlignedFree(inter_); }

// value must point to an int32_t for the strength and to a thread manager wrapper for
// share_threads.
rvcResult rvcCUpsample::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    if (param == kParamStrength) {
        const int32_t p = *static_cast<int32_t*>(value);
        // BuildTables compares only sizes, so this flag is what makes a new strength rebuild the
        // tables.
        if (p != built_percent_) valid_ = false;
        percent_ = p;
        return 0;
    }
    if (param == vppparam::share_threads) {
        (void)threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(value));
        return 0;
    }
    return kUnknownParam;
}

rvcResult rvcCUpsample::BuildTables(int32_t in_w, int32_t in_h, int32_t out_w, int32_t out_h) {
    if (valid_ && geometry_[0] == in_w && geometry_[1] == in_h && geometry_[2] == out_w && geometry_[3] == out_h)
        return 0;
    valid_ = false;
    const double strength = percent_ / 100.0;
    rvcResult r = build_axis(in_w, out_w, strength, x_);
    if (r == 0) r = build_axis(in_h, out_h, strength, y_);
    // A failure may leave one axis built and the other not, so both are dropped; valid_ is still
    // false and the next call starts afresh.
    if (r != 0) {
        x_ = {};
        y_ = {};
        return r;
    }
    // The row plans are derived from x_ but are matched by plane width alone. A new strength at
    // the same widths, or a luma width going from 9 to 8 with chroma staying at 4, would otherwise
    // reuse old windows.
    for (row_plan& plan : row_plans_) plan.in_w = plan.out_w = -1;
    geometry_[0] = in_w, geometry_[1] = in_h, geometry_[2] = out_w, geometry_[3] = out_h;
    built_percent_ = percent_;
    valid_ = true;
    return 0;
}

rvcResult rvcCUpsample::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kNullValue;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    if (in.width <= 0 || in.height <= 0 || out.width <= 0 || out.height <= 0) return kBadPicture;
    if (in.format != out.format) return kFormatMismatch;
    format_info fmt;
    if (!format_of(in.format, fmt)) return kBadFormat;
    // Empty, negative or outside crops have nothing to resample.
    if (!crop_ok(in) || !crop_ok(out)) return kBadPicture;
    for (int32_t i = 0; i < fmt.planes; ++i)
        if (!in.plane[i] || !out.plane[i]) return kNullValue;
    // Every row must reach the crop's right end: a shorter stride steps rows
    // into one another and the last row past its plane. Planes after the
    // first are both stepped by plane 1's stride, so they must share it.
    for (const rvcVppPicDesc* p : {&in, &out}) {
        for (int32_t i = 0; i < std::min(fmt.planes, 2); ++i) {
            const int32_t shift = i == 0 ? 0 : fmt.chroma_shift;
            // Offset and width are shifted separately, just as the plane loop below does: offset 3
            // and width 5 reach 1 + 2 = 3 chroma samples, not 8 >> 1 = 4.
            const int64_t right = (int64_t{p->cropX} >> shift) + (p->cropWidth >> shift);
            if (p->stride[i] < right * fmt.bytes_per_pixel) return kBadPicture;
        }
        if (fmt.planes == 3 && p->stride[2] != p->stride[1]) return kBadPicture;
    }

    // One intermediate row per input row, each as long in samples as the output stride in bytes.
    // The stride check above ensures that a row of the output crop fits.
    const int64_t need = int64_t{in.cropHeight} * out.stride[0];
    if (need > inter_capacity_) {
        ns_util::rvcAlignedFree(inter_);
        inter_ = static_cast<int16_t*>(ns_util::rvcAlignedMalloc(static_cast<size_t>(need) * sizeof(int16_t), 0));
        // The old contents need not survive, since each plane refills the buffer. After a failed
        // allocation the capacity is 0, so the next call tries again.
        inter_capacity_ = inter_ ? need : 0;
        if (!inter_) return kNoIntermediate;
    }
    inter_stride_ = out.stride[0];
    if (rvcResult r = BuildTables(in.cropWidth, in.cropHeight, out.cropWidth, out.cropHeight); r != 0) return r;

    // Sets the batch so that its rows times (input width + 2 x output width) come to about 131072.
    // For 1920x1080 to a width of 1280, d is 36 and a batch is 30 rows, 30 x 4480 = 134400.
    const int64_t d = std::max<int64_t>(1, ((int64_t{in.width} + 2 * int64_t{out.width}) * in.height) / 131072);
    const int64_t batch = std::max<int64_t>(1, in.height / d);
    for (int32_t p = 0; p < fmt.planes; ++p) {
        const int32_t s = p == 0 ? 0 : fmt.chroma_shift;
        const int64_t ss = in.stride[p == 0 ? 0 : 1], ds = out.stride[p == 0 ? 0 : 1];
        const uint8_t* src = in.plane[p] + ss * (in.cropY >> s) + int64_t{in.cropX >> s} * fmt.bytes_per_pixel;
        uint8_t* dst = out.plane[p] + ds * (out.cropY >> s) + int64_t{out.cropX >> s} * fmt.bytes_per_pixel;
        ScalePlane(src, ss, in.cropWidth >> s, in.cropHeight >> s, dst, ds, out.cropWidth >> s, out.cropHeight >> s,
                   fmt.bytes_per_pixel, batch, p == 0 ? 0 : 1);
    }
    return 0;
}

bool rvcCUpsample::PrepareRows(int32_t in_w, int32_t out_w, int32_t slot) {
    // At 100 percent strength, 4 taps or fewer means the width is not shrinking.
    if (!table_->horizontal_row4 || x_.taps > 4) return false;
    row_ = &row_plans_[slot];
    row_plan& plan = *row_;
    // Planes 1 and 2 share a slot, so the second finds its plan ready. The widths must still be
    // compared: going from I420 to I444 with the same crops keeps the tables but changes the
    // chroma widths.
    if (plan.in_w == in_w && plan.out_w == out_w) return true;
    plan.first.resize(static_cast<size_t>(out_w));
    plan.taps.resize(static_cast<size_t>(out_w) * 4);
    plan.len.resize(static_cast<size_t>(out_w));
    // The positions whose padded window lies inside the plane (a leading run:
    // the windows move right) go to the row kernel; the rest one by one
    // through the reference, with their exact tap counts, as in the column
    // walk.
    int16_t taps[kMaxTapRow + 4];
    plan.inside = -1;
    for (int32_t i = 0; i < out_w; ++i) {
        int32_t first = 0;
        const int32_t len = window_taps(x_, i, in_w, taps, &first);
        // Set once, at the first window that fails, so every position before it qualifies. The
        // test is strict: in a row of 100 samples a window starting at 96 already counts as
        // outside.
        if (plan.inside < 0 && (len > 4 || first + 4 >= in_w)) plan.inside = i;
        plan.first[static_cast<size_t>(i)] = first;
        plan.len[static_cast<size_t>(i)] = len;
        for (int32_t k = 0; k < 4; ++k) plan.taps[static_cast<size_t>(i) * 4 + k] = taps[k];
    }
    if (plan.inside < 0) plan.inside = out_w;
    plan.block_count = 0;
    if (table_->horizontal_row4_blocks) {
        plan.blocks.resize(static_cast<size_t>(plan.inside / 16));
        plan.block_count = kernels::upsample::prepare_row_blocks(in_w, plan.first.data(), plan.taps.data(), plan.inside,
                                                                 plan.blocks.data());
    }
    plan.in_w = in_w;
    plan.out_w = out_w;
    return true;
}

void rvcCUpsample::HorizontalRows(const uint8_t* src, int64_t ss, int32_t in_w, int32_t out_w, int32_t from,
                                  int32_t to) {
    const row_plan& plan = *row_;
    // The blocks for all the rows at once, then the rest of each row: the
    // positions inside the plane past the blocks through the row kernel (the
    // last 16 of them when fewer remain, over outputs already written), the
    // ones at the right end through the reference.
    const int32_t blocked = 16 * plan.block_count;
    if (blocked > 0)
        table_->horizontal_row4_blocks(src + from * ss, ss, to - from, plan.blocks.data(), plan.block_count,
                                       inter_ + from * inter_stride_, inter_stride_);
    // With 100 inside positions and 6 blocks, blocked is 96 and rest is 84: the row kernel takes
    // 84 to 99 and writes 84 to 95 again with the same values. That keeps its count at 16 or more
    // whenever inside allows it.
    const int32_t rest = blocked == plan.inside ? plan.inside : std::max(0, std::min(blocked, plan.inside - 16));
    for (int32_t r = from; r < to; ++r) {
        const uint8_t* row = src + r * ss;
        int16_t* out = inter_ + r * inter_stride_;
        if (rest < plan.inside)
            table_->horizontal_row4(row, in_w, plan.first.data() + rest,
                                    plan.taps.data() + static_cast<size_t>(rest) * 4, out + rest, plan.inside - rest);
        for (int32_t i = plan.inside; i < out_w; ++i)
            kernels::upsample::rvcCUpsample_kernel3_c(row + plan.first[static_cast<size_t>(i)],
                                                      plan.taps.data() + static_cast<size_t>(i) * 4, out + i, 1, ss, 1,
                                                      1, plan.len[static_cast<size_t>(i)]);
    }
}

void rvcCUpsample::ScalePlane(const uint8_t* src, int64_t ss, int32_t in_w, int32_t in_h, uint8_t* dst, int64_t ds,
                              int32_t out_w, int32_t out_h, int32_t bpp, int64_t batch_rows, int32_t slot) {
    // A crop one pixel wide or high has an empty halved chroma plane, which is skipped.
    if (in_w <= 0 || in_h <= 0 || out_w <= 0 || out_h <= 0) return;
    int16_t taps[kMaxTapRow + 4];
    const bool by_rows = bpp == 1 && PrepareRows(in_w, out_w, slot);
    int32_t rows_done = 0;
    // Walks column by column within a batch: each output position works out its taps once and
    // applies them to all the batch's rows.
    for (int32_t row0 = 0; !by_rows && row0 < in_h; row0 += static_cast<int32_t>(batch_rows)) {
        const int32_t rows = static_cast<int32_t>(std::min<int64_t>(batch_rows, in_h - row0));
        for (int32_t i = 0; i < out_w; ++i) {
            int32_t first = 0;
            const int32_t len = window_taps(x_, i, in_w, taps, &first);
            const int32_t n = (len + 3) & ~3;
            const uint8_t* s = src + row0 * ss + int64_t{first} * bpp;
            int16_t* t = inter_ + row0 * inter_stride_ + int64_t{i} * bpp;
            // Table kernels read the padded window, so it must end before the row's last pixel.
            // Other windows, and those beyond 12 taps (a 4:1 shrink has 16), go to the reference
            // with their exact length.
            if (n <= 12 && first + n < in_w)
                table_->horizontal[kernels::upsample::horizontal_slot(n, bpp)](s, taps, t, rows, ss, inter_stride_, bpp, n);
            else
                kernels::upsample::rvcCUpsample_kernel3_c(s, taps, t, rows, ss, inter_stride_, bpp, len);
        }
    }
    for (int32_t o = 0; o < out_h; ++o) {
        int32_t first = 0;
        const int32_t len = window_taps(y_, o, in_h, taps, &first);
        const int32_t n = (len + 3) & ~3;
        const int16_t* s = inter_ + first * inter_stride_;
        // Rows under the zero padding are filled too, because the table kernel reads them. A
        // window at 10 with 4 taps needs rows up to 14; when the next starts at 11, only row 14 is
        // added.
        if (by_rows && rows_done < std::min(in_h, first + n)) {
            HorizontalRows(src, ss, in_w, out_w, rows_done, std::min(in_h, first + n));
            rows_done = std::min(in_h, first + n);
        }
        // Here the padded window may touch the last row. With 10 rows, a window of 3 taps at row 7
        // pads to 4 and would read row 10, so the reference runs it with 3 taps.
        if (n <= 12 && first + n <= in_h)
            table_->vertical[kernels::upsample::vertical_slot(n)](s, taps, dst + o * ds, out_w * bpp, inter_stride_, n);
        else
            kernels::upsample::rvcCUpsample_kernel0_c(s, taps, dst + o * ds, out_w * bpp, inter_stride_, len);
    }
}

}  // namespace ns_vpp
