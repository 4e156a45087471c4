/*
 * Two in-place-minded picture filters and their plain C kernels. The deblock path derives two
 * thresholds from one QP, smooths luma with a small cross, flattens along rows and then columns
 * strip by strip, and smooths chroma with the cross alone. The deringing path finds a dominant
 * direction per 8x8 luma block, filters along it into a work copy, then filters across it from
 * that copy into the target, so the second pass depends on the directions, strengths and samples
 * the first one left. Both paths call their kernels through function slots chosen at construction,
 * and the factory functions at the end pick the object.
 */
#include "codec/avc/wrapper/post_filters.h"

#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/yuv_frame_ops.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ns_codec {

using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }

// Flattening limits for QP 17 to 51, one entry per QP; FlattenThreshold handles lower QPs without
// the table.
constexpr uint16_t kFlatten[35] = {62,  76,  93,  111, 130, 151, 174, 198, 224, 252, 281, 311,
                                   343, 377, 412, 449, 488, 528, 569, 613, 657, 704, 752, 801,
                                   852, 905, 959, 1015, 1072, 1131, 1192, 1254, 1318, 1383, 1450};
// 840 divided by the number of samples on a diagonal (1 to 8 and back to 1), so a squared sum
// times its weight is 840 times sum * sum / count, in whole numbers. Rows and columns have 8
// samples, hence their factor 105.
constexpr uint32_t kDiagonalWeight[15] = {840, 420, 280, 210, 168, 140, 120, 105, 120, 140, 168, 210, 280, 420, 840};

uint8_t Clamp255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

