// A fuzz target's input read from the front: bytes, little-endian integers,
// floats. A read the remaining input cannot fill gives a fixed value (0, or
// the float's fallback) and takes nothing, so every input, however short,
// drives a whole run. Targets derive their own readers from it for the
// values they draw (sizes, thresholds, sample shapes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

struct fuzz_input {
    const uint8_t* p;
    size_t n;

    uint8_t u8() { return n ? (--n, *p++) : 0; }
    int32_t i16() {
        if (n < 2) return 0;
        const int32_t v = static_cast<int16_t>(p[0] | (p[1] << 8));
        p += 2, n -= 2;
        return v;
    }
    int32_t i32() {
        if (n < 4) return 0;
        int32_t v;
        std::memcpy(&v, p, 4);
        p += 4, n -= 4;
        return v;
    }
    float f32(float fallback) {
        if (n < 4) return fallback;
        float v;
        std::memcpy(&v, p, 4);
        p += 4, n -= 4;
        return v;
    }
    // `count` bytes, one u8() each (zeros past the end).
    void bytes(uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) out[i] = u8();
    }
    // Fills `count` bytes from the input, repeating it (zeros when it is
    // empty), and takes up to `count` bytes.
    void fill(uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) out[i] = n ? p[i % n] : 0;
        if (n) {
            const size_t used = count < n ? count : n;
            p += used, n -= used;
        }
    }
};

}  // namespace fuzz
