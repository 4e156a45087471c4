// Randomness from the kernel's CSPRNG (getrandom), for PINs and names.
#pragma once

#include <cstddef>
#include <cstdint>

// False when the kernel could not fill the buffer.
bool kqr_random_bytes(void* out, std::size_t length);
// Uniform over 0 .. bound - 1 (bound > 0); false on failure.
bool kqr_random_below(uint32_t bound, uint32_t& value);
