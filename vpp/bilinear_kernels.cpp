// The plain C++ reference of the bilinear scaler's fixed-ratio down-samplers.
#include "vpp/bilinear_kernels.h"

#include "vpp/bilinear_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels {

namespace {

// Weighted block of N x N to one pixel: (sum of w * p + round) >> shift.
template <int N, int Shift>
void weighted(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy, const int (&w)[N][N]) {
    // gx and gy count output pixels, each consuming an N x N source block. The weights must add up
    // to 1 << Shift, or a flat area would change brightness.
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
// Both odd-sized tables add up to 32, matching their shift of 5: here 10 + 12 + 10, and in w5 5 +
// 6 + 10 + 6 + 5.
constexpr int w3[3][3] = {{3, 4, 3}, {4, 4, 4}, {3, 4, 3}};
constexpr int w5[5][5] = {{1, 1, 1, 1, 1}, {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}, {1, 1, 1, 1, 1}};

void down2(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) { weighted<2, 2>(s, ss, d, ds, gx, gy, ones2); }
void rvcCBilinear_kernel4_c(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) {
    weighted<4, 4>(s, ss, d, ds, gx, gy, ones4);
}
void rvc_downsample8x_box_c(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) {
    weighted<8, 6>(s, ss, d, ds, gx, gy, ones8);
}
void rvcCBilinear_kernel3_c(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) {
    weighted<3, 5>(s, ss, d, ds, gx, gy, w3);
}
void rvcCBilinear_kernel9_c(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t gx, int32_t gy) {
    weighted<5, 5>(s, ss, d, ds, gx, gy, w5);
}

// 4:3: output (m, n) from rows m, m + 1 and columns n, n + 1 of the 4x4 block,
// per-axis weights in sixteenths (12, 4), (8, 8), (4, 12).
void rvcCBilinear_kernel6_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    // Each pair adds up to 16, so the four products add up to 256 and the shift by 8 normalises
    // them. Output (0, 0) weighs its pixels 144, 48, 48 and 16. gx and gy count 4x4 source blocks,
    // each giving 3x3 pixels.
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
void rvcCBilinear_kernel7_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t gx, int32_t gy) {
    for (int32_t y = 0; y < gy; ++y)
        for (int32_t x = 0; x < gx; ++x) {
            // Each 3x3 block gives 2x2 pixels whose nearest sources are the block's corners. The
            // centre pixel enters all four with weight 1, and each set of weights adds up to 16.
            const uint8_t* p = src + 3 * y * ss + 3 * x;
            auto at = [&](int a, int b) { return static_cast<int32_t>(p[a * ss + b]); };
            uint8_t* o = dst + 2 * y * ds + 2 * x;
            o[0] = static_cast<uint8_t>((9 * at(0, 0) + 3 * at(0, 1) + 3 * at(1, 0) + at(1, 1) + 8) >> 4);
            o[1] = static_cast<uint8_t>((3 * at(0, 1) + 9 * at(0, 2) + at(1, 1) + 3 * at(1, 2) + 8) >> 4);
            o[ds] = static_cast<uint8_t>((3 * at(1, 0) + at(1, 1) + 9 * at(2, 0) + 3 * at(2, 1) + 8) >> 4);
            o[ds + 1] = static_cast<uint8_t>((at(1, 1) + 3 * at(1, 2) + 3 * at(2, 1) + 9 * at(2, 2) + 8) >> 4);
        }
}

// s0. A non-zero last-pixel count g interpolates width - g pixels of each row,
// then copies one pixel from the top source row at the next position.
void rvcCBilinear_kernel0_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                            uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t last) {
    // Vertical positions have 15 fraction bits and horizontal ones 16, so a step of two pixels is
    // 0x10000 in step_y but 0x20000 in step_x.
    uint32_t y = fy0;
    for (int32_t r = 0; r < height; ++r, y += step_y) {
        const uint8_t* top = src + int64_t{y >> 15} * ss;
        // The row below is read even when the vertical fraction is 0, so one row past the last
        // position must be readable.
        const uint8_t* bottom = top + ss;
        const uint32_t fy = y & 0x7fff, wy0 = 0x7fff - fy;
        uint8_t* d = dst + r * ds;
        uint32_t x = fx0;
        int32_t k = 0;
        for (; k < width - last; ++k, x += step_x) {
            const uint32_t i = x >> 16, fx = x & 0xffff, wx0 = 0xffff - fx;
            // A 16-bit times a 15-bit weight still fits 32 bits, and the shift leaves 15-bit
            // weights. Each is truncated, so they add up to slightly under 0x8000: at fraction 0,
            // w00 is 32766, and a pixel of 255 gives 8371714 >> 15 = 255.
            const uint32_t w00 = (wx0 * wy0) >> 16, w01 = (fx * wy0) >> 16, w10 = (wx0 * fy) >> 16, w11 = (fx * fy) >> 16;
            d[k] = static_cast<uint8_t>(
                (top[i] * w00 + top[i + 1] * w01 + bottom[i] * w10 + bottom[i + 1] * w11 + 0x4000) >> 15);
        }
        // x has already advanced to the position after the last interpolated pixel. The copy needs
        // neither the right neighbour nor the lower row, so the source may end at this column.
        if (last != 0) d[k] = top[x >> 16];
    }
}