namespace postk {

// Largest difference from the centre sample that the cross smoothing still takes as flat. It rises
// in steps from 0 to 8; QPs outside 0 to 51 count as the nearer end.
int32_t CrossThreshold(int32_t qp) {
    qp = std::clamp(qp, 0, 51);
    if (qp <= 1) return 0;
    if (qp <= 4) return 1;
    if (qp <= 8) return 2;
    if (qp <= 13) return 3;
    if (qp <= 20) return 4;
    if (qp <= 33) return 5;
    if (qp <= 43) return 6;
    if (qp <= 49) return 7;
    return 8;
}

int32_t FlattenThreshold(int32_t qp) {
    qp = std::clamp(qp, 0, 51);
    // QP 17 reads entry 0 (62) and QP 51 reads entry 34 (1450); the clamp above keeps the index
    // inside the table.
    return qp <= 16 ? 52 : kFlatten[qp - 17];
}

// Runs the vertical taps of a row into `v`, then the horizontal taps from `v` into the target.
// Rows above the current one are read again from the source, so source and target must not
// overlap.
void SmoothCrossC(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t w, int32_t h, int32_t t1) {
    std::vector<int32_t> v(size_t(std::max(w, 0)));
    for (int32_t y = 0; y < h; ++y) {
        // The vertical taps reach two rows up and down, so the first and last two rows are copied
        // unfiltered. SmoothAndFlatten has to work around this when it passes part of a picture.
        if (y < 2 || y > h - 3) {
            std::memcpy(dst + y * ds, src + y * ss, size_t(w));
            continue;
        }
        for (int32_t x = 0; x < w; ++x) {
            const int32_t c = src[y * ss + x];
            bool flat = true;
            for (int32_t k = -2; k <= 2 && flat; ++k) flat = std::abs(int32_t(src[(y + k) * ss + x]) - c) <= t1;
            // Weights 1, 1, 4, 1, 1 add up to 8, and 4 rounds the shift. With t1 = 5, the samples
            // 10, 12, 14, 12, 10 give (100 + 4) >> 3 = 13. One neighbour further than t1 from the
            // centre leaves the sample as it is.
            v[size_t(x)] = flat ? (src[(y - 2) * ss + x] + src[(y - 1) * ss + x] + 4 * c + src[(y + 1) * ss + x] +
                                   src[(y + 2) * ss + x] + 4) >> 3
                                : c;
        }
        uint8_t* row = dst + y * ds;
        for (int32_t x = 0; x < w; ++x) {
            // The two columns at either edge lack horizontal neighbours but still take their
            // vertical result.
            if (x < 2 || x > w - 3) {
                row[x] = uint8_t(v[size_t(x)]);
                continue;
            }
            const int32_t c = v[size_t(x)];
            bool flat = true;
            // The flatness test here compares vertically smoothed values, not source samples, so a
            // vertical change can alter the horizontal decision.
            for (int32_t k = -2; k <= 2 && flat; ++k) flat = std::abs(v[size_t(x + k)] - c) <= t1;
            row[x] = uint8_t(flat ? (v[size_t(x - 2)] + v[size_t(x - 1)] + 4 * c + v[size_t(x + 1)] + v[size_t(x + 2)] + 4) >> 3
                                  : c);
        }
    }
}

// One 15-sample flattening over `count` samples at `step` apart; reads a copy.
static void Flatten(uint8_t* line, int64_t step, int32_t count, int32_t t2, std::vector<uint8_t>& in) {
    // The line is copied first because results are written in place; without the copy, later
    // windows would include samples already flattened.
    in.resize(size_t(count));
    for (int32_t i = 0; i < count; ++i) in[size_t(i)] = line[i * step];
    // Leaves 8 samples untouched at either end, one more than the window's reach of 7, so a line
    // shorter than 17 does not change. kHalo in the post deblock relies on this margin.
    for (int32_t x = 8; x <= count - 9; ++x) {
        int32_t s1 = 0, s2 = 0;
        for (int32_t k = -7; k <= 7; ++k) {
            const int32_t s = in[size_t(x + k)];
            s1 += s;
            s2 += s * s;
        }
        // The left side is 225 times the window's variance, so no division is needed. With t2 =
        // 52, one sample off by 1 among 14 equal ones gives 15 - 1 = 14 and is flattened; off by 2
        // gives 60 - 4 = 56 and is kept. The centre counts twice, making 16 weights for the shift.
        if (15 * s2 - s1 * s1 < t2) line[x * step] = uint8_t((s1 + in[size_t(x)] + 8) >> 4);
    }
}

void FlattenRowsC(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2) {
    std::vector<uint8_t> in;
    for (int32_t y = 0; y < rows; ++y) Flatten(plane + y * stride, 1, cols, t2, in);
}

// Walks down a column by using the stride as the step, so the untouched margin is the first and
// last 8 of the rows passed in.
void FilterColumnsC(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t t2) {
    std::vector<uint8_t> in;
    for (int32_t x = 0; x < cols; ++x) Flatten(plane + x, stride, rows, t2, in);
}

// Sums the block along four directions and scores each by the squared sums of its lines. The
// better the lines follow the block's structure, the larger the score, since the total of the
// squared samples is the same for all four.
void FindDirectionC(const uint8_t* b, int64_t stride, int32_t* direction, int32_t* contrast) {
    int32_t diag[15] = {}, anti[15] = {}, rows[8] = {}, cols[8] = {};
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const int32_t s = b[y * stride + x];
            // x + y is constant on lines rising to the right (direction 0); x - y is constant on
            // falling ones (direction 2), where 7 is added to keep the index within 0 to 14.
            diag[x + y] += s;
            anti[x - y + 7] += s;
            rows[y] += s;
            cols[x] += s;
        }
    // Unsigned is needed: a block of all 255 scores 65025 * 840 * 64 = 3495744000, which fits 32
    // unsigned bits but not signed ones.
    uint32_t cost[4] = {};
    for (int32_t i = 0; i < 15; ++i) {
        cost[0] += uint32_t(diag[i] * diag[i]) * kDiagonalWeight[i];
        cost[2] += uint32_t(anti[i] * anti[i]) * kDiagonalWeight[i];
    }
    for (int32_t i = 0; i < 8; ++i) {
        cost[1] += uint32_t(rows[i] * rows[i]) * 105u;
        cost[3] += uint32_t(cols[i] * cols[i]) * 105u;
    }
    // The comparison is strict, so a tie keeps the lower direction, and an all-zero block keeps
    // -1. A uniform non-zero block scores the same four times and ends with direction 0 and
    // contrast 0.
    int32_t best = -1;
    uint32_t best_cost = 0;
    for (int32_t d = 0; d < 4; ++d)
        if (cost[d] > best_cost) {
            best = d;
            best_cost = cost[d];
        }
    *direction = best;
    *contrast = best < 0 ? -1 : int32_t((best_cost - cost[(best + 2) & 3]) >> 10);
}

