/*
 * Converts a rectangle of a raw video frame into RGB, packed YUV, planar 4:2:0 or NV12 memory, and
 * builds a bitmap snapshot of a frame with an optional cursor. The public writers reject formats
 * they do not handle, then go through RunWriter, which clips the rectangle, finds the plane
 * pointers, runs the conversion and pads the edges. Status 0 covers both success and a format that
 * was skipped with the destination untouched; 1 reports bad input or a missing converter. Origins
 * in subsampled frames should be even, which AlignRectsForChroma arranges for the snapshot.
 */
#include "orrery/orrery/source/windows/presenter_writers.h"

#include <algorithm>
#include <cstring>

#include "orrery/orrery/source/windows/pixel_converters.h"
#include "orrery/orrery/source/windows/presenter_layout.h"

namespace Orrery {

namespace gdi = compat::win::gdi;

namespace {

// Rounds a row up to four bytes: 5 pixels are 15 bytes, giving (120 + 31) / 8 = 18, masked down to
// 16.
int32_t Rgb24Pitch(uint32_t w) { return static_cast<int32_t>(((24u * w + 31u) / 8u) & ~3u); }

// The part of a size x[0] by x[1] rectangle at (x, y) that the frame's planes
// hold; false when the origin lies outside the buffer.
bool Convertible(const RenderFrameDesc& f, const OrreryRect& origin, const int32_t size[2], int32_t out[2]) {
    if (origin.x < 0 || origin.y < 0 || size[0] < 0 || size[1] < 0) return false;
    if (static_cast<uint32_t>(origin.x) >= f.width || static_cast<uint32_t>(origin.y) >= f.height) return false;
    int64_t w = static_cast<int64_t>(f.width), h = static_cast<int64_t>(f.height);
    const int32_t chroma = ChromaClass(static_cast<int32_t>(f.format));
    // An odd last column, and for class 2 an odd last row, has no chroma sample of its own, so it
    // is not converted. A 101-wide i420 frame yields 100 columns, and RepeatEdges fills the
    // missing one. An origin in that last column leaves nothing, so the result is false.
    if (chroma >= 1) w &= ~int64_t{1};
    if (chroma == 2) h &= ~int64_t{1};
    out[0] = static_cast<int32_t>(std::clamp<int64_t>(w - origin.x, 0, size[0]));
    out[1] = static_cast<int32_t>(std::clamp<int64_t>(h - origin.y, 0, size[1]));
    return out[0] > 0 && out[1] > 0;
}

// Repeats the last converted column (in groups of `group` bytes) and row into
// the rest of a full[0] x full[1] destination.
void RepeatEdges(uint8_t* dst, int32_t pitch, int32_t group, int32_t group_pixels, const int32_t done[2],
                 const int32_t full[2], int32_t bpp_num, int32_t bpp_den) {
    if (!dst || done[0] <= 0 || done[1] <= 0) return;
    const int64_t done_bytes = int64_t{done[0]} * bpp_num / bpp_den;
    const int64_t full_bytes = int64_t{full[0]} * bpp_num / bpp_den;
    // Whole groups are copied, which keeps a packed pair's chroma and luma together. With 2 bytes
    // per pixel and a 4-byte group, 4 pixels done out of 6 copies bytes 4 to 7 onto 8 to 11; a
    // remainder smaller than a group stays unwritten.
    if (full[0] > done[0] && done[0] >= group_pixels) {
        for (int32_t r = 0; r < done[1]; ++r) {
            uint8_t* row = dst + int64_t{r} * pitch;
            const uint8_t* last = row + done_bytes - group;
            for (int64_t b = done_bytes; b + group <= full_bytes; b += group) std::memcpy(row + b, last, group);
        }
    }
    // Must follow the column pass: the last row is then already full width, so copying it down
    // fills the corner too. A negative pitch works because each row is addressed from dst.
    const uint8_t* last_row = dst + int64_t{done[1] - 1} * pitch;
    for (int32_t r = done[1]; r < full[1]; ++r) std::memmove(dst + int64_t{r} * pitch, last_row, full_bytes);
}

// Shared frame for the writers. Only the position of origin is used; the extent comes from size.
// The body receives the clipped size in done, and RepeatEdges then extends the plane at dst to the
// full size. Writers with further planes must pad those inside their body.
template <typename Body>
void RunWriter(const RenderFrameDesc& f, const OrreryRect& origin, const int32_t size[2], uint8_t* dst,
               int32_t dst_pitch, int32_t* status, int32_t group, int32_t group_pixels, int32_t bpp_num,
               int32_t bpp_den, Body body) {
    *status = 0;
    int32_t done[2];
    FramePlanes p;
    if (!f.data || !dst || !Convertible(f, origin, size, done) || !LocateFrameRect(f, origin.x, origin.y, &p)) {
        *status = 1;
        return;
    }
    // The bodies below return false just where a YUV conversion needs a converter and none was
    // given, having set *status to 1 first.
    if (!body(p, done)) return;  // a format this writer leaves alone
    if (*status == 0) RepeatEdges(dst, dst_pitch, group, group_pixels, done, size, bpp_num, bpp_den);
}

// The same formats that LocateFrameRect can place and FrameByteSize can measure; the three
// switches need to stay in step.
bool Listed(uint32_t format) {
    switch (format) {
        case presfmt::rgb32:
        case presfmt::rgb24:
        case presfmt::i420:
        case presfmt::yv12:
        case presfmt::yuy2:
        case presfmt::uyvy:
        case presfmt::nv12:
        case presfmt::i444:
            return true;
        default:
            return false;
    }
}

// The RGB writers: one row converter for RGB frames, the converter's slot
// of the destination kind for YUV frames.
void ConvertToRgb(int32_t dest, IFrameConverter* c, const RenderFrameDesc& f, const OrreryRect& origin,
                  const int32_t size[2], uint8_t* dst, int32_t dst_pitch, int32_t* status) {
    *status = 0;
    if (!Listed(f.format)) return;
    // dest indexes this table and both row tables below, all ordered 32-bit, 24-bit, 555, 565, so
    // the rgbdest constants must keep that order. There is no range check.
    static constexpr int32_t bytes[] = {4, 3, 2, 2};
    const int32_t bpp = bytes[dest];
    RunWriter(f, origin, size, dst, dst_pitch, status, bpp, 1, bpp, 1, [&](const FramePlanes& p, const int32_t* d) {
        const uint32_t w = static_cast<uint32_t>(d[0]), h = static_cast<uint32_t>(d[1]);
        // The range flag matters only to the YUV cases; the RGB row functions do not receive it.
        const bool limited = f.color_range == 1;
        using Row = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t*);
        static constexpr Row from32[] = {RowCvt_RGB32, RowCvt_RGB32To24, RowCvt_RGB32To555, RowCvt_RGB32To565};
        static constexpr Row from24[] = {RowCvt_RGB24, RowCvt_RGB24Copy, RowCvt_RGB24To555, RowCvt_RGB24To565};
        switch (f.format) {
            case presfmt::rgb32:
                from32[dest](p.plane[0], p.pitch[0], dst, dst_pitch, w, h, status);
                break;
            case presfmt::rgb24:
                from24[dest](p.plane[0], p.pitch[0], dst, dst_pitch, w, h, status);
                break;
            case presfmt::i444:
                if (!c) return *status = 1, false;
                // One pitch is enough, because LocateFrameRect gives all three i444 planes the
                // same one.
                c->Planar444ToRGB(dest, limited, p.plane[0], p.plane[1], p.plane[2], p.pitch[0], dst, dst_pitch, w, h,
                                  status);
                break;
            case presfmt::i420:
            case presfmt::yv12:
                if (!c) return *status = 1, false;
                c->Planar420ToRGB(dest, limited, p.plane[0], p.plane[1], p.plane[2], p.pitch[0], p.pitch[1], dst,
                                  dst_pitch, w, h, status);
                break;
            case presfmt::yuy2:
                if (!c) return *status = 1, false;
                c->YUY2ToRGB(dest, limited, p.plane[0], p.pitch[0], dst, dst_pitch, w, h, status);
                break;
            case presfmt::uyvy:
                if (!c) return *status = 1, false;
                c->UYVYToRGB(dest, limited, p.plane[0], p.pitch[0], dst, dst_pitch, w, h, status);
                break;
            case presfmt::nv12:
                if (!c) return *status = 1, false;
                // Luma and the interleaved chroma plane share a pitch, so only the first is
                // passed.
                c->NV12ToRGB(dest, limited, p.plane[0], p.plane[1], p.pitch[0], dst, dst_pitch, w, h, status);
                break;
        }
        return true;
    });
}

void ConvertToPacked(bool uyvy, IFrameConverter* c, const RenderFrameDesc& f, const OrreryRect& origin,
                     const int32_t size[2], uint8_t* dst, int32_t dst_pitch, int32_t* status) {
    *status = 0;
    // Matching byte order is copied and the opposite order is swapped, both without a converter;
    // only the planar 4:2:0 frames need one.
    const uint32_t same = uyvy ? presfmt::uyvy : presfmt::yuy2, other = uyvy ? presfmt::yuy2 : presfmt::uyvy;
    if (f.format != same && f.format != other && f.format != presfmt::i420 && f.format != presfmt::yv12) return;
    // The padding unit is 4 bytes for 2 pixels, since a packed pair shares its chroma.
    RunWriter(f, origin, size, dst, dst_pitch, status, 4, 2, 2, 1, [&](const FramePlanes& p, const int32_t* d) {
        const uint32_t w = static_cast<uint32_t>(d[0]), h = static_cast<uint32_t>(d[1]);
        if (f.format == same) {
            RowCvt_Packed422(p.plane[0], p.pitch[0], dst, dst_pitch, w, h, status);
        } else if (f.format == other) {
            RowCvt_Packed422Swap(p.plane[0], p.pitch[0], dst, dst_pitch, w, h, status);
        } else {
            if (!c) return *status = 1, false;
            if (uyvy)
                c->Planar420ToUYVY(p.plane[0], p.plane[1], p.plane[2], p.pitch[0], p.pitch[1], dst, dst_pitch, w, h,
                                   status);
            else
                c->Planar420ToYUY2(p.plane[0], p.plane[1], p.plane[2], p.pitch[0], p.pitch[1], dst, dst_pitch, w, h,
                                   status);
        }
        return true;
    });
}

}  // namespace

