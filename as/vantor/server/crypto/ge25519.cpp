// Scalar multiplications on edwards25519.
#include "as/vantor/server/crypto/ge25519.h"

namespace c25519 {

namespace {

// 1 when a == b (both small and non-negative), else 0; without branches.
u64 equal_mask_bit(u64 a, u64 b) { return ((a ^ b) - 1) >> 63; }

// digit * 16^row * B in constant time; digit in [-8, 8].
ge_precomp select_base(int row, int digit) {
    const int m = digit >> 31;  // -1 for negative digits, else 0
    const u64 neg = static_cast<u64>(m) & 1;
    const u64 mag = static_cast<u64>((digit ^ m) - m);
    ge_precomp t = ge_precomp_identity();
    for (u64 j = 1; j <= 8; ++j) {
        const u64 hit = equal_mask_bit(mag, j);
        const ge_precomp& c = ge_base_table.row[row][j - 1];
        fe_cmov(t.yplusx, c.yplusx, hit);
        fe_cmov(t.yminusx, c.yminusx, hit);
        fe_cmov(t.xy2d, c.xy2d, hit);
    }
    const ge_precomp minus{t.yminusx, t.yplusx, fe_neg(t.xy2d)};
    fe_cmov(t.yplusx, minus.yplusx, neg);
    fe_cmov(t.yminusx, minus.yminusx, neg);
    fe_cmov(t.xy2d, minus.xy2d, neg);
    return t;
}

// Width-w non-adjacent form of a 256-bit scalar: 257 digits, each zero or odd
// in (-2^(w-1), 2^(w-1)). Variable time; public scalars only.
void to_wnaf(int8_t* out, const uint8_t* s, int w) {
    u64 k[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 32; ++i) k[i / 8] |= u64(s[i]) << (8 * (i % 8));
    const u64 window = u64(1) << w;
    for (int i = 0; i < 257; ++i) {
        int d = 0;
        if (k[0] & 1) {
            d = static_cast<int>(k[0] & (window - 1));
            if (d >= static_cast<int>(window / 2)) d -= static_cast<int>(window);
            if (d > 0) {
                // k -= d (k[0] >= d here, since d is k's low bits)
                k[0] -= static_cast<u64>(d);
            } else {
                u64 add = static_cast<u64>(-d);
                for (int j = 0; j < 5 && add; ++j) {
                    k[j] += add;
                    add = k[j] < add ? 1 : 0;
                }
            }
        }
        out[i] = static_cast<int8_t>(d);
        for (int j = 0; j < 4; ++j) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
        k[4] >>= 1;
    }
}

}  // namespace

ge_p3 ge_scalarmult_base(const uint8_t* a) {
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<int8_t>(a[i] & 15);
        e[2 * i + 1] = static_cast<int8_t>(a[i] >> 4);
    }
    // Signed digits in [-8, 7]; the top one in [0, 8] since a < 2^255.
    int carry = 0;
    for (int i = 0; i < 63; ++i) {
        int d = e[i] + carry;
        carry = (d + 8) >> 4;
        e[i] = static_cast<int8_t>(d - (carry << 4));
    }
    e[63] = static_cast<int8_t>(e[63] + carry);

    ge_p3 h = ge_identity();
    for (int i = 0; i < 64; ++i) h = ge_madd(h, select_base(i, e[i]));
    for (int8_t& d : e) *static_cast<volatile int8_t*>(&d) = 0;
    return h;
}

ge_p3 ge_double_scalarmult_vartime(const uint8_t* a, const ge_p3& A, const uint8_t* b) {
    int8_t na[257], nb[257];
    to_wnaf(na, a, 5);
    to_wnaf(nb, b, 8);

    ge_cached odd_a[8];  // A, 3A, ..., 15A
    odd_a[0] = ge_to_cached(A);
    const ge_cached a2 = ge_to_cached(ge_double(A));
    ge_p3 t = A;
    for (int i = 1; i < 8; ++i) {
        t = ge_add(t, a2);
        odd_a[i] = ge_to_cached(t);
    }

    int i = 256;
    while (i >= 0 && na[i] == 0 && nb[i] == 0) --i;
    ge_p3 r = ge_identity();
    for (; i >= 0; --i) {
        r = ge_double(r);
        if (na[i] > 0) r = ge_add(r, odd_a[na[i] / 2]);
        else if (na[i] < 0) r = ge_sub(r, odd_a[-na[i] / 2]);
        if (nb[i] > 0) r = ge_madd(r, ge_base_odd_table.m[nb[i] / 2]);
        else if (nb[i] < 0) r = ge_msub(r, ge_base_odd_table.m[-nb[i] / 2]);
    }
    return r;
}

}  // namespace c25519
