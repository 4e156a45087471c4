/*
 * Turns YUV pictures in several layouts into RGB rows or packed 4:2:2. The RGB entry points wrap
 * their library call in a lambda and pass it to ToRGB, which checks the request, picks the buffer
 * the lambda writes to, then packs and reorders the rows where needed. Packed sources pass through
 * planes_ first, while the two 4:2:2 outputs share one byte-shuffling loop and never touch the
 * library. The vectors rows_ and planes_ are scratch kept between calls, so one object cannot run
 * two conversions at once. Status is 0 for success and 1 for failure throughout.
 */
#include "orrery/orrery/source/windows/presenter_frame_converter.h"

#include <cstdlib>
#include <cstring>

#include "orrery/orrery/source/windows/pixel_converters.h"

namespace Orrery {

namespace {

// The library's colour mode word for a range: 1 limited (video), 0 full.
int32_t ModeOf(bool limited) { return limited ? 1 : 0; }

// The row of a plane that comes first in memory, and the positive pitch.
const uint8_t* FirstInMemory(const uint8_t* plane, int32_t pitch, uint32_t rows) {
    // With a negative pitch the pointer names the top picture row, which has the highest address.
    // For pitch -8 and 4 rows the result is plane - 24, the bottom row. The product is taken in 64
    // bits so that large pictures do not overflow.
    return pitch < 0 && rows > 0 ? plane + static_cast<int64_t>(pitch) * (rows - 1) : plane;
}
int32_t Positive(int32_t pitch) { return pitch < 0 ? -pitch : pitch; }

// One 32-bit row into the destination's pixel layout.
bool PackRow(int32_t dest, const uint8_t* row, uint8_t* dst, uint32_t width) {
    // Both pitches are passed as 0 because a single row is converted and there is no next row to
    // step to.
    switch (dest) {
        case rgbdest::rgb32: std::memcpy(dst, row, size_t{width} * 4); return true;
        case rgbdest::rgb24: PackRows32To24(row, 0, dst, 0, width, 1); return true;
        case rgbdest::rgb555: PackRows32To555(row, 0, dst, 0, width, 1); return true;
        case rgbdest::rgb565: PackRows32To565(row, 0, dst, 0, width, 1); return true;
        default: return false;
    }
}

// 4:2:0 planes into packed 4:2:2 rows; `order` gives the byte positions of
// Y0, U, Y1, V in a four-byte group.
void PackPlanar420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_pitch, int32_t chroma_pitch,
                   uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height, const int (&order)[4]) {
    // Luma rows 2k and 2k + 1 read chroma row k, so an odd height uses (height + 1) / 2 chroma
    // rows. The signed pitches let either side run bottom-up.
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* yr = y + static_cast<int64_t>(luma_pitch) * r;
        const uint8_t* ur = u + static_cast<int64_t>(chroma_pitch) * (r / 2);
        const uint8_t* vr = v + static_cast<int64_t>(chroma_pitch) * (r / 2);
        uint8_t* out = dst + static_cast<int64_t>(dst_pitch) * r;
        // A group is always written whole: width 5 gives three groups and 12 bytes, so each
        // destination row must have room for the width rounded up to even, times two.
        for (uint32_t x = 0; x < width; x += 2) {
            uint8_t* group = out + 2 * x;
            group[order[0]] = yr[x];
            group[order[1]] = ur[x / 2];
            // For an odd width the last pixel has no partner, and its own luma fills the second
            // position instead of a read past the row.
            group[order[2]] = x + 1 < width ? yr[x + 1] : yr[x];
            group[order[3]] = vr[x / 2];
        }
    }
}

}  // namespace

