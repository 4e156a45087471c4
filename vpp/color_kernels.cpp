// The plain C++ reference of the colour-conversion family and the choice of form.
#include "vpp/color_kernels.h"

#include "vpp/color_forms.h"
#include "vpp/kernel_choice.h"

#include "common/platform/util/h/cpu_features.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ns_vpp::kernels {

namespace {

// Needed wherever a weighted sum can leave the byte range; a plain cast would wrap, turning 256
// into 0 and -1 into 255.
inline uint8_t clamp255(int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); }

// The one formula from YUV to RGB that all reference routines share. The weights are in 1/128, and
// 64 is added before the shift by 7 to round to nearest. The output order is R, G, B whatever the
// target format; store_pixel rearranges it. Any mode other than 0 takes the second formula.
void pixel_to_rgb(int32_t mode, int32_t y, int32_t u, int32_t v, uint8_t rgb[3]) {
    // Chroma is stored around 128, so the neutral value becomes 0 and adds nothing to any colour.
    u -= 128;
    v -= 128;
    if (mode == 0) {
        // Mode 0 stretches luma 16..235 to the full range: 235 gives 149 * 219 = 32631, and (32631
        // + 64) >> 7 = 255. A luma below 16 makes the term negative, and the clamp brings it back
        // to 0.
        const int32_t yy = 149 * (y - 16);
        // With Y = 81 and V = 240 this is 9685 + 204 * 112 = 32533, and (32533 + 64) >> 7 = 254, a
        // nearly full red.
        rgb[0] = clamp255((yy + 204 * v + 64) >> 7);
        // Green falls as either chroma value rises, so both terms are subtracted; red depends on V
        // alone and blue on U alone.
        rgb[1] = clamp255((yy - 104 * v - 50 * u + 64) >> 7);
        rgb[2] = clamp255((yy + 258 * u + 64) >> 7);
    } else {
        // Mode 1 has full-range luma: 128 * y is exactly y at this scale, so a grey pixel keeps
        // its value.
        const int32_t yy = 128 * y;
        // The sum can go well past the byte range: Y = 100 and V = 255 give (12800 + 22733 + 64)
        // >> 7 = 278, which is clamped to 255.
        rgb[0] = clamp255((yy + 179 * v + 64) >> 7);
        rgb[1] = clamp255((yy - 44 * u - 91 * v + 64) >> 7);
        rgb[2] = clamp255((yy + 227 * u + 64) >> 7);
    }
}

// Writing byte by byte fixes the low byte first on any host and needs no alignment of p. get16
// reads the same order back.
inline void put16(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
}

// Writes one pixel of format code `Code` from R, G, B (alpha and spare bits 0).
template <int Code>
inline void store_pixel(uint8_t* p, const uint8_t c[3]) {
    // Widened to unsigned 32 bits so that the 16-bit branches can shift the fields into place
    // without losing bits.
    const uint32_t r = c[0], g = c[1], b = c[2];
    // The input order is fixed as R, G, B; each branch only decides the places. Narrow fields are
    // cut, not rounded: in code 1 a red of 255 becomes 31 << 11 = 0xF800. The last branch takes
    // code 3 and would take any other unlisted code too.
    if constexpr (Code == 9) { p[0] = c[0]; p[1] = c[1]; p[2] = c[2]; }
    else if constexpr (Code == 4) { p[0] = c[2]; p[1] = c[1]; p[2] = c[0]; }
    else if constexpr (Code == 10) { p[0] = c[0]; p[1] = c[1]; p[2] = c[2]; p[3] = 0; }
    else if constexpr (Code == 5) { p[0] = c[2]; p[1] = c[1]; p[2] = c[0]; p[3] = 0; }
    else if constexpr (Code == 6) { p[0] = 0; p[1] = c[0]; p[2] = c[1]; p[3] = c[2]; }
    else if constexpr (Code == 11) { p[0] = 0; p[1] = c[2]; p[2] = c[1]; p[3] = c[0]; }
    else if constexpr (Code == 12) put16(p, (r >> 4) | ((g >> 4) << 4) | ((b >> 4) << 8));
    else if constexpr (Code == 7) put16(p, (r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11));
    else if constexpr (Code == 8) put16(p, (r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10));
    else if constexpr (Code == 1) put16(p, (b >> 3) | ((g >> 2) << 5) | ((r >> 3) << 11));
    else if constexpr (Code == 2) put16(p, (b >> 3) | ((g >> 3) << 5) | ((r >> 3) << 10));
    else put16(p, (b >> 4) | ((g >> 4) << 4) | ((r >> 4) << 8));
}

// The size is fixed at compile time and drives the pointer steps of the packed routines. Codes
// that are not named count as 2 bytes, which has to agree with the final branches of store_pixel
// and load_pixel.
template <int Code>
constexpr int bytes_per_pixel() {
    return (Code == 9 || Code == 4) ? 3 : (Code == 10 || Code == 5 || Code == 6 || Code == 11) ? 4 : 2;
}

// Entries 53..76: each chroma sample serves its whole 2x2 block.
template <int Code, int Mode>
void i420_to_rgb(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                 int64_t y_stride, int64_t uv_stride) {
    constexpr int bpp = bytes_per_pixel<Code>();
    // Rows are handled one at a time, not in pairs, so odd widths and heights are converted
    // completely. The chroma planes then need (width + 1) / 2 columns and (height + 1) / 2 rows.
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * dst_stride;
        const uint8_t* yr = y + row * y_stride;
        // Rows 0 and 1 read chroma row 0, rows 2 and 3 read chroma row 1, and so on.
        const uint8_t* ur = u + (row / 2) * uv_stride;
        const uint8_t* vr = v + (row / 2) * uv_stride;
        // The row is cleared before its Y, U and V are read, so the destination must not overlap
        // the planes. The width must not be negative, as it would turn into a huge unsigned count.
        std::memset(d, 0, static_cast<size_t>(width) * bpp);
        for (int32_t x = 0; x < width; ++x) {
            uint8_t c[3];
            // x / 2 makes two neighbouring columns share a chroma sample; together with row / 2
            // that covers the 2x2 block.
            pixel_to_rgb(Mode, yr[x], ur[x / 2], vr[x / 2], c);
            store_pixel<Code>(d + x * bpp, c);
        }
    }
}

// Takes R, G, B in 0..255 and needs no clamp: mode 0 ends in 16..235 and mode 1 in 0..255. Every
// reference conversion to Y passes through here, and the weights of rgb32_layout in the SSE2 file
// repeat these.
uint8_t luma_of(int32_t mode, int32_t r, int32_t g, int32_t b) {
    // The 128 rounds the division by 256. Pure green gives (129 * 255 + 128) >> 8 = 128, and with
    // the offset 144.
    if (mode == 0) return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    // The weights sum to 256, so white is (256 * 255 + 128) >> 8 = 255 and greys are preserved
    // exactly.
    return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
}