// The step along direction d as (column, row).
static void Step(int32_t d, int32_t* dx, int32_t* dy) {
    // The order matches the cost indices of FindDirectionC: 0 rises to the right, 1 runs along the
    // row, 2 falls to the right, 3 runs down the column.
    static constexpr int32_t kDx[4] = {1, 1, 1, 0}, kDy[4] = {-1, 0, 1, 1};
    *dx = kDx[d];
    *dy = kDy[d];
}

// Writes nothing for a negative direction, so the output block keeps what the caller put there.
// Otherwise it reads up to 3 samples outside the block on the sides the direction reaches, and
// these must exist.
void FilterDirectionalC(uint8_t* out, int64_t os, const uint8_t* src, int64_t ss, int32_t t, int32_t d) {
    if (d < 0) return;
    int32_t dx, dy;
    Step(d, &dx, &dy);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const int32_t c = src[y * ss + x];
            int32_t sum = 0;
            for (int32_t k = 1; k <= 3; ++k) {
                const int32_t w = 4 - k;
                for (int32_t sign : {1, -1}) {
                    const int32_t tap = src[(y + sign * k * dy) * ss + x + sign * k * dx];
                    // Taps at distance 1, 2 and 3 weigh 3, 2 and 1 on either side. A tap that
                    // differs by t or more is left out, which keeps edges from bleeding. With c =
                    // 100, t = 7 and six taps of 104, the sum is 48 and the result 100 + (56 >> 4)
                    // = 103.
                    if (std::abs(tap - c) < t) sum += w * (tap - c);
                }
            }
            out[y * os + x] = Clamp255(c + ((sum + 8) >> 4));
        }
}

// Neighbours come from the directionally filtered copy, while `src` supplies the unfiltered sample
// for the limit. The copy must therefore already hold the neighbouring blocks' final first-pass
// samples, up to two samples away.
void FilterCrossC(uint8_t* dst, int64_t ds, const uint8_t* copy, int64_t cs, const uint8_t* src, int64_t ss, int32_t t,
                  int32_t d) {
    if (d < 0) return;
    // Across d: along columns for d = 1, else along rows.
    const int64_t step = d == 1 ? cs : 1;
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const uint8_t* p = copy + y * cs + x;
            const int32_t v = *p;
            const int32_t x0 = src[y * ss + x];
            // The limit starts at three eighths of t and grows with the change the first pass
            // made, up to t. With t = 16 and a change of 2, it is min(16, 6 + 2) = 8.
            const int32_t a = std::min(t, ((3 * t) >> 3) + std::abs(v - x0));
            int32_t sum = 0;
            for (int32_t k : {-2, -1, 1, 2}) {
                const int32_t n = p[k * step];
                if (std::abs(n - v) < a) sum += n - v;
            }
            dst[y * ds + x] = Clamp255(v + ((3 * sum + 8) >> 4));
        }
}

void CopyBlock8x8C(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds) {
    for (int32_t y = 0; y < 8; ++y) std::memcpy(dst + y * ds, src + y * ss, 8);
}

}  // namespace postk

// ---------------------------------------------------------------- post deblock

rvcResult rvcCPostDeblock::SetParam(int32_t id, const void* value) {
    if (id != 0) return Code(0xFF97FFBB);
    if (value == nullptr) return Code(0xFFA2FFBF);
    // Copied bytewise, so the value needs no alignment. It is stored as given; Process limits it
    // to 51.
    std::memcpy(&qp_, value, sizeof(qp_));
    return 0;
}

void rvcCPostDeblock::FilterColumns(uint8_t* plane, int64_t stride, int32_t rows, int32_t cols, int32_t threshold) {
    postk::FilterColumnsC(plane, stride, rows, cols, threshold);
}

namespace {
// Rows above and below a strip that the column stage reads.
constexpr int32_t kHalo = 8;
}  // namespace

