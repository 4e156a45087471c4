/*
 * Holds the scalar routines of the guided chroma up-sampler and chooses the table of routines that
 * suits the processor. Within a block, the statistics routine produces the sums from which
 * prediction derives a slope and an intercept per chroma sample, and the flags written by
 * prediction tell the merge which 2x2 groups to replace. The tables are built once on the first
 * call of forms(), each faster one starting as a copy of the one before it. active() makes a
 * choice on first use and publishes it through an atomic pointer, which reselect() can replace
 * later.
 */
#include "vpp/chroma_guided_forms.h"
#include "vpp/dcc_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cmath>

namespace ns_vpp::kernels::chroma_guided_forms {

// For a flat area with luma 10 and chroma 20, SL = 90, SC = 180 and XLC = 1800, so A and As are 0
// and Bs is 10240. The prediction is then (10240 + 256) >> 9 = 20.
void even_rounding_coefficients(int32_t vl, int32_t xlc, int32_t sl, int32_t sc, int64_t& A, int64_t& As, int64_t& Bs) {
    A = 9 * int64_t{xlc} - int64_t{sl} * sc;
    // The added constant keeps the divisor positive when the luma is flat and vl is 0.
    const double as = 512.0 * static_cast<double>(A) / (vl + 105.3405);
    const double bs = (512.0 * sc - sl * as) * 0.1111111111111111;
    // The default rounding mode: nearest, halves to even.
    As = static_cast<int64_t>(std::nearbyint(as)), Bs = static_cast<int64_t>(std::nearbyint(bs));
}

namespace {

void rvcCChromaUpsample_kernel0_c(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = s + 2 * y * ss;
        const uint8_t* b = a + ss;
        for (int32_t x = 0; x < w; ++x)
            d[y * ds + x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}

// A spread of exactly 4 is still inactive, while 95..100 is active because 95 lies below 96. An
// empty block leaves hi - lo at -255 and returns 0.
uint8_t rvcCChromaUpsample_kernel2_c(const uint8_t* p, int64_t st, int32_t w, int32_t h) {
    int lo = 255, hi = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int v = p[y * st + x];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    return hi - lo > 4 && (hi > 160 || lo < 96) ? 1 : 0;
}

// The prediction with a coefficient rule: the plain one or the SSE4.2 level's.
template <class Coefficients>
int32_t predict_with(Coefficients coefficients, const int32_t* vl, const int32_t* ec, const int32_t* xlc,
                     const uint16_t* sl, const uint16_t* sc, int32_t rl, int32_t w, int32_t h, const uint8_t* luma,
                     int64_t ls, uint8_t* dst, int64_t ds, uint8_t* flags) {
    int32_t failed = 0;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            // The statistics are indexed with the row length rl, but the flags below are packed
            // with w entries a row. A merge reading them must be given that same w as its flag row
            // length.
            const int32_t i = r * rl + c;
            int64_t A, As, Bs;
            coefficients(vl[i], xlc[i], sl[i], sc[i], A, As, Bs);
            bool in_range = true;
            for (int32_t dy = 0; dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx) {
                    const int64_t Y = luma[(2 * r + dy) * ls + 2 * c + dx];
                    // The coefficients carry a scale of 512, so adding 256 before the shift rounds
                    // to the nearest value.
                    const int64_t v = (As * Y + Bs + 256) >> 9;
                    // Tested before the clamp below, since a clamped value would look in range.
                    in_range = in_range && v >= 0 && v <= 255;
                    dst[(2 * r + dy) * ds + 2 * c + dx] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            const int64_t VC = 9 * int64_t{ec[i]} - int64_t{sc[i]} * sc[i];
            // As A is about 512 A^2 / VL, so the last test roughly asks for a squared correlation
            // above 192 / 512 = 0.375, with the constant making it stricter where the chroma
            // varies little. Strongly varying luma or a zero slope passes without it.
            const bool fit = vl[i] > 5625 || As == 0 || As * A > 192 * VC + 20225;
            // Only a failed fit sets the block's result. A clamped output clears its own flag but
            // leaves the result alone, so 0 does not mean that every flag is 1.
            if (!fit) failed = 1;
            flags[r * w + c] = fit && in_range ? 1 : 0;
        }
    return failed;
}

// Unlike the even-rounding rule, this scales by 512 after the divisions, and llround takes halves
// away from zero. The order of operations matters for values close to a half.
void plain_coefficients(int32_t vl, int32_t xlc, int32_t sl, int32_t sc, int64_t& A, int64_t& As, int64_t& Bs) {
    A = 9 * int64_t{xlc} - int64_t{sl} * sc;
    const double a = static_cast<double>(A) / (vl + 105.3405);
    const double b = (sc - a * sl) / 9;
    As = std::llround(512 * a), Bs = std::llround(512 * b);
}

// Gives the template instance the signature that the table's predict position expects.
int32_t predict_even(const int32_t* vl, const int32_t* ec, const int32_t* xlc, const uint16_t* sl, const uint16_t* sc,
                     int32_t rl, int32_t w, int32_t h, const uint8_t* luma, int64_t ls, uint8_t* dst, int64_t ds,
                     uint8_t* flags) {
    return predict_with(even_rounding_coefficients, vl, ec, xlc, sl, sc, rl, w, h, luma, ls, dst, ds, flags);
}

int32_t rvcCChromaUpsample_kernel3_c(const int32_t* vl, const int32_t* ec, const int32_t* xlc, const uint16_t* sl,
                                     const uint16_t* sc, int32_t rl, int32_t w, int32_t h, const uint8_t* luma,
                                     int64_t ls, uint8_t* dst, int64_t ds, uint8_t* flags) {
    return predict_with(plain_coefficients, vl, ec, xlc, sl, sc, rl, w, h, luma, ls, dst, ds, flags);
}

void rvcCChromaUpsample_kernel4_c(uint8_t* d, int64_t ds, const uint8_t* t, int64_t ts, const uint8_t* flags,
                                  int32_t fl, int32_t w, int32_t h) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            // A set flag keeps what the destination already holds, so the prediction must be in
            // place there before the merge.
            if (flags[r * fl + c]) continue;
            for (int32_t dy = 0; dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx) d[(2 * r + dy) * ds + 2 * c + dx] = t[(2 * r + dy) * ts + 2 * c + dx];
        }
}

void rvcCChromaUpsample_kernel5_c(uint8_t* d, int64_t ds, const uint8_t* s, int64_t ss, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t v = s[y * ss + x];
            d[2 * y * ds + 2 * x] = d[2 * y * ds + 2 * x + 1] = d[(2 * y + 1) * ds + 2 * x] = d[(2 * y + 1) * ds + 2 * x + 1] = v;
        }
}

