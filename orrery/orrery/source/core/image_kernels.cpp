/*
 * Copies, pads, converts, blends, rotates, fills and bilinearly scales 8-bit pictures held in
 * caller memory. Many public functions are thin: they turn pixel counts into byte counts and hand
 * over to a few shared loops in the anonymous namespace, which reach their rows through Row. Row
 * work for blending, 32-to-24 reduction, premultiplying, exact-size 32-bit rotation and parts of
 * the scaler comes from the table behind image_rows::active(), so the form that runs can differ by
 * processor. Nothing here reports an error; a size that leaves no work simply writes nothing. Only
 * the scaler keeps state between calls, in per-thread work rows.
 */
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/core/image_rows.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Orrery {

namespace {

// The pitch is widened to a signed 64-bit value before the multiplication. In 32 bits it would
// turn unsigned beside `row`, and a bottom-up pitch would become a huge forward step; pitch -16
// and row 2 must give -32.
const uint8_t* Row(const uint8_t* base, int32_t pitch, uint32_t row) { return base + int64_t{pitch} * row; }
uint8_t* Row(uint8_t* base, int32_t pitch, uint32_t row) { return base + int64_t{pitch} * row; }

// Copies rows of `bytes` bytes, then repeats a unit of `unit` bytes
// (`make_unit` builds it from the row's last `unit` bytes) `units` times
// behind each row; then `extra_rows` rows made from the last source row.
template <class MakeUnit>
void CopyExtended(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t bytes,
                  uint32_t rows, uint32_t unit, uint32_t units, uint32_t extra_rows, MakeUnit make_unit) {
    // Without rows, `rows - 1` below would wrap round, and without bytes there is no last unit to
    // repeat. The extra rows are skipped in both cases too.
    if (bytes == 0 || rows == 0) return;
    // Too short a row to hold one unit: nothing to repeat to the right.
    if (bytes < unit) units = 0;
    // Writes one whole destination row, picture bytes first and padding behind them, so each row
    // needs room for bytes + units * unit bytes. The extra rows use it as well, which also fills
    // the lower right corner.
    auto write_row = [&](const uint8_t* s, uint8_t* d) {
        std::memcpy(d, s, bytes);
        if (units == 0) return;
        // A unit may not exceed these 4 bytes; the callers use 1, 2 and 4. It is built once a row
        // because every repeat is the same.
        uint8_t group[4];
        make_unit(s + bytes - unit, group);
        uint8_t* out = d + bytes;
        for (uint32_t k = 0; k < units; ++k, out += unit) std::memcpy(out, group, unit);
    };
    for (uint32_t r = 0; r < rows; ++r) write_row(Row(src, src_pitch, r), Row(dst, dst_pitch, r));
    const uint8_t* last = Row(src, src_pitch, rows - 1);
    // Extra rows follow directly on the picture: 1080 rows with 8 extra fill destination rows 1080
    // to 1087.
    for (uint32_t r = 0; r < extra_rows; ++r) write_row(last, Row(dst, dst_pitch, rows + r));
}

// `pixel` receives one source and one destination pixel, and each pointer advances by its own
// size, so the two formats may differ in width. Bytes between the last pixel and the next row are
// left alone.
template <class Pixel>
void ConvertPixels(const uint8_t* src, int32_t src_pitch, uint32_t src_size, uint8_t* dst, int32_t dst_pitch,
                   uint32_t dst_size, uint32_t width, uint32_t height, Pixel pixel) {
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* s = Row(src, src_pitch, r);
        uint8_t* d = Row(dst, dst_pitch, r);
        for (uint32_t x = 0; x < width; ++x, s += src_size, d += dst_size) pixel(s, d);
    }
}

// Source rows are packed at src_width * 4 bytes, while the caller supplies the destination stride
// because 24-bit rows carry padding. Offsets are computed in 64 bits, and a dst_size other than 4
// selects the 24-bit blend.
void AlphaBlendOnto(uint32_t dst_size, const uint8_t* src, uint32_t src_width, uint32_t src_x, uint32_t src_y,
                    uint32_t width, uint32_t height, uint8_t* dst, uint64_t dst_row, uint32_t dst_x, uint32_t dst_y) {
    const kernels::image_rows::table& rows = *kernels::image_rows::active().fn;
    const auto blend = dst_size == 4 ? rows.blend_onto32 : rows.blend_onto24;
    const uint64_t src_row = uint64_t{src_width} * 4;
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* s = src + (uint64_t{src_y} + r) * src_row + uint64_t{src_x} * 4;
        uint8_t* d = dst + (uint64_t{dst_y} + r) * dst_row + uint64_t{dst_x} * dst_size;
        blend(s, d, width);
    }
}

