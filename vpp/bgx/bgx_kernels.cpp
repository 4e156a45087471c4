// The plain C++ reference of background extraction's kernels and the table
// of forms.
#include "vpp/bgx/bgx_kernels.h"

#include "common/platform/util/h/cpu_features.h"
#include "vpp/bgx/bgx_forms.h"
#include "vpp/kernel_choice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ns_vpp::kernels::bgx {

namespace {

// Compares the ten pairs among the four corners and the centre of a 16 x 16 block and keeps the
// largest differences. The first result is an absolute difference, the second a squared magnitude,
// so the two are not on the same scale.
void rvcCBackgroundExtraction_kernel0_c(uint16_t* luma_var, uint16_t* chroma_var, const uint8_t* r, const uint8_t* g,
                                        const uint8_t* b, int64_t stride) {
    const int64_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
    int32_t s[5][3];
    for (int i = 0; i < 5; ++i) {
        s[i][0] = r[at[i]];
        s[i][1] = g[at[i]];
        s[i][2] = b[at[i]];
    }
    int32_t max_l = 0, max_c = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) {
            const int32_t dr = s[j][0] - s[i][0], dg = s[j][1] - s[i][1], db = s[j][2] - s[i][2];
            const int32_t l = (dr + dg + db + 2) >> 2;
            const int32_t cr = (2 * dr - dg - db + 2) >> 2;
            const int32_t cg = (2 * dg - dr - db + 2) >> 2;
            const int32_t cb = (2 * db - dr - dg + 2) >> 2;
            // The clamp is needed to fit 16 bits: differences of 255, -255 and 0 give 191, -191
            // and 0, whose squares sum to 72962.
            const int32_t c2 = std::min(cr * cr + cg * cg + cb * cb, 65535);
            max_l = std::max(max_l, std::abs(l));
            max_c = std::max(max_c, c2);
        }
    *luma_var = static_cast<uint16_t>(max_l);
    *chroma_var = static_cast<uint16_t>(max_c);
}

// Copies a 16 x 16 luma block and its two 8 x 8 chroma blocks. Chroma strides are taken as half
// the luma strides, and source and destination must not overlap because memcpy is used.
void rvcCBackgroundExtraction_kernel2_c(uint8_t* dy, const uint8_t* sy, int64_t ds, int64_t ss, uint8_t* du,
                                        const uint8_t* su, uint8_t* dv, const uint8_t* sv) {
    for (int y = 0; y < 16; ++y) std::memcpy(dy + y * ds, sy + y * ss, 16);
    for (int y = 0; y < 8; ++y) {
        std::memcpy(du + y * (ds / 2), su + y * (ss / 2), 8);
        std::memcpy(dv + y * (ds / 2), sv + y * (ss / 2), 8);
    }
}

// The weights add up to 255 but the shift divides by 256, so at a = 0 a background of 255 would
// give (65025 + 128) >> 8 = 254. Exact returns the untouched input at both ends of the mask;
// without it, values above 128 lose one there.
template <bool Exact>
inline uint8_t mix(int32_t f, int32_t b, int32_t a) {
    if (Exact && a == 0) return static_cast<uint8_t>(b);
    if (Exact && a == 255) return static_cast<uint8_t>(f);
    return static_cast<uint8_t>((f * a + b * (255 - a) + 128) >> 8);
}

template <bool Exact>
void blend(uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, const uint8_t* fy, const uint8_t* fu, const uint8_t* fv,
           int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv, int64_t bs, const uint8_t* mask,
           int64_t ms) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) dy[y * ds + x] = mix<Exact>(fy[y * fs + x], by[y * bs + x], mask[y * ms + x]);
    const int64_t dc = ds / 2, fc = fs / 2, bc = bs / 2;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* m = mask + 2 * y * ms + 2 * x;
            // Chroma has one sample for four mask samples, so it uses their rounded mean: 255,
            // 255, 0, 0 gives 128. At a mask edge, luma may be pure foreground or background while
            // chroma is mixed.
            const int32_t a = (m[0] + m[1] + m[ms] + m[ms + 1] + 2) >> 2;
            du[y * dc + x] = mix<Exact>(fu[y * fc + x], bu[y * bc + x], a);
            dv[y * dc + x] = mix<Exact>(fv[y * fc + x], bv[y * bc + x], a);
        }
}

