#include "codec/util/block_distortion.h"

#include "codec/util/block_distortion_forms.h"
#include "codec/util/cpu_flags.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace ns_util {

const int32_t rvcBlockWidth[rvcBlockSizes] = {4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64};
const int32_t rvcBlockHeight[rvcBlockSizes] = {4, 8, 4, 8, 16, 8, 16, 32, 16, 32, 64, 32, 64};

namespace {

template <int W, int H>
uint32_t sad_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) s += static_cast<uint32_t>(std::abs(a[y * sa + x] - b[y * sb + x]));
    return s;
}

template <int W, int H>
uint32_t ssd_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int d = a[y * sa + x] - b[y * sb + x];
            s += static_cast<uint32_t>(d * d);
        }
    return s;
}

template <int W, int H>
uint32_t ssd16_k(const int16_t* a, int64_t sa, const int16_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t d = static_cast<uint32_t>(a[y * sa + x] - b[y * sb + x]);
            s += d * d;  // modulo 2^32
        }
    return s;
}

template <int W, int H>
uint32_t energy16_k(const int16_t* a, int64_t sa) {
    uint32_t s = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(a[y * sa + x]));
            s += v * v;
        }
    return s;
}

// Sum of |H D H| over a 4-wide block of differences, `cols` 4x4 blocks side by side.
uint32_t hadamard4_sum(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, int blocks) {
    uint32_t sum = 0;
    for (int blk = 0; blk < blocks; ++blk) {
        int d[4][4], t[4][4];
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) d[y][x] = a[y * sa + blk * 4 + x] - b[y * sb + blk * 4 + x];
        for (int y = 0; y < 4; ++y) {
            const int s0 = d[y][0] + d[y][1], s1 = d[y][0] - d[y][1], s2 = d[y][2] + d[y][3], s3 = d[y][2] - d[y][3];
            t[y][0] = s0 + s2;
            t[y][1] = s1 + s3;
            t[y][2] = s0 - s2;
            t[y][3] = s1 - s3;
        }
        for (int x = 0; x < 4; ++x) {
            const int s0 = t[0][x] + t[1][x], s1 = t[0][x] - t[1][x], s2 = t[2][x] + t[3][x], s3 = t[2][x] - t[3][x];
            sum += static_cast<uint32_t>(std::abs(s0 + s2) + std::abs(s1 + s3) + std::abs(s0 - s2) + std::abs(s1 - s3));
        }
    }
    return sum;
}

uint32_t satd4x4(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) { return hadamard4_sum(a, sa, b, sb, 1) >> 1; }
uint32_t satd8x4(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) { return hadamard4_sum(a, sa, b, sb, 2) >> 1; }
uint32_t satd4x8(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return satd4x4(a, sa, b, sb) + satd4x4(a + 4 * sa, sa, b + 4 * sb, sb);
}
template <int W, int H>
uint32_t satd_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 8) s += satd8x4(a + y * sa + x, sa, b + y * sb + x, sb);
    return s;
}

uint32_t sa8d8x8(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    int d[8][8];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) d[y][x] = a[y * sa + x] - b[y * sb + x];
    auto h8 = [](int* v, int step) {
        for (int len = 1; len < 8; len <<= 1)
            for (int i = 0; i < 8; i += 2 * len)
                for (int j = i; j < i + len; ++j) {
                    const int p = v[j * step], q = v[(j + len) * step];
                    v[j * step] = p + q;
                    v[(j + len) * step] = p - q;
                }
    };
    for (int y = 0; y < 8; ++y) h8(&d[y][0], 1);
    for (int x = 0; x < 8; ++x) h8(&d[0][x], 8);
    uint32_t s = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) s += static_cast<uint32_t>(std::abs(d[y][x]));
    return (s + 2) >> 2;
}
template <int W, int H>
uint32_t sa8d_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    uint32_t s = 0;
    for (int y = 0; y < H; y += 8)
        for (int x = 0; x < W; x += 8) s += sa8d8x8(a + y * sa + x, sa, b + y * sb + x, sb);
    return s;
}

template <int W, int H>
uint32_t maxdiff_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    int m = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) m = std::max(m, std::abs(a[y * sa + x] - b[y * sb + x]));
    return static_cast<uint32_t>(m);
}
template <int N>
uint32_t equal_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return maxdiff_k<N, N>(a, sa, b, sb) == 0 ? 1 : 0;
}
template <int N, int T>
uint32_t near_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return maxdiff_k<N, N>(a, sa, b, sb) < T + 1 ? 1 : 0;
}
// Two NxN halves side by side: bit 0 left, bit 1 right.
template <int N>
uint32_t differ_halves_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (maxdiff_k<N, N>(a, sa, b, sb) != 0 ? 1u : 0u) | (maxdiff_k<N, N>(a + N, sa, b + N, sb) != 0 ? 2u : 0u);
}
template <int N, int T>
uint32_t far_halves_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (maxdiff_k<N, N>(a, sa, b, sb) > T ? 1u : 0u) | (maxdiff_k<N, N>(a + N, sa, b + N, sb) > T ? 2u : 0u);
}
template <int N>
uint32_t maxdiff_halves_k(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return (maxdiff_k<N, N>(a, sa, b, sb) << 16) + maxdiff_k<N, N>(a + N, sa, b + N, sb);
}