// Luma rows [first, end): the cross smoothing and the row flattening. The
// smoothing copies the picture's first and last two rows; the kernel, given
// the rows from - 2 .. to + 1, smooths rows from .. to - 1 and copies the two
// on either side: the two above (made before) are kept aside in `kept` and
// put back, the two below are made again by the next call.
void rvcCPostDeblock::SmoothAndFlatten(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t first,
                                       int32_t end, int32_t w, int32_t h, int32_t t1, int32_t t2, uint8_t* kept) {
    // The picture's outer two rows are written here because the kernel range below starts at row 2
    // and ends before row h - 2.
    for (int32_t r = first; r < end; ++r)
        if (r < 2 || r >= h - 2) std::memcpy(dst + r * ds, src + r * ss, size_t(w));
    const int32_t from = std::max(first, 2), to = std::min(end, h - 2);
    if (from < to) {
        // When the call starts at row 0, the kernel's two upper border rows are rows 0 and 1,
        // which receive the same source copy again, so there is nothing to keep.
        const bool keep = first >= 2;  // then from == first
        if (keep) {
            std::memcpy(kept, dst + (from - 2) * ds, size_t(w));
            std::memcpy(kept + w, dst + (from - 1) * ds, size_t(w));
        }
        // For a first call with rows 0 to 40 of a taller picture, the kernel gets rows 0 to 41 (38
        // + 4 high) and smooths 2 to 39. The next call starts at row 40 and replaces the raw
        // copies left in 40 and 41.
        kernels_.SmoothCross(src + (from - 2) * ss, ss, dst + (from - 2) * ds, ds, w, to - from + 4, t1);
        if (keep) {
            std::memcpy(dst + (from - 2) * ds, kept, size_t(w));
            std::memcpy(dst + (from - 1) * ds, kept + w, size_t(w));
        }
    }
    // Covers just the rows this call made. Flattening is in place, so a second run over earlier
    // rows would change them again.
    kernels_.FlattenRows(dst + first * ds, ds, end - first, w, t2);
}

