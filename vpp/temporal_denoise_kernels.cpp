/*
 * Computes box sums, threshold masks, gated medians, means and block differences on byte planes
 * one sample at a time, and chooses which implementation the process runs. The plain routines are
 * gathered in ref, which the AVX2 forms also call for widths they do not handle. On first use
 * forms() builds up to three tables, each a copy of the one before it with some entries replaced.
 * active() publishes the chosen table through an atomic pointer, and reselect() repeats the
 * choice.
 */
#include "vpp/temporal_denoise_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"
#include "vpp/special_kernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace ns_vpp::kernels::temporal_denoise {

// Indexed by the total weight, which starts at 4 for the current frame alone. Rounding down is
// made up for by the half weight added before the multiplication: for weight 5 and samples of 255,
// (1275 + 2) x 13107 >> 16 is 255.
const int32_t kMean5Reciprocals[15] = {0, 0, 0, 0, 16384, 13107, 10922, 9362, 8192, 7281, 6553, 5957, 5461, 5041, 4681};

}  // namespace ns_vpp::kernels::temporal_denoise

namespace ns_vpp::kernels::temporal_denoise_forms {

namespace {

// Keeps a running sum per column, so a sample costs one addition and one subtraction instead of 25
// reads. Entry c + 2 of colsum holds the five-row sum of column c. dst must not overlap src,
// because rows already written are read again when they leave the window.
void rvcCTemporalSpatialDenoise_kernel0_c(const uint8_t* src, uint8_t* dst, uint16_t* colsum, int32_t width,
                                          int32_t height, int64_t stride) {
    if (width <= 0 || height <= 0) return;
    std::memset(colsum, 0, static_cast<size_t>(std::max<int64_t>(stride, width + 4)) * sizeof(uint16_t));
    for (int32_t c = -2; c <= width + 1; ++c) {
        int32_t s = 0;
        for (int32_t r = -2; r <= 2; ++r) s += src[r * stride + c];
        colsum[c + 2] = static_cast<uint16_t>(s);
    }
    for (int32_t y = 0; y < height; ++y) {
        int32_t s = colsum[0] + colsum[1] + colsum[2] + colsum[3];
        for (int32_t x = 0; x < width; ++x) {
            s += colsum[x + 4];
            // 2621 / 65536 lies just under 1 / 25, so the result stays in a byte: the largest sum,
            // 25 x 255 = 6375, gives 254.
            dst[y * stride + x] = static_cast<uint8_t>((s * 2621) >> 16);
            s -= colsum[x];
        }
        // Moves the column sums from rows y - 2 .. y + 2 to y - 1 .. y + 3. It also runs after the
        // last row, which is why row height + 2 must be readable.
        const uint8_t* add = src + (y + 3) * stride;
        const uint8_t* drop = src + (y - 2) * stride;
        for (int32_t c = -2; c <= width + 1; ++c)
            colsum[c + 2] = static_cast<uint16_t>(colsum[c + 2] + add[c] - drop[c]);
    }
}

void rvcCTemporalSpatialDenoise_kernel1_c(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride,
                                          int32_t width, int32_t height) {
    if (width <= 1 || height <= 2) return;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            int32_t s = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) s += src[(y + dy) * src_stride + x + dx];
            dst[y * dst_stride + x] = static_cast<uint8_t>(std::min(255, s));
        }
}

void rvcCTemporalSpatialDenoise_kernel3_c(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride,
                                          const uint8_t* map, int64_t map_stride, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            dst[y * dst_stride + x] = src[y * src_stride + x] > map[(y >> 1) * map_stride + (x >> 1)] ? 1 : 0;
}

template <int Shift>
void mask_two(uint8_t* dst, int64_t dst_stride, const uint8_t* a, const uint8_t* b, int64_t src_stride,
              const uint8_t* map, int64_t map_stride, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t t = map[(y >> Shift) * map_stride + (x >> Shift)];
            // The cap at 254 lets a sample of 255 in b exceed the limit whatever the cell holds.
            // With t = 10 the limit is 90; with t = 29 it is 254 instead of 261.
            const int32_t limit = std::min(9 * t, 254);
            dst[y * dst_stride + x] = (a[y * src_stride + x] > t || b[y * src_stride + x] > limit) ? 1 : 0;
        }
}