// Runs a row kernel of the image row family over every row.
void EachRow(kernels::image_rows::convert_fn row, const uint8_t* src, int32_t src_pitch, uint8_t* dst,
             int32_t dst_pitch, uint32_t width, uint32_t height) {
    // The caller looks the kernel up once, so a whole picture is done by one form even if another
    // is selected meanwhile.
    for (uint32_t r = 0; r < height; ++r) row(Row(src, src_pitch, r), Row(dst, dst_pitch, r), width);
}

// Walks the destination and looks up the source pixel for each position, so every destination
// pixel is written exactly once. Source and destination must not overlap.
void RotatePlane(uint32_t size, int32_t angle, const uint8_t* src, int32_t src_pitch, uint32_t src_width,
                 uint32_t src_height, uint8_t* dst, int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height) {
    // Angle 0 copies by the source size; dst_width and dst_height play no part.
    if (angle == 0) {
        CopyPlane(src, src_pitch, dst, dst_pitch, src_width * size, src_height);
        return;
    }
    if (angle != 90 && angle != 180 && angle != 270) return;
    for (uint32_t i = 0; i < dst_height; ++i) {
        uint8_t* d = Row(dst, dst_pitch, i);
        for (uint32_t j = 0; j < dst_width; ++j, d += size) {
            uint32_t row = 0, col = 0;
            // The comma keeps both assignments under the `if`. For a source 3 wide and 2 high,
            // output (row 0, column 0) reads row 1, column 0: the bottom left corner moves to the
            // top left, a clockwise turn. The subtractions are unsigned, so dst_width may not
            // exceed src_height here, nor dst_height src_width.
            if (angle == 90) row = src_height - 1 - j, col = i;
            if (angle == 180) row = src_height - 1 - i, col = src_width - 1 - j;
            if (angle == 270) row = j, col = src_width - 1 - i;
            std::memcpy(d, Row(src, src_pitch, row) + uint64_t{col} * size, size);
        }
    }
}

// The source position of output index i and its 11-bit weight; positions
// before the first sample take weight 0.
void Sample(uint32_t i, uint32_t src_count, uint32_t dst_count, uint32_t* whole, uint32_t* weight) {
    // Aligns pixel centres, not edges. Going from 4 samples to 8, index 3 gives 3.5 * 4 / 8 - 0.5
    // = 1.25, hence whole 1 and weight 512. The 0.5 makes the product a double, so it can't
    // overflow 32 bits.
    const double f = (i + 0.5) * src_count / dst_count - 0.5;
    if (f <= 0) {
        *whole = 0;
        *weight = 0;
        // Index 0 of the same 4-to-8 scaling lies at -0.25 and ends here. Casting a negative
        // position to unsigned further on would not be valid.
        return;
    }
    *whole = static_cast<uint32_t>(f);
    *weight = static_cast<uint32_t>((f - *whole) * 2048);
}

// Per-thread work rows of the bilinear scaler, kept between calls so that a
// steady stream of pictures allocates nothing.
struct BilinearScratch {
    // For each output column, the left source column, the right one and the weight of the right
    // one, in parallel arrays.
    std::vector<uint32_t> x0, x1, wx;
    // Two source rows after horizontal weighting, with every value still multiplied by 2048.
    std::vector<uint32_t> rows[2];
    // The source row number each work row contains, -1 for none. The type is wider than a row
    // number so that -1 can't equal a real one.
    int64_t held[2] = {-1, -1};
};

