// The plain C++ reference of the colour adaption's kernels and the choice of form.
#include "vpp/color_adaption_kernels.h"

#include "vpp/color_adaption_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>

namespace ns_vpp::kernels::adaption {

namespace {

// Adding 128 rounds to nearest: 0 gives 16, and 255 gives 55973 >> 8 = 218, plus 16 = 234.
inline uint8_t luma_to_video(int32_t y) { return static_cast<uint8_t>(((219 * y + 128) >> 8) + 16); }
// 28544 is 224 * 128 less 128 for rounding, so neutral 128 stays 128. Small c makes the difference
// negative and relies on the arithmetic shift: 0 gives -112, then 16.
inline uint8_t chroma_to_video(int32_t c) { return static_cast<uint8_t>(((224 * c - 28544) >> 8) + 128); }
// The cut-offs keep the cast from wrapping: 15 would give -1 and 236 would give 256, while 16 and
// 235 give exactly 0 and 255.
inline uint8_t luma_to_full(int32_t y) {
    return y < 16 ? 0 : y >= 236 ? 255 : static_cast<uint8_t>((149 * y - 2320) >> 7);
}
// Neutral 128 maps to itself; 239 already reaches 255, and 240 would give 256 and wrap to 0.
inline uint8_t chroma_to_full(int32_t c) {
    return c < 16 ? 0 : c >= 240 ? 255 : static_cast<uint8_t>(((73 * c - 9312) >> 6) + 128);
}

template <uint8_t (*Map)(int32_t)>
void map_plane(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height) {
    for (int32_t r = 0; r < height; ++r)
        for (int32_t x = 0; x < width; ++x) dst[r * ds + x] = Map(src[r * ss + x]);
}

// BT.709 to BT.601 for one luma sample and for the chroma pair it shares.
inline uint8_t luma_601(int32_t y, int32_t u, int32_t v) {
    // The chroma weights add up to 38, so neutral chroma (u = v = 128) makes t equal y + 38 and
    // greys keep their luma. The limits test t before the 38 comes off: 293 gives 255, 294 is
    // clamped.
    const int32_t t = (128 * y + 13 * u + 25 * v + 64) >> 7;
    return t >= 294 ? 255 : t < 38 ? 0 : static_cast<uint8_t>(t - 38);
}
inline uint8_t u_601(int32_t u, int32_t v) {
    // Neutral chroma gives t = 113, and 113 + 15 is 128 again.
    const int32_t t = (127 * u - 14 * v + 64) >> 7;
    return t > 240 ? 255 : t < -15 ? 0 : static_cast<uint8_t>(t + 15);
}
inline uint8_t v_601(int32_t u, int32_t v) {
    const int32_t t = (126 * v - 9 * u + 64) >> 7;
    return t > 244 ? 255 : t < -11 ? 0 : static_cast<uint8_t>(t + 11);
}

void rvcCColorAdaption_kernel0_c(const uint8_t* y, int64_t ys, const uint8_t* uv, int64_t uvs, uint8_t* dy, int64_t dys,
                                 uint8_t* duv, int64_t duvs, int32_t width, int32_t height) {
    for (int32_t k = 0; k < height / 2; ++k)
        for (int32_t j = 0; j < width / 2; ++j) {
            // The pair is copied out before anything is written: duv may be uv, and v_601 still
            // needs the old u after the new one is stored.
            const int32_t u = uv[k * uvs + 2 * j], v = uv[k * uvs + 2 * j + 1];
            for (int32_t r = 2 * k; r < 2 * k + 2; ++r)
                for (int32_t x = 2 * j; x < 2 * j + 2; ++x) dy[r * dys + x] = luma_601(y[r * ys + x], u, v);
            duv[k * duvs + 2 * j] = u_601(u, v);
            duv[k * duvs + 2 * j + 1] = v_601(u, v);
        }
}

void rvcCColorAdaption_kernel1_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                 int32_t height) {
    for (int32_t r = 0; r < height; ++r)
        for (int32_t j = 0; j < width / 2; ++j) {
            const uint8_t* p = src + r * ss + 4 * j;
            uint8_t* o = dst + r * ds + 4 * j;
            // All four bytes are read before the first store, as o may equal p and o[1] would
            // overwrite the u that o[2] needs.
            const int32_t y0 = p[0], u = p[1], y1 = p[2], v = p[3];
            o[0] = luma_601(y0, u, v);
            o[1] = u_601(u, v);
            o[2] = luma_601(y1, u, v);
            o[3] = v_601(u, v);
        }
}

void rvcCColorAdaption_kernel2_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                 int32_t height) {
    map_plane<luma_to_video>(src, ss, dst, ds, width, height);
}
void rvcCColorAdaption_kernel3_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                 int32_t height) {
    map_plane<luma_to_full>(src, ss, dst, ds, width, height);
}
void rvcCColorAdaption_kernel4_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                 int32_t height) {
    map_plane<chroma_to_video>(src, ss, dst, ds, width, height);
}
void rvcCColorAdaption_kernel5_c(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                 int32_t height) {
    map_plane<chroma_to_full>(src, ss, dst, ds, width, height);
}

}  // namespace

}  // namespace ns_vpp::kernels::adaption

namespace ns_vpp::kernels::adaption_forms {

// The order must follow the members of table: positions 1 to 5 share one function type, so a swap
// among them would still compile. The vector forms call these entries for leftover columns.
const adaption::table ref = {adaption::rvcCColorAdaption_kernel0_c, adaption::rvcCColorAdaption_kernel1_c,
                             adaption::rvcCColorAdaption_kernel2_c, adaption::rvcCColorAdaption_kernel3_c,
                             adaption::rvcCColorAdaption_kernel4_c, adaption::rvcCColorAdaption_kernel5_c};

}  // namespace ns_vpp::kernels::adaption_forms

namespace ns_vpp::kernels::adaption {

namespace {

#if defined(__x86_64__)
table g_sse2_table, g_avx2_table;
#endif
kpl::kernels::form<fn> g_forms[3];

size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &adaption_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    g_sse2_table = adaption_forms::ref;
    adaption_forms::fill_sse2(g_sse2_table);
    g_forms[n++] = {"sse2", sse2, &g_sse2_table};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    // The AVX2 fill sets only positions 0 and 1, so 2 to 5 keep the SSE2 kernels copied here.
    g_avx2_table = g_sse2_table;
    adaption_forms::fill_avx2(g_avx2_table);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2_table};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The static initialiser runs once even if several threads call, and the span leaves out
    // unfilled slots.
    static const size_t count = build_forms();
    return {g_forms, count};
}

// Has no effect on an existing rvcCColorAdaption, which took its table from forms() when
// constructed.
void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

// Threads that arrive together may each run reselect and store a choice. The acquire load pairs
// with the release store, so the tables built before it are visible here.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::adaption