rvcResult rvcCPostDeblock::Process(const rvcVppPicDesc* in, rvcVppPicDesc* out) {
    if (in == nullptr || out == nullptr) return Code(0xFF8DFFBF);
    // The target must start at column 0 and span its full width; that is why `dy` below adds no
    // horizontal offset.
    if (out->cropX != 0 || out->cropWidth != out->width || out->cropHeight <= 32) return Code(0xFF8AFFBD);
    // Sizes that differ are refused (the stages would read past the smaller one).
    if (in->cropWidth != out->cropWidth || in->cropHeight != out->cropHeight) return Code(0xFF87FFBD);
    // Widths or luma strides off these multiples are not filtered: the picture is passed on as a
    // plain copy, and that copy's result is returned.
    if (in->cropWidth % 32 != 0 || out->cropWidth % 16 != 0 || in->stride[0] % 32 != 0 || out->stride[0] % 32 != 0)
        return ns_util::rvcCopyYuvCropped(out, *in);
    // The limit is applied while the value is still unsigned, so a huge one such as 0xFFFFFFFF
    // becomes 51 and not a negative QP.
    const int32_t qp = int32_t(std::min<uint32_t>(qp_, 51));
    const int32_t t1 = postk::CrossThreshold(qp), t2 = postk::FlattenThreshold(qp);
    const int32_t w = out->cropWidth, h = out->cropHeight;
    const int64_t ss = in->stride[0], ds = out->stride[0];
    const uint8_t* sy = in->plane[0] + in->cropY * ss + in->cropX;
    uint8_t* dy = out->plane[0] + out->cropY * ds;
    // One strip of rows at a time, its rows and the 8 on either side still
    // in the cache: the cross smoothing and the row flattening of the rows
    // not yet made (down to 8 below the strip), then the columns of the
    // strip, which read the flattened rows 8 above and 8 below it. The rows
    // above hold their final values by then: their flattened ones, kept
    // aside by the strip before, are put in their place while the column
    // kernel runs (it changes the strip's rows only), and taken out again.
    // Without room for the rows kept aside, the stages run on the whole picture.
    const size_t row_bytes = size_t(w);
    // Room for 26 rows: 2 kept by SmoothAndFlatten and three sets of 8. The buffer grows when a
    // wider picture arrives and is reused otherwise; after a failed allocation the size is 0, so
    // the next picture tries again.
    if (work_bytes_ < row_bytes * (3 * kHalo + 2)) {
        work_.reset(static_cast<uint8_t*>(
            ns_util::rvcAlignedMalloc(row_bytes * (3 * kHalo + 2), ns_util::rvcTag(0x80008))));
        work_bytes_ = work_ ? row_bytes * (3 * kHalo + 2) : 0;
    }
    if (!work_) {
        kernels_.SmoothCross(sy, ss, dy, ds, w, h, t1);
        kernels_.FlattenRows(dy, ds, h, w, t2);
        FilterColumns(dy, ds, h, w, t2);
    }
    uint8_t* kept = work_.get();                // 2 rows
    uint8_t* above = kept + 2 * row_bytes;      // flattened rows a - 8 .. a - 1
    uint8_t* below = above + kHalo * row_bytes; // flattened rows b - 8 .. b - 1
    uint8_t* final_rows = below + kHalo * row_bytes;
    const auto copy_rows = [&](uint8_t* to, int64_t to_stride, const uint8_t* from, int64_t from_stride, int32_t n) {
        for (int32_t r = 0; r < n; ++r) std::memcpy(to + r * to_stride, from + r * from_stride, row_bytes);
    };
    int32_t made = 0;
    // Runs only with the work rows; without them the block above has done the luma. For h = 72 the
    // strips are 0 to 31, 32 to 63 and 64 to 71, and the first two calls make rows up to 40 and
    // 72, leaving nothing to make for the third.
    for (int32_t a = 0; work_ && a < h; a += postk::kStripRows) {
        const int32_t b = std::min(a + postk::kStripRows, h), need = std::min(b + kHalo, h);
        if (made < need) SmoothAndFlatten(sy, ss, dy, ds, made, need, w, h, t1, t2, kept);
        made = need;
        if (a > 0) {
            copy_rows(final_rows, w, dy + (a - kHalo) * ds, ds, kHalo);
            copy_rows(dy + (a - kHalo) * ds, ds, above, w, kHalo);
        }
        // Must happen before the column stage, which changes these rows; the next strip needs
        // their flattened values as input.
        if (b < h) copy_rows(below, w, dy + (b - kHalo) * ds, ds, kHalo);
        const int32_t lo = std::max(a - kHalo, 0);
        // The kernel leaves 8 rows at either end alone, so with rows a - 8 to b + 7 it changes
        // exactly a to b - 1. At the picture's top and bottom the range is cut short, and the
        // outer 8 rows stay unfiltered, as in a whole-picture run.
        FilterColumns(dy + lo * ds, ds, need - lo, w, t2);
        if (a > 0) copy_rows(dy + (a - kHalo) * ds, ds, final_rows, w, kHalo);
        // The rows saved at this strip's bottom become the next strip's rows above; swapping
        // pointers saves a copy.
        std::swap(above, below);
    }
    const bool full = out->format == ns_util::VIDEOFMT_I444;
    const int32_t cw = full ? w : w / 2, ch = full ? h : h / 2;
    for (int p = 1; p <= 2; ++p) {
        const int64_t is = in->stride[p], os = out->stride[p];
        const int32_t ix = full ? in->cropX : in->cropX / 2, iy = full ? in->cropY : in->cropY / 2;
        const int32_t oy = full ? out->cropY : out->cropY / 2;
        // Chroma gets the cross smoothing alone, with the luma threshold and no flattening.
        kernels_.SmoothCross(in->plane[p] + iy * is + ix, is, out->plane[p] + oy * os, os, cw, ch, t1);
    }
    return 0;
}

// ---------------------------------------------------------------- deringing

rvcCDering::~rvcCDering() { FreeBuffers(); }

