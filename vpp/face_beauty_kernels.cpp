/*
 * Runs the per-sample arithmetic of skin smoothing in portable code and picks, at run time, the
 * fastest table of equivalent routines the processor can run. The plain routines fill `ref`;
 * build_forms() starts from that table and replaces entries set by set, so a table in the list has
 * no empty entry. The first forms() call builds the list, reselect() publishes one entry through
 * an atomic pointer, and active() selects on first use.
 */
#include "vpp/face_beauty_forms.h"

#include "common/platform/util/h/cpu_features.h"
#include "vpp/kernel_choice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace ns_vpp::kernels::beauty_forms {

namespace {

uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// The averaging kernels read their 16-bit planes as unsigned values.
int32_t u16(int16_t v) { return static_cast<uint16_t>(v); }

void add_detail(const uint8_t* y, int64_t ys, const uint8_t* d, int64_t ds, uint8_t* dst, int64_t os, int32_t w,
                int32_t h, int32_t gain) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) dst[r * os + c] = clamp8(((y[r * ys + c] + d[r * ds + c] - 128) * gain) >> 6);
}

void detail_weight(const uint8_t* g, const uint8_t* yh, const uint8_t* mean, int64_t s, uint8_t* dst, int64_t ds,
                   int32_t w, int32_t h, int32_t slope, int32_t offset) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const int64_t i = r * s + c;
            // 256 is full weight. With slope -64, offset 512 and a distance of 6, wt is 128; a
            // difference of 10 then stores 5 + 128 = 133.
            const int32_t wt = std::clamp(offset + slope * std::abs(mean[i] - yh[i]), 0, 256);
            dst[r * ds + c] = clamp8(((wt * (g[i] - yh[i])) >> 8) + 128);
        }
}

void skin_probability(const uint8_t* y, const uint8_t* u, const uint8_t* v, int64_t s, uint8_t* prob, int64_t ps,
                      int32_t w, int32_t h, const float* m) {
    // Floor and ceiling both round so that t below can only shrink; the vector forms must round
    // alike to give the same bytes.
    const int32_t m3 = static_cast<int32_t>(std::floor(m[3])), m4 = static_cast<int32_t>(std::ceil(m[4]));
    const int32_t m5 = static_cast<int32_t>(m[5]), m6 = static_cast<int32_t>(m[6]), m7 = static_cast<int32_t>(m[7]);
    const int32_t m8 = static_cast<int32_t>(m[8]);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const int64_t i = r * s + c;
            const int32_t Y = y[i], U = u[i], V = v[i];
            const int32_t rr = m5 + ((101 * V) >> 7) - U;
            // t is positive only when rr lies outside -m4..-m3. With m3 = -20 and m4 = 15, rr = 30
            // gives 10, rr = -18 gives 3, and rr = 5 gives nothing.
            const int32_t t = rr <= 0 ? -m4 - rr : rr + m3;
            const int32_t uu = m7 - ((101 * V + 72 * Y) >> 7);
            const int32_t vv = ((72 * Y) >> 7) + U + m6;
            // A sample within all the bounds scores 128. With m8 = -8, a total excess of 10 leaves
            // 48, and 16 or more leaves 0.
            const int32_t p = m8 * (std::max(t, 0) + std::max(uu, 0) + std::max(vv, 0)) + 128;
            prob[r * ps + c] = static_cast<uint8_t>(std::clamp(p, 0, 128));
        }
}

void mask_falloff(const uint8_t* prob, int64_t ps, const int32_t* cols, const int32_t* rows, uint8_t* mask,
                  int64_t ms, int32_t w, int32_t h) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            // Full weight up to a column and row sum of 128, half at 256, nothing from 383 on.
            const int32_t f = std::clamp((384 - cols[c] - rows[r]) >> 1, 0, 128);
            uint8_t& m = mask[r * ms + c];
            // The old mask value takes part, so the plane must hold defined values before the
            // first call; further calls can raise a sample but not lower it.
            m = static_cast<uint8_t>(std::max<int32_t>(m, (f * prob[r * ps + c]) >> 7));
        }
}

void guided_coefficients(const uint16_t* var, const uint8_t* skin, const uint8_t* smooth, int64_t s, uint8_t* a,
                         uint8_t* b, int64_t abs_, int32_t w, int32_t h, float scale, float eps) {
    // The floor keeps the quotient defined at zero variance, where V + e would otherwise be 0 when
    // eps is 0.
    const float e = std::max(eps, 0.000001f);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const int64_t i = r * s + c;
            const float V = var[i];
            const int32_t q = static_cast<int32_t>(V * scale / (V + e));
            // q = 200 with skin 128 gives t = -55, so a = 200, and smooth = 100 gives b = 21. Skin
            // 0 gives a = 255 and b = 0, which leaves the sample out of the smoothing.
            const int32_t t = q < 256 ? ((q - 255) * skin[i]) >> 7 : 0;
            a[r * abs_ + c] = static_cast<uint8_t>(255 + t);
            b[r * abs_ + c] = static_cast<uint8_t>((-t * smooth[i]) >> 8);
        }
}

