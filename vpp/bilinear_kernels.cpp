// The plain C++ reference of the bilinear scaler's fixed-ratio down-samplers.
#include "vpp/bilinear_kernels.h"

#include "vpp/bilinear_forms.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels {

namespace {

// Weighted block of N x N to one pixel: (sum of w * p + round) >> shift.
template <int N, int Shift>
void weighted(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy, const int (&w)[N][N]) {
    for (int32_t y = 0; y < gy; ++y)
        for (int32_t x = 0; x < gx; ++x) {
            const uint8_t* p = src + N * y * ss + N * x;
            int32_t sum = 0;
            for (int a = 0; a < N; ++a)
                for (int b = 0; b < N; ++b) sum += w[a][b] * p[a * ss + b];
            dst[y * ds + x] = static_cast<uint8_t>((sum + (1 << (Shift - 1))) >> Shift);
        }
}

constexpr int ones2[2][2] = {{1, 1}, {1, 1}};
constexpr int ones4[4][4] = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
constexpr int ones8[8][8] = {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                             {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                             {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr int w3[3][3] = {{3, 4, 3}, {4, 4, 4}, {3, 4, 3}};
constexpr int w5[5][5] = {{1, 1, 1, 1, 1}, {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}, {1, 1, 1, 1, 1}};

void down2(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) { weighted<2, 2>(s, ss, d, ds, gx, gy, ones2); }
void down4(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) { weighted<4, 4>(s, ss, d, ds, gx, gy, ones4); }
void down8(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) { weighted<8, 6>(s, ss, d, ds, gx, gy, ones8); }
void down3(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) { weighted<3, 5>(s, ss, d, ds, gx, gy, w3); }
void down5(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) { weighted<5, 5>(s, ss, d, ds, gx, gy, w5); }

// 4:3: output (m, n) from rows m, m + 1 and columns n, n + 1 of the 4x4 block,
// per-axis weights in sixteenths (12, 4), (8, 8), (4, 12).
void down4_3(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    constexpr int wt[3][2] = {{12, 4}, {8, 8}, {4, 12}};
    for (int32_t y = 0; y < gy; ++y)
        for (int32_t x = 0; x < gx; ++x) {
            const uint8_t* p = src + 4 * y * ss + 4 * x;
            uint8_t* o = dst + 3 * y * ds + 3 * x;
            for (int m = 0; m < 3; ++m)
                for (int n = 0; n < 3; ++n) {
                    int32_t sum = 0;
                    for (int a = 0; a < 2; ++a)
                        for (int b = 0; b < 2; ++b) sum += wt[m][a] * wt[n][b] * p[(m + a) * ss + n + b];
                    o[m * ds + n] = static_cast<uint8_t>((sum + 128) >> 8);
                }
        }
}

// 3:2: each output pixel weighs its nearest source pixel 9, the two beside 3
// and the diagonal one 1.
void down3_2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    for (int32_t y = 0; y < gy; ++y)
        for (int32_t x = 0; x < gx; ++x) {
            const uint8_t* p = src + 3 * y * ss + 3 * x;
            auto at = [&](int a, int b) { return static_cast<int32_t>(p[a * ss + b]); };
            uint8_t* o = dst + 2 * y * ds + 2 * x;
            o[0] = static_cast<uint8_t>((9 * at(0, 0) + 3 * at(0, 1) + 3 * at(1, 0) + at(1, 1) + 8) >> 4);
            o[1] = static_cast<uint8_t>((3 * at(0, 1) + 9 * at(0, 2) + at(1, 1) + 3 * at(1, 2) + 8) >> 4);
            o[ds] = static_cast<uint8_t>((3 * at(1, 0) + at(1, 1) + 9 * at(2, 0) + 3 * at(2, 1) + 8) >> 4);
            o[ds + 1] = static_cast<uint8_t>((at(1, 1) + 3 * at(1, 2) + 3 * at(2, 1) + 9 * at(2, 2) + 8) >> 4);
        }
}

}  // namespace

namespace bilinear_forms {

const bilinear::table ref = {down3, down4, down2, down4_3, down3_2, down8, down5};

}  // namespace bilinear_forms

namespace bilinear {

namespace {

// A vector form's table is the table below it with the slots the form has
// overwritten; the tables are built at first use.
#if defined(__x86_64__)
table g_sse41_table, g_avx2_table;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &bilinear_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    g_sse41_table = bilinear_forms::ref;
    bilinear_forms::fill_sse41(g_sse41_table);
    g_forms[n++] = {"sse41", sse2 | ssse3 | sse41, &g_sse41_table};
    g_avx2_table = g_sse41_table;
    bilinear_forms::fill_avx2(g_avx2_table);
    g_forms[n++] = {"avx2", sse2 | ssse3 | sse41 | avx | avx2 | fma | bmi2, &g_avx2_table};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace bilinear

}  // namespace ns_vpp::kernels