// Also clears the remembered size, so the next Process allocates again and never trusts sizes of
// freed buffers.
void rvcCDering::FreeBuffers() {
    ns_util::rvcAlignedFree(copy_);
    ns_util::rvcAlignedFree(directions_);
    ns_util::rvcAlignedFree(strengths_);
    copy_ = nullptr;
    directions_ = strengths_ = nullptr;
    big_ = small_ = 0;
}

rvcResult rvcCDering::SetParam(int32_t id, const void* value) {
    if (id == 0) {
        // The pointer is kept, not the record, so the record and its arrays must outlive the
        // Process calls that use it. Null turns the QP gate off, and all inner blocks are
        // filtered.
        info_ = static_cast<const rvcMbQpInfo*>(value);
        return 0;
    }
    if (id == 0x70001) {
        if (value == nullptr) return Code(0xFFC5FFBF);
        return threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(const_cast<void*>(value)));
    }
    return Code(0xFFBDFFBB);
}

rvcResult rvcCDering::GetParam(int32_t id, void* out) {
    if (id != 0x80001) return Code(0xFFA8FFBB);
    if (out == nullptr) return Code(0xFFB4FFBF);
    *static_cast<int32_t*>(out) = 1;
    return 0;
}

// Both passes share this loop and the same gate, so a block skipped in the first is skipped in the
// second and its stale direction and strength are not read. Within a pass, jobs write separate
// rows and need no lock.
void rvcCDering::RunPass(const Job& job) {
    const int32_t W = job.width, H = job.height;
    // The job's rows as they come in: into the work copy before the
    // directional pass, into the target before the cross pass (which
    // overwrites the blocks it filters).
    for (int32_t y = job.first_row; y < job.end_row; ++y) {
        const uint8_t* s = job.src + y * job.src_stride;
        uint8_t* to = job.pass == 0 ? copy_ + int64_t(y) * W : job.dst + y * job.dst_stride;
        if (to != s) std::memcpy(to, s, size_t(W));
    }
    const int32_t bw = W / 8, bh = H / 8;
    const int32_t mbs_per_row = (W + 15) / 16;
    // Outer blocks are never filtered, since the kernels read up to 3 samples beyond a block; they
    // stay plain copies. For a height of 1080 there are 135 block rows, of which 1 to 133 are
    // filtered. A partial block row at the bottom is likewise just copied.
    const int32_t first = std::max(1, job.first_row / 8), end = std::min(job.end_row / 8, bh - 1);
    for (int32_t by = first; by < end; ++by)
        for (int32_t bx = 1; bx < bw - 1; ++bx) {
            if (info_) {
                // Four 8x8 blocks share one 16x16 macroblock. In a picture 1920 wide, block row 3,
                // column 5 belongs to entry 1 * 120 + 2 = 122.
                const int32_t mb = (by / 2) * mbs_per_row + bx / 2;
                // Kind 5 is judged by the picture's average QP, other kinds by their own entry,
                // with different limits.
                const bool pass = info_->mb_kinds[mb] == 5 ? info_->average_qp >= 30 : info_->mb_qps[mb] >= 28;
                if (!pass) continue;
            }
            const uint8_t* s = job.src + int64_t(by) * 8 * job.src_stride + bx * 8;
            uint8_t* c = copy_ + int64_t(by) * 8 * W + bx * 8;
            int32_t& d = directions_[by * bw + bx];
            int32_t& t = strengths_[by * bw + bx];
            if (job.pass == 0) {
                int32_t contrast = 0;
                kernels_.FindDirection(s, job.src_stride, &d, &contrast);
                if (contrast <= 0) {
                    t = 0;
                } else {
                    // k is the whole part of log2(contrast / 64), at most 12; the test for 64 also
                    // keeps zero away from __builtin_clz, where it is undefined. A contrast of
                    // 1000 gives 15, k = 3 and t = (7 * 26 + 8) >> 4 = 11. Strengths run from 7 to
                    // 26.
                    const int32_t k = contrast < 64 ? 0 : std::min(31 - __builtin_clz(uint32_t(contrast) >> 6), 12);
                    t = ((4 + k) * 26 + 8) >> 4;
                }
                // A block without contrast is marked with direction -1, which makes both filters
                // leave it as copied.
                if (t == 0) d = -1;
                kernels_.FilterDirectional(c, W, s, job.src_stride, t, d);
            } else {
                uint8_t* o = job.dst + int64_t(by) * 8 * job.dst_stride + bx * 8;
                kernels_.FilterCross(o, job.dst_stride, c, W, s, job.src_stride, t, d);
            }
        }
}

