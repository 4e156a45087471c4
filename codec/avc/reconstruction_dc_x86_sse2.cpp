// SSE2 forms of the DC-only adds: clip(pred + value) is an unsigned
// saturating byte add of max(value, 0) followed by a saturating subtract of
// max(-value, 0), both clamped to 255 (one of the two is zero, and a
// magnitude of 255 already reaches either end of the byte range). Each row is
// read and written before the next, with loads and stores of exactly the
// row's 4 or 8 bytes, so the forms touch what the plain kernel touches.
#if defined(__x86_64__)
#include "codec/avc/reconstruction_forms.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace ns_avc::recon_forms {
namespace {

// The bytes to add and to subtract for value.
inline void Magnitudes(int32_t value, uint8_t& up, uint8_t& down) {
    const int32_t v = std::clamp(value, -255, 255);
    up = static_cast<uint8_t>(v > 0 ? v : 0);
    down = static_cast<uint8_t>(v < 0 ? -v : 0);
}

inline __m128i Apply(__m128i x, __m128i up, __m128i down) { return _mm_subs_epu8(_mm_adds_epu8(x, up), down); }

inline void Row4(uint8_t* dst, const uint8_t* pred, __m128i up, __m128i down) {
    uint32_t w;
    std::memcpy(&w, pred, 4);
    w = static_cast<uint32_t>(_mm_cvtsi128_si32(Apply(_mm_cvtsi32_si128(static_cast<int>(w)), up, down)));
    std::memcpy(dst, &w, 4);
}

inline void Row8(uint8_t* dst, const uint8_t* pred, __m128i up, __m128i down) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), Apply(x, up, down));
}

}  // namespace

void AddDc4x4_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value) {
    uint8_t u, d;
    Magnitudes(value, u, d);
    const __m128i up = _mm_set1_epi8(static_cast<char>(u)), down = _mm_set1_epi8(static_cast<char>(d));
    for (int r = 0; r < 4; ++r) Row4(dst + r * dstStride, pred + r * predStride, up, down);
}

void AddDc8x8_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value) {
    uint8_t u, d;
    Magnitudes(value, u, d);
    const __m128i up = _mm_set1_epi8(static_cast<char>(u)), down = _mm_set1_epi8(static_cast<char>(d));
    for (int r = 0; r < 8; ++r) Row8(dst + r * dstStride, pred + r * predStride, up, down);
}

void AddQuadDc8x8_sse2(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                       const int32_t* values) {
    uint8_t u[4], d[4];
    for (int i = 0; i < 4; ++i) Magnitudes(values[i], u[i], d[i]);
    // Bytes 0-3 take the left quarter's value, bytes 4-7 the right one's.
    const auto pair = [](uint8_t left, uint8_t right) {
        return _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(left)), _mm_set1_epi8(static_cast<char>(right)));
    };
    const __m128i upTop = pair(u[0], u[1]), downTop = pair(d[0], d[1]);
    const __m128i upBottom = pair(u[2], u[3]), downBottom = pair(d[2], d[3]);
    for (int r = 0; r < 4; ++r) Row8(dst + r * dstStride, pred + r * predStride, upTop, downTop);
    for (int r = 4; r < 8; ++r) Row8(dst + r * dstStride, pred + r * predStride, upBottom, downBottom);
}

}  // namespace ns_avc::recon_forms
#endif
