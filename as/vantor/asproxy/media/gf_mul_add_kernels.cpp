// The GF(2^8) multiply-add family's table of forms, its reference and the
// run-time choice.
#include "as/vantor/asproxy/media/gf_mul_add_kernels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "as/vantor/asproxy/media/gf_mul_add_forms.h"
#include "common/platform/util/h/cpu_features.h"

namespace rs::kernels {

namespace gf_mul_add_forms {

// Adds into dst rather than overwriting it, so dst must already hold the running sum; a length of
// 0 leaves it as it is.
void ref(uint8_t* dst, const uint8_t* src, const uint8_t* products, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) dst[i] ^= products[src[i]];
}

// Clears each output before summing, so old contents of dsts don't matter. It takes any number of
// outputs, which is why dot_avx2 falls back to it for counts outside 1 to 4.
void dot_ref(uint8_t* const* dsts, uint32_t outputs, const uint8_t* const* srcs, const uint32_t* lengths,
             const uint8_t* tables, uint32_t count, uint32_t length) {
    for (uint32_t o = 0; o < outputs; ++o) {
        uint8_t* dst = dsts[o];
        std::memset(dst, 0, length);
        for (uint32_t j = 0; j < count; ++j) {
            // Tables are grouped by output, then by source: with count 3, output 1 and source 2
            // start at (1 * 3 + 2) * 32 = 160. The cast widens the arithmetic before it can wrap
            // at 32 bits.
            const uint8_t* t = tables + (static_cast<size_t>(o) * count + j) * 32;
            const uint8_t* src = srcs[j];
            const uint32_t n = std::min(lengths[j], length);
            for (uint32_t i = 0; i < n; ++i) dst[i] ^= t[src[i] & 15] ^ t[16 + (src[i] >> 4)];
        }
    }
}

// Multiplication distributes over XOR, so 32 entries replace 256: c * 0xA7 is tables[7] ^
// tables[16 + 10].
void nibble_tables(const uint8_t* products, uint8_t tables[32]) {
    for (uint32_t n = 0; n < 16; ++n) {
        tables[n] = products[n];
        tables[16 + n] = products[n << 4];
    }
}

}  // namespace gf_mul_add_forms

void gf_nibble_tables(const uint8_t* products, uint8_t tables[32]) { gf_mul_add_forms::nibble_tables(products, tables); }

namespace gf_mul_add {

namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, gf_mul_add_forms::ref},
#if defined(__x86_64__)
    {"ssse3", kpl::cpu::sse2 | kpl::cpu::ssse3, gf_mul_add_forms::ssse3},
    {"avx2", kpl::cpu::sse2 | kpl::cpu::ssse3 | kpl::cpu::avx | kpl::cpu::avx2, gf_mul_add_forms::avx2},
#endif
};

std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return all_forms; }

void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

// Takes no lock: threads arriving first together may each run reselect(), and the second load then
// finds a pointer that is not null.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace gf_mul_add

namespace gf_dot_product {

namespace {

constexpr kpl::kernels::form<fn> all_forms[] = {
    {"ref", 0, gf_mul_add_forms::dot_ref},
#if defined(__x86_64__)
    {"ssse3", kpl::cpu::sse2 | kpl::cpu::ssse3, gf_mul_add_forms::dot_ssse3},
    {"avx2", kpl::cpu::sse2 | kpl::cpu::ssse3 | kpl::cpu::avx | kpl::cpu::avx2, gf_mul_add_forms::dot_avx2},
#endif
};

// Separate from the multiply-add pointer, so after a feature change each family needs its own
// reselect().
std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() { return all_forms; }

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

}  // namespace gf_dot_product

}  // namespace rs::kernels
