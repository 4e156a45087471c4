/*
 * Doubles a luma block in both directions by edge-directed interpolation in plain C++, and picks
 * which instruction-set form of that work callers get. Gradient maps are made first; the
 * interpolation then reads them with the source, placing source samples, diagonal centres, the
 * samples between them and finally the border. Centres must exist before the samples beside them,
 * because those read them back from the output. The lower half builds one table per supported
 * instruction set, each starting as a copy of a simpler one, and caches the chosen entry in an
 * atomic pointer.
 */
#include "vpp/dcc_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstdlib>

namespace ns_vpp::kernels::dcc_forms {

namespace {

// The cubic weights can leave the byte range: inner samples 255 and outer 0 give 9 * 510 / 16 =
// 286, stored as 255; the reverse gives -31, stored as 0.
uint8_t u8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void rvcCDCC_kernel0_c(const uint8_t* s, int64_t ss, uint8_t* m45, uint8_t* m135, uint8_t* mv, uint8_t* mh, int32_t w,
                       int32_t h) {
    for (int32_t i = 0; i < h; ++i) {
        const uint8_t* row = s + i * ss;
        // The last row is its own lower neighbour, so its vertical map is all zero and nothing
        // below the block is read.
        const uint8_t* next = s + (i + 1 < h ? i + 1 : i) * ss;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t l = x > 0 ? x - 1 : 0, r = x + 1 < w ? x + 1 : x;
            const int64_t at = int64_t{i} * w + x;
            m45[at] = static_cast<uint8_t>(std::abs(row[x] - next[l]));
            m135[at] = static_cast<uint8_t>(std::abs(row[x] - next[r]));
            mv[at] = static_cast<uint8_t>(std::abs(row[x] - next[x]));
            mh[at] = static_cast<uint8_t>(std::abs(row[x] - row[r]));
        }
    }
}

// Index arithmetic for the packed maps and the two strided planes. It checks no bounds, so the
// loop limits in the functions below must keep every index inside.
struct view {
    const interp_args& a;
    int S(int32_t i, int32_t j) const { return a.src[i * a.src_stride + j]; }
    uint8_t& O(int32_t y, int32_t x) const { return a.dst[y * a.dst_stride + x]; }
    int map(const uint8_t* m, int32_t i, int32_t x) const { return m[int64_t{i} * a.width + x]; }
};

}  // namespace

void copy_sources(const interp_args& a) {
    const view v{a};
    for (int32_t i = 0; i < a.height; ++i)
        for (int32_t j = 0; j < a.width; ++j) v.O(2 * i, 2 * j) = static_cast<uint8_t>(v.S(i, j));
}

