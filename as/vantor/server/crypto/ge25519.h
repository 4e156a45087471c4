// Points of the twisted Edwards curve edwards25519, -x^2 + y^2 = 1 + d x^2 y^2
// over the field of fe25519.h. Internal to the crypto folder.
//
// Forms:
//   ge_p3      extended coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, x y = T/Z;
//   ge_cached  a point prepared as an addend: Y+X, Y-X, 2Z, 2dT;
//   ge_precomp an affine point prepared as an addend: y+x, y-x, 2dxy.
// The addition and doubling formulas are the extended-coordinate formulas for
// a = -1 (Hisil, Wong, Carter and Dawson), as RFC 8032 section 5.1.4 states them.
#pragma once

#include "as/vantor/server/crypto/fe25519.h"

namespace c25519 {

struct ge_p3 {
    fe X, Y, Z, T;
};

struct ge_cached {
    fe YplusX, YminusX, Z2, T2d;
};

struct ge_precomp {
    fe yplusx, yminusx, xy2d;
};

// d = -121665 / 121666.
constexpr fe curve_d() { return fe_mul(fe_neg(fe_small(121665)), fe_invert(fe_small(121666))); }
inline constexpr fe ge_d = curve_d();
inline constexpr fe ge_d2 = fe_carry(fe_add(ge_d, ge_d));
inline constexpr fe ge_sqrt_m1 = fe_sqrt_m1();

constexpr ge_p3 ge_identity() { return {fe_zero(), fe_one(), fe_one(), fe_zero()}; }
constexpr ge_precomp ge_precomp_identity() { return {fe_one(), fe_one(), fe_zero()}; }

constexpr ge_cached ge_to_cached(const ge_p3& p) {
    return {fe_carry(fe_add(p.Y, p.X)), fe_sub(p.Y, p.X), fe_carry(fe_add(p.Z, p.Z)), fe_mul(p.T, ge_d2)};
}

// The common tail of every addition and doubling.
constexpr ge_p3 ge_finish(const fe& E, const fe& F, const fe& G, const fe& H) {
    return {fe_mul(E, F), fe_mul(G, H), fe_mul(F, G), fe_mul(E, H)};
}

constexpr ge_p3 ge_add(const ge_p3& p, const ge_cached& q) {
    const fe A = fe_mul(fe_sub(p.Y, p.X), q.YminusX);
    const fe B = fe_mul(fe_add(p.Y, p.X), q.YplusX);
    const fe C = fe_mul(p.T, q.T2d);
    const fe D = fe_mul(p.Z, q.Z2);
    return ge_finish(fe_sub(B, A), fe_sub(D, C), fe_add(D, C), fe_add(B, A));
}

constexpr ge_p3 ge_sub(const ge_p3& p, const ge_cached& q) {
    const fe A = fe_mul(fe_sub(p.Y, p.X), q.YplusX);
    const fe B = fe_mul(fe_add(p.Y, p.X), q.YminusX);
    const fe C = fe_mul(p.T, q.T2d);
    const fe D = fe_mul(p.Z, q.Z2);
    return ge_finish(fe_sub(B, A), fe_add(D, C), fe_sub(D, C), fe_add(B, A));
}

constexpr ge_p3 ge_madd(const ge_p3& p, const ge_precomp& q) {
    const fe A = fe_mul(fe_sub(p.Y, p.X), q.yminusx);
    const fe B = fe_mul(fe_add(p.Y, p.X), q.yplusx);
    const fe C = fe_mul(p.T, q.xy2d);
    const fe D = fe_add(p.Z, p.Z);
    return ge_finish(fe_sub(B, A), fe_sub(D, C), fe_add(D, C), fe_add(B, A));
}

constexpr ge_p3 ge_msub(const ge_p3& p, const ge_precomp& q) {
    const fe A = fe_mul(fe_sub(p.Y, p.X), q.yplusx);
    const fe B = fe_mul(fe_add(p.Y, p.X), q.yminusx);
    const fe C = fe_mul(p.T, q.xy2d);
    const fe D = fe_add(p.Z, p.Z);
    return ge_finish(fe_sub(B, A), fe_add(D, C), fe_sub(D, C), fe_add(B, A));
}

constexpr ge_p3 ge_double(const ge_p3& p) {
    const fe A = fe_sq(p.X);
    const fe B = fe_sq(p.Y);
    const fe Zs = fe_sq(p.Z);
    const fe C = fe_add(Zs, Zs);
    const fe H = fe_add(A, B);
    const fe E = fe_sub(H, fe_sq(fe_add(p.X, p.Y)));
    const fe G = fe_sub(A, B);
    const fe F = fe_add(C, G);
    return ge_finish(E, F, G, H);
}

constexpr ge_p3 ge_neg(const ge_p3& p) { return {fe_neg(p.X), p.Y, p.Z, fe_neg(p.T)}; }

// The encoding of RFC 8032 section 5.1.2: y, with the low bit of x in bit 255.
constexpr void ge_to_bytes(uint8_t* out, const ge_p3& p) {
    const fe zi = fe_invert(p.Z);
    const fe x = fe_mul(p.X, zi);
    const fe y = fe_mul(p.Y, zi);
    fe_to_bytes(out, y);
    out[31] ^= static_cast<uint8_t>(fe_is_odd(x) << 7);
}

// Recovers x from y and the sign bit (RFC 8032 section 5.1.3, steps 2 to 4).
// False when no point has this y, or x = 0 with the sign bit set.
constexpr bool ge_from_y(ge_p3& out, const fe& y, u64 sign) {
    const fe y2 = fe_sq(y);
    const fe u = fe_sub(y2, fe_one());
    const fe v = fe_carry(fe_add(fe_mul(ge_d, y2), fe_one()));
    const fe v3 = fe_mul(fe_sq(v), v);
    const fe v7 = fe_mul(fe_sq(v3), v);
    fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
    const fe vx2 = fe_mul(v, fe_sq(x));
    if (!fe_equal(vx2, u)) {
        if (!fe_equal(vx2, fe_neg(u))) return false;
        x = fe_mul(x, ge_sqrt_m1);
    }
    if (fe_is_zero(x) && sign) return false;
    if (fe_is_odd(x) != sign) x = fe_neg(x);
    out = {x, y, fe_one(), fe_mul(x, y)};
    return true;
}

// The base point: y = 4/5, x even.
constexpr ge_p3 make_base_point() {
    ge_p3 b{};
    ge_from_y(b, fe_mul(fe_small(4), fe_invert(fe_small(5))), 0);
    return b;
}
inline constexpr ge_p3 ge_base = make_base_point();

// Brings n points to affine form with one inversion (Montgomery's trick) and
// prepares them as addends.
template <int n>
constexpr void ge_normalize(const ge_p3 (&in)[n], ge_precomp (&out)[n]) {
    fe prefix[n]{};
    fe acc = fe_one();
    for (int i = 0; i < n; ++i) {
        prefix[i] = acc;
        acc = fe_mul(acc, in[i].Z);
    }
    fe inv = fe_invert(acc);
    for (int i = n - 1; i >= 0; --i) {
        const fe zi = fe_mul(inv, prefix[i]);
        inv = fe_mul(inv, in[i].Z);
        const fe x = fe_mul(in[i].X, zi);
        const fe y = fe_mul(in[i].Y, zi);
        out[i] = {fe_carry(fe_add(y, x)), fe_sub(y, x), fe_mul(fe_mul(x, y), ge_d2)};
    }
}

// Fixed-base table: row i holds j * 16^i * B for j = 1..8.
struct ge_base_rows {
    ge_precomp row[64][8];
};

constexpr ge_base_rows make_base_rows() {
    ge_p3 pts[512]{};
    ge_p3 p = ge_base;
    for (int i = 0; i < 64; ++i) {
        const ge_cached pc = ge_to_cached(p);
        ge_p3 q = p;
        for (int j = 0; j < 8; ++j) {
            pts[8 * i + j] = q;
            q = ge_add(q, pc);
        }
        p = ge_double(pts[8 * i + 7]);  // 16 * 16^i * B
    }
    ge_precomp flat[512]{};
    ge_normalize<512>(pts, flat);
    ge_base_rows t{};
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 8; ++j) t.row[i][j] = flat[8 * i + j];
    return t;
}

// Odd multiples B, 3B, ..., 127B for the variable-time double multiplication.
struct ge_base_odd {
    ge_precomp m[64];
};

constexpr ge_base_odd make_base_odd() {
    ge_p3 pts[64]{};
    const ge_cached b2 = ge_to_cached(ge_double(ge_base));
    pts[0] = ge_base;
    for (int i = 1; i < 64; ++i) pts[i] = ge_add(pts[i - 1], b2);
    ge_base_odd t{};
    ge_normalize<64>(pts, t.m);
    return t;
}

// Defined in ge25519_tables.cpp.
extern const ge_base_rows ge_base_table;
extern const ge_base_odd ge_base_odd_table;

// [a]B for a 32-byte little-endian scalar below 2^255, in constant time.
ge_p3 ge_scalarmult_base(const uint8_t* a);

// [a]A + [b]B for public scalars below 2^256, in variable time.
ge_p3 ge_double_scalarmult_vartime(const uint8_t* a, const ge_p3& A, const uint8_t* b);

}  // namespace c25519