// Scales in two passes: source rows are first weighted horizontally into 32-bit work rows, then
// two of them are mixed vertically into each output row. Keeping the last two work rows means that
// enlarging seldom repeats the horizontal pass.
void ScaleBilinear(uint32_t channels, const uint8_t* src, int32_t src_pitch, uint32_t src_width,
                   uint32_t src_height, uint8_t* dst, int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height) {
    if (src_width == dst_width && src_height == dst_height) {
        CopyPlane(src, src_pitch, dst, dst_pitch, src_width * channels, src_height);
        return;
    }
    // An empty source has no sample to read, yet the column tables would still point at column 0.
    // A dst_height of 0 needs no test, as the output loop then doesn't run.
    if (src_width == 0 || src_height == 0 || dst_width == 0) return;
    const kernels::image_rows::table& kernels = *kernels::image_rows::active().fn;
    thread_local BilinearScratch scratch;
    BilinearScratch& w = scratch;
    // Every output column's two source columns and weight, once per picture.
    w.x0.resize(dst_width), w.x1.resize(dst_width), w.wx.resize(dst_width);
    for (uint32_t j = 0; j < dst_width; ++j) {
        Sample(j, src_width, dst_width, &w.x0[j], &w.wx[j]);
        // The last column has no right neighbour and pairs with itself, which keeps the read
        // inside the row whatever the weight.
        w.x1[j] = w.x0[j] + 1 < src_width ? w.x0[j] + 1 : w.x0[j];
    }
    const uint32_t count = dst_width * channels;
    for (auto& r : w.rows) r.resize(count);
    // The work rows survive from the previous call and may belong to another picture with the same
    // row numbers, so they must be marked empty before the first fetch.
    w.held[0] = w.held[1] = -1;
    // The horizontally weighted source row `y`, made into the work row that
    // does not hold row `keep` unless one already holds `y`.
    auto fetch = [&](uint32_t y, int64_t keep) -> const uint32_t* {
        // On the last source row y0 equals y1, so the second fetch finds the row here and both
        // pointers name the same work row.
        for (int k = 0; k < 2; ++k)
            if (w.held[k] == y) return w.rows[k].data();
        // Protecting `keep` stops the second fetch of an output row from overwriting what `top`
        // points to. Moving from source rows 0 and 1 to 1 and 2, row 1 is found in slot 1 and row
        // 2 replaces row 0 in slot 0.
        const int slot = w.held[0] == keep ? 1 : 0;
        uint32_t* out = w.rows[slot].data();
        const uint8_t* row = Row(src, src_pitch, y);
        if (channels == 4) {
            kernels.bilinear_h32(row, w.x0.data(), w.x1.data(), w.wx.data(), dst_width, out);
        } else {
            // The same weighting as bilinear_h32 for other channel counts. It advances `out`,
            // which is why the return below takes the pointer from the vector again.
            for (uint32_t j = 0; j < dst_width; ++j)
                for (uint32_t k = 0; k < channels; ++k)
                    *out++ = row[w.x0[j] * channels + k] * (2048 - w.wx[j]) + row[w.x1[j] * channels + k] * w.wx[j];
        }
        w.held[slot] = y;
        return w.rows[slot].data();
    };
    for (uint32_t i = 0; i < dst_height; ++i) {
        uint32_t y0 = 0, wy = 0;
        Sample(i, src_height, dst_height, &y0, &wy);
        const uint32_t y1 = y0 + 1 < src_height ? y0 + 1 : y0;
        const uint32_t* top = fetch(y0, y1);
        const uint32_t* bottom = fetch(y1, y0);
        // `count` is in bytes, not pixels: the vertical mix treats all channels alike and needs no
        // pixel size.
        kernels.bilinear_v(top, bottom, wy, count, Row(dst, dst_pitch, i));
    }
}

}  // namespace