// Takes the sums of four pixels per colour, 0..1020, not their means. The division by 4 is part of
// the shift by 10, so the result is rounded once only.
void chroma_of(int32_t mode, int32_t rs, int32_t gs, int32_t bs, uint8_t* u, uint8_t* v) {
    // Mode 0 stays within 16..240 and can be cast directly. In mode 1 a pure blue or red block
    // reaches 128 + 128 = 256, so that branch clamps.
    if (mode == 0) {
        *u = static_cast<uint8_t>(((112 * bs - 74 * gs - 38 * rs + 512) >> 10) + 128);
        *v = static_cast<uint8_t>(((112 * rs - 94 * gs - 18 * bs + 512) >> 10) + 128);
    } else {
        *u = clamp255(((128 * bs - 85 * gs - 43 * rs + 512) >> 10) + 128);
        *v = clamp255(((128 * rs - 107 * gs - 21 * bs + 512) >> 10) + 128);
    }
}

// The second byte is made unsigned before the shift, and the low byte comes first as in put16.
inline uint32_t get16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }

// Reads R, G, B of one pixel of format code `Code` at the 8-bit scale
// (narrow fields shifted up with zero fill).
template <int Code>
inline void load_pixel(const uint8_t* p, int32_t c[3]) {
    // The counterpart of store_pixel: whatever the format, the result order is R, G, B, so the
    // formulas above need no knowledge of layouts. The alpha or spare byte of 32-bit pixels is not
    // looked at.
    if constexpr (Code == 9 || Code == 10) { c[0] = p[0]; c[1] = p[1]; c[2] = p[2]; }
    else if constexpr (Code == 4 || Code == 5) { c[0] = p[2]; c[1] = p[1]; c[2] = p[0]; }
    else if constexpr (Code == 6) { c[0] = p[1]; c[1] = p[2]; c[2] = p[3]; }
    else if constexpr (Code == 11) { c[0] = p[3]; c[1] = p[2]; c[2] = p[1]; }
    else {
        // The remaining formats are all one little-endian word; the masks also discard spare bits
        // such as bit 15 of a 5-5-5 word.
        const uint32_t w = get16(p);
        // A full 5-bit field reads as 248 and a full 6-bit field as 252, not 255. Since the low
        // bits are zero, store_pixel cuts nothing away and gives back the same field.
        if constexpr (Code == 7) { c[0] = (w & 31) << 3; c[1] = ((w >> 5) & 63) << 2; c[2] = ((w >> 11) & 31) << 3; }
        else if constexpr (Code == 8) { c[0] = (w & 31) << 3; c[1] = ((w >> 5) & 31) << 3; c[2] = ((w >> 10) & 31) << 3; }
        else if constexpr (Code == 1) { c[2] = (w & 31) << 3; c[1] = ((w >> 5) & 63) << 2; c[0] = ((w >> 11) & 31) << 3; }
        else if constexpr (Code == 2) { c[2] = (w & 31) << 3; c[1] = ((w >> 5) & 31) << 3; c[0] = ((w >> 10) & 31) << 3; }
        else if constexpr (Code == 3) { c[2] = (w & 15) << 4; c[1] = ((w >> 4) & 15) << 4; c[0] = ((w >> 8) & 15) << 4; }
        else { c[0] = (w & 15) << 4; c[1] = ((w >> 4) & 15) << 4; c[2] = ((w >> 8) & 15) << 4; }
    }
}

// Entries 2..25: block by block, each 2x2 block giving four Y and one U, V.
template <int Code, int Mode>
void rgb_to_i420(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                 int64_t y_stride, int64_t uv_stride) {
    // The pixel step has to match what load_pixel reads for the same code.
    constexpr int bpp = bytes_per_pixel<Code>();
    // Only whole 2x2 blocks are converted. At an odd height the last row, and at an odd width the
    // last column, has no output written.
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* s0 = src + (2 * k) * src_stride;
        const uint8_t* s1 = s0 + src_stride;
        uint8_t* y0 = y + (2 * k) * y_stride;
        uint8_t* y1 = y0 + y_stride;
        for (int32_t j = 0; j < width / 2; ++j) {
            // The pixels are in the order top left, top right, bottom left, bottom right, each as
            // R, G, B. They are kept because each is used twice, for its own luma and for the
            // block's chroma.
            int32_t p[4][3];
            load_pixel<Code>(s0 + (2 * j) * bpp, p[0]);
            load_pixel<Code>(s0 + (2 * j + 1) * bpp, p[1]);
            load_pixel<Code>(s1 + (2 * j) * bpp, p[2]);
            load_pixel<Code>(s1 + (2 * j + 1) * bpp, p[3]);
            // Every pixel gets its own luma; only chroma is shared within the block.
            y0[2 * j] = luma_of(Mode, p[0][0], p[0][1], p[0][2]);
            y0[2 * j + 1] = luma_of(Mode, p[1][0], p[1][1], p[1][2]);
            y1[2 * j] = luma_of(Mode, p[2][0], p[2][1], p[2][2]);
            y1[2 * j + 1] = luma_of(Mode, p[3][0], p[3][1], p[3][2]);
            // The four values are added before weighting, which keeps full precision. A block with
            // blue 255, 255, 0, 0 and nothing else has a blue sum of 510, and in mode 0 its U is
            // ((112 * 510 + 512) >> 10) + 128 = 184.
            chroma_of(Mode, p[0][0] + p[1][0] + p[2][0] + p[3][0], p[0][1] + p[1][1] + p[2][1] + p[3][1],
                      p[0][2] + p[1][2] + p[2][2] + p[3][2], u + k * uv_stride + j, v + k * uv_stride + j);
        }
    }
}

// Entries 77..100: each pixel with its own chroma.
template <int Code, int Mode>
void i444_to_rgb(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                 int64_t y_stride, int64_t uv_stride) {
    constexpr int bpp = bytes_per_pixel<Code>();
    // Differs from i420_to_rgb only in the chroma position: all three planes have the full picture
    // size, so neither row nor column is halved.
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * dst_stride;
        const uint8_t* yr = y + row * y_stride;
        const uint8_t* ur = u + row * uv_stride;
        const uint8_t* vr = v + row * uv_stride;
        // As in i420_to_rgb, clearing comes before reading, so source and destination must be
        // separate.
        std::memset(d, 0, static_cast<size_t>(width) * bpp);
        for (int32_t x = 0; x < width; ++x) {
            uint8_t c[3];
            // With matching samples the result equals that of i420_to_rgb, as both use the same
            // formula and the same pixel writer.
            pixel_to_rgb(Mode, yr[x], ur[x], vr[x], c);
            store_pixel<Code>(d + x * bpp, c);
        }
    }
}

// The alpha byte of a 32-bit pixel.
template <int Code>
constexpr int alpha_byte() {
    // Meaningful for the four 32-bit codes alone. Code 10 and 5 end with alpha, 6 and 11 begin
    // with it.
    return (Code == 10 || Code == 5) ? 3 : 0;
}

// Entries 26..33: the I420 of entries 2..25 plus the alpha of every pixel.
template <int Code, int Mode>
void rgb_to_xyuv(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The colour planes come from the ordinary conversion, so an xYUV picture has the same Y, U
    // and V as the I420 entry of that format and mode.
    rgb_to_i420<Code, Mode>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
    // The x plane shares y_stride and has the luma size. Unlike the I420 part, this loop also
    // covers the last row and column of odd sizes.
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c) x[r * y_stride + c] = src[r * src_stride + 4 * c + alpha_byte<Code>()];
}

