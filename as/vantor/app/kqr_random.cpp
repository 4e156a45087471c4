/*
 * Fills buffers with kernel random bytes and draws evenly spread bounded numbers from them by
 * retrying.
 */
#include "as/vantor/app/kqr_random.h"

#include <cerrno>
#include <sys/random.h>

bool kqr_random_bytes(void* out, std::size_t length) {
    auto* p = static_cast<uint8_t*>(out);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::getrandom(p + got, length - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may return fewer bytes than asked, so the loop goes on from there.
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool kqr_random_below(uint32_t bound, uint32_t& value) {
    if (bound == 0) return false;
    // Reject the top partial range so every value is equally likely.
    const uint64_t range = 1ull << 32;
    // For bound 10 the limit is 4294967290 and the six top draws are rejected; a power of two
    // gives 2^32 itself, hence 64 bits.
    const uint64_t limit = range - range % bound;
    for (;;) {
        uint32_t r = 0;
        if (!kqr_random_bytes(&r, sizeof r)) return false;
        if (r < limit) {
            value = r % bound;
            return true;
        }
    }
}