void rvcCBackgroundExtraction_kernel3_c(uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, const uint8_t* fy,
                                        const uint8_t* fu, const uint8_t* fv, int64_t fs, const uint8_t* by,
                                        const uint8_t* bu, const uint8_t* bv, int64_t bs, const uint8_t* mask,
                                        int64_t ms) {
    blend<true>(dy, du, dv, ds, fy, fu, fv, fs, by, bu, bv, bs, mask, ms);
}

// Averages the eight neighbours and leaves out the centre. It reads one sample beyond the N x N
// area on each side, and since results are written as it goes, the destination must not overlap
// the source.
template <int N>
void mean8(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const uint8_t* p = src + y * ss + x;
            const int32_t sum = p[-ss - 1] + p[-ss] + p[-ss + 1] + p[-1] + p[1] + p[ss - 1] + p[ss] + p[ss + 1];
            dst[y * ds + x] = static_cast<uint8_t>((sum + 4) >> 3);
        }
}

void rvcCBackgroundExtraction_kernel4_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    mean8<16>(dst, ds, src, ss);
}
void rvcCBackgroundExtraction_kernel5_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    mean8<4>(dst, ds, src, ss);
}

// Slot 10 on the plain level: the bilinear family's plain 4:1 box mean,
// (sum of the 4 x 4 samples + 8) >> 4, whose vector forms serve the slot on
// the other levels.
void rvcCBackgroundExtraction_kernel10_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t w,
                                         int32_t h) {
    bilinear::forms()[0].fn->down4to1(src, ss, dst, ds, w, h);
}

// Sums a 5 x 5 window around each of 4 x 4 samples, so two samples of margin must be readable on
// each side.
void rvcCBackgroundExtraction_kernel6_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    // Every sum first: the destination may be the source.
    int32_t sums[16];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            int32_t s = 0;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i) s += src[(y + j) * ss + x + i];
            sums[4 * y + x] = s;
        }
    // Multiplying by 41 and shifting by 10 stands in for a rounded division by 25. The largest
    // sum, 6375, gives 261887 >> 10 = 255, so the result fits a byte.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) dst[y * ds + x] = static_cast<uint8_t>((sums[4 * y + x] * 41 + 512) >> 10);
}

// Enlarges 4 x 4 samples to 16 x 16 by bilinear weighting. Each output blends its source sample
// with the neighbours on the side it leans to, so one sample of margin around the source is read.
void rvcCBackgroundExtraction_kernel9_c(uint8_t* dst, int64_t ds, const uint8_t* src, int64_t ss) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int p = 0; p < 4; ++p)
                for (int r = 0; r < 4; ++r) {
                    // Offsets -3/8, -1/8, 1/8, 3/8 from the source sample.
                    const int32_t fy2 = 2 * p - 3, fx2 = 2 * r - 3;
                    const int32_t sy = fy2 < 0 ? -1 : 1, sx = fx2 < 0 ? -1 : 1;
                    // Weights are in eighths on each axis, so a product of two is in 64ths, which
                    // the + 32 and >> 6 round away. For p = 0 the source row gets 5/8 and the row
                    // above 3/8.
                    const int32_t wy = fy2 < 0 ? -fy2 : fy2, wx = fx2 < 0 ? -fx2 : fx2;
                    const uint8_t* m = src + i * ss + j;
                    const int32_t v = (8 - wy) * (8 - wx) * m[0] + (8 - wy) * wx * m[sx] + wy * (8 - wx) * m[sy * ss] +
                                      wy * wx * m[sy * ss + sx] + 32;
                    dst[(4 * i + p) * ds + 4 * j + r] = static_cast<uint8_t>(v >> 6);
                }
}

