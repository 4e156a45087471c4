/*
 * Turns a caller's audio into interleaved 16-bit samples. ConvertToS16 checks the arguments,
 * splits the format into layout and sample kind, and reads sample by sample through ReadSample,
 * which sends floats through LowBitsOf. Floats and 32-bit integers beyond the 16-bit range wrap to
 * their low bits and do not saturate.
 */
#include "audio/sample_format.h"

#include <cmath>
#include <cstring>

namespace simpleWren {
namespace {

// Floats become integers through 64 bits, so that values beyond the 32-bit
// range keep their low 16 bits without undefined overflow; values beyond the
// 64-bit range (and NaN) are pinned first.
int16_t LowBitsOf(double v) {
    if (std::isnan(v)) return 0;
    int64_t i;
    // 2^63 itself does not fit int64_t, hence >=. 70000.0 ends as 4464, and positive infinity,
    // pinned to INT64_MAX, as -1.
    if (v >= 9.2233720368547758e18) i = INT64_MAX;
    else if (v <= -9.2233720368547758e18) i = INT64_MIN;
    else i = static_cast<int64_t>(v);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(i) & 0xFFFF));
}

int SampleBytes(int kind) {
    static constexpr int sizes[5] = {1, 2, 4, 4, 8};
    return sizes[kind];
}

int16_t ReadSample(const uint8_t* p, int kind) {
    switch (kind) {
        // Unsigned 8-bit has its middle at 128: 0 gives -32768, 128 gives 0 and 255 gives 32512.
        case 0: return static_cast<int16_t>(p[0] * 256 - 32768);
        case 1: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case 2: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v >> 8) & 0xFFFF));
        }
        case 3: {
            float v;
            std::memcpy(&v, p, 4);
            return LowBitsOf(v);
        }
        default: {
            double v;
            std::memcpy(&v, p, 8);
            return LowBitsOf(v);
        }
    }
}

}  // namespace

int ConvertToS16(const void* src, int srcBytes, int16_t* dst, int dstBytes, int format, int channels) {
    if (format < 0 || format > 9 || srcBytes < 0) return -1;
    const bool planar = format >= 5;
    const int kind = format % 5;
    if (planar && channels < 1) return -1;
    const int size = SampleBytes(kind);
    // Room needed: two bytes per source sample.
    const long long need = static_cast<long long>(srcBytes) / size * 2;
    if (dst == nullptr || dstBytes < need || (need > 0 && src == nullptr)) return -1;
    const auto* in = static_cast<const uint8_t*>(src);
    if (!planar) {
        const int n = srcBytes / size;
        for (int i = 0; i < n; ++i) dst[i] = ReadSample(in + static_cast<size_t>(i) * size, kind);
        return 0;
    }
    // Planes lie back to back: 12 bytes of stereo 16-bit input are two 6-byte planes of 3 frames.
    const int planeBytes = srcBytes / channels;
    const int frames = planeBytes / size;
    int at = 0;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            dst[at++] = ReadSample(in + static_cast<size_t>(c) * planeBytes + static_cast<size_t>(f) * size, kind);
    return 0;
}

}  // namespace simpleWren
