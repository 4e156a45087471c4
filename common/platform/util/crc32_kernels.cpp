// The CRC-32 family's table of forms, its plain C++ forms and the run-time
// choice. The 256-entry table is the standard table of the reflected
// polynomial 0xEDB88320, constant data.
#include "common/platform/util/h/crc32_kernels.h"

#include "common/platform/util/crc32_forms.h"
#include "common/platform/util/h/cpu_features.h"

#include <array>
#include <atomic>
#include <cstring>

namespace kpl::kernels {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto table = make_table();

// slices[k][b]: the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_slices() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    t[0] = table;
    for (int k = 1; k < 8; ++k)
        for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ table[t[k - 1][b] & 0xFF];
    return t;
}

constexpr auto slices = make_slices();

}  // namespace

namespace crc32_forms {

uint32_t ref(uint32_t s, const uint8_t* p, size_t len) {
    for (; len > 0; --len, ++p) s = (s >> 8) ^ table[(s ^ *p) & 0xFF];
    return s;
}

uint32_t slice8(uint32_t s, const uint8_t* p, size_t len) {
    for (; len >= 8; len -= 8, p += 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= s;  // little-endian: the first byte is the low byte
        s = slices[7][lo & 0xFF] ^ slices[6][(lo >> 8) & 0xFF] ^ slices[5][(lo >> 16) & 0xFF] ^ slices[4][lo >> 24] ^
            slices[3][hi & 0xFF] ^ slices[2][(hi >> 8) & 0xFF] ^ slices[1][(hi >> 16) & 0xFF] ^ slices[0][hi >> 24];
    }
    return ref(s, p, len);
}

}  // namespace crc32_forms

namespace crc32 {

namespace {

constexpr form<fn> all_forms[] = {
    {"ref", 0, crc32_forms::ref},
    {"slice8", 0, crc32_forms::slice8},
#if defined(__x86_64__)
    {"pclmul", cpu::sse41 | cpu::pclmul, crc32_forms::pclmul},
    {"vpclmul", cpu::sse41 | cpu::pclmul | cpu::avx512f | cpu::avx512bw | cpu::avx512vl | cpu::vpclmul,
     crc32_forms::vpclmul},
#endif
};

std::atomic<const form<fn>*> g_active{nullptr};

}  // namespace

std::span<const form<fn>> forms() { return all_forms; }

void reselect() { g_active.store(&choose_form(forms(), cpu_features()), std::memory_order_release); }

const form<fn>& active() {
    const form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace crc32

}  // namespace kpl::kernels