uint64_t FrameByteSize(uint32_t format, uint32_t width, uint32_t height) {
    const uint64_t w = width, h = height;
    switch (format) {
        case presfmt::rgb32:
            return 4 * w * h;
        case presfmt::rgb24:
            // Going through uint32_t keeps a large pitch from being sign-extended into a huge
            // 64-bit value.
            return static_cast<uint64_t>(static_cast<uint32_t>(Rgb24Pitch(width))) * h;
        case presfmt::yuy2:
        case presfmt::uyvy:
            return 2 * w * h;
        case presfmt::i420:
        case presfmt::yv12:
            // The second chroma plane starts at w * h * 5 / 4, as in LocateFrameRect, so the size
            // is that offset plus one chroma plane. 640x480 gives 384000 + 76800 = 460800 bytes.
            return w * h * 5 / 4 + (w / 2) * (h / 2);
        case presfmt::nv12:
            return w * h + w * (h / 2);
        case presfmt::i444:
            return 3 * w * h;
        default:
            return 0;
    }
}

// Turns a pixel position into plane pointers and signed pitches, with y counted from the top of
// the picture. A bottom-up frame starts at its last stored row and walks back with a negative
// pitch: at 4x4 rgb32, row 0 lies at byte 48 with pitch -16. Nothing is bounds-checked, so
// RunWriter calls Convertible first. Only the entries a format uses are written to out.
bool LocateFrameRect(const RenderFrameDesc& f, int32_t x, int32_t y, FramePlanes* out) {
    const uint8_t* b = f.data;
    const int64_t w = f.width, h = f.height;
    const bool up = f.bottom_up != 0;
    auto single = [&](int32_t pitch, int32_t bpp) {
        const uint8_t* row = up ? b + (h - 1) * pitch : b;
        const int32_t p = up ? -pitch : pitch;
        out->plane[0] = row + int64_t{y} * p + int64_t{x} * bpp;
        out->pitch[0] = p;
    };
    switch (f.format) {
        case presfmt::rgb32:
            single(static_cast<int32_t>(4 * w), 4);
            return true;
        case presfmt::rgb24:
            single(Rgb24Pitch(f.width), 3);
            return true;
        case presfmt::yuy2:
        case presfmt::uyvy:
            single(static_cast<int32_t>(2 * w), 2);
            return true;
        case presfmt::i420:
        case presfmt::yv12: {
            const int64_t cw = w / 2, ch = h / 2;
            const uint8_t* yp = b;
            const uint8_t* first = b + w * h;
            const uint8_t* second = b + w * h * 5 / 4;
            // The two formats store their chroma planes in opposite order. Resolving it here means
            // plane[1] is U and plane[2] is V for every writer.
            const uint8_t* up_plane = f.format == presfmt::i420 ? first : second;
            const uint8_t* vp = f.format == presfmt::i420 ? second : first;
            int32_t lp = static_cast<int32_t>(w), cp = static_cast<int32_t>(cw);
            if (up) {
                yp += w * (h - 1);
                up_plane += cw * (ch - 1);
                vp += cw * (ch - 1);
                lp = -lp;
                cp = -cp;
            }
            out->plane[0] = yp + int64_t{y} * lp + x;
            // Chroma has half the rows and columns, so an odd x or y falls on the sample of the
            // even pixel before it.
            out->plane[1] = up_plane + int64_t{y / 2} * cp + x / 2;
            out->plane[2] = vp + int64_t{y / 2} * cp + x / 2;
            out->pitch[0] = lp;
            out->pitch[1] = out->pitch[2] = cp;
            return true;
        }
        case presfmt::nv12: {
            const uint8_t* yp = b;
            const uint8_t* uv = b + w * h;
            int32_t p = static_cast<int32_t>(w);
            if (up) {
                yp += w * (h - 1);
                uv += w * (h / 2 - 1);
                p = -p;
            }
            out->plane[0] = yp + int64_t{y} * p + x;
            // x is not halved: each two pixels share a two-byte pair, so an even x is already the
            // byte offset. An odd x would start in the middle of a pair.
            out->plane[1] = uv + int64_t{y / 2} * p + x;
            out->pitch[0] = out->pitch[1] = p;
            return true;
        }
        case presfmt::i444: {
            int32_t p = static_cast<int32_t>(w);
            for (int i = 0; i < 3; ++i) {
                const uint8_t* plane = b + w * h * i;
                if (up) plane += w * (h - 1);
                // Three full-size planes lie one after another, so the luma offset serves each of
                // them.
                out->plane[i] = plane + int64_t{y} * (up ? -p : p) + x;
                out->pitch[i] = up ? -p : p;
            }
            return true;
        }
        default:
            return false;
    }
}

