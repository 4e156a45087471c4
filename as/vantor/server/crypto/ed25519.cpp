// Ed25519 key derivation, signing and verification (RFC 8032 section 5.1).
#include "as/vantor/server/crypto/ed25519.h"

#include <cstring>

#include <openssl/crypto.h>

#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/digest.h"
#include "as/vantor/server/crypto/ge25519.h"
#include "as/vantor/server/crypto/sc25519.h"

using namespace c25519;

namespace {

// h := SHA-512(seed) with its first half clamped into the secret scalar.
bool expand_seed(uint8_t h[64], const uint8_t seed[32]) {
    if (!sha512(h, {byte_view(seed, 32)})) return false;
    // Clearing the low three bits makes the scalar a multiple of the cofactor 8. The next two
    // lines clear bit 255 and set bit 254, which keeps it below 2^255 as ge_scalarmult_base
    // requires: a top byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    return true;
}

// Decodes a public key (RFC 8032 section 5.1.3); false when it is no point.
bool decode_point(ge_p3& out, const uint8_t s[32]) {
    uint8_t y_bytes[32];
    std::memcpy(y_bytes, s, 32);
    y_bytes[31] &= 127;
    const fe y = fe_from_bytes(y_bytes);
    // fe_from_bytes takes such a y as its residue, so writing it back gives other bytes: p + 1
    // comes back as 1.
    if (fe_bytes(y) != std::to_array(y_bytes)) return false;  // y >= p
    return ge_from_y(out, y, s[31] >> 7);
}

}  // namespace

int ed25519_public_key(const uint8_t seed[32], uint8_t public_key[32]) {
    uint8_t h[64];
    if (!expand_seed(h, seed)) {
        std::memset(public_key, 0, 32);
        return -1;
    }
    ge_to_bytes(public_key, ge_scalarmult_base(h));
    OPENSSL_cleanse(h, sizeof h);
    return 0;
}

int ed25519_sign(const uint8_t* message, size_t length, const uint8_t seed[32], const uint8_t public_key[32],
                 uint8_t signature[64]) {
    uint8_t h[64], r_wide[64], r[32], k_wide[64], k[32];
    // The second half of h is a secret prefix that makes the nonce r depend on seed and message.
    // Two different messages signed with one r would reveal the secret scalar.
    bool ok = expand_seed(h, seed) && sha512(r_wide, {byte_view(h + 32, 32), byte_view(message, length)});
    if (ok) {
        sc_reduce(r, r_wide);
        ge_to_bytes(signature, ge_scalarmult_base(r));
        // R must already be in the signature, since k hashes it with the key and message.
        ok = sha512(k_wide, {byte_view(signature, 32), byte_view(public_key, 32), byte_view(message, length)});
    }
    if (ok) {
        sc_reduce(k, k_wide);
        sc_muladd(signature + 32, k, h, r);  // S = (r + k * a) mod L
    } else {
        // R may already be written when the second hash fails, so both halves are cleared.
        std::memset(signature, 0, 64);
    }
    // r is as secret as the scalar: S, k and r together give a. k comes from public data and needs
    // no wiping.
    OPENSSL_cleanse(h, sizeof h);
    OPENSSL_cleanse(r_wide, sizeof r_wide);
    OPENSSL_cleanse(r, sizeof r);
    return ok ? 0 : -1;
}

int ed25519_verify(const uint8_t* message, size_t length, const uint8_t public_key[32],
                   const uint8_t signature[64]) {
    if (signature[63] & 0xE0) return -1;                // S >= 2^253
    // B has order L, so without this check S + L would pass as a second signature for the same
    // message.
    if (!sc_is_canonical(signature + 32)) return -1;    // S >= L
    ge_p3 A{};
    if (!decode_point(A, public_key)) return -1;
    uint8_t k_wide[64], k[32];
    if (!sha512(k_wide, {byte_view(signature, 32), byte_view(public_key, 32), byte_view(message, length)}))
        return -1;
    sc_reduce(k, k_wide);
    // R' = [S]B - [k]A
    uint8_t check[32];
    // Comparing encodings avoids decoding R; ge_to_bytes writes reduced values, so an R with an
    // unreduced y never matches.
    ge_to_bytes(check, ge_double_scalarmult_vartime(k, ge_neg(A), signature + 32));
    return CRYPTO_memcmp(check, signature, 32) == 0 ? 0 : -1;
}

int ed25519_verify_batch(const ed25519_signed_message* items, size_t count, int* results) {
    int all = 0;
    for (size_t i = 0; i < count; ++i) {
        const ed25519_signed_message& m = items[i];
        // The loop goes on after a failure so that every results entry gets written.
        results[i] = ed25519_verify(m.message, m.length, m.public_key, m.signature);
        if (results[i] != 0) all = -1;
    }
    return all;
}

bool ed25519_make_key_pair(uint8_t seed[32], uint8_t public_key[32]) {
    if (!crypto_random_bytes(seed, 32) || ed25519_public_key(seed, public_key) != 0) {
        // Also wipes a seed that was drawn successfully when deriving its public key failed.
        OPENSSL_cleanse(seed, 32);
        std::memset(public_key, 0, 32);
        return false;
    }
    return true;
}