// Entries 34..41: luma and chroma of every pixel from that pixel alone.
template <int Code, int Mode>
void rgb_to_i444(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                 int64_t y_stride, int64_t uv_stride) {
    // The pixel step is fixed at 4 bytes below, so Code has to be one of the 32-bit formats. There
    // is no block structure, and every size is converted completely.
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c) {
            int32_t p[3];
            // Gives R, G, B in that order for any of the four byte layouts, so the weights below
            // can be written once.
            load_pixel<Code>(src + r * src_stride + 4 * c, p);
            y[r * y_stride + c] = luma_of(Mode, p[0], p[1], p[2]);
            int32_t cu, cv;
            // The weights are those of chroma_of, but for one pixel and not the sum of four, hence
            // 128 and a shift by 8 in place of 512 and 10.
            if (Mode == 0) {
                // Pure blue gives (112 * 255 + 128) >> 8 = 112 and a U of 240; the opposite
                // extreme, yellow, gives 16. The cast below therefore loses nothing.
                cu = ((112 * p[2] - 74 * p[1] - 38 * p[0] + 128) >> 8) + 128;
                cv = ((112 * p[0] - 94 * p[1] - 18 * p[2] + 128) >> 8) + 128;
            } else {
                // Only the upper limit needs care. Pure blue reaches 128 + 128 = 256, while the
                // lowest value is ((-128 * 255 + 128) >> 8) + 128 = 1.
                cu = std::min(255, ((128 * p[2] - 85 * p[1] - 43 * p[0] + 128) >> 8) + 128);
                cv = std::min(255, ((128 * p[0] - 107 * p[1] - 21 * p[2] + 128) >> 8) + 128);
            }
            // Both values are within 0..255 by now, in mode 0 through the weights and in mode 1
            // through the minimum.
            u[r * uv_stride + c] = static_cast<uint8_t>(cu);
            v[r * uv_stride + c] = static_cast<uint8_t>(cv);
        }
}

// Byte positions of Y0, U, Y1, V in a pixel pair of each 4:2:2 layout.
struct layout422 {
    // Offsets within the 4 bytes that hold two neighbouring pixels, y0 for the left one. They must
    // be the numbers 0 to 3, each once, or two samples would share a byte.
    int y0, u, y1, v;
};
// The values follow the member order y0, u, y1, v, not the byte order: {1, 0, 3, 2} means U at
// byte 0, the left Y at 1, V at 2 and the right Y at 3. They have to be objects at namespace scope
// to serve as reference template arguments.
constexpr layout422 yuy2_layout{0, 1, 2, 3}, yvyu_layout{0, 3, 2, 1}, uyvy_layout{1, 0, 3, 2};

// Entries 42..44: luma of both rows, chroma the rounded mean of the two rows.
template <const layout422& L>
void yuv422_to_i420(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Halving the rows is what 4:2:0 needs; the chroma of 4:2:2 is already halved across. An odd
    // last row is not converted.
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* s0 = src + (2 * k) * src_stride;
        const uint8_t* s1 = s0 + src_stride;
        uint8_t* y0 = y + (2 * k) * y_stride;
        uint8_t* y1 = y0 + y_stride;
        uint8_t* ur = u + k * uv_stride;
        uint8_t* vr = v + k * uv_stride;
        // Each step takes one group of 4 bytes from both rows, that is a 2x2 block of pixels. An
        // odd last column is left out.
        for (int32_t m = 0; m < width / 2; ++m) {
            const uint8_t* a = s0 + 4 * m;
            const uint8_t* b = s1 + 4 * m;
            // Luma is copied without arithmetic, so it passes through unchanged.
            y0[2 * m] = a[L.y0];
            y0[2 * m + 1] = a[L.y1];
            y1[2 * m] = b[L.y0];
            y1[2 * m + 1] = b[L.y1];
            // The sum is formed as int and cannot overflow; halves round up, so 10 and 13 give 24
            // >> 1 = 12.
            ur[m] = static_cast<uint8_t>((a[L.u] + b[L.u] + 1) >> 1);
            vr[m] = static_cast<uint8_t>((a[L.v] + b[L.v] + 1) >> 1);
        }
    }
}

// Entries 45..47: both rows of a pair carry the pair's chroma row.
template <const layout422& L>
void i420_to_yuv422(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                    int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Works row by row, so an odd last row is written too, with chroma row height / 2. Converting
    // the result back with yuv422_to_i420 restores the chroma, since the mean of two equal values
    // is that value.
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * dst_stride;
        const uint8_t* yr = y + row * y_stride;
        const uint8_t* ur = u + (row / 2) * uv_stride;
        const uint8_t* vr = v + (row / 2) * uv_stride;
        // Only whole pixel pairs can be written, because two pixels share one U and one V. At an
        // odd width the last column is left untouched.
        for (int32_t m = 0; m < width / 2; ++m) {
            // The layout gives the places within the 4-byte group; all four bytes of the group are
            // written.
            d[4 * m + L.y0] = yr[2 * m];
            d[4 * m + L.y1] = yr[2 * m + 1];
            d[4 * m + L.u] = ur[m];
            d[4 * m + L.v] = vr[m];
        }
    }
}

// Entries 48..51: direction 0 takes every second byte of each input into its
// output; direction 1 puts each input's bytes into every second byte of its output.
void rvcCColorSpaceCvt_kernel48_c(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t count,
                                  int32_t rows, int64_t out_stride, int64_t in_stride, int32_t direction) {
    // Both outputs share one stride and both inputs another, so the routine serves two planes of
    // equal size in one pass.
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* o1 = out1 + r * out_stride;
        uint8_t* o2 = out2 + r * out_stride;
        const uint8_t* i1 = in1 + r * in_stride;
        const uint8_t* i2 = in2 + r * in_stride;
        // `count` is the number of bytes moved per row and plane. The spaced side covers offsets 0
        // to 2 * count - 2, so it needs nearly twice that many bytes per row.
        for (int32_t m = 0; m < count; ++m) {
            // Any value other than 0 selects the second direction.
            if (direction == 0) {
                // Always takes the even offsets. To get the odd ones, the caller passes a pointer
                // that is one byte further: in2 = in1 + 1 splits one interleaved row into two
                // planes.
                o1[m] = i1[2 * m];
                o2[m] = i2[2 * m];
            } else {
                // The bytes between the written ones keep their old values. With out2 = out1 + 1
                // the two inputs fill each other's gaps and form one interleaved row.
                o1[2 * m] = i1[m];
                o2[2 * m] = i2[m];
            }
        }
    }
}

// Entry 52.
void rvcCColorSpaceCvt_kernel52_c(uint8_t* dst, int64_t dst_stride, int32_t length, int32_t rows, const uint8_t* src,
                                  int64_t src_stride) {
    // Exchanges the two bytes of every pair, which turns a U, V row into V, U and the reverse.
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* a = src + r * src_stride;
        uint8_t* b = dst + r * dst_stride;
        // `length` is in bytes. The condition asks for a complete pair, so with a length of 5 the
        // bytes 0 to 3 are exchanged and byte 4 of the destination is not written.
        for (int32_t k = 0; k + 1 < length; k += 2) {
            // Holding the first byte back lets source and destination be the same row; otherwise
            // the first store would destroy it.
            const uint8_t first = a[k];
            b[k] = a[k + 1];
            b[k + 1] = first;
        }
    }
}

