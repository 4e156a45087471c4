// Random bytes for keys, seeds and nonces, from OpenSSL's CSPRNG.
#pragma once

#include <cstddef>

// Fills the buffer; false when the generator could not deliver (the buffer is
// then zeroed, so that a failed draw is never mistaken for key material).
bool crypto_random_bytes(void* out, size_t length);