// The base of the plain plane copies. Only width_bytes of each row are written, so padding in the
// destination keeps its content. The planes must not overlap, since memcpy does the work.
void CopyPlane(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width_bytes,
               uint32_t rows) {
    if (width_bytes == 0) return;
    // Rows that follow each other in both pictures go as one block.
    if (src_pitch == dst_pitch && src_pitch > 0 && static_cast<uint32_t>(src_pitch) == width_bytes) {
        // With both pitches and the width at 640, 480 rows become one copy of 307200 bytes. The
        // product is widened first so that it isn't formed in 32 bits. Negative pitches stay out
        // of this branch because their rows are stored in reverse.
        std::memcpy(dst, src, size_t{width_bytes} * rows);
        return;
    }
    for (uint32_t r = 0; r < rows; ++r) std::memcpy(Row(dst, dst_pitch, r), Row(src, src_pitch, r), width_bytes);
}

// Both halves round down, so a 5 x 5 picture copies 2 rows of 2 bytes.
void CopyHalfPlane(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                   uint32_t height) {
    CopyPlane(src, src_pitch, dst, dst_pitch, width / 2, height / 2);
}

void CopyHalfRows(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width_bytes,
                  uint32_t height) {
    CopyPlane(src, src_pitch, dst, dst_pitch, width_bytes, height / 2);
}

void CopyPlane16(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                 uint32_t rows) {
    CopyPlane(src, src_pitch, dst, dst_pitch, width * 2, rows);
}

// The byte count is formed in 32 bits, so width * 3 has to fit there. The same holds for the 2-
// and 4-byte variants.
void CopyPlane24(const uint8_t* src, int32_t src_pitch, uint32_t width, uint32_t rows, uint8_t* dst,
                 int32_t dst_pitch) {
    CopyPlane(src, src_pitch, dst, dst_pitch, width * 3, rows);
}

void CopyPlane32(const uint8_t* src, int32_t src_pitch, uint32_t width, uint32_t rows, uint8_t* dst,
                 int32_t dst_pitch) {
    CopyPlane(src, src_pitch, dst, dst_pitch, width * 4, rows);
}

void CopyI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_pitch_y,
              int32_t src_pitch_u, int32_t src_pitch_v, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
              int32_t dst_pitch_y, int32_t dst_pitch_u, int32_t dst_pitch_v, uint32_t width, uint32_t height) {
    CopyPlane(src_y, src_pitch_y, dst_y, dst_pitch_y, width, height);
    CopyHalfPlane(src_u, src_pitch_u, dst_u, dst_pitch_u, width, height);
    CopyHalfPlane(src_v, src_pitch_v, dst_v, dst_pitch_v, width, height);
}

void CopyThreePlanes(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_pitch_y,
                     int32_t src_pitch_u, int32_t src_pitch_v, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                     int32_t dst_pitch_y, int32_t dst_pitch_u, int32_t dst_pitch_v, uint32_t width, uint32_t height) {
    CopyPlane(src_y, src_pitch_y, dst_y, dst_pitch_y, width, height);
    CopyPlane(src_u, src_pitch_u, dst_u, dst_pitch_u, width, height);
    CopyPlane(src_v, src_pitch_v, dst_v, dst_pitch_v, width, height);
}

// An interleaved chroma row has width / 2 pairs of 2 bytes, as many bytes as a luma row of even
// width. That is why only the row count is halved.
void CopyNV12(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_pitch_y, int32_t src_pitch_uv, uint8_t* dst_y,
              uint8_t* dst_uv, int32_t dst_pitch_y, int32_t dst_pitch_uv, uint32_t width, uint32_t height) {
    CopyPlane(src_y, src_pitch_y, dst_y, dst_pitch_y, width, height);
    CopyHalfRows(src_uv, src_pitch_uv, dst_uv, dst_pitch_uv, width, height);
}

// Both pitches follow from the widths, so the rows must be packed without padding. Each index
// starts from a 64-bit row number, which keeps the following multiplication by 4 in 64 bits.
void CopyBlock32(const uint8_t* src, uint32_t src_width, uint32_t src_x, uint32_t width, uint32_t height,
                 uint8_t* dst, uint32_t dst_width, uint32_t dst_x) {
    if (width == 0) return;
    for (uint32_t r = 0; r < height; ++r) {
        std::memcpy(dst + (uint64_t{r} * dst_width + dst_x) * 4, src + (uint64_t{r} * src_width + src_x) * 4,
                    uint64_t{width} * 4);
    }
}