// s1.
void rvcCBilinear_kernel1_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                            uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t last) {
    uint32_t y = fy0;
    for (int32_t r = 0; r < height; ++r, y += step_y) {
        const uint8_t* top = src + int64_t{y >> 15} * ss;
        const uint8_t* bottom = top + ss;
        // 64 bits are needed because a pixel times two 15-bit weights reaches about 2^38. Unlike
        // s0, the weights are not truncated before the sum; rounding happens once, at the final
        // shift by 30.
        const uint64_t fy = y & 0x7fff, wy0 = 0x7fff - fy;
        uint8_t* d = dst + r * ds;
        uint32_t x = fx0;
        int32_t k = 0;
        for (; k < width - last; ++k, x += step_x) {
            // Here horizontal positions have 15 fraction bits, not the 16 of s0, so the same
            // step_x moves twice as far.
            const uint32_t i = x >> 15;
            const uint64_t fx = x & 0x7fff, wx0 = 0x7fff - fx;
            d[k] = static_cast<uint8_t>((top[i] * wx0 * wy0 + top[i + 1] * fx * wy0 + bottom[i] * wx0 * fy +
                                         bottom[i + 1] * fx * fy + (uint64_t{1} << 29)) >>
                                        30);
        }
        if (last != 0) d[k] = top[x >> 15];
    }
}

// One byte of s2 and s10: horizontal first, truncated to 8 fewer bits, then vertical.
inline uint8_t lerp_byte(uint32_t tl, uint32_t tr, uint32_t bl, uint32_t br, uint32_t fx, uint32_t fy) {
    const uint32_t wx0 = 0x7fff - fx, wy0 = 0x7fff - fy;
    // Dropping 8 bits here keeps the vertical step within 32 bits: four pixels of 255 give t =
    // 32639, and the rounded sum 1071579265 >> 22 is 255. The two shifts together remove the 30
    // bits added by the two weights.
    const uint32_t t = (tl * wx0 + tr * fx) >> 8, b = (bl * wx0 + br * fx) >> 8;
    return static_cast<uint8_t>((t * wy0 + b * fy + (1u << 21)) >> 22);
}

// s2.
void rvcCBilinear_kernel2_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                            uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, int32_t) {
    uint32_t y = fy0;
    for (int32_t r = 0; r < height; ++r, y += step_y) {
        const uint8_t* top = src + int64_t{y >> 15} * ss;
        const uint8_t* bottom = top + ss;
        const uint32_t fy = y & 0x7fff;
        uint8_t* d = dst + r * ds;
        uint32_t x = fx0;
        for (int32_t k = 0; k < width; ++k, x += step_x) {
            // Pixels are 4 bytes wide, so i is a byte offset and i + 4 the same channel one pixel
            // to the right. The trailing count is ignored: the whole width is interpolated, so
            // that right neighbour must be readable even at the last position.
            const uint32_t i = 4 * (x >> 15), fx = x & 0x7fff;
            for (int c = 0; c < 4; ++c)
                d[4 * k + c] = lerp_byte(top[i + c], top[i + 4 + c], bottom[i + c], bottom[i + 4 + c], fx, fy);
        }
    }
}