rvcResult rvcCDering::Run(void* job) {
    RunPass(*static_cast<const Job*>(job));
    return 0;
}

rvcResult rvcCDering::Process(const rvcVppPicDesc* in, rvcVppPicDesc* out) {
    if (in == nullptr || out == nullptr) return Code(0xFF22FFBF);
    if (in->cropWidth != out->cropWidth || in->cropHeight != out->cropHeight) return Code(0xFF1FFFBD);
    if (info_ && (!info_->mb_kinds || !info_->mb_qps)) return Code(0xFF19FFBF);
    const int32_t W = in->cropWidth, H = in->cropHeight;
    if (W <= 0 || H <= 0) return Code(0xFF1FFFBD);
    // Sizes are compared as longer and shorter side, so buffers made for 1920x1080 also serve
    // 1080x1920. A picture larger on either measure replaces them all.
    if (std::max(W, H) > big_ || std::min(W, H) > small_) {
        FreeBuffers();
        // One spare entry keeps the request above zero bytes when a side is under 8.
        const size_t blocks = size_t(H / 8) * size_t(W / 8) + 1;
        copy_ = static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(size_t(W) * size_t(H), ns_util::rvcTag(0x80009)));
        directions_ = static_cast<int32_t*>(ns_util::rvcAlignedMalloc(blocks * 4, ns_util::rvcTag(0x80009)));
        strengths_ = static_cast<int32_t*>(ns_util::rvcAlignedMalloc(blocks * 4, ns_util::rvcTag(0x80009)));
        if (!copy_ || !directions_ || !strengths_) {
            FreeBuffers();
            return Code(0xFF29FFF0);
        }
        big_ = std::max(W, H);
        small_ = std::min(W, H);
    }
    const uint8_t* sy = in->plane[0] + in->cropY * in->stride[0] + in->cropX;
    uint8_t* dy = out->plane[0] + out->cropY * out->stride[0] + out->cropX;
    const int32_t n = threads_.ThreadsForJob(8, ns_util::rvcPackSize(480, 270),
                                             ns_util::rvcPackSize(uint32_t(W), uint32_t(H)));
    Job base;
    base.src = sy;
    base.src_stride = in->stride[0];
    base.dst = dy;
    base.dst_stride = out->stride[0];
    base.width = W;
    base.height = H;
    if (n < 2) {
        // One block row at a time, while its rows are in the cache: the
        // directional pass of block row g, then the cross pass of row g - 1,
        // which reads the work copy two rows into its neighbours.
        jobs_ = 1;
        const int32_t groups = (H + 7) / 8;
        // One extra round runs the last cross pass. The order also matters when source and target
        // share the luma plane: the directional pass of row g reads 3 source rows of row g - 1,
        // which the cross pass then overwrites.
        for (int32_t g = 0; g <= groups; ++g) {
            Job j = base;
            if (g < groups) {
                j.first_row = 8 * g;
                j.end_row = std::min(8 * g + 8, H);
                j.pass = 0;
                RunPass(j);
            }
            if (g > 0) {
                j.first_row = 8 * (g - 1);
                j.end_row = std::min(8 * g, H);
                j.pass = 1;
                RunPass(j);
            }
        }
    } else {
        rvcResult r = 0;
        ns_util::rvcCThreadMgr* mgr = threads_.Acquire(std::min(n, 8), &r);
        if (ns_util::rvcFailed(r)) return r;
        if (mgr == nullptr) return Code(0xFE90FFEE);
        // Bands are whole block rows, so no 8x8 block is split between jobs. For a height of 1080
        // and n = 4, the band is 33 * 8 = 264 rows and the last job takes the remaining 288.
        const int32_t band = std::max(((H / 8) / n) * 8, 8);
        for (int32_t pass = 0; pass < 2; ++pass) {
            int32_t count = 0;
            for (int32_t row = 0; row < H && count < 8; ++count) {
                Job& j = jobs_table_[count];
                j = base;
                j.pass = pass;
                j.first_row = row;
                // A remainder shorter than a band joins the current job instead of becoming a
                // small one of its own.
                j.end_row = (count == n - 1 || H - (row + band) < band) ? H : row + band;
                row = j.end_row;
            }
            jobs_ = count;
            for (int32_t i = 0; i < count; ++i) {
                r = mgr->Run(this, &jobs_table_[i]);
                if (ns_util::rvcFailed(r)) {
                    // Jobs already started still point into jobs_table_ and the caller's planes,
                    // so they must end before the error is returned.
                    mgr->WaitAll(-1);
                    return r;
                }
            }
            // The cross pass reads the work copy two rows into the neighbouring bands, so the
            // whole directional pass must be finished first. The second wait lets no job outlive
            // Process.
            mgr->WaitAll(-1);
        }
    }
    // Chroma: copied unless the target already shares the source's planes.
    if (in->format == ns_util::VIDEOFMT_I420 || in->format == ns_util::VIDEOFMT_I444) {
        const bool full = out->format == ns_util::VIDEOFMT_I444;
        // Halved sizes round up, so an odd width or height keeps its last chroma column or row.
        const int32_t cw = full ? W : (W + 1) / 2, ch = full ? H : (H + 1) / 2;
        for (int p = 1; p <= 2; ++p) {
            const int32_t ix = full ? in->cropX : in->cropX / 2, iy = full ? in->cropY : in->cropY / 2;
            const int32_t ox = full ? out->cropX : out->cropX / 2, oy = full ? out->cropY : out->cropY / 2;
            const uint8_t* s = in->plane[p] + iy * in->stride[p] + ix;
            uint8_t* o = out->plane[p] + oy * out->stride[p] + ox;
            if (s == o) continue;
            for (int32_t y = 0; y < ch; ++y) std::memcpy(o + y * out->stride[p], s + y * in->stride[p], size_t(cw));
        }
    } else if (in->format == ns_util::VIDEOFMT_NV12) {
        const uint8_t* s = in->plane[1] + (in->cropY / 2) * in->stride[1];
        uint8_t* o = out->plane[1] + (out->cropY / 2) * out->stride[1];
        // Both chroma components are interleaved in one plane, so a row is W bytes long at half
        // the luma height.
        if (s != o)
            for (int32_t y = 0; y < H / 2; ++y) std::memcpy(o + y * out->stride[1], s + y * in->stride[1], size_t(W));
    }
    return 0;
}

