// Scalars modulo L by Barrett reduction with 64-bit words.
#include "as/vantor/server/crypto/sc25519.h"

namespace c25519 {

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Least significant word first. The top word is 2^60 at bit position 192, which gives the 2^252 of
// L.
constexpr u64 order[4] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

// mu = floor(2^512 / L), five words, by binary long division.
struct mu_words {
    u64 w[5];
};

// Shifts the bits of 2^512, a one and 512 zeros, into the remainder from the top. The remainder
// first reaches L at bit 259, where it is 2^253, so the first quotient bit set is bit 3 of w[4].
constexpr mu_words make_mu() {
    u64 r[5] = {0, 0, 0, 0, 0};  // remainder, below 2L < 2^254
    mu_words q{{0, 0, 0, 0, 0}};
    for (int bit = 512; bit >= 0; --bit) {
        // r = 2r + (bit == 512 ? 1 : 0)
        for (int j = 4; j > 0; --j) r[j] = (r[j] << 1) | (r[j - 1] >> 63);
        r[0] = (r[0] << 1) | (bit == 512 ? 1 : 0);
        // r >= L ?
        bool ge = r[4] != 0;
        if (!ge) {
            ge = true;
            for (int j = 3; j >= 0; --j) {
                if (r[j] != order[j]) {
                    ge = r[j] > order[j];
                    break;
                }
            }
        }
        if (ge) {
            u64 borrow = 0;
            for (int j = 0; j < 5; ++j) {
                const u64 l = j < 4 ? order[j] : 0;
                const u128 d = u128(r[j]) - l - borrow;
                r[j] = static_cast<u64>(d);
                borrow = static_cast<u64>(d >> 64) & 1;
            }
            // The quotient is below 2^260, so this test drops no set bit; it keeps bit / 64 inside
            // the five words.
            if (bit < 320) q.w[bit / 64] |= u64(1) << (bit % 64);
        }
    }
    return q;
}

constexpr mu_words mu = make_mu();
static_assert(mu.w[4] == 0xf, "floor(2^512 / L) has 260 bits");

// r := r - L when r >= L, for r below 2^256; constant time.
void cond_sub_order(u64 r[4]) {
    u64 d[4];
    u64 borrow = 0;
    for (int j = 0; j < 4; ++j) {
        const u128 t = u128(r[j]) - order[j] - borrow;
        d[j] = static_cast<u64>(t);
        borrow = static_cast<u64>(t >> 64) & 1;
    }
    // The subtraction is done in either case and the mask picks the result, so no branch depends
    // on r. Borrow 1 keeps r, borrow 0 takes d.
    const u64 keep = 0 - borrow;  // all ones when r < L
    for (int j = 0; j < 4; ++j) r[j] = (r[j] & keep) | (d[j] & ~keep);
}

// out := x mod L for x below 2^512 (eight words), Barrett's algorithm with
// base 2^64 and k = 4.
void barrett(u64 out[4], const u64 x[8]) {
    // q3 = floor(floor(x / b^3) * mu / b^5)
    u64 q2[10] = {0};
    // Starting at x[3] is the division by b^3. The sum cannot overflow t: (2^64 - 1)^2 + 2 * (2^64
    // - 1) is exactly 2^128 - 1.
    for (int i = 0; i < 5; ++i) {
        u64 carry = 0;
        for (int j = 0; j < 5; ++j) {
            const u128 t = u128(x[3 + i]) * mu.w[j] + q2[i + j] + carry;
            q2[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        q2[i + 5] = carry;
    }
    const u64* q3 = q2 + 5;
    // r2 = (q3 * L) mod b^5
    u64 r2[5] = {0};
    // Columns from 5 up are multiples of b^5, so they are not formed and the last carry of a row
    // is dropped.
    for (int i = 0; i < 5; ++i) {
        u64 carry = 0;
        for (int j = 0; i + j < 5; ++j) {
            const u64 l = j < 4 ? order[j] : 0;
            const u128 t = u128(q3[i]) * l + r2[i + j] + carry;
            r2[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
    }
    // r = (x mod b^5) - r2 mod b^5, which lies below 3L
    u64 r[5];
    // A borrow left after the last word is ignored, which makes the difference one modulo b^5.
    u64 borrow = 0;
    for (int j = 0; j < 5; ++j) {
        const u128 t = u128(x[j]) - r2[j] - borrow;
        r[j] = static_cast<u64>(t);
        borrow = static_cast<u64>(t >> 64) & 1;
    }
    // A value below 3L is below 2^254, so r[4] is zero here. It takes two subtractions at most: 2L
    // + 5 goes to L + 5 and then to 5.
    u64 res[4] = {r[0], r[1], r[2], r[3]};
    cond_sub_order(res);
    cond_sub_order(res);
    for (int j = 0; j < 4; ++j) out[j] = res[j];
}

// Builds each word by shifts, so the result does not depend on the host's byte order. The input
// must hold 8 * words bytes.
void load_words(u64* w, const uint8_t* s, int words) {
    for (int i = 0; i < words; ++i) {
        u64 v = 0;
        for (int j = 7; j >= 0; --j) v = (v << 8) | s[8 * i + j];
        w[i] = v;
    }
}

void store_words(uint8_t* s, const u64* w) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) s[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
}

// The volatile writes keep the compiler from dropping the clearing of buffers that are not read
// again.
void wipe(void* p, unsigned n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

}  // namespace

void sc_reduce(uint8_t* out, const uint8_t* in) {
    u64 x[8], r[4];
    load_words(x, in, 8);
    barrett(r, x);
    store_words(out, r);
    wipe(x, sizeof x);
    wipe(r, sizeof r);
}

// Schoolbook product into eight words, then c is added and the sum reduced once. The inputs need
// not be below L, and out may be one of them, since it is written after all loads.
void sc_muladd(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    u64 aw[4], bw[4], cw[4], x[8] = {0}, r[4];
    load_words(aw, a, 4);
    load_words(bw, b, 4);
    load_words(cw, c, 4);
    for (int i = 0; i < 4; ++i) {
        u64 carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 t = u128(aw[i]) * bw[j] + x[i + j] + carry;
            x[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        x[i + 4] = carry;
    }
    // The carry out of the top word is always zero: even (2^256 - 1)^2 + 2^256 - 1 equals 2^512 -
    // 2^256.
    u64 carry = 0;
    for (int j = 0; j < 8; ++j) {
        const u128 t = u128(x[j]) + (j < 4 ? cw[j] : 0) + carry;
        x[j] = static_cast<u64>(t);
        carry = static_cast<u64>(t >> 64);
    }
    barrett(r, x);
    store_words(out, r);
    wipe(aw, sizeof aw);
    wipe(bw, sizeof bw);
    wipe(cw, sizeof cw);
    wipe(x, sizeof x);
    wipe(r, sizeof r);
}

// The first differing word from the top decides. L - 1 passes; L itself has no differing word and
// fails.
bool sc_is_canonical(const uint8_t* s) {
    u64 w[4];
    load_words(w, s, 4);
    for (int j = 3; j >= 0; --j)
        if (w[j] != order[j]) return w[j] < order[j];
    return false;
}

}  // namespace c25519