void rvcCBackgroundExtraction_kernel11_c(uint16_t* dst, const uint8_t* a, const uint8_t* b, int64_t stride,
                                         int32_t rows, int32_t cols) {
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x)
            dst[y * stride + x] = static_cast<uint16_t>(a[y * stride + x] * b[y * stride + x]);
}

void rvcCBackgroundExtraction_kernel12_c(uint16_t* dst, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                         const uint8_t* m, int64_t stride) {
    // The order of the pairs is a contract: kernel13 reads its second-moment groups 4 to 12 in
    // this same order. The output is nine packed 8 x 8 planes, 576 values.
    const uint8_t* p[9][2] = {{r, r}, {g, g}, {b, b}, {r, g}, {r, b}, {g, b}, {r, m}, {g, m}, {b, m}};
    for (int t = 0; t < 9; ++t)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                dst[t * 64 + y * 8 + x] = static_cast<uint16_t>(p[t][0][y * stride + x] * p[t][1][y * stride + x]);
}

// Fits, for each of 16 cells, a linear model of the mask from R, G and B. Groups 0 to 3 hold the
// sums of R, G, B and the mask, groups 4 to 12 the product sums; scale turns sums into means and
// is chosen by column.
void rvcCBackgroundExtraction_kernel13_c(float* out, const int32_t* sums, const float* scale) {
    for (int i = 0; i < 16; ++i) {
        const float s = scale[i & 3];
        auto S = [&](int group) { return static_cast<float>(sums[group * 16 + i]); };
        const float mR = S(0) * s, mG = S(1) * s, mB = S(2) * s, mM = S(3) * s;
        // The 25 added to each variance keeps the matrix invertible in a flat window: with zero
        // covariances the determinant is 25 cubed, the three slopes come out 0 and the offset
        // equals the mean of the mask.
        const float vR = (S(4) * s - mR * mR) + 25.0f;
        const float vG = (S(5) * s - mG * mG) + 25.0f;
        const float vB = (S(6) * s - mB * mB) + 25.0f;
        const float cRG = S(7) * s - mR * mG, cRB = S(8) * s - mR * mB, cGB = S(9) * s - mG * mB;
        const float cRM = S(10) * s - mR * mM, cGM = S(11) * s - mG * mM, cBM = S(12) * s - mB * mM;
        // f, g1 and g2 are cofactors of the symmetric 3 x 3 matrix and o is the reciprocal of its
        // determinant. Regrouping the float operations would change the last bits of the result.
        const float f = vG * vB - cGB * cGB;
        const float g1 = cGB * cRB - vB * cRG;
        const float g2 = cGB * cRG - vG * cRB;
        const float o = 1.0f / ((cRG * g1 + vR * f) + cRB * g2);
        const float aR = ((f * o) * cRM + cGM * (g1 * o)) + cBM * (g2 * o);
        const float e = (cRB * cRG - cGB * vR) * o;
        const float aG = (((vR * vB - cRB * cRB) * o) * cGM + cRM * (g1 * o)) + e * cBM;
        const float aB = ((vR * vG - cRG * cRG) * o) * cBM + (cRM * (g2 * o) + cGM * e);
        out[i] = aR;
        out[16 + i] = aG;
        out[32 + i] = aB;
        out[48 + i] = ((mM - aR * mR) - aG * mG) - aB * mB;
    }
}