void rvcCTemporalSpatialDenoise_kernel4_c(uint8_t* dst, int64_t dst_stride, const uint8_t* a, const uint8_t* b,
                                          int64_t src_stride, const uint8_t* map, int64_t map_stride, int32_t width,
                                          int32_t height) {
    mask_two<4>(dst, dst_stride, a, b, src_stride, map, map_stride, width, height);
}

void rvcCTemporalSpatialDenoise_kernel5_c(uint8_t* dst, int64_t dst_stride, const uint8_t* a, const uint8_t* b,
                                          int64_t src_stride, const uint8_t* map, int64_t map_stride, int32_t width,
                                          int32_t height) {
    mask_two<2>(dst, dst_stride, a, b, src_stride, map, map_stride, width, height);
}

void rvcCTemporalSpatialDenoise_kernel6_c(uint8_t* mask, const uint8_t* count, int64_t stride, int32_t width,
                                          int32_t height) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (count[y * stride + x] < 3) mask[y * stride + x] = 0;
}

void rvcCTemporalSpatialDenoise_kernel7_c(uint8_t* dst, int64_t dst_stride, const uint8_t* p0, const uint8_t* p1,
                                          const uint8_t* p2, const uint8_t* p3, int64_t src_stride, int32_t width,
                                          int32_t height) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int64_t i = y * src_stride + x;
            dst[y * dst_stride + x] = static_cast<uint8_t>((p0[i] + p1[i] + p2[i] + p3[i] + 2) >> 2);
        }
}

void rvcCTemporalSpatialDenoise_kernel8_c(uint8_t* dst, int64_t dst_stride, const uint8_t* prev, const uint8_t* cur,
                                          int64_t src_stride, int32_t width, int32_t height, int32_t threshold) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            dst[y * dst_stride + x] =
                gated_median_at(prev + y * src_stride + x, cur + y * src_stride + x, src_stride, threshold);
}

// The neighbours of prev and cur are read for motion from 20 to 199, so those two planes need a
// border of one sample; the other planes do not.
void rvcCTemporalSpatialDenoise_kernel9_c(uint8_t* dst, int64_t dst_stride, const uint8_t* p0, const uint8_t* p1,
                                          const uint8_t* prev, const uint8_t* cur, const uint8_t* motion,
                                          int64_t src_stride, int32_t width, int32_t height, int32_t threshold) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int64_t i = y * src_stride + x;
            const int32_t e = motion[i];
            uint8_t v;
            if (e < 20)
                v = static_cast<uint8_t>((p0[i] + p1[i] + prev[i] + cur[i] + 2) >> 2);
            else if (e < 200)
                v = gated_median_at(prev + i, cur + i, src_stride, threshold);
            else
                v = cur[i];
            dst[y * dst_stride + x] = v;
        }
}

void rvcCTemporalSpatialDenoise_kernel10_c(uint8_t* dst, int64_t dst_stride, const uint8_t* p0, const uint8_t* p1,
                                           const uint8_t* p2, const uint8_t* cur, const uint8_t* motion,
                                           int64_t src_stride, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int64_t i = y * src_stride + x;
            dst[y * dst_stride + x] =
                motion[i] >= 20 ? cur[i] : static_cast<uint8_t>((p0[i] + p1[i] + p2[i] + cur[i] + 2) >> 2);
        }
}

// absdiff is written with the stride of the inputs, so it must be laid out like a and b. The
// largest square sum, 256 x 255 x 255 = 16646400 for N = 16, fits an int32_t.
template <int N>
void diff_block(int32_t* sum, int32_t* sqsum, uint8_t* absdiff, const uint8_t* a, const uint8_t* b, int64_t stride) {
    int32_t s = 0, q = 0;
    for (int32_t y = 0; y < N; ++y)
        for (int32_t x = 0; x < N; ++x) {
            const int64_t i = y * stride + x;
            const int32_t d = a[i] - b[i];
            absdiff[i] = static_cast<uint8_t>(std::abs(d));
            s += d;
            q += d * d;
        }
    *sum = s;
    *sqsum = q;
}

