// Small arithmetic shared by the pacing rules: millisecond times compared
// modulo 2^32 and delays scaled by a factor, truncating.
#pragma once

#include <cstdint>

namespace Orrery::pacing_math {

// The later of `now` and `candidate`, modulo 2^32.
inline uint32_t NotBefore(uint32_t now, uint32_t candidate) {
    return static_cast<int32_t>(candidate - now) > 0 ? candidate : now;
}
// The earlier of `a` and `b`, modulo 2^32.
inline uint32_t NotAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) < 0 ? b : a; }
inline uint32_t Scaled(uint32_t d, double f) { return static_cast<uint32_t>(static_cast<double>(d) * f); }

// The cursor rule's factors by queue depth.
inline constexpr double kCursorFactors[5] = {1.0, 0.95, 0.9, 0.85, 0.8};

}  // namespace Orrery::pacing_math
