/*
 * Enlarges an 8-bit plane by 2.5, 5 or 7.5, either one output pixel at a time or in two passes
 * that give the same bytes. The tap functions turn an output index into two source neighbours and
 * their weights, and both routes take their geometry from them. The plain routines fill the ref
 * table; run_bands drives the two-pass route, caching horizontal rows and leaving the vertical
 * step to the blend function it is given. The last part builds the tables this processor can run,
 * once, and keeps the chosen one in an atomic pointer.
 */
#include "vpp/fixed_upscale_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels::fixed_upscale_forms {

namespace {

// One output index on one axis: its two source neighbours and their weights.
struct tap {
    int32_t near, far;
    // Their sum is this axis's share of the divisor: 10 or 2 at 2.5x, 5 at 5x, 30 or 17 at 7.5x.
    int32_t w_near, w_far;
};

// Clamps the far neighbour; near is already in range for the indices the routines pass. At the
// edge both taps read the same sample, so the weights keep their full total.
int32_t last(int32_t v, int32_t n) { return v < n ? v : n - 1; }

// 2.5x: outputs 5m+1..5m+3 between 2m and 2m+1, 5m+4, 5m+5 between 2m+1 and
// 2m+2; output 0 as output 1. `half` is the weight pair of phase 0.5.
tap tap_2p5(int32_t i, int32_t n, int32_t half) {
    const int32_t j = (i < 1 ? 1 : i) - 1, m = j / 5, k = j % 5;
    // Near weights by phase; phase 1 returns before its 0 could be used. Output 4 gives j = 3, m =
    // 0, k = 3: samples 1 and 2 at 7:3.
    static const int32_t w[5] = {9, 0, 1, 7, 3};
    if (k == 1) return {2 * m, last(2 * m + 1, n), half, half};
    if (k < 3) return {2 * m, last(2 * m + 1, n), w[k], 10 - w[k]};
    return {2 * m + 1, last(2 * m + 2, n), w[k], 10 - w[k]};
}

// 5x: output 5x+2+p at source x, phase p fifths; outputs 0, 1 as output 2.
tap tap_5(int32_t i, int32_t n) {
    // Output 6 gives j = 4, x = 0, p = 4: samples 0 and 1 at 1:4.
    const int32_t j = (i < 2 ? 2 : i) - 2, x = j / 5, p = j % 5;
    return {x, last(x + 1, n), 5 - p, p};
}

// 7.5x: outputs 15m+4+t (t < 7) between 2m and 2m+1, 15m+11+t between 2m+1
// and 2m+2; outputs 0..3 as output 4. `seventeenths` picks the rows' weights.
tap tap_7p5(int32_t i, int32_t n, bool seventeenths) {
    static const int32_t rows_a[7] = {2, 4, 6, 8, 11, 13, 15}, rows_b[8] = {1, 3, 5, 7, 10, 12, 14, 16};
    // Column output 10 has t = 6 and v = 27, so samples 0 and 1 weigh 3:27; output 11 moves on to
    // samples 1 and 2 at 29:1. The same two rows weigh 2:15 and 16:1.
    const int32_t j = (i < 4 ? 4 : i) - 4, m = j / 15, t = j % 15;
    if (t < 7) {
        const int32_t v = seventeenths ? rows_a[t] : 3 + 4 * t;
        return {2 * m, last(2 * m + 1, n), (seventeenths ? 17 : 30) - v, v};
    }
    const int32_t v = seventeenths ? rows_b[t - 7] : 1 + 4 * (t - 7);
    return {2 * m + 1, last(2 * m + 2, n), (seventeenths ? 17 : 30) - v, v};
}

int32_t px(const uint8_t* s, int64_t ss, int32_t y, int32_t x) { return s[y * ss + x]; }

void x2p5(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    for (int32_t Y = 0; Y < 5 * b; ++Y) {
        const tap r = tap_2p5(Y, 2 * b, 1);
        for (int32_t X = 0; X < 5 * a; ++X) {
            const tap c = tap_2p5(X, 2 * a, 1);
            const int32_t sum = r.w_near * (c.w_near * px(s, ss, r.near, c.near) + c.w_far * px(s, ss, r.near, c.far)) +
                                r.w_far * (c.w_near * px(s, ss, r.far, c.near) + c.w_far * px(s, ss, r.far, c.far));
            const int32_t total = (r.w_near + r.w_far) * (c.w_near + c.w_far);
            // 655 is 65536 / 100 rounded down, so a flat 100 gives 10000 x 655 >> 16 = 99. The
            // other two are not rounded down and keep flat values.
            const int32_t recip = total == 100 ? 655 : total == 20 ? 3277 : 16384;
            d[Y * ds + X] = static_cast<uint8_t>((sum * recip) >> 16);
        }
    }
}

// 13108 is 65536 / 5 rounded up. For sums up to 1275 (5 x 255) the excess is too small to reach
// the next integer: 1274 gives 254 and 1275 gives 255.
uint8_t fifth(int32_t sum) { return static_cast<uint8_t>((sum * 13108) >> 16); }

// Truncates twice, once per axis. With near samples 0, 1 and far samples 1, 2 at 1:4 both ways,
// the rows give 0 and 1, and 4 / 5 then gives 0.
void x5(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    for (int32_t Y = 0; Y < 5 * b; ++Y) {
        const tap r = tap_5(Y, b);
        for (int32_t X = 0; X < 5 * a; ++X) {
            const tap c = tap_5(X, a);
            auto across = [&](int32_t y) {
                return c.w_far == 0 ? px(s, ss, y, c.near)
                                    : fifth(c.w_near * px(s, ss, y, c.near) + c.w_far * px(s, ss, y, c.far));
            };
            const int32_t up = across(r.near);
            d[Y * ds + X] = r.w_far == 0 ? static_cast<uint8_t>(up) : fifth(r.w_near * up + r.w_far * across(r.far));
        }
    }
}

void x7p5(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    for (int32_t Y = 0; Y < 15 * b; ++Y) {
        const tap r = tap_7p5(Y, 2 * b, true);
        for (int32_t X = 0; X < 15 * a; ++X) {
            const tap c = tap_7p5(X, 2 * a, false);
            auto across = [&](int32_t y) {
                // Halving caps a row at 3825, so the 17-weight sum is at most 65025 and fits the
                // 16-bit lanes of the two-pass route. The weights then total 255, and 255 x 257 is
                // 65535, so a flat 100 ends as 99.
                return (c.w_near * px(s, ss, y, c.near) + c.w_far * px(s, ss, y, c.far)) >> 1;
            };
            d[Y * ds + X] = static_cast<uint8_t>(((r.w_near * across(r.near) + r.w_far * across(r.far)) * 257) >> 16);
        }
    }
}

void x2p5_single(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    for (int32_t Y = 0; Y < 5 * b; ++Y) {
        // The last output row repeats the one above it.
        const tap r = tap_2p5(Y == 5 * b - 1 ? Y - 1 : Y, 2 * b, 1);
        for (int32_t X = 0; X < 5 * a; ++X) {
            // A half weight of 5 keeps the column total at 10, which leaves only 100 and 20 as
            // totals below.
            const tap c = tap_2p5(X, 2 * a, 5);
            const int32_t sum = r.w_near * (c.w_near * px(s, ss, r.near, c.near) + c.w_far * px(s, ss, r.near, c.far)) +
                                r.w_far * (c.w_near * px(s, ss, r.far, c.near) + c.w_far * px(s, ss, r.far, c.far));
            const int32_t total = (r.w_near + r.w_far) * 10;
            // 656 rounds 65536 / 100 up, so here a flat 100 stays 100.
            d[Y * ds + X] = static_cast<uint8_t>((sum * (total == 100 ? 656 : 3277)) >> 16);
        }
    }
}

// Divides once, after all weights are applied. The samples traced at x5 sum to 1 x 4 + 4 x 9 = 40,
// and 40 x 2622 >> 16 gives 1 where x5 gives 0.
void x5_single(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    for (int32_t Y = 0; Y < 5 * b; ++Y) {
        const tap r = tap_5(Y, b);
        for (int32_t X = 0; X < 5 * a; ++X) {
            const tap c = tap_5(X, a);
            const int32_t s00 = px(s, ss, r.near, c.near), s01 = px(s, ss, r.near, c.far);
            const int32_t s10 = px(s, ss, r.far, c.near);
            uint8_t v;
            if (r.w_far == 0)
                v = fifth(c.w_near * s00 + c.w_far * s01);
            else if (c.w_far == 0)
                v = fifth(r.w_near * s00 + r.w_far * s10);
            else
                v = static_cast<uint8_t>(((r.w_near * (c.w_near * s00 + c.w_far * s01) +
                                           r.w_far * (c.w_near * s10 + c.w_far * px(s, ss, r.far, c.far))) *
                                          2622) >> 16);
            d[Y * ds + X] = v;
        }
    }
}

// Output columns per band of the two-pass routines.
constexpr int32_t kBand = 1280;

// Two cached horizontal rows of one band, by source row.
struct row_cache {
    uint16_t rows[2][kBand];
    int32_t source[2] = {-1, -1};
    int next = 0;
    // The caller holds two returned rows at once, so the second call must not overwrite the first.
    // That works because source rows advance by at most one: after rows 0 and 1, the pair 1, 2
    // finds row 1 in slot 1 and puts row 2 in slot 0. Visiting rows in another order could break
    // this.
    template <class Fill>
    const uint16_t* get(int32_t y, Fill fill) {
        for (int i = 0; i < 2; ++i)
            if (source[i] == y) return rows[i];
        const int slot = next;
        next ^= 1;
        source[slot] = y;
        fill(y, rows[slot]);
        return rows[slot];
    }
};

template <class Tap, class Across, class RowTap, class Recip>
void run_bands(blend_row_fn blend, uint8_t* d, int64_t ds, int32_t out_w, int32_t out_h, Tap col_tap, Across across,
               RowTap row_tap, Recip recip_of) {
    tap cols[kBand];
    // Reciprocals per column for the (at most two) row weight totals.
    uint16_t recip[2][kBand];
    for (int32_t x0 = 0; x0 < out_w; x0 += kBand) {
        const int32_t n = out_w - x0 < kBand ? out_w - x0 : kBand;
        // The tap takes the absolute column, so a band may start in the middle of a phase cycle.
        for (int32_t i = 0; i < n; ++i) cols[i] = col_tap(x0 + i);
        // Reciprocals and cached rows hold this band's columns only, so both start empty for each
        // band.
        int32_t recip_total[2] = {-1, -1};
        row_cache cache;
        for (int32_t Y = 0; Y < out_h; ++Y) {
            const tap r = row_tap(Y);
            const int32_t row_total = r.w_near + r.w_far;
            int slot = recip_total[0] == row_total ? 0 : recip_total[1] == row_total ? 1 : -1;
            if (slot < 0) {
                // A third row total would keep replacing slot 1: still correct, but recomputed at
                // each change.
                slot = recip_total[0] < 0 ? 0 : 1;
                for (int32_t i = 0; i < n; ++i) recip[slot][i] = recip_of(row_total, cols[i]);
                recip_total[slot] = row_total;
            }
            auto fill = [&](int32_t y, uint16_t* h) {
                for (int32_t i = 0; i < n; ++i) h[i] = across(y, cols[i]);
            };
            const uint16_t* up = cache.get(r.near, fill);
            const uint16_t* down = cache.get(r.far, fill);
            blend(up, down, recip[slot], static_cast<uint16_t>(r.w_near), static_cast<uint16_t>(r.w_far), d + Y * ds + x0,
                  n);
        }
    }
}

}  // namespace