template <int W, int H>
void cross4_k(const uint8_t* blk, int64_t sb, const uint8_t* ref, int64_t sr, uint32_t out[4]) {
    out[0] = sad_k<W, H>(blk, sb, ref - sr, sr);
    out[1] = sad_k<W, H>(blk, sb, ref + sr, sr);
    out[2] = sad_k<W, H>(blk, sb, ref - 1, sr);
    out[3] = sad_k<W, H>(blk, sb, ref + 1, sr);
}

void quad16x16(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, uint32_t out[4]) {
    out[0] = sad_k<8, 8>(a, sa, b, sb);
    out[1] = sad_k<8, 8>(a + 8, sa, b + 8, sb);
    out[2] = sad_k<8, 8>(a + 8 * sa, sa, b + 8 * sb, sb);
    out[3] = sad_k<8, 8>(a + 8 * sa + 8, sa, b + 8 * sb + 8, sb);
}

#define RVC_SIZES(M) \
    M(4, 4) M(4, 8) M(8, 4) M(8, 8) M(8, 16) M(16, 8) M(16, 16) M(16, 32) M(32, 16) M(32, 32) M(32, 64) M(64, 32) M(64, 64)

}  // namespace

rvcCDistortion::rvcCDistortion(uint32_t cpu_flags) {
    int i = 0;
#define FILL(W, H)                           \
    sad[i] = sad_aligned[i] = sad_k<W, H>;   \
    sad_cross4[i] = cross4_k<W, H>;          \
    ssd[i] = ssd_k<W, H>;                    \
    ssd16[i] = ssd16_k<W, H>;                \
    energy16[i] = energy16_k<W, H>;          \
    ++i;
    RVC_SIZES(FILL)
#undef FILL
    sad_cross4[0] = nullptr;
    satd[0] = satd4x4;
    satd[1] = satd4x8;
    satd[2] = satd8x4;
    satd[3] = satd_k<8, 8>;
    satd[4] = satd_k<8, 16>;
    satd[5] = satd_k<16, 8>;
    satd[6] = satd_k<16, 16>;
    satd[7] = satd_k<16, 32>;
    satd[8] = satd_k<32, 16>;
    satd[9] = satd_k<32, 32>;
    satd[10] = satd_k<32, 64>;
    satd[11] = satd_k<64, 32>;
    satd[12] = satd_k<64, 64>;
    sa8d[0] = satd4x4;
    sa8d[1] = satd4x8;
    sa8d[2] = satd8x4;
    sa8d[3] = sa8d_k<8, 8>;
    sa8d[4] = sa8d_k<8, 16>;
    sa8d[5] = sa8d_k<16, 8>;
    sa8d[6] = sa8d_k<16, 16>;
    sa8d[7] = sa8d_k<16, 32>;
    sa8d[8] = sa8d_k<32, 16>;
    sa8d[9] = sa8d_k<32, 32>;
    sa8d[10] = sa8d_k<32, 64>;
    sa8d[11] = sa8d_k<64, 32>;
    sa8d[12] = sa8d_k<64, 64>;
    std::copy(satd, satd + rvcBlockSizes, satd_b);
    std::copy(sa8d, sa8d + rvcBlockSizes, sa8d_b);
    equal8x8 = equal_k<8>;
    equal16x16 = equal16x16_b = equal_k<16>;
    differ_halves32x16 = differ_halves_k<16>;
    differ_halves16x8 = differ_halves_k<8>;
    near8x8_tol1 = near_k<8, 1>;
    near8x8_tol2 = near_k<8, 2>;
    near16x16_tol1 = near_k<16, 1>;
    near16x16_tol2 = near_k<16, 2>;
    far_halves32x16_tol1 = far_halves_k<16, 1>;
    far_halves32x16_tol2 = far_halves_k<16, 2>;
    far_halves16x8_tol1 = far_halves_k<8, 1>;
    far_halves16x8_tol2 = far_halves_k<8, 2>;
    maxdiff8x8 = maxdiff_k<8, 8>;
    maxdiff16x16 = maxdiff_k<16, 16>;
    maxdiff_halves16x8 = maxdiff_halves_k<8>;
    maxdiff_halves32x16 = maxdiff_halves_k<16>;
    sad_quad16x16 = quad16x16;
    // Each feature of the word adds a level and installs its variants over
    // the earlier ones.
    level = 0;
    struct feature {
        uint32_t bit;
        void (*install)(rvcCDistortion&);
    };
    static constexpr feature features[] = {
#if defined(__x86_64__)
        {cpuflag::sse2, distortion_forms::install_sse2},
        {cpuflag::ssse3, distortion_forms::install_ssse3},
        {cpuflag::sse41, distortion_forms::install_sse41},
        {cpuflag::avx2, distortion_forms::install_avx2},
#else
        {cpuflag::sse2, nullptr},
        {cpuflag::ssse3, nullptr},
        {cpuflag::sse41, nullptr},
        {cpuflag::avx2, nullptr},
#endif
    };
    for (const feature& f : features) {
        if (!(cpu_flags & f.bit)) continue;
        ++level;
        if (f.install) f.install(*this);
    }
}

