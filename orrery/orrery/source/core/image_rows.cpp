// The plain C++ reference of the image row family, and the choice of form.
#include "orrery/orrery/source/core/image_rows.h"
#include "orrery/orrery/source/core/image_rows_forms.h"

#include "common/platform/util/h/cpu_features.h"

#include <atomic>
#include <cstring>

namespace Orrery::kernels {

namespace {

void reduce32to24(const uint8_t* s, uint8_t* d, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
}

void reduce32to24_swap(const uint8_t* s, uint8_t* d, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, s += 4, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
}

void premultiply32(const uint8_t* s, uint8_t* d, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, s += 4, d += 4) {
        const uint32_t a = s[3];
        // Shifting by 8 divides by 256, not 255, so even full alpha lowers a colour: 255 * 255 >>
        // 8 is 254.
        for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((s[k] * a) >> 8);
        d[3] = static_cast<uint8_t>(a);
    }
}

// DstSize is only the step between destination pixels. Three bytes are blended in either case, so
// a fourth one keeps its value.
template <uint32_t DstSize>
void blend_onto(const uint8_t* s, uint8_t* d, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, s += 4, d += DstSize) {
        const uint32_t a = s[3];
        // More than a shortcut: the formula with alpha 0 would still darken the pixel, turning 200
        // into 200 * 255 >> 8 = 199.
        if (a == 0) continue;
        // Source 100 over 200 at alpha 128 gives 50 + 99 = 149. The two terms together never pass
        // 254, so the cast loses nothing.
        for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(((s[k] * a) >> 8) + ((d[k] * (255 - a)) >> 8));
    }
}

void bilinear_h32(const uint8_t* row, const uint32_t* x0, const uint32_t* x1, const uint32_t* w, uint32_t count,
                  uint32_t* out) {
    for (uint32_t j = 0; j < count; ++j, out += 4) {
        const uint8_t* a = row + uint64_t{x0[j]} * 4;
        const uint8_t* b = row + uint64_t{x1[j]} * 4;
        // The result stays scaled by 2048 to keep the fraction for the vertical pass: 10 and 20
        // with weight 512 give 25600, which is 12.5 * 2048.
        for (int k = 0; k < 4; ++k) out[k] = a[k] * (2048 - w[j]) + b[k] * w[j];
    }
}

void bilinear_v(const uint32_t* top, const uint32_t* bottom, uint32_t wy, uint32_t count, uint8_t* d) {
    // Two 11-bit weights make a scale of 2 to the 22nd, removed here by truncation. The largest
    // sum, 255 * 2048 * 2048, still fits in 32 bits.
    for (uint32_t n = 0; n < count; ++n) d[n] = static_cast<uint8_t>(((2048 - wy) * top[n] + wy * bottom[n]) >> 22);
}

void rotate32(int32_t angle, const uint8_t* src, int64_t src_pitch, uint32_t width, uint32_t height, uint8_t* dst,
              int64_t dst_pitch) {
    const bool quarter = angle == 90 || angle == 270;
    // The output size comes from the source alone, so the caller must provide a destination of
    // exactly the turned size.
    const uint32_t out_w = quarter ? height : width, out_h = quarter ? width : height;
    for (uint32_t i = 0; i < out_h; ++i) {
        uint8_t* d = dst + dst_pitch * i;
        for (uint32_t j = 0; j < out_w; ++j, d += 4) {
            uint32_t row = 0, col = 0;
            if (angle == 90) row = height - 1 - j, col = i;
            if (angle == 180) row = height - 1 - i, col = width - 1 - j;
            if (angle == 270) row = j, col = width - 1 - i;
            std::memcpy(d, src + src_pitch * row + uint64_t{col} * 4, 4);
        }
    }
}

}  // namespace

namespace image_rows_forms {

// Entries are matched by position. The two blends have the same type, so exchanging them would
// compile and step through pixels wrongly.
const image_rows::table ref = {reduce32to24,     reduce32to24_swap, premultiply32, blend_onto<4>,
                               blend_onto<3>,    bilinear_h32,      bilinear_v,    rotate32};

}  // namespace image_rows_forms

namespace image_rows {

namespace {

// Whether this processor has every feature of `needs`, whatever the mask: a
// vector form's table is made only then (its fill routine is compiled with
// that instruction set).
bool machine_has(uint32_t needs) { return (kpl::cpu_features_detected() & needs) == needs; }

#if defined(__x86_64__)
table g_sse2_table, g_ssse3_table, g_sse41_table, g_avx2_table;
#endif
// One slot for the plain form and one for each of the four vector forms; another form needs a
// larger array.
kpl::kernels::form<fn> g_forms[5];

// Builds the forms from plainest to most demanding and stops at the first one the processor lacks.
// Each table starts as a copy of the one before, so an entry that a fill routine leaves alone
// keeps the earlier form's function.
size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &image_rows_forms::ref};
#if defined(__x86_64__)
    // Qualified: `fma` alone may also name the C library's function here.
    namespace cpu = kpl::cpu;
    if (!machine_has(cpu::sse2)) return n;
    g_sse2_table = image_rows_forms::ref;
    image_rows_forms::fill_sse2(g_sse2_table);
    g_forms[n++] = {"sse2", cpu::sse2, &g_sse2_table};
    if (!machine_has(cpu::sse2 | cpu::ssse3)) return n;
    g_ssse3_table = g_sse2_table;
    image_rows_forms::fill_ssse3(g_ssse3_table);
    g_forms[n++] = {"ssse3", cpu::sse2 | cpu::ssse3, &g_ssse3_table};
    if (!machine_has(cpu::sse2 | cpu::ssse3 | cpu::sse41)) return n;
    g_sse41_table = g_ssse3_table;
    image_rows_forms::fill_sse41(g_sse41_table);
    g_forms[n++] = {"sse41", cpu::sse2 | cpu::ssse3 | cpu::sse41, &g_sse41_table};
    if (!machine_has(cpu::sse2 | cpu::ssse3 | cpu::sse41 | cpu::avx | cpu::avx2 | cpu::fma | cpu::bmi2)) return n;
    g_avx2_table = g_sse41_table;
    image_rows_forms::fill_avx2(g_avx2_table);
    g_forms[n++] = {"avx2", cpu::sse2 | cpu::ssse3 | cpu::sse41 | cpu::avx | cpu::avx2 | cpu::fma | cpu::bmi2, &g_avx2_table};
#endif
    return n;
}

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    // The static local makes the build run once, even when several threads arrive together.
    static const size_t count = build_forms();
    return {g_forms, count};
}

void reselect() {
    // The address is kept, so the chosen form must outlive this call. Release order, paired with
    // the acquire in active(), makes the finished tables visible to a thread that only reads the
    // pointer.
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Selection happens on first use. Several threads may get here at once; each stores its own
    // choice from the same list.
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace image_rows

}  // namespace Orrery::kernels