// Fills 181 radii, one per degree from 0 to 180, from two quarter ellipses: b to a over the first
// half, c to d over the second. The tables are read at 1 to 89; the entries at 0, 90 and 180 are
// set directly.
void rvcCBackgroundExtraction_kernel1_c(int16_t* out, int32_t a, int32_t b, int32_t c, int32_t d, const float* cos2,
                                        const float* sin2) {
    // Products in single precision, the root in double, its inverse in
    // single precision. A zero root (both semi-axes 0) counts as 1.
    auto radius = [&](int32_t p, int32_t q, int32_t k) {
        const float pq = static_cast<float>(p) * static_cast<float>(q);
        const float s = static_cast<float>(p) * static_cast<float>(p) * cos2[k] +
                        static_cast<float>(q) * static_cast<float>(q) * sin2[k];
        double root = std::sqrt(static_cast<double>(s));
        if (root == 0.0) root = 1.0;
        const float inv = 1.0f / static_cast<float>(root);
        return static_cast<int16_t>(static_cast<int32_t>(pq * inv + 0.5f));
    };
    out[0] = static_cast<int16_t>(b);
    // The two quarters meet at 90 with possibly different radii, so the middle entry is their
    // rounded mean.
    const int32_t mid = (a + 1 + c) >> 1;
    out[90] = static_cast<int16_t>(mid);
    out[180] = static_cast<int16_t>(d);
    for (int32_t k = 1; k < 90; ++k) {
        out[k] = radius(a, b, k);
        out[180 - k] = radius(c, d, k);
    }
    // Softens the step around 90 by moving two entries on each side toward the middle. With radii
    // near 20 before and 40 after, mid is 30, f is 5 and g is 2, and the row runs about 22, 25,
    // 30, 35, 38.
    const int32_t f = (c - mid) >> 1, g = f >> 1;
    out[89] = static_cast<int16_t>(out[89] + f);
    out[88] = static_cast<int16_t>(out[88] + g);
    out[91] = static_cast<int16_t>(out[91] - f);
    out[92] = static_cast<int16_t>(out[92] - g);
}

}  // namespace

// Packs a summary of 4 x 4 samples into one word: two bits each for the bottom, top, right and
// left edges from bit 0 up, the state of the whole block at bit 8, and the number of samples below
// 16 from bit 16.
uint32_t block_word(const uint8_t* a, int64_t stride) {
    // Takes the sum of four samples: 0 for nearly empty, 1 for nearly full (a mean above 251), 2
    // for anything between.
    auto edge = [](int32_t s) { return static_cast<uint32_t>(s < 16 ? 0 : (s > 1004 ? 1 : 2)); };
    int32_t sum = 0, low = 0, side[4] = {};
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            const int32_t v = a[y * stride + x];
            sum += v;
            low += v < 16 ? 1 : 0;
            if (x == 0) side[0] += v;
            if (x == 3) side[1] += v;
            if (y == 0) side[2] += v;
            if (y == 3) side[3] += v;
        }
    // 4080 is 16 * 255, so state 1 means that the whole block is at 255. Such a block gives 0x155,
    // and an all-zero block gives 0x100000.
    const uint32_t state = sum == 0 ? 0 : (sum == 4080 ? 1 : 2);
    return edge(side[3]) | (edge(side[2]) << 2) | (edge(side[1]) << 4) | (edge(side[0]) << 6) | (state << 8) |
           (static_cast<uint32_t>(low) << 16);
}

// Runs the blend without the shortcuts for mask 0 and 255, so at those values it can come out one
// lower than kernel3; elsewhere the two agree.
void blend_vector_model(uint8_t* dy, uint8_t* du, uint8_t* dv, int64_t ds, const uint8_t* fy, const uint8_t* fu,
                        const uint8_t* fv, int64_t fs, const uint8_t* by, const uint8_t* bu, const uint8_t* bv,
                        int64_t bs, const uint8_t* mask, int64_t ms) {
    blend<false>(dy, du, dv, ds, fy, fu, fv, fs, by, bu, bv, bs, mask, ms);
}

}  // namespace ns_vpp::kernels::bgx