// This and the five wrappers after it share one signature and differ in the destination kind. The
// converter may be null for an RGB frame here, and for a packed frame in the YUY2 and UYVY
// writers.
void ConvertFrameToRGB32(IFrameConverter* c, const RenderFrameDesc& f, const OrreryRect& o, const int32_t s[2],
                         uint8_t* d, int32_t dp, int32_t* st) {
    ConvertToRgb(rgbdest::rgb32, c, f, o, s, d, dp, st);
}
void ConvertFrameToRGB24(IFrameConverter* c, const RenderFrameDesc& f, const OrreryRect& o, const int32_t s[2],
                         uint8_t* d, int32_t dp, int32_t* st) {
    ConvertToRgb(rgbdest::rgb24, c, f, o, s, d, dp, st);
}
void ConvertFrameToRGB555(IFrameConverter* c, const RenderFrameDesc& f, const OrreryRect& o, const int32_t s[2],
                          uint8_t* d, int32_t dp, int32_t* st) {
    ConvertToRgb(rgbdest::rgb555, c, f, o, s, d, dp, st);
}
void ConvertFrameToRGB565(IFrameConverter* c, const RenderFrameDesc& f, const OrreryRect& o, const int32_t s[2],
                          uint8_t* d, int32_t dp, int32_t* st) {
    ConvertToRgb(rgbdest::rgb565, c, f, o, s, d, dp, st);
}
void ConvertFrameToYUY2(IFrameConverter* c, const RenderFrameDesc& f, const OrreryRect& o, const int32_t s[2],
                        uint8_t* d, int32_t dp, int32_t* st) {
    ConvertToPacked(false, c, f, o, s, d, dp, st);
}
void ConvertFrameToUYVY(IFrameConverter* c, const RenderFrameDesc& f, const OrreryRect& o, const int32_t s[2],
                        uint8_t* d, int32_t dp, int32_t* st) {
    ConvertToPacked(true, c, f, o, s, d, dp, st);
}

