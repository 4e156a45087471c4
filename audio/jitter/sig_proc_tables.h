// Fixed tables of the jitter buffer's signal processing.
#pragma once

#include <cstdint>

namespace simpleWren {

extern const int16_t kHanningHalf256[256];      // Q14, rising half of a Hanning window
extern const int16_t kGaussExcitation256[256];  // comfort-noise excitation
extern const int32_t kComfortNoiseEnergy94[94];  // comfort-noise level energies, 1 dB apart
extern const int16_t kExpandRandom256[256];      // concealment noise
inline constexpr int32_t kExpandRandomRms = 8319;  // RMS of that table

}  // namespace simpleWren