namespace ns_vpp::kernels::bgx_forms {
// Serves both as the plain form and as the base that build_forms copies, so a slot that no vector
// filler replaces keeps its plain function. The 4:1 reduction is not in this table; SlotsFor adds
// it.
const bgx::table ref = {.block_sampler = bgx::rvcCBackgroundExtraction_kernel0_c,
                        .copy_mb = bgx::rvcCBackgroundExtraction_kernel2_c,
                        .blend_mb = bgx::rvcCBackgroundExtraction_kernel3_c,
                        .mean8_16 = bgx::rvcCBackgroundExtraction_kernel4_c,
                        .mean8_4 = bgx::rvcCBackgroundExtraction_kernel5_c,
                        .mean25_4 = bgx::rvcCBackgroundExtraction_kernel6_c,
                        .expand4 = bgx::rvcCBackgroundExtraction_kernel9_c,
                        .products = bgx::rvcCBackgroundExtraction_kernel11_c,
                        .tiles = bgx::rvcCBackgroundExtraction_kernel12_c,
                        .solve = bgx::rvcCBackgroundExtraction_kernel13_c,
                        .radius_row = bgx::rvcCBackgroundExtraction_kernel1_c,
                        .key_mask = bgx_plain::rvcCBackgroundExtraction_kernel7_c,
                        .band_mask = bgx_plain::rvcCBackgroundExtraction_kernel8_c,
                        .apply_each = bgx_plain::rvcCBackgroundExtraction_kernel14_c,
                        .window_sums8 = bgx_plain::rvcCBackgroundExtraction_kernel15_c,
                        .window_sums16 = bgx_plain::rvcCBackgroundExtraction_kernel16_c,
                        .solve_planes = bgx_plain::rvcCBackgroundExtraction_kernel17_c,
                        .apply_one = bgx_plain::rvcCBackgroundExtraction_kernel18_c,
                        .box_sums8 = bgx_plain::rvcCBackgroundExtraction_kernel19_c,
                        .box_sums16 = bgx_plain::rvcCBackgroundExtraction_kernel20_c,
                        .copy_rows = bgx_plain::rvcCBackgroundExtraction_kernel21_c,
                        .sad3 = bgx_plain::rvcCBackgroundExtraction_kernel22_c,
                        .temporal_blend = bgx_plain::rvcCBackgroundExtraction_kernel23_c,
                        .temporal_diff = bgx_plain::rvcCBackgroundExtraction_kernel24_c,
                        .accumulate = bgx_plain::rvcCBackgroundExtraction_kernel25_c,
                        .match_flags = bgx_plain::rvcCBackgroundExtraction_kernel26_c,
                        .window_counts = bgx_plain::rvcCBackgroundExtraction_kernel27_c,
                        .key_weight = bgx_plain::rvcCBackgroundExtraction_kernel29_c,
                        .remove_spill = bgx_plain::rvcCBackgroundExtraction_kernel30_c};
}  // namespace ns_vpp::kernels::bgx_forms

namespace ns_vpp::kernels::bgx {

namespace {

#if defined(__x86_64__)
// These need static storage because g_forms keeps pointers to them.
table g_sse2_table, g_avx2_table;
#endif
kpl::kernels::form<fn> g_forms[3];

// Lists the forms from plain to most demanding and returns the count. An early return ends the
// list at the last level the machine has, so later entries of g_forms are not exposed.
size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &bgx_forms::ref};
#if defined(__x86_64__)
    if (!rvcMachineHas(kpl::cpu::sse2)) return n;
    // The copy must come before the fillers, which overwrite slots in it.
    g_sse2_table = bgx_forms::ref;
    bgx_forms::fill_sse2(g_sse2_table);
    bgx_forms::fill_mask_sse2(g_sse2_table);
    bgx_forms::fill_guided_sse2(g_sse2_table);
    bgx_forms::fill_temporal_sse2(g_sse2_table);
    bgx_forms::fill_key_mask_sse2(g_sse2_table);
    g_forms[n++] = {"sse2", kpl::cpu::sse2, &g_sse2_table};
    using namespace kpl::cpu;
    // The whole set of features is asked for at once, since the form's entry names all five;
    // otherwise the list ends at sse2. The qualifier on fma keeps it apart from the C library
    // function of that name.
    if (!rvcMachineHas(sse2 | avx | avx2 | kpl::cpu::fma | bmi2)) return n;
    // Starts from the finished SSE2 table, so a slot without an AVX2 function falls back to the
    // SSE2 one, not to the plain one.
    g_avx2_table = g_sse2_table;
    bgx_forms::fill_avx2(g_avx2_table);
    bgx_forms::fill_mask_avx2(g_avx2_table);
    bgx_forms::fill_guided_avx2(g_avx2_table);
    bgx_forms::fill_temporal_avx2(g_avx2_table);
    bgx_forms::fill_key_mask_avx2(g_avx2_table);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | kpl::cpu::fma | bmi2, &g_avx2_table};