// A one-byte unit repeats the last byte: a row 7 8 9 with extra_right 2 becomes 7 8 9 9 9.
void CopyPlanePadded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width_bytes,
                     uint32_t rows, uint32_t extra_right, uint32_t extra_bottom) {
    CopyExtended(src, src_pitch, dst, dst_pitch, width_bytes, rows, 1, extra_right, extra_bottom,
                 [](const uint8_t* last, uint8_t* unit) { unit[0] = last[0]; });
}

// Each count is halved on its own. Width 6 with extra_right 2 gives 3 + 1 = 4 bytes, half of 8; if
// both counts are odd, the result is one byte short of half their sum.
void CopyHalfPlanePadded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                         uint32_t height, uint32_t extra_right, uint32_t extra_bottom) {
    CopyPlanePadded(src, src_pitch, dst, dst_pitch, width / 2, height / 2, extra_right / 2, extra_bottom / 2);
}

// The unit is a U,V pair, because repeating single bytes would mix the two components. Width 6
// with extra_right 4 writes 6 + 2 * 2 = 10 bytes a row.
void CopyNV12ChromaPadded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                          uint32_t height, uint32_t extra_right, uint32_t extra_bottom) {
    CopyExtended(src, src_pitch, dst, dst_pitch, width, height / 2, 2, extra_right / 2, extra_bottom / 2,
                 [](const uint8_t* last, uint8_t* unit) { unit[0] = last[0], unit[1] = last[1]; });
}

// A group covers two pixels, hence extra_right / 2, while chroma is present in every row, so
// extra_bottom isn't halved. Width should be even: otherwise the last 4 bytes straddle two groups.
// A last group 10 20 30 40 is repeated as 30 20 30 40.
void CopyYUY2Padded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                    uint32_t rows, uint32_t extra_right, uint32_t extra_bottom) {
    // Y0 U Y1 V repeated as Y1 U Y1 V.
    CopyExtended(src, src_pitch, dst, dst_pitch, width * 2, rows, 4, extra_right / 2, extra_bottom,
                 [](const uint8_t* g, uint8_t* unit) { unit[0] = g[2], unit[1] = g[1], unit[2] = g[2], unit[3] = g[3]; });
}

// Luma sits in the odd bytes here, so a last group 10 20 30 40 is repeated as 10 40 30 40.
void CopyUYVYPadded(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                    uint32_t rows, uint32_t extra_right, uint32_t extra_bottom) {
    // U Y0 V Y1 repeated as U Y1 V Y1.
    CopyExtended(src, src_pitch, dst, dst_pitch, width * 2, rows, 4, extra_right / 2, extra_bottom,
                 [](const uint8_t* g, uint8_t* unit) { unit[0] = g[0], unit[1] = g[3], unit[2] = g[2], unit[3] = g[3]; });
}

void CopyI420Padded(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_pitch_y,
                    int32_t src_pitch_u, int32_t src_pitch_v, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                    int32_t dst_pitch_y, int32_t dst_pitch_u, int32_t dst_pitch_v, uint32_t width, uint32_t height,
                    uint32_t extra_right, uint32_t extra_bottom) {
    CopyPlanePadded(src_y, src_pitch_y, dst_y, dst_pitch_y, width, height, extra_right, extra_bottom);
    CopyHalfPlanePadded(src_u, src_pitch_u, dst_u, dst_pitch_u, width, height, extra_right, extra_bottom);
    CopyHalfPlanePadded(src_v, src_pitch_v, dst_v, dst_pitch_v, width, height, extra_right, extra_bottom);
}

void CopyNV12Padded(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_pitch_y, int32_t src_pitch_uv,
                    uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_pitch_y, int32_t dst_pitch_uv, uint32_t width,
                    uint32_t height, uint32_t extra_right, uint32_t extra_bottom) {
    CopyPlanePadded(src_y, src_pitch_y, dst_y, dst_pitch_y, width, height, extra_right, extra_bottom);
    CopyNV12ChromaPadded(src_uv, src_pitch_uv, dst_uv, dst_pitch_uv, width, height, extra_right, extra_bottom);
}