// Status is set to 1 before the checks, so each early return after that point reports failure
// unless it has written 0 itself. The lambda runs before ToRGB returns, which is why it may
// capture the caller's arguments by reference.
template <class Convert>
void CVideoProcessFrameConverter::ToRGB(int32_t dest, bool bottom_up, uint8_t* dst, int32_t dst_pitch,
                                        uint32_t width, uint32_t height, int32_t* status, Convert convert) {
    // An empty picture succeeds before any pointer is looked at, so null planes are accepted here.
    if (width == 0 || height == 0) {
        *status = 0;
        return;
    }
    *status = 1;
    if (!dst || dest < rgbdest::rgb32 || dest > rgbdest::rgb565) return;
    // Only top-down 32-bit output can be written in place; other layouts need packing and a
    // bottom-up source needs its rows reversed.
    if (dest == rgbdest::rgb32 && !bottom_up) {
        if (convert(dst, dst_pitch)) *status = 0;
        return;
    }
    const size_t row_bytes = size_t{width} * 4;
    // The buffer is tightly packed at width * 4 bytes per row, whatever the destination pitch is.
    // Failure of the conversion leaves the destination untouched on this path.
    rows_.resize(row_bytes * height);
    if (!convert(rows_.data(), static_cast<int32_t>(row_bytes))) return;
    for (uint32_t r = 0; r < height; ++r) {
        // The library saw a bottom-up picture from its lowest address, so its first output row is
        // the picture's last. With height 4, destination row 0 takes intermediate row 3.
        const uint8_t* row = rows_.data() + row_bytes * (bottom_up ? height - 1 - r : r);
        PackRow(dest, row, dst + static_cast<int64_t>(dst_pitch) * r, width);
    }
    *status = 0;
}

void CVideoProcessFrameConverter::Planar444ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* u,
                                                 const uint8_t* v, int32_t pitch, uint8_t* dst, int32_t dst_pitch,
                                                 uint32_t width, uint32_t height, int32_t* status) {
    // The sign of the one shared pitch decides whether ToRGB turns the result over; the library
    // itself only gets positive pitches.
    ToRGB(dest, pitch < 0, dst, dst_pitch, width, height, status, [&](uint8_t* out, int32_t out_pitch) {
        return y && u && v &&
               ConvertI444ToBGRA(ModeOf(limited), FirstInMemory(y, pitch, height), FirstInMemory(u, pitch, height),
                                 FirstInMemory(v, pitch, height), Positive(pitch), out, out_pitch, width, height);
    });
}

void CVideoProcessFrameConverter::Planar420ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* u,
                                                 const uint8_t* v, int32_t luma_pitch, int32_t chroma_pitch,
                                                 uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
                                                 int32_t* status) {
    // Rounded up so that an odd last luma row still has chroma: height 5 has 3 chroma rows.
    // FirstInMemory needs this count, not the luma height, to find the lowest chroma row.
    const uint32_t chroma_rows = (height + 1) / 2;
    ToRGB(dest, luma_pitch < 0, dst, dst_pitch, width, height, status, [&](uint8_t* out, int32_t out_pitch) {
        return y && u && v &&
               ConvertI420ToBGRA(ModeOf(limited), FirstInMemory(y, luma_pitch, height),
                                 FirstInMemory(u, chroma_pitch, chroma_rows),
                                 FirstInMemory(v, chroma_pitch, chroma_rows), Positive(luma_pitch),
                                 Positive(chroma_pitch), out, out_pitch, width, height);
    });
}

void CVideoProcessFrameConverter::YUY2ToRGB(int32_t dest, bool limited, const uint8_t* src, int32_t pitch,
                                            uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
                                            int32_t* status) {
    static constexpr int kYuy2[4] = {0, 1, 2, 3};
    Packed422ToRGB(dest, limited, src, pitch, dst, dst_pitch, width, height, status, kYuy2);
}

void CVideoProcessFrameConverter::UYVYToRGB(int32_t dest, bool limited, const uint8_t* src, int32_t pitch,
                                            uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
                                            int32_t* status) {
    // Y0 is at byte 1, U at 0, Y1 at 3 and V at 2, which gives the byte sequence U Y0 V Y1.
    static constexpr int kUyvy[4] = {1, 0, 3, 2};
    Packed422ToRGB(dest, limited, src, pitch, dst, dst_pitch, width, height, status, kUyvy);
}