// Rows stay undivided because the divisor depends on both axes. They reach at most 2550 and the
// blended sum 25500, within 16 bits.
void run_x2p5(blend_row_fn blend, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    run_bands(
        blend, d, ds, 5 * a, 5 * b, [a](int32_t X) { return tap_2p5(X, 2 * a, 1); },
        [s, ss](int32_t y, const tap& c) {
            return static_cast<uint16_t>(c.w_near * px(s, ss, y, c.near) + c.w_far * px(s, ss, y, c.far));
        },
        [b](int32_t Y) { return tap_2p5(Y, 2 * b, 1); },
        [](int32_t row_total, const tap& c) {
            const int32_t total = row_total * (c.w_near + c.w_far);
            return static_cast<uint16_t>(total == 100 ? 655 : total == 20 ? 3277 : 16384);
        });
}

// On a source row the blend still divides 5 x up, and 5v x 13108 >> 16 is v again, so it matches
// the plain shortcut.
void run_x5(blend_row_fn blend, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    run_bands(
        blend, d, ds, 5 * a, 5 * b, [a](int32_t X) { return tap_5(X, a); },
        [s, ss](int32_t y, const tap& c) {
            return static_cast<uint16_t>(c.w_far == 0 ? px(s, ss, y, c.near)
                                                      : fifth(c.w_near * px(s, ss, y, c.near) + c.w_far * px(s, ss, y, c.far)));
        },
        [b](int32_t Y) { return tap_5(Y, b); }, [](int32_t, const tap&) { return static_cast<uint16_t>(13108); });
}