// The added fourth byte is 0, so a reader that takes it for alpha sees a fully transparent
// picture.
void Expand24To32(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                  uint32_t height) {
    ConvertPixels(src, src_pitch, 3, dst, dst_pitch, 4, width, height, [](const uint8_t* s, uint8_t* d) {
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 0;
    });
}

void Expand24To32Swap(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                      uint32_t height) {
    ConvertPixels(src, src_pitch, 3, dst, dst_pitch, 4, width, height, [](const uint8_t* s, uint8_t* d) {
        d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 0;
    });
}

void Reduce32To24(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                  uint32_t height) {
    EachRow(kernels::image_rows::active().fn->reduce32to24, src, src_pitch, dst, dst_pitch, width, height);
}

// Passes one row at a time with pitch 0 and computes the offsets here, because a 64-bit stride
// doesn't fit the int32_t pitch of Reduce32To24.
void CopyRgbaTo24(const uint8_t* src, uint64_t src_stride, uint8_t* dst, uint64_t dst_stride, uint32_t width,
                  uint32_t height) {
    for (uint32_t y = 0; y < height; ++y) Reduce32To24(src + y * src_stride, 0, dst + y * dst_stride, 0, width, 1);
}

void Reduce32To24Swap(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                      uint32_t height) {
    EachRow(kernels::image_rows::active().fn->reduce32to24_swap, src, src_pitch, dst, dst_pitch, width, height);
}

// d[0] is written before s[0] is read, so running this in place would put the third byte at both
// ends and lose the first. SwapRB32 follows the same order.
void SwapRB24(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
              uint32_t height) {
    ConvertPixels(src, src_pitch, 3, dst, dst_pitch, 3, width, height,
                  [](const uint8_t* s, uint8_t* d) { d[0] = s[2], d[1] = s[1], d[2] = s[0]; });
}

void SwapRB32(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
              uint32_t height) {
    ConvertPixels(src, src_pitch, 4, dst, dst_pitch, 4, width, height, [](const uint8_t* s, uint8_t* d) {
        d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
    });
}

void PremultiplyAlpha32(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                        uint32_t height) {
    EachRow(kernels::image_rows::active().fn->premultiply32, src, src_pitch, dst, dst_pitch, width, height);
}

// Division truncates: colour 100 at alpha 128 gives 25500 / 128 = 199. Colour 200 at alpha 100
// would give 510 and is held at 255. The test for alpha 0 also prevents a division by zero.
void UnpremultiplyAlpha32(const uint8_t* src, int32_t src_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                          uint32_t height) {
    ConvertPixels(src, src_pitch, 4, dst, dst_pitch, 4, width, height, [](const uint8_t* s, uint8_t* d) {
        const uint32_t a = s[3];
        // A colour byte above its alpha is not a premultiplied colour: it saturates.
        for (int k = 0; k < 3; ++k) d[k] = a == 0 ? 0 : static_cast<uint8_t>(std::min(s[k] * 255u / a, 255u));
        d[3] = static_cast<uint8_t>(a);
    });
}

void AlphaBlendOnto24(const uint8_t* src, uint32_t src_width, uint32_t, uint32_t src_x, uint32_t src_y,
                      uint32_t width, uint32_t height, uint8_t* dst, uint32_t dst_width, uint32_t, uint32_t dst_x,
                      uint32_t dst_y) {
    // Rounds the row up to a multiple of 4 bytes: width 5 has 15 bytes of pixels, and (120 + 31) /
    // 32 * 4 gives 16.
    const uint64_t dst_row = (uint64_t{dst_width} * 24 + 31) / 32 * 4;
    AlphaBlendOnto(3, src, src_width, src_x, src_y, width, height, dst, dst_row, dst_x, dst_y);
}

void AlphaBlendOnto32(const uint8_t* src, uint32_t src_width, uint32_t, uint32_t src_x, uint32_t src_y,
                      uint32_t width, uint32_t height, uint8_t* dst, uint32_t dst_width, uint32_t, uint32_t dst_x,
                      uint32_t dst_y) {
    AlphaBlendOnto(4, src, src_width, src_x, src_y, width, height, dst, uint64_t{dst_width} * 4, dst_x, dst_y);
}