// s10.
void rvcCBilinear_kernel10_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height,
                             uint32_t fx0, uint32_t fy0, uint32_t step_x, uint32_t step_y, const uint8_t* luma) {
    uint32_t y = fy0;
    for (int32_t r = 0; r < height; ++r, y += step_y) {
        const uint8_t* top = src + int64_t{y >> 15} * ss;
        const uint8_t* bottom = top + ss;
        const uint32_t fy = y & 0x7fff;
        uint8_t* d = dst + r * ds;
        uint32_t x = fx0;
        for (int32_t k = 0; k < width; ++k, x += step_x) {
            // The source holds 2-byte pairs, and both bytes are interpolated into bytes 2 and 3 of
            // a 4-byte output pixel.
            const uint32_t i = 2 * (x >> 15), fx = x & 0x7fff;
            d[4 * k] = 0;
            // luma has no stride: it is consumed continuously, width * height bytes over the call,
            // so its rows must be packed without padding.
            d[4 * k + 1] = *luma++;
            for (int c = 0; c < 2; ++c)
                d[4 * k + 2 + c] = lerp_byte(top[i + c], top[i + 2 + c], bottom[i + c], bottom[i + 2 + c], fx, fy);
        }
    }
}

}  // namespace

namespace bilinear {

// Has external linkage, unlike the other plain kernels here, so it can be called directly as well
// as through the table.
void rvc_downsample2x_box_c(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t groups_x,
                            int32_t groups_y) {
    down2(src, src_stride, dst, dst_stride, groups_x, groups_y);
}

}  // namespace bilinear

namespace bilinear_forms {

// Entries are positional, s0 to s10. Several neighbours share one signature, so swapping two of
// them would still compile and silently change the scaling ratio.
const bilinear::table ref = {rvcCBilinear_kernel0_c, rvcCBilinear_kernel1_c, rvcCBilinear_kernel2_c,
                             rvcCBilinear_kernel3_c, rvcCBilinear_kernel4_c, bilinear::rvc_downsample2x_box_c,
                             rvcCBilinear_kernel6_c, rvcCBilinear_kernel7_c, rvc_downsample8x_box_c,
                             rvcCBilinear_kernel9_c, rvcCBilinear_kernel10_c};

}  // namespace bilinear_forms

namespace bilinear {

namespace {

// A vector form's table is the table below it with the slots the form has
// overwritten; the tables are built at first use.
#if defined(__x86_64__)
table g_sse2_table, g_avx2_table;
#endif
kpl::kernels::form<fn> g_forms[3];

// Fills g_forms from the plain form upwards and returns how many entries are valid. The plain form
// is always entry 0, so the list is never empty.
size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &bilinear_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    // The copy must come before the fill, which overwrites slots in a table that is already
    // complete.
    g_sse2_table = bilinear_forms::ref;
    bilinear_forms::fill_sse2(g_sse2_table);
    g_forms[n++] = {"sse2", sse2, &g_sse2_table};
    // No level between SSE2 and AVX2: a processor without AVX2 keeps the
    // SSE2 forms in every slot.
    if (!rvcMachineHas(sse2 | ssse3 | sse41 | avx | avx2 | fma | bmi2)) return n;
    // Starting from the SSE2 table matters because fill_avx2 sets only s3 to s9; s0, s1, s2 and
    // s10 stay with SSE2.
    g_avx2_table = g_sse2_table;
    bilinear_forms::fill_avx2(g_avx2_table);
    g_forms[n++] = {"avx2", sse2 | ssse3 | sse41 | avx | avx2 | fma | bmi2, &g_avx2_table};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // A function-local static is initialised once even with concurrent first callers, so g_forms
    // is complete before a span over it is returned.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    // The release store pairs with the acquire loads in active(), so a thread that sees the
    // pointer also sees the finished tables.
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    // Null means nothing has been selected yet. Two threads may both find it null and both select;
    // each then reads back a stored, non-null pointer.
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace bilinear

}  // namespace ns_vpp::kernels