rvcCPostDeblock* rvcCreatePostDeblock(uint32_t cpu_word) {
    const uint32_t family = (cpu_word >> 24) & 0xFF;
    // Family 0 wraps to 15 and gets the plain filter, while 1, 2, 17 and 18 pass. The plain object
    // ignores the vector bits altogether; deringing has no such family test.
    if ((cpu_word & ns_util::cpuflag::sse2) != 0 && ((family - 1) & 0xF) < 2)
        return new (std::nothrow) rvcCPostDeblockASM(cpu_word);
    return new (std::nothrow) rvcCPostDeblock(cpu_word);
}

rvcCPostDeblock* rvcCreatePostDeblock() { return rvcCreatePostDeblock(ns_util::rvc_cpu_flags()); }

rvcCDering* rvcCreateDering(uint32_t cpu_word) { return new (std::nothrow) rvcCDering(cpu_word); }

rvcCDering* rvcCreateDering() { return rvcCreateDering(ns_util::rvc_cpu_flags()); }

// The caller owns the returned object. Null means either an unknown id or a failed allocation, and
// the two cannot be told apart here.
rvcIPostFilter* rvcMakePostFilter(int32_t id, uint32_t cpu_word) {
    if (id == rvcCPostDeblock::kAlgoId) return rvcCreatePostDeblock(cpu_word);
    if (id == rvcCDering::kAlgoId) return rvcCreateDering(cpu_word);
    return nullptr;
}

}  // namespace ns_codec