// The statistics of an N x N block of r with the differences of s and t
// from it.
void rvcCTemporalSpatialDenoise_kernel11_c(int32_t* sum, int32_t* sqsum, uint8_t* absdiff, const uint8_t* a,
                                           const uint8_t* b, int64_t stride) {
    diff_block<16>(sum, sqsum, absdiff, a, b, stride);
}

void rvcCTemporalSpatialDenoise_kernel12_c(int32_t* sum, int32_t* sqsum, uint8_t* absdiff, const uint8_t* a,
                                           const uint8_t* b, int64_t stride) {
    diff_block<8>(sum, sqsum, absdiff, a, b, stride);
}

template <int N>
void block_stats(int32_t* stats, uint8_t* abs_sr, uint8_t* abs_tr, int64_t out_stride, const uint8_t* r,
                 const uint8_t* s, const uint8_t* t, int64_t in_stride) {
    int32_t sum[6] = {};
    for (int32_t y = 0; y < N; ++y)
        for (int32_t x = 0; x < N; ++x) {
            const int64_t i = y * in_stride + x;
            const int32_t v = r[i], a = s[i] - v, b = t[i] - v;
            abs_sr[y * out_stride + x] = static_cast<uint8_t>(std::abs(a));
            abs_tr[y * out_stride + x] = static_cast<uint8_t>(std::abs(b));
            sum[0] += v, sum[1] += a, sum[2] += b;
            sum[3] += v * v, sum[4] += a * a, sum[5] += b * b;
        }
    for (int k = 0; k < 6; ++k) stats[k] = sum[k];
}

void rvcCTemporalSpatialDenoise_kernel13_c(uint8_t* max_out, uint8_t* min_out, const uint8_t* src, int64_t stride,
                                           int32_t width, int32_t height) {
    // Neutral start values: the first sample becomes both extremes, and an empty area returns them
    // unchanged.
    uint8_t mx = 0, mn = 255;
    if (width > 0)
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                mx = std::max(mx, src[y * stride + x]);
                mn = std::min(mn, src[y * stride + x]);
            }
    *max_out = mx;
    *min_out = mn;
}

void rvcCTemporalSpatialDenoise_kernel14_c(uint8_t* dst, const uint8_t* m0, const uint8_t* m1, const uint8_t* m2,
                                           const uint8_t* m3, int64_t stride, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int64_t i = y * stride + x;
            dst[i] = (m0[i] | m1[i] | m2[i] | m3[i]) ? 1 : 0;
        }
}

// With the shifts used below both sizes return 16 times the mean absolute difference, so their
// results share a scale: a constant difference of 3 gives 768 >> 4 = 48 over 16 x 16 and 192 >> 2
// = 48 over 8 x 8.
template <int N, int Shift>
uint32_t sad(const uint8_t* a, int64_t a_stride, const uint8_t* b, int64_t b_stride) {
    uint32_t s = 0;
    for (int32_t y = 0; y < N; ++y)
        for (int32_t x = 0; x < N; ++x) s += static_cast<uint32_t>(std::abs(a[y * a_stride + x] - b[y * b_stride + x]));
    return s >> Shift;
}

uint32_t rvcCTemporalDenoise_kernel0_c(const uint8_t* a, int64_t a_stride, const uint8_t* b, int64_t b_stride) {
    return sad<16, 4>(a, a_stride, b, b_stride);
}

uint32_t rvcCTemporalDenoise_kernel1_c(const uint8_t* a, int64_t a_stride, const uint8_t* b, int64_t b_stride) {
    return sad<8, 2>(a, a_stride, b, b_stride);
}