rvcCDistortion* rvcCreateDistortion(uint32_t cpu_flags) { return new (std::nothrow) rvcCDistortion(cpu_flags); }

}  // namespace ns_util

namespace ns_util {

namespace {
// Row k: what an object built with the first k features installs.
rvcDistortionLevelRow make_row(uint32_t level) {
    static constexpr uint32_t features[] = {cpuflag::sse2, cpuflag::ssse3, cpuflag::sse41, cpuflag::avx2};
    uint32_t word = 0;
    for (uint32_t k = 0; k < level; ++k) word |= features[k];
    const rvcCDistortion plain(word);
    rvcDistortionLevelRow r{};
    for (int i = 0; i < rvcBlockSizes; ++i) {
        r.sad[i] = plain.sad[i];
        r.sad_aligned[i] = plain.sad_aligned[i];
        r.sad_cross4[i] = plain.sad_cross4[i];
        r.satd[i] = plain.satd[i];
        r.satd_b[i] = plain.satd_b[i];
        r.sa8d[i] = plain.sa8d[i];
        r.sa8d_b[i] = plain.sa8d_b[i];
    }
    r.sad_cross4[0] = cross4_k<4, 4>;
    r.sad_quad16x16 = plain.sad_quad16x16;
    r.near[0] = plain.near8x8_tol1;
    r.near[1] = plain.near8x8_tol2;
    r.near[2] = plain.near16x16_tol1;
    r.near[3] = plain.near16x16_tol2;
    r.far_halves[0] = plain.far_halves16x8_tol1;
    r.far_halves[1] = plain.far_halves16x8_tol2;
    r.far_halves[2] = plain.far_halves32x16_tol1;
    r.far_halves[3] = plain.far_halves32x16_tol2;
    r.equal[0] = plain.equal8x8;
    r.equal[1] = plain.equal16x16;
    r.equal[2] = plain.equal16x16_b;
    r.differ[0] = plain.differ_halves16x8;
    r.differ[1] = plain.differ_halves32x16;
    return r;
}
}  // namespace

const rvcDistortionLevelRow& rvcDistortionLevelTable(uint32_t level) {
    // Each row is made on its first use: making a row runs the install
    // routines of its levels, which are compiled with their instruction sets'
    // flags and so must not run on a processor that lacks them.
    switch (level) {
        case 0: {
            static const rvcDistortionLevelRow row = make_row(0);
            return row;
        }
        case 1: {
            static const rvcDistortionLevelRow row = make_row(1);
            return row;
        }
        case 2: {
            static const rvcDistortionLevelRow row = make_row(2);
            return row;
        }
        case 3: {
            static const rvcDistortionLevelRow row = make_row(3);
            return row;
        }
        default: {
            static const rvcDistortionLevelRow row = make_row(4);
            return row;
        }
    }
}

namespace {
const rvcDistortionLevelRow& row(const rvcCDistortion& d) { return rvcDistortionLevelTable(d.level); }
}  // namespace

uint32_t CallSad(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return row(d).sad[s](a, sa, b, sb);
}
uint32_t CallSadAligned(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b,
                        int64_t sb) {
    return row(d).sad_aligned[s](a, sa, b, sb);
}
void CallSadCross4(const rvcCDistortion& d, int32_t s, const uint8_t* block, int64_t sb, const uint8_t* ref,
                   int64_t sr, uint32_t out[4]) {
    row(d).sad_cross4[s](block, sb, ref, sr, out);
}
void CallSadQuad(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb, uint32_t out[4]) {
    row(d).sad_quad16x16(a, 16, b, sb, out);
}
uint32_t CallSatd(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return row(d).satd[s](a, sa, b, sb);
}
uint32_t CallSatdB(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return row(d).satd_b[s](a, sa, b, sb);
}
uint32_t CallSa8dB(const rvcCDistortion& d, int32_t s, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb) {
    return row(d).sa8d_b[s](a, sa, b, sb);
}
uint32_t CallNear8x8(const rvcCDistortion& d, int32_t t, const uint8_t* a, const uint8_t* b, int64_t sb) {
    return row(d).near[t & 1](a, 8, b, sb);
}
uint32_t CallNear16x16(const rvcCDistortion& d, int32_t t, const uint8_t* a, const uint8_t* b, int64_t sb) {
    return row(d).near[2 + (t & 1)](a, 16, b, sb);
}
uint32_t CallEqual8x8(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb) {
    return row(d).equal[0](a, 8, b, sb);
}
uint32_t CallEqual16x16(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb) {
    return row(d).equal[1](a, 16, b, sb);
}

}  // namespace ns_util
