// The plain quad, sixteen-block and single-DC-value reconstruction kernels
// (reconstruction.h): each is the 4x4 kernel it stands for, run on the four
// 4x4 blocks of an 8x8 area or on a 16x16 working block.
#include <algorithm>

#include "codec/avc/reconstruction.h"

namespace ns_avc::recon_kernels {

// Blocks run left to right, then down: i = 3 lands 4 columns and 4 rows in and takes levels
// 48..63.
void IdctAddQuad(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    for (int32_t i = 0; i < 4; ++i)
        IdctAdd4x4(dst + 4 * (i & 1) + 4 * (i >> 1) * dstStride, dstStride,
                   pred + 4 * (i & 1) + 4 * (i >> 1) * predStride, predStride, levels + 16 * i);
}

void DequantQuad(int16_t* levels, const uint16_t* row) {
    for (int32_t i = 0; i < 4; ++i) Dequant4x4(levels + 16 * i, row);
}

void DequantQmQuadByRange(int16_t* levels, const uint16_t* row, int32_t range) {
    for (int32_t i = 0; i < 4; ++i) DequantQm4x4ByRange(levels + 16 * i, row, range);
}

void ScreenDequantQmQuadShr4(int16_t* levels, const uint16_t* row) {
    for (int32_t i = 0; i < 4; ++i) ScreenDequantQm4x4Shr4(levels + 16 * i, row);
}

// A sign entry of 0 keeps v and one of -1 negates it, since (v ^ -1) + 1 = -v. Negating -32768
// wraps back to -32768 in the cast.
void LumaDcSingle(int16_t* out, const int16_t* signs, int32_t value) {
    const int32_t v = static_cast<int16_t>(value);
    for (int32_t i = 0; i < 16; ++i) out[i] = static_cast<int16_t>((v ^ signs[i]) - signs[i]);
}

// The correction is added after the sign: v = 2 with sign -1 and correction 1 gives -1.
void LumaDcSingleCorrected(int16_t* out, const int16_t* signs, int32_t value) {
    const int32_t v = static_cast<int16_t>(value);
    for (int32_t i = 0; i < 16; ++i)
        out[i] = static_cast<int16_t>((v ^ signs[i]) - signs[i] + signs[kLumaDcCorrectionOffset + i]);
}

void IdctAddInPlace16x16(uint8_t* block, const int16_t* levels) {
    for (int32_t q = 0; q < 4; ++q) {
        // q = 3 starts at byte 8 + 128 = 136 and uses levels 192..255. Prediction and output are
        // the same pixels, so the block must hold the prediction on entry.
        uint8_t* p = block + 8 * (q & 1) + 8 * 16 * (q >> 1);
        IdctAddQuad(p, 16, p, 16, levels + 64 * q);
    }
}

// dc is in raster order of the 4x4 blocks, unlike the levels of IdctAddInPlace16x16, which go
// quadrant by quadrant: dc[2] is the third block of the top row.
void AddDcInPlace16x16(uint8_t* block, const int16_t* dc) {
    for (int32_t k = 0; k < 16; ++k) {
        // Rounds to nearest with halves going up: 100 gives 2, -32 gives 0 and -33 gives -1.
        const int32_t add = (dc[k] + 32) >> 6;
        uint8_t* p = block + 4 * (k & 3) + 4 * 16 * (k >> 2);
        for (int32_t r = 0; r < 4; ++r)
            for (int32_t c = 0; c < 4; ++c)
                p[16 * r + c] = static_cast<uint8_t>(std::clamp(p[16 * r + c] + add, 0, 255));
    }
}

namespace {
// Each pixel of pred is read just before the same position of dst is written, so both may be the
// same block with equal strides.
void SingleCoef(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* signs,
                const int16_t* shifts, int32_t value, const int16_t* corrections) {
    const int32_t v = static_cast<int16_t>(value);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t k = 4 * r + c;
            // The sign goes in before the shift because the shift rounds down: with shift 1, v = 5
            // gives 2 but its negation gives -3.
            int32_t t = ((v ^ signs[k]) - signs[k]) >> shifts[k];
            if (corrections) t += corrections[k];
            dst[r * dstStride + c] = static_cast<uint8_t>(std::clamp(pred[r * predStride + c] + ((t + 32) >> 6), 0, 255));
        }
}
}  // namespace

void AddSingleCoef4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                      const int16_t* signs, const int16_t* shifts, int32_t value) {
    SingleCoef(dst, dstStride, pred, predStride, signs, shifts, value, nullptr);
}

void AddSingleCoef4x4Corrected(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                               const int16_t* signs, const int16_t* shifts, int32_t value,
                               const int16_t* corrections) {
    SingleCoef(dst, dstStride, pred, predStride, signs, shifts, value, corrections);
}

}  // namespace ns_avc::recon_kernels