// Treats a 2 x 2 luma block with its one U and one V sample as a unit. The cmp planes decide which
// older frames take part, and the avg planes supply the samples that are averaged, at the same
// offsets. An odd last row or column is left unwritten.
void rvcCTemporalDenoise_kernel3_c(temporal_denoise::frame_set& y_avg, temporal_denoise::frame_set& u_avg,
                                   temporal_denoise::frame_set& v_avg, temporal_denoise::frame_set& y_cmp,
                                   temporal_denoise::frame_set& u_cmp, temporal_denoise::frame_set& v_cmp, int64_t ls,
                                   int64_t cs, const uint8_t* y_thr, const uint8_t* u_thr, const uint8_t* v_thr,
                                   int64_t thr_stride, uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int64_t yds,
                                   int64_t uds, int64_t vds, int32_t width, int32_t height, const int32_t* recip) {
    if (width <= 0 || height <= 0) return;
    for (int32_t i = 0; 2 * i + 1 < height; ++i) {
        const uint8_t* yt = y_thr + ((2 * i) >> 4) * thr_stride;
        const uint8_t* ut = u_thr + ((2 * i) >> 4) * thr_stride;
        const uint8_t* vt = v_thr + ((2 * i) >> 4) * thr_stride;
        for (int32_t j = 0; 2 * j + 1 < width; ++j) {
            const int32_t tY = yt[(2 * j) >> 4], tU = ut[(2 * j) >> 4], tV = vt[(2 * j) >> 4];
            const int64_t l0 = 2 * i * ls + 2 * j, c0 = i * cs + j;
            const int64_t lum[4] = {l0, l0 + 1, l0 + ls, l0 + ls + 1};
            // The current frame takes part unconditionally, so the divisor is at least 4. If the
            // older frames are all rejected, the result is (4a + 2) >> 2, which is a itself.
            int32_t w_total = 4;
            int32_t S[6];
            for (int q = 0; q < 4; ++q) S[q] = 4 * y_avg[0][lum[q]];
            S[4] = 4 * u_avg[0][c0];
            S[5] = 4 * v_avg[0][c0];
            for (int k = 1; k <= 4; ++k) {
                bool in = true;
                for (int q = 0; q < 4; ++q) in = in && std::abs(y_cmp[k][lum[q]] - y_cmp[0][lum[q]]) <= tY;
                in = in && std::abs(u_cmp[k][c0] - u_cmp[0][c0]) <= tU && std::abs(v_cmp[k][c0] - v_cmp[0][c0]) <= tV;
                // One sample out of tolerance among the six rejects the frame for the whole block,
                // so luma and chroma mix the same frames.
                if (!in) continue;
                // Weights 4, 3, 2 and 1 from the most recent older frame to the oldest; with the
                // current frame they total at most 14, the last index of recip.
                const int32_t w = 5 - k;
                w_total += w;
                for (int q = 0; q < 4; ++q) S[q] += w * y_avg[k][lum[q]];
                S[4] += w * u_avg[k][c0];
                S[5] += w * v_avg[k][c0];
            }
            const int32_t r = recip[w_total], half = w_total >> 1;
            // Divides by the total weight through its reciprocal, rounding with half the weight.
            // With the five frames at 100: (1400 + 7) x 4681 >> 16 = 100.
            auto out = [&](int32_t s) { return static_cast<uint8_t>((r * (s + half)) >> 16); };
            y_dst[2 * i * yds + 2 * j] = out(S[0]);
            y_dst[2 * i * yds + 2 * j + 1] = out(S[1]);
            y_dst[(2 * i + 1) * yds + 2 * j] = out(S[2]);
            y_dst[(2 * i + 1) * yds + 2 * j + 1] = out(S[3]);
            u_dst[i * uds + j] = out(S[4]);
            v_dst[i * vds + j] = out(S[5]);
        }
    }
    // Moves the caller's frame pointers past the processed rows: a height of 16 moves luma by 16
    // strides and chroma by 8. The threshold and output pointers are passed by value, so a caller
    // working in bands must advance those itself.
    const int64_t pairs = height / 2;
    for (int k = 0; k < 5; ++k) {
        y_avg[k] += 2 * pairs * ls, y_cmp[k] += 2 * pairs * ls;
        u_avg[k] += pairs * cs, v_avg[k] += pairs * cs, u_cmp[k] += pairs * cs, v_cmp[k] += pairs * cs;
    }
}

}  // namespace

uint8_t Median9(const uint8_t v[9]) {
    uint8_t w[9];
    std::copy(v, v + 9, w);
    std::nth_element(w, w + 4, w + 9);
    return w[4];
}