void RotatePlane24(int32_t angle, const uint8_t* src, int32_t src_pitch, uint32_t src_width, uint32_t src_height,
                   uint8_t* dst, int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height) {
    RotatePlane(3, angle, src, src_pitch, src_width, src_height, dst, dst_pitch, dst_width, dst_height);
}

void RotatePlane32(int32_t angle, const uint8_t* src, int32_t src_pitch, uint32_t src_width, uint32_t src_height,
                   uint8_t* dst, int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height) {
    const bool quarter = angle == 90 || angle == 270;
    // The table's rotate32 takes no destination size and derives it from the source, so it may run
    // only when the sizes agree exactly. Angle 0 and smaller destinations go to the general loop,
    // which obeys the given size.
    if ((quarter && dst_width == src_height && dst_height == src_width) ||
        (angle == 180 && dst_width == src_width && dst_height == src_height)) {
        kernels::image_rows::active().fn->rotate32(angle, src, src_pitch, src_width, src_height, dst, dst_pitch);
        return;
    }
    RotatePlane(4, angle, src, src_pitch, src_width, src_height, dst, dst_pitch, dst_width, dst_height);
}

void FillI420(uint8_t* y, uint8_t* u, uint8_t* v, int32_t pitch_y, int32_t pitch_u, int32_t pitch_v, uint32_t width,
              uint32_t height, uint8_t y_value, uint8_t u_value, uint8_t v_value) {
    if (width == 0) return;
    for (uint32_t r = 0; r < height; ++r) std::memset(Row(y, pitch_y, r), y_value, width);
    // A picture one pixel wide gets luma but no chroma.
    if (width / 2 == 0) return;
    for (uint32_t r = 0; r < height / 2; ++r) std::memset(Row(u, pitch_u, r), u_value, width / 2);
    for (uint32_t r = 0; r < height / 2; ++r) std::memset(Row(v, pitch_v, r), v_value, width / 2);
}

void FillI420A(uint8_t* y, uint8_t* u, uint8_t* v, uint8_t* a, int32_t pitch_y, int32_t pitch_u, int32_t pitch_v,
               int32_t pitch_a, uint32_t width, uint32_t height, uint8_t y_value, uint8_t u_value, uint8_t v_value,
               uint8_t a_value) {
    FillI420(y, u, v, pitch_y, pitch_u, pitch_v, width, height, y_value, u_value, v_value);
    // Needed again because the early return in FillI420 ends only that call. The alpha plane has
    // full size, unlike the chroma planes.
    if (width == 0) return;
    for (uint32_t r = 0; r < height; ++r) std::memset(Row(a, pitch_a, r), a_value, width);
}

void FillPlane32(uint8_t* dst, int32_t pitch, uint32_t width, uint32_t height, uint8_t b0, uint8_t b1, uint8_t b2,
                 uint8_t b3) {
    // Copying bytes rather than storing a 32-bit word fixes the order in memory on any machine and
    // asks for no alignment of `dst`.
    const uint8_t pixel[4] = {b0, b1, b2, b3};
    for (uint32_t r = 0; r < height; ++r) {
        uint8_t* d = Row(dst, pitch, r);
        for (uint32_t x = 0; x < width; ++x, d += 4) std::memcpy(d, pixel, 4);
    }
}

// Four channels take the horizontal pass from the row table; the 24-bit variant uses the loop in
// ScaleBilinear. Both share the vertical kernel.
void ScaleBilinear32(const uint8_t* src, int32_t src_pitch, uint32_t src_width, uint32_t src_height, uint8_t* dst,
                     int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height) {
    ScaleBilinear(4, src, src_pitch, src_width, src_height, dst, dst_pitch, dst_width, dst_height);
}

void ScaleBilinear24(const uint8_t* src, int32_t src_pitch, uint32_t src_width, uint32_t src_height, uint8_t* dst,
                     int32_t dst_pitch, uint32_t dst_width, uint32_t dst_height) {
    ScaleBilinear(3, src, src_pitch, src_width, src_height, dst, dst_pitch, dst_width, dst_height);
}

}  // namespace Orrery