// Reads one sample beyond the block on every side of both planes, so L and C must point inside a
// readable border.
void rvcCChromaUpsample_kernel6_c(const uint8_t* L, int64_t ls, const uint8_t* C, int64_t cs, uint16_t* sl, int32_t* vl,
                                  uint16_t* sc, int32_t* ec, int32_t* xlc, int32_t w, int32_t h) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            int32_t s_l = 0, s_c = 0, s_ll = 0, s_cc = 0, s_lc = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t l = L[(r + dy) * ls + c + dx], ch = C[(r + dy) * cs + c + dx];
                    s_l += l, s_c += ch, s_ll += l * l, s_cc += ch * ch, s_lc += l * ch;
                }
            // Rows are kRowLength entries apart whatever w is; a width above 8 would make them
            // overlap.
            const int32_t i = r * chroma_guided::kRowLength + c;
            // Nine samples sum to at most 2295, which fits 16 bits.
            sl[i] = static_cast<uint16_t>(s_l);
            sc[i] = static_cast<uint16_t>(s_c);
            // The luma spread is finished here, but ec stays a raw sum of squares, and the
            // prediction forms 9 EC - SC^2 itself.
            vl[i] = 9 * s_ll - s_l * s_l;
            ec[i] = s_cc;
            xlc[i] = s_lc;
        }
}

}  // namespace

// The up-sampler position is null here. build_forms fills it in its own copy, so callers should go
// through forms() or active().
const chroma_guided::table ref = {rvcCChromaUpsample_kernel0_c, nullptr,
                                  rvcCChromaUpsample_kernel2_c, rvcCChromaUpsample_kernel3_c,
                                  rvcCChromaUpsample_kernel4_c, rvcCChromaUpsample_kernel5_c,
                                  rvcCChromaUpsample_kernel6_c, rvcCChromaUpsample_kernel6_c};
const chroma_guided::table ref_even = {rvcCChromaUpsample_kernel0_c, nullptr,
                                       rvcCChromaUpsample_kernel2_c, predict_even,
                                       rvcCChromaUpsample_kernel4_c, rvcCChromaUpsample_kernel5_c,
                                       rvcCChromaUpsample_kernel6_c, rvcCChromaUpsample_kernel6_c};

}  // namespace ns_vpp::kernels::chroma_guided_forms

namespace ns_vpp::kernels::chroma_guided {

namespace {

table g_ref, g_ref_even;
#if defined(__x86_64__)
table g_sse2, g_sse42;
#endif
// One entry each for the plain, SSE2 and SSE4.2 tables; a further form needs a larger array.
kpl::kernels::form<fn> g_forms[3];

special::resample_fn upsampler_for(uint32_t needs) {
    special::resample_fn f = special::forms()[0].fn->upsample2x;
    // A form qualifies when all its needs are among those given, and the last one that does wins.
    // With needs = 0 only forms without requirements qualify.
    for (const auto& form : special::forms())
        if ((form.needs & needs) == form.needs) f = form.fn->upsample2x;
    return f;
}

// Each level returns early when the processor lacks it, so the list ends at the last supported
// form.
size_t build_forms() {
    size_t n = 0;
    g_ref = chroma_guided_forms::ref;
    g_ref.upsample2x = upsampler_for(0);
    g_forms[n++] = {"ref", 0, &g_ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = g_ref;
    chroma_guided_forms::fill_sse2(g_sse2);
    g_sse2.upsample2x = dcc_forms::rvcCDCC_kernel2_sse2;
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | sse41 | sse42)) return n;
    // The copy carries the SSE2 down-sampler and up-sampler over to this level.
    g_sse42 = g_sse2;
    chroma_guided_forms::fill_sse42(g_sse42);
    g_forms[n++] = {"sse42", sse2 | sse41 | sse42, &g_sse42};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

const table& even_rounding_reference() {
    // The initialiser of a function-local static runs once even when threads race, so the table is
    // filled before any caller gets it.
    static const bool built = [] {
        g_ref_even = chroma_guided_forms::ref_even;
        g_ref_even.upsample2x = upsampler_for(0);
        return true;
    }();
    (void)built;
    return g_ref_even;
}

std::span<const kpl::kernels::form<fn>> forms() {
    // The entries point into the static tables, so building only once keeps references handed out
    // earlier valid.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    // The release store pairs with the acquire load in active(), so a thread that sees the pointer
    // also sees the filled tables.
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Threads arriving together may each reselect; they choose from the same list, and the pointer
    // is set before the second load.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::chroma_guided