// The library converts 4:4:4 planes: each pixel pair's chroma goes to both.
void CVideoProcessFrameConverter::Packed422ToRGB(int32_t dest, bool limited, const uint8_t* src, int32_t pitch,
                                                 uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
                                                 int32_t* status, const int (&order)[4]) {
    // Passed as not bottom-up even for a negative pitch, because the loop below follows the signed
    // pitch and already lays the planes out top-down.
    ToRGB(dest, false, dst, dst_pitch, width, height, status, [&](uint8_t* out, int32_t out_pitch) {
        if (!src) return false;
        const size_t plane = size_t{width} * height;
        // One allocation holds three planes of equal size: a 4 x 2 picture takes 24 bytes, with y
        // at 0, u at 8 and v at 16. It must stay separate from rows_, which may be the output of
        // this same conversion.
        planes_.resize(plane * 3);
        uint8_t* y = planes_.data();
        uint8_t* u = y + plane;
        uint8_t* v = u + plane;
        for (uint32_t r = 0; r < height; ++r) {
            const uint8_t* row = src + static_cast<int64_t>(pitch) * r;
            const size_t at = size_t{width} * r;
            for (uint32_t x = 0; x < width; ++x) {
                // Pixels 4 and 5 both use the group at byte 8. An odd last pixel still reads its
                // group's V byte, so the source row must hold complete groups.
                const uint8_t* group = row + 4 * (x / 2);
                y[at + x] = group[order[x % 2 == 0 ? 0 : 2]];
                u[at + x] = group[order[1]];
                v[at + x] = group[order[3]];
            }
        }
        return ConvertI444ToBGRA(ModeOf(limited), y, u, v, static_cast<int32_t>(width), out, out_pitch, width,
                                 height);
    });
}

void CVideoProcessFrameConverter::NV12ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* uv,
                                            int32_t pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                                            uint32_t height, int32_t* status) {
    // The interleaved chroma plane shares the luma pitch but has half the rows, rounded up, so
    // each plane is rebased with its own row count.
    ToRGB(dest, pitch < 0, dst, dst_pitch, width, height, status, [&](uint8_t* out, int32_t out_pitch) {
        return y && uv &&
               ConvertColor_800(ModeOf(limited), FirstInMemory(y, pitch, height),
                                FirstInMemory(uv, pitch, (height + 1) / 2), Positive(pitch), out, out_pitch, width,
                                height);
    });
}

void CVideoProcessFrameConverter::Planar420ToYUY2(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                  int32_t luma_pitch, int32_t chroma_pitch, uint8_t* dst,
                                                  int32_t dst_pitch, uint32_t width, uint32_t height,
                                                  int32_t* status) {
    // Unlike the RGB paths, null pointers fail here even when the picture is empty; with valid
    // pointers an empty size runs no loop and succeeds.
    if (!y || !u || !v || !dst) {
        *status = 1;
        return;
    }
    static constexpr int kYuy2[4] = {0, 1, 2, 3};
    PackPlanar420(y, u, v, luma_pitch, chroma_pitch, dst, dst_pitch, width, height, kYuy2);
    *status = 0;
}

void CVideoProcessFrameConverter::Planar420ToUYVY(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                  int32_t luma_pitch, int32_t chroma_pitch, uint8_t* dst,
                                                  int32_t dst_pitch, uint32_t width, uint32_t height,
                                                  int32_t* status) {
    if (!y || !u || !v || !dst) {
        *status = 1;
        return;
    }
    static constexpr int kUyvy[4] = {1, 0, 3, 2};
    PackPlanar420(y, u, v, luma_pitch, chroma_pitch, dst, dst_pitch, width, height, kUyvy);
    *status = 0;
}

}  // namespace Orrery