// Entry 109.
void rvcCColorSpaceCvt_kernel109_c(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride,
                                   int32_t width, int32_t height) {
    // `width` and `height` are the size of the output. The source must have at least twice as many
    // columns and rows.
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* a = src + (2 * r) * src_stride;
        const uint8_t* b = a + src_stride;
        uint8_t* d = dst + r * dst_stride;
        // The mean of a 2x2 block, rounded to nearest with halves going up: 1, 2, 2, 2 give (7 +
        // 2) >> 2 = 2. The sum is at most 1022, so the cast is exact.
        for (int32_t x = 0; x < width; ++x)
            d[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
}


// Entries 101..104: I420 to and from three full-size planes R, G, B sharing one stride.
template <int Mode>
void i420_to_planar(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                    int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The same picture as i420_to_rgb, but written to three planes, so no format code and no
    // store_pixel are involved. Odd sizes are covered completely.
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* yr = y + row * y_stride;
        const uint8_t* ur = u + (row / 2) * uv_stride;
        const uint8_t* vr = v + (row / 2) * uv_stride;
        // One offset serves all three planes, since they share a stride. It is computed in 64 bits
        // because the stride is.
        const int64_t o = row * rgb_stride;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t c[3];
            // The result is collected in a small array first, as the three values go to three
            // different planes.
            pixel_to_rgb(Mode, yr[x], ur[x / 2], vr[x / 2], c);
            r[o + x] = c[0];
            g[o + x] = c[1];
            b[o + x] = c[2];
        }
    }
}

// The planar counterpart of rgb_to_i420, with the same luma and chroma functions and the same rule
// that only whole 2x2 blocks are converted. Equal colours therefore give equal Y, U and V whether
// they arrive packed or in planes.
template <int Mode>
void planar_to_i420(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                    int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    for (int32_t k = 0; k < height / 2; ++k) {
        // Offsets and not pointers, so that the top and bottom rows need one value each for all of
        // R, G and B.
        const int64_t o0 = (2 * k) * rgb_stride, o1 = o0 + rgb_stride;
        uint8_t* y0 = y + (2 * k) * y_stride;
        uint8_t* y1 = y0 + y_stride;
        for (int32_t j = 0; j < width / 2; ++j) {
            // `a` is the upper left pixel of the block and `c` the lower left; adding 1 gives the
            // right-hand neighbour.
            const int64_t a = o0 + 2 * j, c = o1 + 2 * j;
            y0[2 * j] = luma_of(Mode, r[a], g[a], b[a]);
            y0[2 * j + 1] = luma_of(Mode, r[a + 1], g[a + 1], b[a + 1]);
            y1[2 * j] = luma_of(Mode, r[c], g[c], b[c]);
            y1[2 * j + 1] = luma_of(Mode, r[c + 1], g[c + 1], b[c + 1]);
            // Passes totals of four samples per colour, the scale that chroma_of expects. Four
            // pixels of 255 arrive as 1020.
            chroma_of(Mode, r[a] + r[a + 1] + r[c] + r[c + 1], g[a] + g[a + 1] + g[c] + g[c + 1],
                      b[a] + b[a + 1] + b[c] + b[c + 1], u + k * uv_stride + j, v + k * uv_stride + j);
        }
    }
}

// Entries 105..108: NV12 (U first in each chroma pair) or NV21 (V first) to planar RGB.
template <int Mode, int VFirst>
void semiplanar_to_planar(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                          const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Both layouts have one full-size luma plane and one plane of chroma pairs at half size in
    // each direction.
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* yr = y + row * y_stride;
        // A chroma row holds two bytes for every two pixels, so it is as long as a luma row
        // although it has half as many samples of each kind.
        const uint8_t* cr = uv + (row / 2) * uv_stride;
        const int64_t o = row * rgb_stride;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t c[3];
            // Columns 2m and 2m + 1 share pair m, which starts at byte 2m of the chroma row.
            const int32_t m = x / 2;
            // VFirst moves both offsets at once: with 0, U is read at 2m and V at 2m + 1; with 1,
            // U at 2m + 1 and V at 2m.
            pixel_to_rgb(Mode, yr[x], cr[2 * m + VFirst], cr[2 * m + 1 - VFirst], c);
            r[o + x] = c[0];
            g[o + x] = c[1];
            b[o + x] = c[2];
        }
    }
}

// Entries 110, 111, 113: plane_a, plane_b, plane_c receive bytes A, B, C of
// each pixel of `Bytes` bytes.
template <int Bytes, int A, int B, int C>
void split_packed(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride, const uint8_t* src,
                  int64_t src_stride, int32_t width, int32_t height) {
    // A pure rearrangement of bytes without any colour arithmetic. A, B and C must be less than
    // Bytes; with 4-byte pixels the byte not named is dropped.
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* s = src + row * src_stride;
        const int64_t o = row * planes_stride;
        for (int32_t x = 0; x < width; ++x) {
            // The same offset is used in all three planes, so they have to share planes_stride.
            plane_a[o + x] = s[Bytes * x + A];
            plane_b[o + x] = s[Bytes * x + B];
            plane_c[o + x] = s[Bytes * x + C];
        }
    }
}

// Entry 112: R, G, B, 255.
void rvcCColorSpaceCvt_kernel112_c(const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t src_stride,
                                   uint8_t* dst, int64_t dst_stride, int32_t width, int32_t height) {
    // The reverse of splitting a 4-byte pixel into planes, with the fourth byte supplied here
    // because the planes carry none.
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * dst_stride;
        const int64_t o = row * src_stride;
        for (int32_t x = 0; x < width; ++x) {
            d[4 * x] = r[o + x];
            d[4 * x + 1] = g[o + x];
            d[4 * x + 2] = b[o + x];
            // Writes an opaque alpha; the YUV to RGB routines that go through store_pixel write 0
            // in that place.
            d[4 * x + 3] = 255;
        }
    }
}

// Entries 0 and 1: the largest of R, G, B per chroma sample, from the luma
// sample at row 2i, column 2j + 1.
template <int Mode>
void max_component(uint8_t* dst, int64_t dst_stride, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                   int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // `width` and `height` count chroma samples, so the luma plane has to be at least twice as
    // wide and high as the output.
    for (int32_t i = 0; i < height; ++i) {
        // Luma row 2i is the upper row of the chroma sample's 2x2 block; the lower row is never
        // read.
        const uint8_t* yr = y + (2 * i) * y_stride;
        for (int32_t j = 0; j < width; ++j) {
            uint8_t c[3];
            // One luma sample stands for the whole block: the right-hand pixel of its upper row.
            pixel_to_rgb(Mode, yr[2 * j + 1], u[i * uv_stride + j], v[i * uv_stride + j], c);
            // The comparison is between clamped bytes, so a colour beyond the range counts as 255
            // and a negative one as 0.
            dst[i * dst_stride + j] = std::max(c[0], std::max(c[1], c[2]));
        }
    }
}

