// Plain image kernels: scalar copies, byte-order conversions, blends,
// rotations, fills and bilinear scalers of 8-bit pictures in caller memory.
// They allocate nothing, take no lock and trust every argument: callers keep
// rectangles inside their pictures. A plane is a pointer to its first row and
// a signed pitch (bytes from one row to the next); a negative pitch with the
// pointer on the last stored row walks a bottom-up picture upright. Sizes are
// pixels unless a name says bytes; a zero count writes nothing. Speed comes
// from the video-processing library's vector kernels, not from these.
#pragma once

#include <cstdint>

namespace Orrery {

// ---- row and plane copies
void CopyPlane(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width_bytes,
               uint32_t rows);
// height / 2 rows of width / 2 bytes (4:2:0 chroma).
void CopyHalfPlane(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                   uint32_t height);
// height / 2 rows of width_bytes bytes (NV12 chroma).
void CopyHalfRows(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width_bytes,
                  uint32_t height);
void CopyPlane16(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                 uint32_t rows);
// These two take the size before the destination.
void CopyPlane24(const uint8_t* src, int32_t src_pitch, uint32_t width, uint32_t rows, uint8_t* dst,
                 int32_t dst_pitch);
void CopyPlane32(const uint8_t* src, int32_t src_pitch, uint32_t width, uint32_t rows, uint8_t* dst,
                 int32_t dst_pitch);
void CopyI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_pitch_y,
              int32_t src_pitch_u, int32_t src_pitch_v, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
              int32_t dst_pitch_y, int32_t dst_pitch_u, int32_t dst_pitch_v, uint32_t width, uint32_t height);
// Three full-size planes (4:4:4).
void CopyThreePlanes(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_pitch_y,
                     int32_t src_pitch_u, int32_t src_pitch_v, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                     int32_t dst_pitch_y, int32_t dst_pitch_u, int32_t dst_pitch_v, uint32_t width, uint32_t height);
void CopyNV12(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_pitch_y, int32_t src_pitch_uv, uint8_t* dst_y,
              uint8_t* dst_uv, int32_t dst_pitch_y, int32_t dst_pitch_uv, uint32_t width, uint32_t height);
// height rows of width 4-byte pixels from column src_x to column dst_x;
// pitches src_width x 4 and dst_width x 4, both blocks from row 0.
void CopyBlock32(const uint8_t* src, uint32_t src_width, uint32_t src_x, uint32_t width, uint32_t height,
                 uint8_t* dst, uint32_t dst_width, uint32_t dst_x);

// ---- copies that extend the picture right and down by repeating its last
// column and row (the destination is larger than the picture)
void CopyPlanePadded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width_bytes,
                     uint32_t rows, uint32_t extra_right, uint32_t extra_bottom);
// CopyPlanePadded with all four counts halved.
void CopyHalfPlanePadded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                         uint32_t height, uint32_t extra_right, uint32_t extra_bottom);
// width bytes, height / 2 rows; extra_right / 2 U,V pairs; extra_bottom / 2 rows.
void CopyNV12ChromaPadded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                          uint32_t height, uint32_t extra_right, uint32_t extra_bottom);
// width x 2 bytes a row; extra_right / 2 groups Y1 U Y1 V (U Y1 V Y1) made
// from the row's last group; extra_bottom whole rows.
void CopyYUY2Padded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                    uint32_t rows, uint32_t extra_right, uint32_t extra_bottom);
void CopyUYVYPadded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                    uint32_t rows, uint32_t extra_right, uint32_t extra_bottom);
void CopyI420Padded(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_pitch_y,
                    int32_t src_pitch_u, int32_t src_pitch_v, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                    int32_t dst_pitch_y, int32_t dst_pitch_u, int32_t dst_pitch_v, uint32_t width, uint32_t height,
                    uint32_t extra_right, uint32_t extra_bottom);
void CopyNV12Padded(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_pitch_y, int32_t src_pitch_uv,
                    uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_pitch_y, int32_t dst_pitch_uv, uint32_t width,
                    uint32_t height, uint32_t extra_right, uint32_t extra_bottom);