// Needs 1 <= i <= H - 3 and j_from >= 1, since the cubic reads rows i - 1 to i + 2 and columns j -
// 1 to j + 2.
void odd_row(const interp_args& a, int32_t i, int32_t j_from, int32_t x_from) {
    const view v{a};
    const int32_t W = a.width, H = a.height;
    // Diagonal centres (2i+1, 2j+1).
    for (int32_t j = j_from; j <= W - 3; ++j) {
        // The 45 degree window sits one column further right because its entries pair a sample
        // with the one below left. The middle entries are then the two diagonals crossing at this
        // centre.
        int d45 = 0, d135 = 0;
        for (int32_t r = i - 1; r <= i + 1; ++r)
            for (int32_t c = 0; c < 3; ++c) d45 += v.map(a.m45, r, j + c), d135 += v.map(a.m135, r, j - 1 + c);
        int value;
        // A direction wins only if the other sum is over 15% larger: 116 against 100 picks the
        // cubic, 115 against 100 falls through to the mean, as do two zero sums.
        if (100 * d45 > 115 * d135)
            value = (9 * (v.S(i, j) + v.S(i + 1, j + 1)) - v.S(i - 1, j - 1) - v.S(i + 2, j + 2)) / 16;
        else if (100 * d135 > 115 * d45)
            value = (9 * (v.S(i, j + 1) + v.S(i + 1, j)) - v.S(i - 1, j + 2) - v.S(i + 2, j - 1)) / 16;
        else
            value = (v.S(i, j) + v.S(i, j + 1) + v.S(i + 1, j) + v.S(i + 1, j + 1)) >> 2;
        v.O(2 * i + 1, 2 * j + 1) = u8(value);
    }
    // Its even columns (2y+1, 2x), from the centres beside them.
    const int32_t y = i;
    // Output row 3 gets its even columns from frame, so source row 1 stops here with only its
    // centres written.
    if (y < 2 || y > H - 3) return;
    for (int32_t x = x_from < 2 ? 2 : x_from; x <= W - 3; ++x) {
        // Five entries are weighed against eight, so the factors even out the counts: 920 * 5 to
        // 500 * 8 is again a 15% margin. Adding 5 and 8 raises each entry by one, which damps tiny
        // differences: with gv = 0, gh must reach 2 before the vertical mean is taken.
        const int gv = v.map(a.mv, y, x) + v.map(a.mv, y - 1, x) + v.map(a.mv, y + 1, x) + v.map(a.mv, y, x - 1) +
                       v.map(a.mv, y, x + 1);
        int gh = 0;
        for (int32_t r = y - 1; r <= y + 2; ++r) gh += v.map(a.mh, r, x - 1) + v.map(a.mh, r, x);
        const int up = v.S(y, x), down = v.S(y + 1, x);
        // These are centres j = x - 1 and j = x of the same output row, so the loop above must
        // already have covered them.
        const int left = v.O(2 * y + 1, 2 * x - 1), right = v.O(2 * y + 1, 2 * x + 1);
        int value;
        if (920 * (gv + 5) < 500 * (gh + 8))
            value = (up + down + 1) >> 1;
        else if (575 * (gh + 8) < 800 * (gv + 5))
            value = (left + right + 1) >> 1;
        else
            value = (up + down + left + right + 2) >> 2;
        v.O(2 * y + 1, 2 * x) = static_cast<uint8_t>(value);
    }
}

// Fills the odd columns of output row 2y. Both odd_row(y - 1) and odd_row(y) must have run, as the
// samples above and below are their centres.
void even_row(const interp_args& a, int32_t y, int32_t x_from) {
    const view v{a};
    for (int32_t x = x_from < 1 ? 1 : x_from; x <= a.width - 3; ++x) {
        // Here the vertical sum has eight entries and the horizontal five, so the constants of
        // odd_row change places.
        int gv = 0;
        for (int32_t r = y - 1; r <= y; ++r)
            for (int32_t c = x - 1; c <= x + 2; ++c) gv += v.map(a.mv, r, c);
        const int gh = v.map(a.mh, y, x) + v.map(a.mh, y - 1, x) + v.map(a.mh, y + 1, x) + v.map(a.mh, y, x - 1) +
                       v.map(a.mh, y, x + 1);
        const int up = v.O(2 * y - 1, 2 * x + 1), down = v.O(2 * y + 1, 2 * x + 1);
        const int left = v.S(y, x), right = v.S(y, x + 1);
        int value;
        if (575 * (gv + 8) < 800 * (gh + 5))
            value = (up + down + 1) >> 1;
        else if (920 * (gh + 5) < 500 * (gv + 8))
            value = (left + right + 1) >> 1;
        else
            value = (up + down + left + right + 2) >> 2;
        v.O(2 * y, 2 * x + 1) = static_cast<uint8_t>(value);
    }
}

