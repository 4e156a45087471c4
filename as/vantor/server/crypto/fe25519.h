// Arithmetic in the field of p = 2^255 - 19, shared by X25519 and Ed25519.
// Internal to the crypto folder.
//
// An element is five 51-bit limbs (radix 2^51), value = sum v[i] * 2^(51 i).
// "Carried" elements have limbs below 2^51 plus a small excess; fe_mul and
// fe_sq accept limbs up to 2^54 and return carried elements, fe_add returns
// the plain limb sums (below 2^53 for carried inputs) and fe_sub returns a
// carried element. Nothing here branches on or indexes by element values, so
// every routine runs in constant time. Everything is constexpr, so that the
// curve constants and the base-point tables are computed by the compiler.
#pragma once

#include <array>
#include <cstdint>

namespace c25519 {

using u64 = uint64_t;
using u128 = unsigned __int128;

inline constexpr u64 mask51 = (u64(1) << 51) - 1;

struct fe {
    u64 v[5];
};

constexpr fe fe_zero() { return {{0, 0, 0, 0, 0}}; }
constexpr fe fe_one() { return {{1, 0, 0, 0, 0}}; }
constexpr fe fe_small(u64 n) { return {{n, 0, 0, 0, 0}}; }

// Moves each limb's excess into the next limb, the top excess times 19 into
// limb 0.
constexpr fe fe_carry(fe a) {
    u64 c = a.v[0] >> 51; a.v[0] &= mask51; a.v[1] += c;
    c = a.v[1] >> 51; a.v[1] &= mask51; a.v[2] += c;
    c = a.v[2] >> 51; a.v[2] &= mask51; a.v[3] += c;
    c = a.v[3] >> 51; a.v[3] &= mask51; a.v[4] += c;
    c = a.v[4] >> 51; a.v[4] &= mask51; a.v[0] += 19 * c;
    return a;
}

constexpr fe fe_add(const fe& a, const fe& b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b computed as a + 4p - b; b's limbs must stay below 2^53 - 76.
constexpr fe fe_sub(const fe& a, const fe& b) {
    constexpr u64 four_p0 = (u64(1) << 53) - 76;
    constexpr u64 four_pi = (u64(1) << 53) - 4;
    return fe_carry({{a.v[0] + four_p0 - b.v[0], a.v[1] + four_pi - b.v[1], a.v[2] + four_pi - b.v[2],
                      a.v[3] + four_pi - b.v[3], a.v[4] + four_pi - b.v[4]}});
}

constexpr fe fe_neg(const fe& a) { return fe_sub(fe_zero(), a); }

constexpr fe fe_reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += static_cast<u64>(r0 >> 51);
    r2 += static_cast<u64>(r1 >> 51);
    r3 += static_cast<u64>(r2 >> 51);
    r4 += static_cast<u64>(r3 >> 51);
    u64 c = static_cast<u64>(r4 >> 51);
    fe h{{static_cast<u64>(r0) & mask51, static_cast<u64>(r1) & mask51, static_cast<u64>(r2) & mask51,
          static_cast<u64>(r3) & mask51, static_cast<u64>(r4) & mask51}};
    h.v[0] += 19 * c;
    c = h.v[0] >> 51;
    h.v[0] &= mask51;
    h.v[1] += c;
    return h;
}

constexpr fe fe_mul(const fe& a, const fe& b) {
    const u128 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    const u64 b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
    const u128 r0 = a0 * b0 + a1 * b4_19 + a2 * b3_19 + a3 * b2_19 + a4 * b1_19;
    const u128 r1 = a0 * b1 + a1 * b0 + a2 * b4_19 + a3 * b3_19 + a4 * b2_19;
    const u128 r2 = a0 * b2 + a1 * b1 + a2 * b0 + a3 * b4_19 + a4 * b3_19;
    const u128 r3 = a0 * b3 + a1 * b2 + a2 * b1 + a3 * b0 + a4 * b4_19;
    const u128 r4 = a0 * b4 + a1 * b3 + a2 * b2 + a3 * b1 + a4 * b0;
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

constexpr fe fe_sq(const fe& a) {
    const u128 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const u64 d0 = 2 * a.v[0], d1 = 2 * a.v[1];
    const u64 a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
    const u128 r0 = a0 * a0 + (2 * a1) * a4_19 + (2 * a2) * a3_19;
    const u128 r1 = d0 * a1 + (2 * a2) * a4_19 + a3 * a3_19;
    const u128 r2 = d0 * a2 + a1 * a1 + (2 * a3) * a4_19;
    const u128 r3 = d0 * a3 + d1 * a2 + a4 * a4_19;
    const u128 r4 = d0 * a4 + d1 * a3 + a2 * a2;
    return fe_reduce_wide(r0, r1, r2, r3, r4);
}

constexpr fe fe_sq_n(fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

// a times a small constant (below 2^20).
constexpr fe fe_mul_small(const fe& a, u64 s) {
    return fe_reduce_wide(u128(a.v[0]) * s, u128(a.v[1]) * s, u128(a.v[2]) * s, u128(a.v[3]) * s,
                          u128(a.v[4]) * s);
}

// Reads 32 little-endian bytes; bit 255 is ignored (callers that give it a
// meaning read it themselves). Values from p to 2^255 - 1 are accepted as
// their residues.
constexpr fe fe_from_bytes(const uint8_t* s) {
    auto load = [s](int at) {
        u64 r = 0;
        for (int i = 7; i >= 0; --i) r = (r << 8) | s[at + i];
        return r;
    };
    return {{load(0) & mask51, (load(6) >> 3) & mask51, (load(12) >> 6) & mask51, (load(19) >> 1) & mask51,
             (load(24) >> 12) & mask51}};
}

// Writes the fully reduced value (0 <= value < p), little-endian.
constexpr void fe_to_bytes(uint8_t* out, const fe& a) {
    fe h = fe_carry(fe_carry(a));
    // q = 1 exactly when h >= p, i.e. h + 19 reaches 2^255.
    u64 q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    h.v[0] += 19 * q;
    u64 c = h.v[0] >> 51; h.v[0] &= mask51; h.v[1] += c;
    c = h.v[1] >> 51; h.v[1] &= mask51; h.v[2] += c;
    c = h.v[2] >> 51; h.v[2] &= mask51; h.v[3] += c;
    c = h.v[3] >> 51; h.v[3] &= mask51; h.v[4] += c;
    h.v[4] &= mask51;  // drops 2^255, completing the subtraction of p
    const u64 w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                      (h.v[3] >> 39) | (h.v[4] << 12)};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
}

constexpr std::array<uint8_t, 32> fe_bytes(const fe& a) {
    std::array<uint8_t, 32> b{};
    fe_to_bytes(b.data(), a);
    return b;
}

// 1 when a = 0 (mod p), else 0.
constexpr u64 fe_is_zero(const fe& a) {
    const auto b = fe_bytes(a);
    u64 acc = 0;
    for (uint8_t x : b) acc |= x;
    return (acc - 1) >> 63;
}

// The low bit of the reduced value ("negative" in RFC 8032's encoding).
constexpr u64 fe_is_odd(const fe& a) { return fe_bytes(a)[0] & 1; }

constexpr u64 fe_equal(const fe& a, const fe& b) { return fe_is_zero(fe_sub(a, b)); }

// f := g when bit is 1; f unchanged when bit is 0.
constexpr void fe_cmov(fe& f, const fe& g, u64 bit) {
    const u64 m = 0 - bit;
    for (int i = 0; i < 5; ++i) f.v[i] ^= m & (f.v[i] ^ g.v[i]);
}

constexpr void fe_cswap(fe& f, fe& g, u64 bit) {
    const u64 m = 0 - bit;
    for (int i = 0; i < 5; ++i) {
        const u64 t = m & (f.v[i] ^ g.v[i]);
        f.v[i] ^= t;
        g.v[i] ^= t;
    }
}

// z^(2^250 - 1) and z^11, the common part of the inversion and square-root chains.
constexpr void fe_pow_2_250_1(const fe& z, fe& z_2_250_1, fe& z11) {
    const fe z2 = fe_sq(z);
    const fe z9 = fe_mul(fe_sq_n(z2, 2), z);
    z11 = fe_mul(z9, z2);
    const fe z_5 = fe_mul(fe_sq(z11), z9);             // 2^5 - 1
    const fe z_10 = fe_mul(fe_sq_n(z_5, 5), z_5);      // 2^10 - 1
    const fe z_20 = fe_mul(fe_sq_n(z_10, 10), z_10);   // 2^20 - 1
    const fe z_40 = fe_mul(fe_sq_n(z_20, 20), z_20);   // 2^40 - 1
    const fe z_50 = fe_mul(fe_sq_n(z_40, 10), z_10);   // 2^50 - 1
    const fe z_100 = fe_mul(fe_sq_n(z_50, 50), z_50);  // 2^100 - 1
    const fe z_200 = fe_mul(fe_sq_n(z_100, 100), z_100);
    z_2_250_1 = fe_mul(fe_sq_n(z_200, 50), z_50);
}

// z^(p - 2) = z^(2^255 - 21): the inverse of z (0 for z = 0).
constexpr fe fe_invert(const fe& z) {
    fe t{}, z11{};
    fe_pow_2_250_1(z, t, z11);
    return fe_mul(fe_sq_n(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
constexpr fe fe_pow_p58(const fe& z) {
    fe t{}, z11{};
    fe_pow_2_250_1(z, t, z11);
    return fe_mul(fe_sq_n(t, 2), z);
}

// sqrt(-1) = 2^((p - 1) / 4) = 2^(2^253 - 5).
constexpr fe fe_sqrt_m1() {
    const fe two = fe_small(2);
    return fe_mul(fe_sq(fe_pow_p58(two)), two);
}

}  // namespace c25519