void ConvertFrameToPlanar420(const RenderFrameDesc& f, const OrreryRect& origin, const int32_t size[2], uint8_t* y,
                             uint8_t* u, uint8_t* v, int32_t yp, int32_t up, int32_t vp, int32_t* status) {
    *status = 0;
    // i444 is accepted as well and gets its chroma reduced by the row function; other formats
    // return with status 0 and nothing written.
    if (f.format != presfmt::i420 && f.format != presfmt::yv12 && f.format != presfmt::i444) return;
    RunWriter(f, origin, size, y, yp, status, 1, 1, 1, 1, [&](const FramePlanes& p, const int32_t* d) {
        const uint32_t w = static_cast<uint32_t>(d[0]), h = static_cast<uint32_t>(d[1]);
        if (f.format == presfmt::i444)
            RowCvt_Planar444To420(p.plane[0], p.plane[1], p.plane[2], p.pitch[0], p.pitch[1], p.pitch[2], y, u, v, yp,
                                  up, vp, w, h, status);
        else
            RowCvt_Planar420(p.plane[0], p.plane[1], p.plane[2], p.pitch[0], p.pitch[1], p.pitch[2], y, u, v, yp, up,
                             vp, w, h, status);
        if (*status == 0) {
            // RunWriter pads just the luma plane, so both chroma planes are padded here at half
            // size. With 100 of 102 columns converted, column 49 of each chroma plane is repeated
            // into column 50.
            const int32_t cd[2] = {d[0] / 2, d[1] / 2}, cf[2] = {size[0] / 2, size[1] / 2};
            RepeatEdges(u, up, 1, 1, cd, cf, 1, 1);
            RepeatEdges(v, vp, 1, 1, cd, cf, 1, 1);
        }
        return true;
    });
}