// The six routines with interpolated chroma (colour mode 1). The first and
// last rows and the last 8 pixels of every row take the chroma of their own
// 2x2 block; every other pixel weighs its own chroma sample 9, the
// horizontal and vertical neighbours on its side 3 each and the diagonal one 1.
template <int Code>
void i420_to_rgb_interp(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                        int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The colour formula and the pixel writer are those of i420_to_rgb. Only the way a pixel gets
    // its chroma differs, so the 24- and 32-bit formats it is used for share one body.
    constexpr int bpp = bytes_per_pixel<Code>();
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * dst_stride;
        const uint8_t* yr = y + row * y_stride;
        const int32_t k = row / 2;
        // The first row has no chroma row above it and the last none below it, so mixing there
        // would read outside the chroma planes.
        const bool edge_row = row == 0 || row == height - 1;
        // An even row is the upper half of its block and leans on the block above, an odd row on
        // the one below. Row 3 has k = 1 and takes row 2 as neighbour; row 4 has k = 2 and takes
        // row 1.
        const int32_t kw = (row & 1) ? k + 1 : k - 1;  // the vertical neighbour on this row's side
        for (int32_t x = 0; x < width; ++x) {
            const int32_t j = x / 2;
            int32_t cu, cv;
            // Leaving out the last 8 pixels also keeps j + 1 inside the chroma row. Pictures up to
            // 8 pixels wide get no interpolation at all, and their result equals that of
            // i420_to_rgb in mode 1.
            if (edge_row || x >= width - 8) {
                cu = u[k * uv_stride + j];
                cv = v[k * uv_stride + j];
            } else {
                // Column 0 has no sample on its left and uses its own one again, so the weights
                // become 12 for its own row and 4 for the neighbouring one. No such case is needed
                // at the right edge.
                const int32_t jh = (x & 1) ? j + 1 : (j > 0 ? j - 1 : 0);
                // The same positions and weights are applied to the U and V planes, so the two
                // cannot drift apart.
                auto mix = [&](const uint8_t* p) {
                    // The weights sum to 16, and 8 rounds the shift by 4. With an own sample of
                    // 100, a horizontal neighbour of 116, a vertical one of 100 and a diagonal one
                    // of 116, the sum is 1664 and the result 104, a quarter of the way across.
                    return (9 * p[k * uv_stride + j] + 3 * p[k * uv_stride + jh] + 3 * p[kw * uv_stride + j] +
                            p[kw * uv_stride + jh] + 8) >> 4;
                };
                // A weighted mean of bytes lies within 0..255 again, so the values can go on
                // without a clamp.
                cu = mix(u);
                cv = mix(v);
            }
            uint8_t c[3];
            // The mode is fixed at 1 in this group, so the routines are told apart by format
            // alone.
            pixel_to_rgb(1, yr[x], cu, cv, c);
            store_pixel<Code>(d + x * bpp, c);
        }
    }
}