// ---- byte-order conversions (source bytes s0..s3; no overlap)
void Expand24To32(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                  uint32_t height);  // s0 s1 s2 0
void Expand24To32Swap(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                      uint32_t height);  // s2 s1 s0 0
void Reduce32To24(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                  uint32_t height);  // s0 s1 s2
// `height` rows of `width` 4-byte pixels into 3-byte pixels (the first three
// bytes of each, in order; the fourth dropped), strides in bytes added per row.
// The strides are 64-bit: a row of a large picture may pass 2 GiB of offset.
void CopyRgbaTo24(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t dst_stride, uint32_t width,
                  uint32_t height);
void Reduce32To24Swap(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                      uint32_t height);  // s2 s1 s0
void SwapRB24(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
              uint32_t height);  // s2 s1 s0
void SwapRB32(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
              uint32_t height);  // s2 s1 s0 s3
// Colour bytes c x alpha >> 8; alpha kept.
void PremultiplyAlpha32(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                        uint32_t height);
// Colour bytes c x 255 / alpha, at most 255; alpha 0 gives 0 0 0 0.
void UnpremultiplyAlpha32(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                          uint32_t height);

// ---- straight-alpha 32-bit source blended onto 24-bit rows (padded to 4
// bytes, as in a 24-bit bitmap) or 32-bit rows (fourth byte kept):
// d = (s x a >> 8) + (d x (255 - a) >> 8); alpha 0 leaves the pixel.
// Heights are not consulted; the rectangle lies inside both pictures.
void AlphaBlendOnto24(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint32_t src_x, uint32_t src_y,
                      uint32_t width, uint32_t height, uint8_t* dst, uint32_t dst_width, uint32_t dst_height,
                      uint32_t dst_x, uint32_t dst_y);
void AlphaBlendOnto32(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint32_t src_x, uint32_t src_y,
                      uint32_t width, uint32_t height, uint8_t* dst, uint32_t dst_width, uint32_t dst_height,
                      uint32_t dst_x, uint32_t dst_y);

// ---- rotation by 0, 90 (clockwise), 180 or 270; other angles write
// nothing. For 90 and 270 the destination size is the exchanged source size.
void RotatePlane24(int32_t angle, const uint8_t* src, int32_t src_pitch, uint32_t src_width, uint32_t src_height,
                   uint8_t* dst, int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height);
void RotatePlane32(int32_t angle, const uint8_t* src, int32_t src_pitch, uint32_t src_width, uint32_t src_height,
                   uint8_t* dst, int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height);

// ---- fills
// Chroma rows only when height / 2 is not 0 (width / 2 bytes each).
void FillI420(uint8_t* y, uint8_t* u, uint8_t* v, int32_t pitch_y, int32_t pitch_u, int32_t pitch_v, uint32_t width,
              uint32_t height, uint8_t y_value, uint8_t u_value, uint8_t v_value);
void FillI420A(uint8_t* y, uint8_t* u, uint8_t* v, uint8_t* a, int32_t pitch_y, int32_t pitch_u, int32_t pitch_v,
               int32_t pitch_a, uint32_t width, uint32_t height, uint8_t y_value, uint8_t u_value, uint8_t v_value,
               uint8_t a_value);
void FillPlane32(uint8_t* dst, int32_t pitch, uint32_t width, uint32_t height, uint8_t b0, uint8_t b1, uint8_t b2,
                 uint8_t b3);

// ---- bilinear scaling of interleaved pixels (alpha included), 11-bit
// weights, truncated; equal sizes copy. Samples before the first source
// row or column take weight 0 (no extrapolation). The source pitch is positive.
void ScaleBilinear32(const uint8_t* src, int32_t src_pitch, uint32_t src_width, uint32_t src_height, uint8_t* dst,
                     int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height);
void ScaleBilinear24(const uint8_t* src, int32_t src_pitch, uint32_t src_width, uint32_t src_height, uint8_t* dst,
                     int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height);

}  // namespace Orrery