void run_x7p5(blend_row_fn blend, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t a, int32_t b) {
    run_bands(
        blend, d, ds, 15 * a, 15 * b, [a](int32_t X) { return tap_7p5(X, 2 * a, false); },
        [s, ss](int32_t y, const tap& c) {
            return static_cast<uint16_t>((c.w_near * px(s, ss, y, c.near) + c.w_far * px(s, ss, y, c.far)) >> 1);
        },
        [b](int32_t Y) { return tap_7p5(Y, 2 * b, true); }, [](int32_t, const tap&) { return static_cast<uint16_t>(257); });
}

// Filled by position with entries of one type, so a swapped pair would still compile.
const fixed_upscale::table ref = {x2p5, x5, x7p5, x2p5_single, x5_single};

}  // namespace ns_vpp::kernels::fixed_upscale_forms

namespace ns_vpp::kernels::fixed_upscale {

namespace {

#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &fixed_upscale_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    // Starting from a full copy leaves no entry null: whatever the fill functions skip keeps the
    // earlier form.
    g_sse2 = fixed_upscale_forms::ref;
    fixed_upscale_forms::fill_sse2(g_sse2);
    fixed_upscale_forms::fill_single_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    g_avx2 = g_sse2;
    fixed_upscale_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The static runs build_forms once, even with concurrent first calls; the span covers only the
    // entries it filled.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    // Null until the first selection. Threads racing here may each run reselect, and the last
    // store stays.
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::fixed_upscale