void transpose_to16(const uint8_t* src, int64_t ss, int32_t w, int32_t h, uint8_t* gt, int64_t gs, int16_t* c0,
                    int16_t* c1, int64_t cs) {
    // w and h describe the source, so a destination row holds h samples and both gs and cs must be
    // at least h.
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const uint8_t v = src[r * ss + c];
            gt[c * gs + r] = v;
            c0[c * cs + r] = c1[c * cs + r] = static_cast<int16_t>(v * 128);
        }
}

void edge_recursive(int16_t* v, int64_t vs, const uint8_t* g, int64_t gs, int32_t w, int32_t h, int32_t c1,
                    int32_t c2, int32_t dir) {
    // The starting row is left as it is and seeds the recursion. With h = 1 both directions begin
    // at their end and change nothing.
    const int32_t first = dir > 0 ? 1 : h - 2, end = dir > 0 ? h : -1;
    for (int32_t r = first; r != end; r += dir) {
        int16_t* cur = v + r * vs;
        // This row has already been filtered in this pass, which is how smoothing carries beyond
        // one neighbour.
        const int16_t* prev = v + (r - dir) * vs;
        const uint8_t* gc = g + r * gs;
        const uint8_t* gp = g + (r - dir) * gs;
        for (int32_t c = 0; c < w; ++c) {
            const int32_t D = gc[c] - gp[c];
            const int32_t k = c1 - c2 * std::abs(D);
            // A negative k would push the sample away from its neighbour, so a large guide step
            // leaves it untouched.
            if (k < 0) continue;
            const int32_t e = D < 0 ? 16 : D < 8 ? 16 - 2 * D : 0;
            // The sample moves by k * e / 32768 of the difference. With c1 = 1024, c2 = 64 and D =
            // -4, k * e is 768 * 16 = 12288, so 12800 beside 11200 becomes 12200.
            cur[c] = static_cast<int16_t>(cur[c] - ((k * e * (cur[c] - prev[c]) + 16384) >> 15));
        }
    }
}

void average_transpose(const int16_t* x, const int16_t* y, int64_t s, int32_t w, int32_t h, int16_t* dst,
                       int64_t ds) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            dst[c * ds + r] = static_cast<int16_t>((u16(x[r * s + c]) + u16(y[r * s + c]) + 1) >> 1);
}

// One shift by 8 both halves the sum and removes the factor of 128: two values of 12800 give 100.
void average_to8(const int16_t* x, const int16_t* y, int64_t s, int32_t w, int32_t h, uint8_t* dst, int64_t ds) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            dst[r * ds + c] = static_cast<uint8_t>(std::min(255, (u16(x[r * s + c]) + u16(y[r * s + c]) + 128) >> 8));
}

}  // namespace

// The initialisers are positional and must follow the member order of beauty::table.
const beauty::table ref = {add_detail,     detail_weight,  skin_probability,  mask_falloff, guided_coefficients,
                           transpose_to16, edge_recursive, average_transpose, average_to8};

}  // namespace ns_vpp::kernels::beauty_forms

namespace ns_vpp::kernels::beauty {

namespace {

// A vector form's table is the table below it with the positions the form
// has overwritten; a table is made only on a processor that has its set.
#if defined(__x86_64__)
table g_sse2, g_sse41, g_avx2;
#endif
// Room for the plain form and three vector forms; another form needs a larger array.
kpl::kernels::form<fn> g_forms[4];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &beauty_forms::ref};
#if defined(__x86_64__)
    namespace cpu = kpl::cpu;
    constexpr uint32_t sse2 = cpu::sse2, sse41 = cpu::sse2 | cpu::ssse3 | cpu::sse41;
    constexpr uint32_t avx2 = sse41 | cpu::avx | cpu::avx2 | cpu::fma | cpu::bmi2;
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = beauty_forms::ref;
    beauty_forms::fill_sse2(g_sse2);
    beauty_forms::fill_sse2_mask(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse41)) return n;
    // The copy must follow both SSE2 fills, or this table would keep plain routines for the
    // positions they replace.
    g_sse41 = g_sse2;
    beauty_forms::fill_sse41_smooth(g_sse41);
    g_forms[n++] = {"sse41", sse41, &g_sse41};
    if (!rvcMachineHas(avx2)) return n;
    g_avx2 = g_sse41;
    beauty_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", avx2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

const table& plain() { return beauty_forms::ref; }

std::span<const kpl::kernels::form<fn>> forms() {
    // The local static makes concurrent first callers wait for one build, so the tables are
    // complete before the span is returned.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    // The stored address points into g_forms, which lives as long as the program, so a reference
    // from active() outlasts a later reselect().
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Threads that arrive here together may each select, but the tables are still built once.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::beauty