// The centre difference is tested first, so neighbours are read only for samples that pass. With
// cur 100, prev 104 and threshold 8, a median of 103 is returned, while a median of 110 is too far
// from cur and gives 100.
uint8_t gated_median_at(const uint8_t* prev, const uint8_t* cur, int64_t s, int32_t threshold) {
    const int32_t c = cur[0];
    // Only the low byte counts, which matches the byte lanes of the AVX2 form. A low byte of 0
    // makes the first test return cur for any input.
    const int32_t t = threshold & 255;
    if (std::abs(prev[0] - c) >= t) return static_cast<uint8_t>(c);
    const uint8_t v[9] = {cur[0], cur[-s], cur[s], cur[-1], cur[1], prev[-s], prev[s], prev[-1], prev[1]};
    const int32_t m = Median9(v);
    return static_cast<uint8_t>(std::abs(c - m) >= t ? c : m);
}

// Initialised by position, so the order must follow the fields of table; swapping two entries of
// one type, such as kernel4 and kernel5, would still compile. plane_sum is null here and is set on
// the copy made by build_forms.
const temporal_denoise::table ref = {rvcCTemporalSpatialDenoise_kernel0_c,
                                     rvcCTemporalSpatialDenoise_kernel1_c,
                                     nullptr,
                                     rvcCTemporalSpatialDenoise_kernel3_c,
                                     rvcCTemporalSpatialDenoise_kernel4_c,
                                     rvcCTemporalSpatialDenoise_kernel5_c,
                                     rvcCTemporalSpatialDenoise_kernel6_c,
                                     rvcCTemporalSpatialDenoise_kernel7_c,
                                     rvcCTemporalSpatialDenoise_kernel8_c,
                                     rvcCTemporalSpatialDenoise_kernel9_c,
                                     rvcCTemporalSpatialDenoise_kernel10_c,
                                     rvcCTemporalSpatialDenoise_kernel11_c,
                                     rvcCTemporalSpatialDenoise_kernel12_c,
                                     rvcCTemporalSpatialDenoise_kernel13_c,
                                     rvcCTemporalSpatialDenoise_kernel14_c,
                                     rvcCTemporalDenoise_kernel0_c,
                                     rvcCTemporalDenoise_kernel1_c,
                                     rvcCTemporalDenoise_kernel3_c,
                                     block_stats<4>,
                                     block_stats<2>};

}  // namespace ns_vpp::kernels::temporal_denoise_forms

namespace ns_vpp::kernels::temporal_denoise {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
table g_ref;
kpl::kernels::form<fn> g_forms[3];

// Position 2 is the special method's plane sum, in the form the same CPU
// word selects there.
void shared_for(table& t, uint32_t needs) {
    // Takes a form whose requirements are a subset of needs. A later match replaces an earlier
    // one, and without a match plane_sum keeps its value.
    for (const auto& f : special::forms())
        if ((f.needs & needs) == f.needs) t.plane_sum = f.fn->plane_sum;
}

// The order matters: each table is copied from the finished one before it and then partly
// overwritten. Returning at the first level the CPU lacks keeps the valid entries contiguous from
// index 0, and the result is their count.
size_t build_forms() {
    size_t n = 0;
    g_ref = temporal_denoise_forms::ref;
    shared_for(g_ref, 0);
    g_forms[n++] = {"ref", 0, &g_ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = g_ref;
    temporal_denoise_forms::fill_sse2(g_sse2);
    shared_for(g_sse2, sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    // plane_sum is not selected again here, so this table carries the SSE2 choice.
    g_avx2 = g_sse2;
    temporal_denoise_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // A function-local static is initialised once even when several threads arrive together, so
    // build_forms does not run twice over the shared arrays.
    static const size_t count = build_forms();
    return {g_forms, count};
}

// The release store pairs with the acquire load in active(), so a thread that sees the pointer
// also sees the tables written before it.
void reselect() { g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release); }

// Chooses on the first call. Two threads may both find null and both select; the later store
// stands. A subsequent reselect changes what the next call returns, not a reference already held.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::temporal_denoise