void ConvertFrameToNV12(const RenderFrameDesc& f, const OrreryRect& origin, const int32_t size[2], uint8_t* y,
                        uint8_t* uv, int32_t pitch, int32_t* status) {
    *status = 0;
    // i444 is not handled here, which agrees with kI444List leaving out NV12.
    if (f.format != presfmt::i420 && f.format != presfmt::yv12 && f.format != presfmt::nv12) return;
    RunWriter(f, origin, size, y, pitch, status, 1, 1, 1, 1, [&](const FramePlanes& p, const int32_t* d) {
        const uint32_t w = static_cast<uint32_t>(d[0]), h = static_cast<uint32_t>(d[1]);
        if (f.format == presfmt::nv12)
            RowCvt_SemiPlanar420(p.plane[0], p.plane[1], p.pitch[0], p.pitch[1], y, uv, pitch, pitch, w, h, status);
        else
            RowCvt_Planar420ToNV12(p.plane[0], p.plane[1], p.plane[2], p.pitch[0], p.pitch[1], y, uv, pitch, w, h,
                                   status);
        if (*status == 0) {
            const int32_t cd[2] = {d[0] / 2, d[1] / 2}, cf[2] = {size[0] / 2, size[1] / 2};
            // The unit is one two-byte chroma pair, so U and V stay in order: 50 of 51 pairs done
            // copies bytes 98 and 99 onto 100 and 101. Both planes use the same pitch.
            RepeatEdges(uv, pitch, 2, 1, cd, cf, 2, 1);
        }
        return true;
    });
}

