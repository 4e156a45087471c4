// X25519: the Montgomery ladder of RFC 7748 section 5.
#include "as/vantor/server/crypto/x25519.h"

#include <cstring>

#include <openssl/crypto.h>

#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/ge25519.h"

using namespace c25519;

namespace {

// Clearing the low three bits makes the scalar a multiple of 8, which cancels small-order parts of
// a point. Bit 254 is set and bit 255 cleared, so every scalar has the same top bit. A last byte
// of 0x00 becomes 0x40, and 0xff becomes 0x7f.
void clamp(uint8_t e[32]) {
    e[0] &= 248;
    e[31] &= 127;
    e[31] |= 64;
}

}  // namespace

int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    uint8_t e[32];
    std::memcpy(e, scalar, 32);
    clamp(e);

    fe x1 = fe_from_bytes(u);
    x1.v[0] += 19 * u64(u[31] >> 7);  // bit 255 counts: 2^255 = 19 (mod p)

    fe x2 = fe_one(), z2 = fe_zero(), x3 = x1, z3 = fe_one();
    u64 swap = 0;
    for (int t = 254; t >= 0; --t) {
        const u64 bit = (e[t >> 3] >> (t & 7)) & 1;
        // The pairs are exchanged only when this bit differs from the one before, which saves
        // swapping back after each step. For bits 1, 1 the second step swaps nothing.
        swap ^= bit;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = bit;

        const fe A = fe_add(x2, z2);
        const fe AA = fe_sq(A);
        const fe B = fe_sub(x2, z2);
        const fe BB = fe_sq(B);
        const fe E = fe_sub(AA, BB);
        const fe C = fe_add(x3, z3);
        const fe D = fe_sub(x3, z3);
        const fe DA = fe_mul(D, A);
        const fe CB = fe_mul(C, B);
        x3 = fe_sq(fe_add(DA, CB));
        z3 = fe_mul(x1, fe_sq(fe_sub(DA, CB)));
        x2 = fe_mul(AA, BB);
        z2 = fe_mul(E, fe_add(AA, fe_mul_small(E, 121665)));
    }
    // Undoes the exchange still pending from the last bit.
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);

    fe_to_bytes(out, fe_mul(x2, fe_invert(z2)));
    OPENSSL_cleanse(e, sizeof e);

    // All-zero test without a data-dependent branch or early exit.
    uint8_t any = 0;
    for (int i = 0; i < 32; ++i) any |= out[i];
    // any = 0 wraps to 0xffffffff, whose top bit gives 1; any = 1 to 255 gives 0 to 254, whose top
    // bit is 0.
    const unsigned zero = (static_cast<unsigned>(any) - 1u) >> 31;  // 1 when any == 0
    return static_cast<int>(zero) * x25519_zero_secret;
}

void x25519_base(uint8_t out[32], const uint8_t scalar[32]) {
    uint8_t e[32];
    std::memcpy(e, scalar, 32);
    clamp(e);
    const ge_p3 p = ge_scalarmult_base(e);
    // The birational map to the Montgomery curve: u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y).
    fe_to_bytes(out, fe_mul(fe_add(p.Z, p.Y), fe_invert(fe_sub(p.Z, p.Y))));
    OPENSSL_cleanse(e, sizeof e);
}

bool x25519_make_key_pair(uint8_t private_key[32], uint8_t public_key[32]) {
    if (!crypto_random_bytes(private_key, 32)) {
        std::memset(public_key, 0, 32);
        return false;
    }
    // The private key is stored unclamped. That is consistent because x25519 and x25519_base each
    // clamp their own copy.
    x25519_base(public_key, private_key);
    return true;
}
