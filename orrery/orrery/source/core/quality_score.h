// The perceived-quality score of a stream second (frame rate, resolution and
// quantiser or bits per pixel against a reference class) and the small
// H.264 bitstream readers of the stream probes. Pure functions.
#pragma once

#include <cstdint>

namespace Orrery {

// One {width, height, rate} entry of a collector's content size table.
struct QualitySizeEntry {
    int32_t width;
    int32_t height;
    int32_t rate;
};

// Bit 7 of `quantiser` selects the bits-per-pixel form: kbit/s against the
// bitrate model's figure for the picture. Partial scores in [1, 100]; the
// result is their product / 10000.
double SubjectiveScore(bool isShare, bool useSizes, uint32_t classIndex, int32_t width, int32_t height,
                       double frame_rate, double kbps, int32_t quantiser, int32_t ref_rate,
                       const QualitySizeEntry* sizes, int32_t* out_rate, int32_t* out_res, int32_t* out_quality);

// True for NAL unit types 5, 7 and 8 (type modulo 32).
bool IsKeyNalType(uint32_t type);

// Copies at most 200 bytes of `src`, dropping each 03 that follows two zero
// bytes; `out_count` receives the bytes written. `dst` holds 200.
bool RemoveEmulationPrevention(uint8_t* dst, const uint8_t* src, uint32_t* out_count, uint32_t length);

// A most-significant-first bit reader over `size` bytes; reads past the end
// fail and leave the reader exhausted.
struct BitReader {
    const uint8_t* data;
    uint32_t size;
    uint64_t bit = 0;
    bool ReadBit(uint32_t* out);
    // Unsigned Exp-Golomb: z leading zeros, then z bits; more than 31 zeros fail.
    bool ReadUe(uint32_t* out);
};

}  // namespace Orrery