// The routine of each entry under its name (entries 48 to 51 share
// rvcCColorSpaceCvt_kernel48_c, entries 52, 109 and 112 are defined above).
void rvcCColorSpaceCvt_kernel0_c(uint8_t* dst, int64_t dst_stride, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                 int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Entry 0 uses the luma range 16..235, so Y = 235 with neutral chroma gives 255.
    max_component<0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel1_c(uint8_t* dst, int64_t dst_stride, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                 int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Entry 1 uses full-range luma, so the same Y = 235 with neutral chroma stays at 235.
    max_component<1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel2_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    // From here each format takes two neighbouring entries, mode 0 at the even number and mode 1
    // at the odd one up to entry 41. Code 9 is stored as the bytes R, G, B.
    rgb_to_i420<9, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel3_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<9, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel4_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 4 is stored as B, G, R; load_pixel turns it round, so the colour result equals that of
    // code 9 for the same picture.
    rgb_to_i420<4, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel5_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<4, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel6_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 10 is R, G, B and a fourth byte, which takes no part in Y, U or V.
    rgb_to_i420<10, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel7_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<10, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel8_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 5 is B, G, R and a fourth byte; it differs from code 4 only in the pixel step of 4.
    rgb_to_i420<5, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel9_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                 int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<5, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel10_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 6 starts with the byte that is passed over, followed by R, G, B.
    rgb_to_i420<6, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel11_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<6, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel12_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 11 also starts with the byte that is passed over, followed by B, G, R.
    rgb_to_i420<11, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel13_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<11, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel14_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The 16-bit formats begin here. In code 7 red is in the low bits: the word 0x001F reads as R
    // = 248 with G and B zero.
    rgb_to_i420<7, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel15_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<7, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel16_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 8 has three 5-bit fields with red at the bottom, so 0x7C00 reads as B = 248.
    rgb_to_i420<8, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel17_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<8, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel18_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 1 has blue at the bottom: the word 0x001F, red in code 7, is B = 248 here.
    rgb_to_i420<1, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel19_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<1, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel20_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 2 has three 5-bit fields with blue at the bottom, so 0x7C00 reads as R = 248.
    rgb_to_i420<2, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel21_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<2, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel22_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 3 has 4 bits per colour with blue at the bottom, so 0x0F00 reads as R = 240 and the top
    // 4 bits are ignored.
    rgb_to_i420<3, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel23_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<3, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel24_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 12 has 4 bits per colour with red at the bottom, so 0x0F00 reads as B = 240. It closes
    // this group, at position 22 and 23 of the table.
    rgb_to_i420<12, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel25_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i420<12, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel26_c(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                  int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The xYUV entries list the formats as 6, 5, 10, 11. For code 6 the x plane receives byte 0 of
    // every pixel.
    rgb_to_xyuv<6, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel27_c(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                  int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_xyuv<6, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel28_c(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                  int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // For code 5 the x plane receives byte 3 of every pixel.
    rgb_to_xyuv<5, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel29_c(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                  int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_xyuv<5, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel30_c(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                  int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 10 also has its alpha in byte 3; it stands third here but first in the I444 group.
    rgb_to_xyuv<10, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel31_c(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                  int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_xyuv<10, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel32_c(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                  int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 11 takes the x plane from byte 0, as code 6 does.
    rgb_to_xyuv<11, 0>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel33_c(uint8_t* src, int64_t src_stride, uint8_t* x, uint8_t* y, uint8_t* u, uint8_t* v,
                                  int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_xyuv<11, 1>(src, src_stride, x, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel34_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The I444 entries list the formats as 10, 5, 6, 11, which is why they have an order and an
    // index function of their own.
    rgb_to_i444<10, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel35_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i444<10, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel36_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Blue comes first in this format; mode 0 keeps U and V within 16..240.
    rgb_to_i444<5, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel37_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i444<5, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel38_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The spare first byte is ignored here. To keep it, the xYUV entries are the ones that copy it
    // out.
    rgb_to_i444<6, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel39_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i444<6, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel40_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The last format of this group. Its mode 1 partner in entry 41 is the one of the two where
    // the upper limit on chroma matters.
    rgb_to_i444<11, 0>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel41_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    rgb_to_i444<11, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel42_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Entries 42 to 44 have no colour mode, because luma and chroma are moved and averaged but
    // never weighted. This one reads Y, U, Y, V.
    yuv422_to_i420<yuy2_layout>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel43_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Reads Y, V, Y, U, so only the two chroma places differ from entry 42.
    yuv422_to_i420<yvyu_layout>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel44_c(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Reads U, Y, V, Y, with luma at the odd bytes.
    yuv422_to_i420<uyvy_layout>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel45_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Writes the layout that entry 42 reads, so for even sizes the pair restores an I420 picture
    // exactly.
    i420_to_yuv422<yuy2_layout>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel46_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Writes the layout that entry 43 reads.
    i420_to_yuv422<yvyu_layout>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel47_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Writes the layout that entry 44 reads. The table slots for 45 to 47 are in the same layout
    // order as those for 42 to 44.
    i420_to_yuv422<uyvy_layout>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel53_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Entries 53 to 76 again pair the modes, but now mode 0 has the odd entry number. Within the
    // table group it is still the even position, because the group starts at 53.
    i420_to_rgb<9, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel54_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<9, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel55_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 4 writes B, G, R, so only store_pixel differs from entry 53.
    i420_to_rgb<4, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel56_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<4, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel57_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The fourth byte of a code 10 pixel is written as 0, not 255.
    i420_to_rgb<10, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel58_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<10, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel59_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Writes B, G, R, 0, the bytes that load_pixel of code 5 reads back.
    i420_to_rgb<5, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel60_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<5, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel61_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The leading byte of a code 6 pixel is written as 0 and the colours follow it.
    i420_to_rgb<6, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel62_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<6, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel63_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Writes 0, B, G, R, the mirror image of code 10.
    i420_to_rgb<11, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel64_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<11, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel65_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 12 comes before the other 16-bit formats here, whereas the RGB to I420 group has it
    // last. An index from one group therefore does not fit the other: code 12 in mode 0 is
    // position 12 here and 22 there.
    i420_to_rgb<12, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel66_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<12, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel67_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // A white pixel becomes 31, 63 and 31 in its fields, the word 0xFFFF; reading it back gives
    // 248, 252, 248.
    i420_to_rgb<7, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel68_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<7, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel69_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Bit 15 of the word stays 0, since the three fields fill only 15 bits.
    i420_to_rgb<8, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel70_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<8, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel71_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // A pure red of 255 is stored as 0xF800, where code 7 would store 0x001F.
    i420_to_rgb<1, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel72_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<1, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel73_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // A pure red of 255 is stored as 0x7C00, and bit 15 stays 0.
    i420_to_rgb<2, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel74_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<2, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel75_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // A pure red of 255 is stored as 0x0F00, and the top 4 bits of the word stay 0.
    i420_to_rgb<3, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel76_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_rgb<3, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel77_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Entries 77 to 100 repeat the format order of 53 to 76, so a format and mode have the same
    // position in both groups and differ by 24 in entry number.
    i444_to_rgb<9, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel78_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<9, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel79_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<4, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel80_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<4, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel81_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Full-size chroma planes are read here; giving this entry the half-size planes of I420 would
    // run past their end.
    i444_to_rgb<10, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel82_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<10, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel83_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<5, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel84_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<5, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel85_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<6, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel86_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<6, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel87_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<11, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel88_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<11, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel89_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Code 12 stands at position 12 of this group too, as it does among the I420 to RGB entries.
    i444_to_rgb<12, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel90_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<12, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel91_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<7, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel92_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<7, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel93_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<8, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel94_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<8, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel95_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The 16-bit result has the same field cuts as entry 71; the finer chroma does not change the
    // rounding of colours.
    i444_to_rgb<1, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel96_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<1, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel97_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<2, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel98_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<2, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel99_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                  int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<3, 0>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel100_c(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width,
                                   int32_t height, int64_t y_stride, int64_t uv_stride) {
    i444_to_rgb<3, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel101_c(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u,
                                   uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // Entries 101 and 102 go from I420 to planes, 103 and 104 the other way; in each pair mode 0
    // comes first.
    i420_to_planar<0>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel102_c(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u,
                                   uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_planar<1>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel103_c(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u,
                                   uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    // The planes r, g and b are the input here although they come first in the parameter list,
    // where the entries before have their output.
    planar_to_i420<0>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel104_c(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, uint8_t* y, uint8_t* u,
                                   uint8_t* v, int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    planar_to_i420<1>(r, g, b, rgb_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel105_c(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                   const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                   int64_t uv_stride) {
    // The position among these four is 2 * VFirst + Mode, so both modes of the U-first layout come
    // before those of the V-first layout.
    semiplanar_to_planar<0, 0>(r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel106_c(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                   const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                   int64_t uv_stride) {
    semiplanar_to_planar<1, 0>(r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel107_c(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                   const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                   int64_t uv_stride) {
    // V comes first in each chroma pair. Reading such a picture with entry 105 would exchange U
    // and V and so shift the colours.
    semiplanar_to_planar<0, 1>(r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel108_c(uint8_t* r, uint8_t* g, uint8_t* b, int64_t rgb_stride, const uint8_t* y,
                                   const uint8_t* uv, int32_t width, int32_t height, int64_t y_stride,
                                   int64_t uv_stride) {
    semiplanar_to_planar<1, 1>(r, g, b, rgb_stride, y, uv, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel110_c(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride,
                                   const uint8_t* src, int64_t src_stride, int32_t width, int32_t height) {
    // Plane a receives byte 2 and plane c byte 0, so for B, G, R pixels the planes come out as R,
    // G, B.
    split_packed<3, 2, 1, 0>(plane_a, plane_b, plane_c, planes_stride, src, src_stride, width, height);
}
void rvcCColorSpaceCvt_kernel111_c(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride,
                                   const uint8_t* src, int64_t src_stride, int32_t width, int32_t height) {
    // Plane a receives byte 0, so the planes follow the memory order of the 3-byte pixel.
    split_packed<3, 0, 1, 2>(plane_a, plane_b, plane_c, planes_stride, src, src_stride, width, height);
}
void rvcCColorSpaceCvt_kernel113_c(uint8_t* plane_a, uint8_t* plane_b, uint8_t* plane_c, int64_t planes_stride,
                                   const uint8_t* src, int64_t src_stride, int32_t width, int32_t height) {
    // Also in memory order, but with a step of 4; byte 3 of each pixel is not copied anywhere.
    split_packed<4, 0, 1, 2>(plane_a, plane_b, plane_c, planes_stride, src, src_stride, width, height);
}
}  // namespace

namespace color_forms {

// The values fill color::table by position alone, so the groups have to stay in the order of its
// members and the routines in entry order. Several groups share a function type, and an exchange
// between them would compile. Entries 48 to 51 fill four slots with one routine. This table is
// also the base copied for the vector tables and the fallback of the SSE2 routines for narrow
// rows.
const color::table ref = {
    {rvcCColorSpaceCvt_kernel2_c,  rvcCColorSpaceCvt_kernel3_c,  rvcCColorSpaceCvt_kernel4_c,
     rvcCColorSpaceCvt_kernel5_c,  rvcCColorSpaceCvt_kernel6_c,  rvcCColorSpaceCvt_kernel7_c,
     rvcCColorSpaceCvt_kernel8_c,  rvcCColorSpaceCvt_kernel9_c,  rvcCColorSpaceCvt_kernel10_c,
     rvcCColorSpaceCvt_kernel11_c, rvcCColorSpaceCvt_kernel12_c, rvcCColorSpaceCvt_kernel13_c,
     rvcCColorSpaceCvt_kernel14_c, rvcCColorSpaceCvt_kernel15_c, rvcCColorSpaceCvt_kernel16_c,
     rvcCColorSpaceCvt_kernel17_c, rvcCColorSpaceCvt_kernel18_c, rvcCColorSpaceCvt_kernel19_c,
     rvcCColorSpaceCvt_kernel20_c, rvcCColorSpaceCvt_kernel21_c, rvcCColorSpaceCvt_kernel22_c,
     rvcCColorSpaceCvt_kernel23_c, rvcCColorSpaceCvt_kernel24_c, rvcCColorSpaceCvt_kernel25_c},
    {rvcCColorSpaceCvt_kernel26_c, rvcCColorSpaceCvt_kernel27_c, rvcCColorSpaceCvt_kernel28_c,
     rvcCColorSpaceCvt_kernel29_c, rvcCColorSpaceCvt_kernel30_c, rvcCColorSpaceCvt_kernel31_c,
     rvcCColorSpaceCvt_kernel32_c, rvcCColorSpaceCvt_kernel33_c},
    {rvcCColorSpaceCvt_kernel34_c, rvcCColorSpaceCvt_kernel35_c, rvcCColorSpaceCvt_kernel36_c,
     rvcCColorSpaceCvt_kernel37_c, rvcCColorSpaceCvt_kernel38_c, rvcCColorSpaceCvt_kernel39_c,
     rvcCColorSpaceCvt_kernel40_c, rvcCColorSpaceCvt_kernel41_c},
    {rvcCColorSpaceCvt_kernel53_c, rvcCColorSpaceCvt_kernel54_c, rvcCColorSpaceCvt_kernel55_c,
     rvcCColorSpaceCvt_kernel56_c, rvcCColorSpaceCvt_kernel57_c, rvcCColorSpaceCvt_kernel58_c,
     rvcCColorSpaceCvt_kernel59_c, rvcCColorSpaceCvt_kernel60_c, rvcCColorSpaceCvt_kernel61_c,
     rvcCColorSpaceCvt_kernel62_c, rvcCColorSpaceCvt_kernel63_c, rvcCColorSpaceCvt_kernel64_c,
     rvcCColorSpaceCvt_kernel65_c, rvcCColorSpaceCvt_kernel66_c, rvcCColorSpaceCvt_kernel67_c,
     rvcCColorSpaceCvt_kernel68_c, rvcCColorSpaceCvt_kernel69_c, rvcCColorSpaceCvt_kernel70_c,
     rvcCColorSpaceCvt_kernel71_c, rvcCColorSpaceCvt_kernel72_c, rvcCColorSpaceCvt_kernel73_c,
     rvcCColorSpaceCvt_kernel74_c, rvcCColorSpaceCvt_kernel75_c, rvcCColorSpaceCvt_kernel76_c},
    {rvcCColorSpaceCvt_kernel77_c, rvcCColorSpaceCvt_kernel78_c, rvcCColorSpaceCvt_kernel79_c,
     rvcCColorSpaceCvt_kernel80_c, rvcCColorSpaceCvt_kernel81_c, rvcCColorSpaceCvt_kernel82_c,
     rvcCColorSpaceCvt_kernel83_c, rvcCColorSpaceCvt_kernel84_c, rvcCColorSpaceCvt_kernel85_c,
     rvcCColorSpaceCvt_kernel86_c, rvcCColorSpaceCvt_kernel87_c, rvcCColorSpaceCvt_kernel88_c,
     rvcCColorSpaceCvt_kernel89_c, rvcCColorSpaceCvt_kernel90_c, rvcCColorSpaceCvt_kernel91_c,
     rvcCColorSpaceCvt_kernel92_c, rvcCColorSpaceCvt_kernel93_c, rvcCColorSpaceCvt_kernel94_c,
     rvcCColorSpaceCvt_kernel95_c, rvcCColorSpaceCvt_kernel96_c, rvcCColorSpaceCvt_kernel97_c,
     rvcCColorSpaceCvt_kernel98_c, rvcCColorSpaceCvt_kernel99_c, rvcCColorSpaceCvt_kernel100_c},
    {rvcCColorSpaceCvt_kernel42_c, rvcCColorSpaceCvt_kernel43_c, rvcCColorSpaceCvt_kernel44_c},
    {rvcCColorSpaceCvt_kernel45_c, rvcCColorSpaceCvt_kernel46_c, rvcCColorSpaceCvt_kernel47_c},
    {rvcCColorSpaceCvt_kernel48_c, rvcCColorSpaceCvt_kernel48_c, rvcCColorSpaceCvt_kernel48_c,
     rvcCColorSpaceCvt_kernel48_c},
    rvcCColorSpaceCvt_kernel52_c,
    rvcCColorSpaceCvt_kernel109_c,
    {rvcCColorSpaceCvt_kernel0_c, rvcCColorSpaceCvt_kernel1_c},
    {rvcCColorSpaceCvt_kernel101_c, rvcCColorSpaceCvt_kernel102_c},
    {rvcCColorSpaceCvt_kernel103_c, rvcCColorSpaceCvt_kernel104_c},
    {rvcCColorSpaceCvt_kernel105_c, rvcCColorSpaceCvt_kernel106_c, rvcCColorSpaceCvt_kernel107_c,
     rvcCColorSpaceCvt_kernel108_c},
    rvcCColorSpaceCvt_kernel110_c,
    rvcCColorSpaceCvt_kernel111_c,
    rvcCColorSpaceCvt_kernel112_c,
    rvcCColorSpaceCvt_kernel113_c,
    {i420_to_rgb_interp<9>, i420_to_rgb_interp<4>, i420_to_rgb_interp<10>, i420_to_rgb_interp<5>, i420_to_rgb_interp<6>,
     i420_to_rgb_interp<11>},
};

}  // namespace color_forms

namespace color {

namespace {

// A vector form's table is the table below it with the entries the form has
// overwritten; the tables are built at first use, those of the forms this
// processor has only (rvcMachineHas).
#if defined(__x86_64__)
color::table g_sse2_table, g_ssse3_table, g_sse41_table, g_avx2_table, g_avx512icl_table;
#endif
// Room for the reference and five vector forms. Only the first part is filled when the processor
// lacks a feature set, so readers must go by the count that build_forms returns.
kpl::kernels::form<fn> g_forms[6];

// Lists the usable forms from the plainest to the most demanding and stops at the first feature
// set that is missing. Each table is a copy of the finished table before it, so a level has to be
// complete before the next one copies it. The function writes shared globals without a lock and
// counts on forms() running it once.
size_t build_forms() {
    size_t n = 0;
    // The reference asks for no processor feature, so the list is never empty and there is always
    // something to choose.
    g_forms[n++] = {"ref", 0, &color_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    // Returning, not skipping, is right here: every later table is built on this one and its
    // features include these.
    if (!rvcMachineHas(sse2)) return n;
    // The whole reference is copied first, because the fill functions replace single slots. A
    // routine without a vector form then stays the plain one.
    g_sse2_table = color_forms::ref;
    color_forms::fill_sse2(g_sse2_table);
    // Replaces the RGB to I420, xYUV and I444 groups. It comes after fill_sse2, so for any slot
    // that both set, this one decides.
    color_forms::fill_sse2_forward(g_sse2_table);
    color_forms::fill_sse2_repack(g_sse2_table);
    // The form is entered in the list only after its table is finished, and it refers to a global
    // table that stays valid for the life of the program.
    g_forms[n++] = {"sse2", sse2, &g_sse2_table};
    // Each test names the earlier features again, so a form's mask states everything its table may
    // use, including the routines inherited from lower levels.
    if (!rvcMachineHas(sse2 | ssse3)) return n;
    // Copies the SSE2 result, not the reference, so the earlier vector routines carry over.
    g_ssse3_table = g_sse2_table;
    color_forms::fill_ssse3(g_ssse3_table);
    g_forms[n++] = {"ssse3", sse2 | ssse3, &g_ssse3_table};
    if (!rvcMachineHas(sse2 | ssse3 | sse41)) return n;
    // The table inherits the forward conversions from the levels below unless fill_sse41 replaces
    // them.
    g_sse41_table = g_ssse3_table;
    color_forms::fill_sse41(g_sse41_table);
    g_forms[n++] = {"sse41", sse2 | ssse3 | sse41, &g_sse41_table};
    // AVX, FMA and BMI2 are required together with AVX2; a processor that lacks one of them stays
    // with the SSE4.1 table.
    if (!rvcMachineHas(sse2 | ssse3 | sse41 | avx | avx2 | fma | bmi2)) return n;
    // Starting from the SSE4.1 table means that whatever fill_avx2 leaves alone still runs a
    // 128-bit or plain form.
    g_avx2_table = g_sse41_table;
    color_forms::fill_avx2(g_avx2_table);
    g_forms[n++] = {"avx2", sse2 | ssse3 | sse41 | avx | avx2 | fma | bmi2, &g_avx2_table};
    // The mask is used three times in effect, for the test, the list entry and the promise about
    // inherited routines, so it is named once.
    constexpr uint32_t icl =
        sse2 | ssse3 | sse41 | avx | avx2 | fma | bmi2 | avx512f | avx512bw | avx512vl | avx512vbmi;
    // Having some AVX-512 parts is not enough; all four named subsets must be present, otherwise
    // AVX2 is the last form in the list.
    if (!rvcMachineHas(icl)) return n;
    // As before, this copy has to follow fill_avx2, or the new table would miss the AVX2 routines.
    g_avx512icl_table = g_avx2_table;
    color_forms::fill_avx512icl(g_avx512icl_table);
    g_forms[n++] = {"avx512icl", icl, &g_avx512icl_table};
#endif
    // The count runs from 1, the reference alone, to 6, which is the size of g_forms.
    return n;
}

// Null until the first selection. Storing with release and loading with acquire makes sure that a
// thread which sees the pointer also sees the filled tables behind it.
std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};

}  // namespace

// Gives the position within the I420 to RGB group, 0 to 23, not the entry number. -1 stands for an
// unknown format or mode, so a caller has to test the result before using it as an index. The
// first format in the order has 0 and 1, the second 2 and 3.
int32_t i420_to_rgb_index(int32_t format, int32_t colour_mode) {
    // Without this check a mode of 2 would quietly land on the next format's slot, since modes are
    // added to the doubled format position.
    if (colour_mode != 0 && colour_mode != 1) return -1;
    for (int32_t i = 0; i < 12; ++i)
        if (packed_rgb_order[i] == format) return 2 * i + colour_mode;
    return -1;
}

// The same search over a different order, needed because the two groups place code 12 differently.
// The results of the two functions must not be exchanged.
int32_t rgb_to_i420_index(int32_t format, int32_t colour_mode) {
    if (colour_mode != 0 && colour_mode != 1) return -1;
    for (int32_t i = 0; i < 12; ++i)
        if (rgb_to_i420_order[i] == format) return 2 * i + colour_mode;
    return -1;
}

// Only the four 32-bit formats have an alpha byte to copy, so the result is 0 to 7 and every other
// format gives -1.
int32_t rgb_to_xyuv_index(int32_t format, int32_t colour_mode) {
    if (colour_mode != 0 && colour_mode != 1) return -1;
    for (int32_t i = 0; i < 4; ++i)
        if (rgb_to_xyuv_order[i] == format) return 2 * i + colour_mode;
    return -1;
}

// Also four formats and 0 to 7, but in the I444 order: code 10 is first here and third among the
// xYUV entries.
int32_t rgb_to_i444_index(int32_t format, int32_t colour_mode) {
    if (colour_mode != 0 && colour_mode != 1) return -1;
    for (int32_t i = 0; i < 4; ++i)
        if (rgb_to_i444_order[i] == format) return 2 * i + colour_mode;
    return -1;
}

// Makes the luma formula of the reference routines callable from elsewhere with identical
// rounding. The inputs should be 0..255, because nothing is clamped; a mode other than 0 counts as
// mode 1.
uint8_t rgb_to_y(int32_t mode, int32_t r, int32_t g, int32_t b) { return luma_of(mode, r, g, b); }
// `rs`, `gs` and `bs` are sums over four pixels. For a single colour each value has to be passed
// multiplied by 4, or the chroma would come out too close to 128.
void block_to_uv(int32_t mode, int32_t rs, int32_t gs, int32_t bs, uint8_t* u, uint8_t* v) {
    chroma_of(mode, rs, gs, bs, u, v);
}

// Takes the samples as stored, with chroma around 128, and writes R, G, B in that order after
// clamping.
void yuv_to_rgb(int32_t mode, int32_t y, int32_t u, int32_t v, uint8_t rgb[3]) { pixel_to_rgb(mode, y, u, v, rgb); }

// Every user of the list comes through here, which is what makes the tables exist before they are
// read.
std::span<const kpl::kernels::form<fn>> forms() {
    // The language runs the initialisation of a local static once and lets other threads wait for
    // it, so build_forms needs no lock of its own.
    static const size_t count = build_forms();
    // The span covers only the filled part of g_forms and stays valid, as it refers to a global
    // array.
    return {g_forms, count};
}

// Chooses again from the list and the present processor features, and replaces the active form for
// later calls of active(). A caller that already holds a form keeps using that one. The address of
// the chosen form is stored, not a copy, so it must refer to a lasting element such as those of
// g_forms.
void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

// The usual way to a form: the first call makes the selection, later ones cost a single atomic
// load.
const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    // Several threads may find null at the same time. Each then selects for itself, which does no
    // harm because the tables are built once and each store puts down a pointer to a finished
    // form.
    if (!f) {
        reselect();
        // Read again because reselect returns nothing; after its store the pointer is no longer
        // null, though it may come from another thread's selection.
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace color

}  // namespace ns_vpp::kernels
