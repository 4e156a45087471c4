// Random bytes from OpenSSL's CSPRNG.
#include "as/vantor/server/crypto/crypto_random.h"

#include <climits>
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/rand.h>

// Fills the buffer in chunks of at most INT_MAX bytes, because RAND_bytes takes an int length; a
// failed chunk wipes earlier ones too, and length 0 succeeds at once.
bool crypto_random_bytes(void* out, size_t length) {
    auto* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < length) {
        const size_t chunk = length - done < size_t(INT_MAX) ? length - done : size_t(INT_MAX);
        if (RAND_bytes(p + done, static_cast<int>(chunk)) != 1) {
            OPENSSL_cleanse(out, length);
            return false;
        }
        done += chunk;
    }
    return true;
}