// Draws a cursor scaled to w x h at (x, y) into 32-bit pixels, sampling the nearest source pixel
// and clipping to width x height. False means the shape was refused before any pixel changed; a
// cursor wholly outside the picture still returns true. The fourth byte of each pixel is left
// alone.
bool DrawCursorShape(const RenderCursorShape& s, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst,
                     int32_t dst_pitch, int32_t width, int32_t height) {
    if (s.width <= 0 || s.height <= 0 || w <= 0 || h <= 0 || !s.xor_bits) return false;
    const bool colour = s.bits_pixel == 32 && s.planes == 1;
    const bool mono = s.bits_pixel == 1 && s.planes == 1 && s.and_mask;
    if (!colour && !mono) return false;
    // A row must hold all its pixels: 4 bytes each in colour, one bit each in monochrome, rounded
    // up to bytes. The number of rows behind the pointers cannot be checked here and is the
    // caller's duty.
    const uint64_t need = colour ? uint64_t{4} * static_cast<uint32_t>(s.width)
                                 : (static_cast<uint64_t>(static_cast<uint32_t>(s.width)) + 7) / 8;
    if (s.row_bytes < need) return false;
    // Starting at -y skips the rows above the picture while keeping the scaling tied to the
    // cursor's own top. For y = -10 drawing begins at cursor row 10.
    for (int32_t r = std::max(0, -y); r < h && int64_t{y} + r < height; ++r) {
        const int32_t sy = static_cast<int32_t>(int64_t{r} * s.height / h);
        uint8_t* row = dst + (int64_t{y} + r) * dst_pitch;
        for (int32_t c = std::max(0, -x); c < w && int64_t{x} + c < width; ++c) {
            const int32_t sx = static_cast<int32_t>(int64_t{c} * s.width / w);
            uint8_t* px = row + (int64_t{x} + c) * 4;
            if (colour) {
                const uint8_t* sp = s.xor_bits + int64_t{sy} * s.row_bytes + int64_t{sx} * 4;
                const uint32_t a = sp[3];
                // Blends with straight alpha, the 127 rounding the division: source 200 over 100
                // at alpha 128 gives 38427 / 255 = 150. Alpha 255 yields the source exactly and 0
                // the old pixel.
                for (int k = 0; k < 3; ++k) px[k] = static_cast<uint8_t>((sp[k] * a + px[k] * (255 - a) + 127) / 255);
            } else {
                const int64_t at = int64_t{sy} * s.row_bytes + sx / 8;
                const int bit = 7 - (sx & 7);
                // The leftmost pixel is the highest bit. The mask pair has four outcomes: 0 and 0
                // paints black, 0 and 1 white, 1 and 0 keeps the pixel, 1 and 1 inverts it.
                const bool keep = (s.and_mask[at] >> bit) & 1, flip = (s.xor_bits[at] >> bit) & 1;
                for (int k = 0; k < 3; ++k) px[k] = static_cast<uint8_t>((keep ? px[k] : 0) ^ (flip ? 0xFF : 0));
            }
        }
    }
    return true;
}