#endif
    return n;
}

// Null until the first call of active or reselect.
std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

const table& plain() { return bgx_forms::ref; }

std::span<const kpl::kernels::form<fn>> forms() {
    // Initialising a local static runs build_forms once, even when several threads arrive
    // together; later calls only read the tables.
    static const size_t count = build_forms();
    return {g_forms, count};
}

// Repeats the choice from the current cpu_features and publishes it. The release store pairs with
// the acquire loads in active.
void reselect() { g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release); }

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Two threads may both find null and both choose; each stores a choice made from the same
    // list, so no lock is taken.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

// Chooses from the given feature word and leaves g_active alone, so a caller can ask for a lower
// level without changing what active returns. Each kernel family is chosen separately, and their
// levels can differ.
slots SlotsFor(uint32_t rvc_word) {
    const auto& own = rvcChooseForm(forms(), rvc_word);
    const auto& shared = rvcChooseForm(bilinear::forms(), rvc_word);
    const auto& colour = rvcChooseForm(color::forms(), rvc_word);
    slots s;
    s.block_sampler = own.fn->block_sampler;
    s.copy_mb = own.fn->copy_mb;
    s.blend_mb = own.fn->blend_mb;
    s.mean8_16 = own.fn->mean8_16;
    s.mean8_4 = own.fn->mean8_4;
    s.mean25_4 = own.fn->mean25_4;
    s.expand4 = own.fn->expand4;
    s.products = own.fn->products;
    s.tiles = own.fn->tiles;
    s.solve = own.fn->solve;
    s.radius_row = own.fn->radius_row;
    s.key_mask = own.fn->key_mask;
    s.band_mask = own.fn->band_mask;
    s.apply_each = own.fn->apply_each;
    s.window_sums8 = own.fn->window_sums8;
    s.window_sums16 = own.fn->window_sums16;
    s.solve_planes = own.fn->solve_planes;
    s.apply_one = own.fn->apply_one;
    s.box_sums8 = own.fn->box_sums8;
    s.box_sums16 = own.fn->box_sums16;
    s.copy_rows = own.fn->copy_rows;
    s.sad3 = own.fn->sad3;
    s.temporal_blend = own.fn->temporal_blend;
    s.temporal_diff = own.fn->temporal_diff;
    s.accumulate = own.fn->accumulate;
    s.match_flags = own.fn->match_flags;
    s.window_counts = own.fn->window_counts;
    s.key_weight = own.fn->key_weight;
    s.remove_spill = own.fn->remove_spill;
    s.upsample2x = rvcChooseForm(special::forms(), rvc_word).fn->upsample2x;
    s.planar_to_i420 = colour.fn->planar_to_i420[1];
    // The comparison of table pointers detects the plain bilinear form, for which the local
    // wrapper is used; it calls that same form's down4to1. On other levels the function is taken
    // directly.
    s.down4 = shared.fn == bilinear::forms()[0].fn ? rvcCBackgroundExtraction_kernel10_c : shared.fn->down4to1;
    // The name is that of this family's form alone; it does not tell which levels the bilinear,
    // colour and special slots came from.
    s.form = own.name;
    return s;
}

}  // namespace ns_vpp::kernels::bgx