// Fills the positions the interior loops leave out. With W or H of 4 some index lists meet the
// interior limits exactly, and no interior result is overwritten.
void frame(const interp_args& a) {
    const view v{a};
    const int32_t W = a.width, H = a.height;
    auto avg2 = [](int p, int q) { return static_cast<uint8_t>((p + q + 1) >> 1); };
    auto avg4 = [&](int32_t i, int32_t j) {
        // Rounds, unlike the centre mean in odd_row: samples summing to 3 give 1 here and 0 there.
        return static_cast<uint8_t>((v.S(i, j) + v.S(i, j + 1) + v.S(i + 1, j) + v.S(i + 1, j + 1) + 2) >> 2);
    };
    // Source rows 0, 1, H-2, H-1: odd columns between their neighbours.
    for (int32_t i : {0, 1, H - 2, H - 1})
        for (int32_t j = 0; j <= W - 2; ++j) v.O(2 * i, 2 * j + 1) = avg2(v.S(i, j), v.S(i, j + 1));
    // Output rows 1 and 2H-3 whole; row 3's even columns.
    for (int32_t i : {0, H - 2}) {
        for (int32_t j = 0; j < W; ++j) v.O(2 * i + 1, 2 * j) = avg2(v.S(i, j), v.S(i + 1, j));
        for (int32_t j = 0; j <= W - 2; ++j) v.O(2 * i + 1, 2 * j + 1) = avg4(i, j);
    }
    for (int32_t j = 0; j < W; ++j) v.O(3, 2 * j) = avg2(v.S(1, j), v.S(2, j));
    // Odd rows 3 .. 2H-5: two columns deep on each side.
    for (int32_t i = 1; i <= H - 3; ++i) {
        for (int32_t j : {0, 1, W - 2, W - 1}) v.O(2 * i + 1, 2 * j) = avg2(v.S(i, j), v.S(i + 1, j));
        for (int32_t j : {0, W - 2}) v.O(2 * i + 1, 2 * j + 1) = avg4(i, j);
    }
    // Even rows 4 .. 2H-4: columns 1 and 2W-3.
    for (int32_t i = 2; i <= H - 2; ++i)
        for (int32_t j : {0, W - 2}) v.O(2 * i, 2 * j + 1) = avg2(v.S(i, j), v.S(i, j + 1));
    // The last column and row repeat.
    for (int32_t y = 0; y < 2 * H - 1; ++y) v.O(y, 2 * W - 1) = v.O(y, 2 * W - 2);
    // Runs after the column repeat so that the bottom right corner copies a sample already
    // written.
    for (int32_t x = 0; x < 2 * W; ++x) v.O(2 * H - 1, x) = v.O(2 * H - 2, x);
}

namespace {

void rvcCDCC_kernel1_c(const uint8_t* maps, int64_t p, const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t w,
                       int32_t h) {
    const interp_args a{maps, maps + p, maps + 2 * p, maps + 3 * p, s, ss, d, ds, w, h};
    copy_sources(a);
    // Row order matters: even_row(i) reads output row 2i - 1 from the previous pass and 2i + 1
    // from the call just before it.
    for (int32_t i = 1; i <= h - 3; ++i) {
        odd_row(a, i, 1, 2);
        if (i >= 2) even_row(a, i, 1);
    }
    frame(a);
}

}  // namespace

// The up-sampler stays null here; build_forms sets it in its own copy.
const dcc::table ref = {rvcCDCC_kernel0_c, rvcCDCC_kernel1_c, nullptr};

}  // namespace ns_vpp::kernels::dcc_forms

namespace ns_vpp::kernels::dcc {

namespace {

// Static storage, because the entries of g_forms point at these tables for the life of the
// program.
table g_ref;
#if defined(__x86_64__)
table g_sse2, g_sse41, g_avx2;
#endif
kpl::kernels::form<fn> g_forms[4];

// The chroma up-sampler of the special method's form with the same needs.
special::resample_fn upsampler_for(uint32_t needs) {
    // Takes the last form whose needs are a subset of the given ones, with the first form as
    // fallback; for needs of 0 only forms that need nothing qualify.
    special::resample_fn f = special::forms()[0].fn->upsample2x;
    for (const auto& form : special::forms())
        if ((form.needs & needs) == form.needs) f = form.fn->upsample2x;
    return f;
}

// Fills g_forms from plain to widest and returns the count. Copying a lower table first means a
// position that a fill function leaves alone keeps a working routine.
size_t build_forms() {
    size_t n = 0;
    g_ref = dcc_forms::ref;
    g_ref.upsample2x = upsampler_for(0);
    g_forms[n++] = {"ref", 0, &g_ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = g_ref;
    dcc_forms::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    // Tracks the best table so far, so that AVX2 inherits from SSE4.1 when present and from SSE2
    // otherwise.
    const table* below = &g_sse2;
    if (rvcMachineHas(sse2 | ssse3 | sse41)) {
        g_sse41 = g_sse2;
        dcc_forms::fill_interp_sse41(g_sse41);
        g_forms[n++] = {"sse41", sse2 | ssse3 | sse41, &g_sse41};
        below = &g_sse41;
    }
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    g_avx2 = *below;
    dcc_forms::fill_avx2(g_avx2);
    dcc_forms::fill_interp_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The static initialiser runs build_forms once, even when several threads arrive together.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

// Threads that find null together each make the choice and store it; the acquire load pairs with
// the release store in reselect.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::dcc