// Returns a 32-bit bitmap of the frame's valid area that the caller must delete, or null on
// failure. A subsampled frame whose valid area is not even is first converted into a larger
// temporary bitmap, then the wanted part is copied across. The cursor rectangle is relative to the
// top left of the valid area.
gdi::hbitmap CreateFrameSnapshotBitmap(IFrameConverter* converter, const RenderFrameDesc& frame,
                                       const RenderCursorShape* cursor, const OrreryRect* cursor_rect) {
    if (!ValidRectInside(frame.valid, frame.width, frame.height) || frame.valid.width <= 0 ||
        frame.valid.height <= 0)
        return nullptr;
    OrreryRect source, destination;
    int32_t buffer[2];
    GetAlignedFrameRect(static_cast<int32_t>(frame.format), frame.valid, &source, buffer);
    OrreryRect origin = frame.valid;
    int32_t size[2] = {frame.valid.width, frame.valid.height};
    // The second format, 0, is rgb32 with no chroma constraint, so the frame's format alone
    // decides whether the origin and size grow.
    AlignRectsForChroma(static_cast<int32_t>(frame.format), 0, &origin, &destination, size);

    gdi::hdc dc = gdi::create_compatible_dc(nullptr);
    if (!dc) return nullptr;
    auto make_dib = [](int32_t w, int32_t h, void** bits) {
        gdi::bitmap_info info;
        info.header.width = w;
        // A positive height makes a bottom-up DIB, which is why the writing code below starts at
        // the last row in memory and uses a negative pitch.
        info.header.height = h;
        info.header.bit_count = 32;
        return gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, bits);
    };
    void* bits = nullptr;
    gdi::hbitmap result = make_dib(frame.valid.width, frame.valid.height, &bits);
    bool ok = result != nullptr;
    gdi::hdc temp_dc = nullptr;
    gdi::hbitmap temp = nullptr;
    void* temp_bits = nullptr;
    // Comparing sizes is enough: moving the origin back also adds to the size. A valid area at (3,
    // 4) of 5x6 becomes origin (2, 4) and size 6x6, so it takes the temporary path.
    const bool direct = size[0] == frame.valid.width && size[1] == frame.valid.height;
    if (ok && !direct) {
        temp_dc = gdi::create_compatible_dc(nullptr);
        temp = temp_dc ? make_dib(size[0], size[1], &temp_bits) : nullptr;
        ok = temp != nullptr;
    }
    if (ok) {
        const int32_t w = direct ? frame.valid.width : size[0];
        const int32_t h = direct ? frame.valid.height : size[1];
        const int32_t pitch = w * 4;
        uint8_t* top = static_cast<uint8_t*>(direct ? bits : temp_bits) + int64_t{h - 1} * pitch;
        int32_t status = 0;
        ConvertFrameToRGB32(converter, frame, origin, size, top, -pitch, &status);
        ok = status == 0;
    }
    gdi::hgdiobj previous = ok ? gdi::select_object(dc, result) : nullptr;
    if (ok && !direct) {
        gdi::hgdiobj previous_temp = gdi::select_object(temp_dc, temp);
        // Skips the column or row added in front by the alignment; in the 5x6 example the copy
        // starts at (1, 0).
        gdi::bit_blt(dc, 0, 0, frame.valid.width, frame.valid.height, temp_dc, frame.valid.x & 1, frame.valid.y & 1,
                     gdi::SRCCOPY);
        gdi::select_object(temp_dc, previous_temp);
    }
    if (ok && cursor && cursor_rect) {
        const int32_t pitch = frame.valid.width * 4;
        uint8_t* top = static_cast<uint8_t*>(bits) + int64_t{frame.valid.height - 1} * pitch;
        // A refused cursor shape fails the whole snapshot instead of returning a picture without
        // its cursor.
        ok = DrawCursorShape(*cursor, cursor_rect->x, cursor_rect->y, cursor_rect->width, cursor_rect->height, top,
                             -pitch, frame.valid.width, frame.valid.height);
    }
    // The result is deselected before its DC is deleted, so the caller receives a bitmap that no
    // DC here still holds. The temporary one was deselected right after the copy, before its
    // deletion below.
    if (previous) gdi::select_object(dc, previous);
    if (temp) gdi::delete_object(temp);
    if (temp_dc) gdi::delete_dc(temp_dc);
    gdi::delete_dc(dc);
    if (!ok && result) {
        gdi::delete_object(result);
        result = nullptr;
    }
    return result;
}

}  // namespace Orrery
