// The plain C++ reference of the cubic resampler's row kernels and the choice of form.
#include "vpp/upsample_kernels.h"

#include "vpp/upsample_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cmath>

namespace ns_vpp::kernels::upsample {

// Plain integer arithmetic for a two-stage cubic resample, plus the runtime choice among faster
// versions of it. The horizontal routines turn bytes into 16-bit sums shifted down by 8; the
// vertical one weights those across rows, shifts by 20 and clamps to a byte. Callers go through
// active(), which on first use has reselect() pick an entry from the list that forms() builds
// once.
void rvcCUpsample_kernel0_c(const int16_t* src, const int16_t* taps, uint8_t* dst, int32_t count, int64_t stride,
                            int32_t tap_count) {
    for (int32_t i = 0; i < count; ++i) {
        int32_t acc = 1 << 19;
        for (int32_t k = 0; k < tap_count; ++k) acc += int32_t{taps[k]} * src[i + k * stride];
        const int32_t v = acc >> 20;
        // Taps may be negative, so the sum can leave 0..255 on either side and is clamped before
        // narrowing.
        dst[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

void rvcCUpsample_kernel3_c(const uint8_t* src, const int16_t* taps, int16_t* dst, int32_t rows, int64_t src_stride,
                            int64_t dst_stride, int32_t channels, int32_t tap_count) {
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < channels; ++c) {
            // 128 is half of the divisor 256, so the shift rounds to nearest: a sum of 384 gives
            // 512 >> 8 = 2, and -384 gives -256 >> 8 = -1. Nothing is clamped here; negative
            // results go on to the vertical pass.
            int32_t acc = 128;
            for (int32_t k = 0; k < tap_count; ++k) acc += int32_t{taps[k]} * src[r * src_stride + c + k * channels];
            dst[r * dst_stride + c] = static_cast<int16_t>(acc >> 8);
        }
}

void horizontal_row4_ref(const uint8_t* src, int32_t /*src_len*/, const int32_t* first, const int16_t* taps,
                         int16_t* dst, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        int32_t acc = 128;
        for (int32_t k = 0; k < 4; ++k) acc += int32_t{taps[4 * i + k]} * src[first[i] + k];
        dst[i] = static_cast<int16_t>(acc >> 8);
    }
}

// Packs positions in groups of 16 and returns how many blocks are usable. It stops at the first
// group that does not fit, so the caller must compute the positions from 16 x the result onwards
// another way.
int32_t prepare_row_blocks(int32_t src_len, const int32_t* first, const int16_t* taps, int32_t count, row_block* out) {
    int32_t made = 0;
    for (; (made + 1) * 16 <= count; ++made) {
        row_block& b = out[made];
        b = {};
        const int32_t* f = first + 16 * made;
        for (int h = 0; h < 2; ++h) {
            const int32_t start = f[8 * h];
            // Each half reads from one 16-byte window, which must end inside the row.
            if (start > src_len - 16) return made;
            for (int p = 8 * h; p < 8 * h + 8; ++p)
                if (f[p] < start || f[p] - start > 12) return made;
            b.start[h] = start;
        }
        for (int j = 0; j < 4; ++j)
            for (int w = 0; w < 16; ++w) {
                // Vectors j = 0, 1 carry taps 0 and 1, j = 2, 3 taps 2 and 3; odd j takes the
                // upper four positions of each half. For j = 3, w = 13: h = 1, s = 2, t = 1,
                // giving position 14, tap 3.
                const int h = w / 8, s = (w % 8) / 2, t = w % 2;
                const int p = 8 * h + 4 * (j % 2) + s, k = 2 * (j / 2) + t;
                b.control[j][2 * w] = static_cast<int8_t>(f[p] + k - b.start[h]);
                // A negative index selects zero, which widens the sample byte to 16 bits.
                b.control[j][2 * w + 1] = -1;
                b.weight[j][w] = taps[4 * (16 * made + p) + k];
            }
    }
    return made;
}

void horizontal_row4_blocks_ref(const uint8_t* src, int64_t src_stride, int32_t rows, const row_block* blocks,
                                int32_t count, int16_t* dst, int64_t dst_stride) {
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row = src + r * src_stride;
        for (int32_t i = 0; i < count; ++i) {
            const row_block& b = blocks[i];
            int32_t acc[16];
            for (int32_t& a : acc) a = 128;
            for (int j = 0; j < 4; ++j)
                for (int w = 0; w < 16; ++w) {
                    // Must mirror the position mapping in prepare_row_blocks.
                    const int h = w / 8, p = 8 * h + 4 * (j % 2) + (w % 8) / 2;
                    const int8_t c = b.control[j][2 * w];
                    const int32_t v = c < 0 ? 0 : row[b.start[h] + c];
                    acc[p] += int32_t{b.weight[j][w]} * v;
                }
            int16_t* d = dst + r * dst_stride + 16 * i;
            for (int p = 0; p < 16; ++p) d[p] = static_cast<int16_t>(acc[p] >> 8);
        }
    }
}

// Catmull-Rom weight: 1 at 0, 0 at 1 and beyond 2, negative between. Halfway between samples the
// four weights are -0.0625, 0.5625, 0.5625, -0.0625, which sum to 1.
double rvcCUpsample_weight_cubic(double x) {
    const double a = std::fabs(x);
    if (a < 1) return (3 * a * a * a - 5 * a * a + 2) / 2;
    if (a < 2) return (-a * a * a + 5 * a * a - 8 * a + 4) / 2;
    return 0;
}

namespace {

// One routine fills several slots because channels and tap count arrive as arguments. The last
// slot is null here, so test it before calling.
const table ref_table = {
    {rvcCUpsample_kernel0_c, rvcCUpsample_kernel0_c, rvcCUpsample_kernel0_c},
    {rvcCUpsample_kernel3_c, rvcCUpsample_kernel3_c, rvcCUpsample_kernel3_c, rvcCUpsample_kernel3_c,
     rvcCUpsample_kernel3_c, rvcCUpsample_kernel3_c, rvcCUpsample_kernel3_c, rvcCUpsample_kernel3_c,
     rvcCUpsample_kernel3_c},
    horizontal_row4_ref,
    nullptr,
};

// A vector form's table is the table below it with the slots the form has
// overwritten; the tables are built at first use. The table's twelve
// positions have SSE2 forms and position 6 an SSSE3 one; the AVX2 form only
// adds the one-channel row kernels beside them.
#if defined(__x86_64__)
table g_sse2_table, g_ssse3_table, g_avx2_table;
#endif
// Room for the reference and three vector forms; another form needs a larger array.
kpl::kernels::form<fn> g_forms[4];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &ref_table};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    // Returning early keeps the ladder cumulative: each later table copies the one before it.
    if (!rvcMachineHas(sse2)) return n;
    g_sse2_table = ref_table;
    upsample_forms::fill_sse2(g_sse2_table);
    g_forms[n++] = {"sse2", sse2, &g_sse2_table};
    if (!rvcMachineHas(sse2 | ssse3)) return n;
    g_ssse3_table = g_sse2_table;
    upsample_forms::fill_ssse3(g_ssse3_table);
    g_forms[n++] = {"ssse3", sse2 | ssse3, &g_ssse3_table};
    if (!rvcMachineHas(sse2 | ssse3 | sse41 | avx | avx2 | kpl::cpu::fma | bmi2)) return n;
    g_avx2_table = g_ssse3_table;
    upsample_forms::fill_avx2(g_avx2_table);
    g_forms[n++] = {"avx2", sse2 | ssse3 | sse41 | avx | avx2 | kpl::cpu::fma | bmi2, &g_avx2_table};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The local static makes the build run once, even with concurrent first callers.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    // Threads racing on the first call may each reselect.
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::upsample
