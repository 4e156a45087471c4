/*
 * Works out where a picture lands in a target, how rectangles grow to suit subsampled chroma and
 * which FOURCC codes can carry a layout, and copies GDI bitmap pixels into heap memory.
 * MapRectForRotation wraps ComputeLayout, which picks a mode and hands over to FitInside,
 * FillCrop, ClampScrollPos or the caller's callback. ReadOverlayPixels describes the layout it
 * wants and lets GetBitmapPixels fetch the rows. Nothing is remembered between calls: results
 * leave through out pointers, and the FOURCC answers point into constant tables.
 */
#include "orrery/orrery/source/windows/presenter_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace Orrery {

namespace {

// Toward zero, saturated; NaN gives 0.
int32_t Truncate(float v) {
    if (std::isnan(v)) return 0;
    // Converting a float outside the int32_t range is undefined, so both ends are caught before
    // the cast. 2147483520 is the largest float below 2^31 and already returns the maximum.
    if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Transposes a rectangle. Doing it twice restores the original, which MapRectForRotation relies
// on.
void Swap(OrreryRect* r) {
    std::swap(r->x, r->y);
    std::swap(r->width, r->height);
}

}  // namespace

// The result acts as a strength: AlignRectsForChroma takes the larger of two classes. i444 falls
// to 0 because its chroma planes are full size.
int32_t ChromaClass(int32_t format) {
    switch (format) {
        case presfmt::yuy2:
        case presfmt::uyvy:
            return 1;
        case presfmt::i420:
        case presfmt::yv12:
        case presfmt::nv12:
        case presfmt::imc1:
        case presfmt::imc3:
        case presfmt::imc2:
        case presfmt::imc4:
            return 2;
        default:
            return 0;
    }
}

void ClampScrollPos(const int32_t content[2], const int32_t view[2], int32_t scroll[2]) {
    for (int i = 0; i < 2; ++i) {
        // With content 1000 and view 300, a scroll of 800 becomes 700. The sum is widened to 64
        // bits because a large scroll plus the view can pass the int32_t range.
        if (scroll[i] < 0 || view[i] > content[i])
            scroll[i] = 0;
        else if (int64_t{scroll[i]} + view[i] > content[i])
            scroll[i] = content[i] - view[i];
    }
}

// The wider shape decides which side limits: 1920x1080 in an 800x800 target keeps width 800, gets
// height 450 and moves down by 175. Adding 0.5 makes Truncate round to nearest. A 0x0 picture
// gives a NaN ratio, fails both comparisons and takes the whole target.
void FitInside(const int32_t picture[2], const OrreryRect& target, OrreryRect* out) {
    const float ra = static_cast<float>(picture[0]) / static_cast<float>(picture[1]);
    const float rt = static_cast<float>(target.width) / static_cast<float>(target.height);
    if (ra > rt) {
        const int32_t h = Truncate(static_cast<float>(target.width) / ra + 0.5f);
        out->Set(target.x, target.y + (target.height - h) / 2, target.width, h);
    } else if (rt > ra) {
        const int32_t w = Truncate(static_cast<float>(target.height) * ra + 0.5f);
        out->Set(target.x + (target.width - w) / 2, target.y, w, target.height);
    } else {
        *out = target;
    }
}

// Keeps the side that FitInside would shrink, so the result covers the target and may overhang it:
// 1920x1080 in 800x800 becomes 1422x800 with an x offset of (800 - 1422) / 2 = -311. The overhang
// is not clipped here.
void FillCrop(const int32_t picture[2], const OrreryRect& target, OrreryRect* out) {
    const float ra = static_cast<float>(picture[0]) / static_cast<float>(picture[1]);
    const float rt = static_cast<float>(target.width) / static_cast<float>(target.height);
    if (ra > rt) {
        const int32_t w = Truncate(static_cast<float>(target.height) * ra + 0.5f);
        out->Set(target.x + (target.width - w) / 2, target.y, w, target.height);
    } else if (rt > ra) {
        const int32_t h = Truncate(static_cast<float>(target.width) / ra + 0.5f);
        out->Set(target.x, target.y + (target.height - h) / 2, target.width, h);
    } else {
        *out = target;
    }
}

void ComputeLayout(const LayoutParams& p, const OrreryRect& picture, const OrreryRect& target, OrreryRect* source,
                   OrreryRect* destination) {
    const int32_t sw = Truncate(static_cast<float>(picture.width) * p.scale_factor);
    const int32_t sh = Truncate(static_cast<float>(picture.height) * p.scale_factor);
    const int32_t dw = target.width - sw, dh = target.height - sh;
    // The fit mode applies only when the scaled picture is strictly smaller on both axes; an exact
    // match on either axis already selects the overflow mode. Scaling affects this choice and the
    // natural size, while fit, fill and the callback work from the unscaled picture.
    const int32_t mode = dw > 0 && dh > 0 ? p.fit_mode : p.overflow_mode;
    *source = picture;
    const int32_t size[2] = {picture.width, picture.height};
    switch (mode) {
        case scalemode::natural:
            if (dw > 0 && dh > 0) {
                destination->Set(target.x + dw / 2, target.y + dh / 2, sw, sh);
            } else {
                // Each axis is settled by itself: one with room to spare is centred, the other is
                // scrolled. A 1000x200 picture in a 600x400 target with scroll 500 clamps to 400,
                // so it starts 400 left of the target and 100 below its top. The copy leaves the
                // caller's parameters unchanged.
                const int32_t content[2] = {sw, sh}, view[2] = {target.width, target.height};
                int32_t scroll[2] = {p.scroll[0], p.scroll[1]};
                ClampScrollPos(content, view, scroll);
                destination->Set(dw > 0 ? target.x + dw / 2 : target.x - scroll[0],
                                 dh > 0 ? target.y + dh / 2 : target.y - scroll[1], sw, sh);
            }
            break;
        case scalemode::fit:
            FitInside(size, target, destination);
            break;
        case scalemode::fill:
            FillCrop(size, target, destination);
            break;
        case scalemode::callback: {
            *destination = target;
            // The destination already holds the target, so a missing callback, or one that writes
            // nothing, results in a stretch.
            if (p.callback) {
                const int32_t t[2] = {target.width, target.height};
                p.callback(p.callback_context, size, t, destination);
            }
            break;
        }
        default:
            *destination = target;
            break;
    }
}

void MapRectForRotation(const LayoutParams& params, int32_t rotation, const OrreryRect& picture,
                        const OrreryRect& target, OrreryRect* source, OrreryRect* destination) {
    const bool quarter = rotation == 1 || rotation == 3;
    OrreryRect copy = picture;
    // On a quarter turn the layout must see the picture as it will appear, so 1920x1080 is laid
    // out as 1080x1920. Only the source is turned back afterwards, since it addresses the
    // unrotated picture; the destination stays in target coordinates.
    if (quarter) Swap(&copy);
    ComputeLayout(params, copy, target, source, destination);
    if (quarter) Swap(source);
}

void PlaceOverlayRect(const OrreryRect& window, const OverlayPlacement& o, OrreryRect* out) {
    // Corners are inclusive, hence the - 1 here and the + 1 on the extents. In a window at 0 and
    // 100 wide, x1 = 10 from the left and x2 = 10 from the right give 10 to 89, a width of 80.
    const int64_t l = window.x, r = int64_t{window.x} + window.width - 1;
    const int64_t t = window.y, b = int64_t{window.y} + window.height - 1;
    const int64_t left = (o.flags & 1) ? r - o.x1 : l + o.x1;
    const int64_t right = (o.flags & 2) ? r - o.x2 : l + o.x2;
    const int64_t top = (o.flags & 4) ? b - o.y1 : t + o.y1;
    const int64_t bottom = (o.flags & 8) ? b - o.y2 : t + o.y2;
    int64_t d = right - left, e = bottom - top;
    // Reversed corners keep a negative extent: -5 becomes -6 here and -5 again after the + 1.
    // Without this step, -1 would turn into an empty width.
    if (d < 0) d -= 1;
    if (e < 0) e -= 1;
    out->Set(static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(d + 1),
             static_cast<int32_t>(e + 1));
}

void ScaleRect(const int32_t from[2], const OrreryRect& in, const int32_t to[2], OrreryRect* out) {
    // A zero from-size has no scale: it is as empty as a negative one.
    if (from[0] <= 0 || from[1] <= 0) {
        out->Set(0, 0, 0, 0);
        return;
    }
    const float sx = static_cast<float>(to[0]) / static_cast<float>(from[0]);
    const float sy = static_cast<float>(to[1]) / static_cast<float>(from[1]);
    // Each field is truncated on its own: from 1920 to 1280 wide, x = 100 becomes 66 and width 50
    // becomes 33.
    out->Set(Truncate(static_cast<float>(in.x) * sx), Truncate(static_cast<float>(in.y) * sy),
             Truncate(static_cast<float>(in.width) * sx), Truncate(static_cast<float>(in.height) * sy));
}

void GetAlignedFrameRect(int32_t format, const OrreryRect& valid, OrreryRect* source, int32_t buffer[2]) {
    source->Set(0, 0, valid.width, valid.height);
    buffer[0] = valid.width;
    buffer[1] = valid.height;
    // Relies on the numbering in presfmt, where i420 to imc4 is an unbroken run of the subsampled
    // formats. Renumbering or inserting a code there changes which frames get aligned.
    if (format < presfmt::i420 || format > presfmt::imc4) return;
    source->x = valid.x & 1;
    source->y = valid.y & 1;
    // The buffer begins at the even pixel before the valid area, so an odd x adds a column before
    // rounding up: x = 3 with width 6 gives 7, then 8, and the source starts at 1 inside it.
    buffer[0] = valid.width + (valid.x & 1);
    buffer[0] += buffer[0] & 1;
    buffer[1] = valid.height + (valid.y & 1);
    buffer[1] += buffer[1] & 1;
}

void AlignRectsForChroma(int32_t format_a, int32_t format_b, OrreryRect* source, OrreryRect* destination,
                         int32_t size[2]) {
    // If either format is subsampled, both axes are aligned, even for class 1.
    const int32_t m = std::max(ChromaClass(format_a), ChromaClass(format_b));
    if (m == 0) return;
    // The source and destination origins step back together so the same pixels still line up, and
    // the size grows to keep the far edge covered. The destination may therefore reach -1.
    if (source->x & 1) {
        source->x -= 1;
        destination->x -= 1;
        size[0] += 1;
    }
    size[0] += size[0] & 1;
    if (source->y & 1) {
        source->y -= 1;
        destination->y -= 1;
        size[1] += 1;
    }
    size[1] += size[1] & 1;
}

bool ValidRectInside(const OrreryRect& v, uint32_t width, uint32_t height) {
    // Empty rectangles pass, so a caller that needs pixels has to test for zero sizes itself, as
    // CreateFrameSnapshotBitmap does.
    if (v.x < 0 || v.y < 0 || v.width < 0 || v.height < 0) return false;
    return int64_t{v.x} + v.width <= int64_t{width} && int64_t{v.y} + v.height <= int64_t{height};
}

namespace {
constexpr uint32_t kI420 = MakeFourcc('I', '4', '2', '0'), kIYUV = MakeFourcc('I', 'Y', 'U', 'V'),
                   kYV12 = MakeFourcc('Y', 'V', '1', '2'), kNV12 = MakeFourcc('N', 'V', '1', '2'),
                   kIMC1 = MakeFourcc('I', 'M', 'C', '1'), kIMC3 = MakeFourcc('I', 'M', 'C', '3'),
                   kIMC2 = MakeFourcc('I', 'M', 'C', '2'), kIMC4 = MakeFourcc('I', 'M', 'C', '4'),
                   kYUY2 = MakeFourcc('Y', 'U', 'Y', '2'), kYUNV = MakeFourcc('Y', 'U', 'N', 'V'),
                   kV422 = MakeFourcc('V', '4', '2', '2'), kYUYV = MakeFourcc('Y', 'U', 'Y', 'V'),
                   kUYVY = MakeFourcc('U', 'Y', 'V', 'Y'), kY422 = MakeFourcc('Y', '4', '2', '2'),
                   kUYNV = MakeFourcc('U', 'Y', 'N', 'V'), kHDYC = MakeFourcc('H', 'D', 'Y', 'C'),
                   kI444 = MakeFourcc('I', '4', '4', '4');
constexpr uint32_t kPlanar420[] = {kI420, kIYUV, kYV12, kNV12, kIMC1, kIMC3, kIMC2, kIMC4};
constexpr uint32_t kSemiPlanar[] = {kNV12};
constexpr uint32_t kYuy2List[] = {kYUY2, kYUNV, kV422, kYUYV, kUYVY, kY422, kUYNV, kHDYC};
// The same eight codes as kYuy2List with the halves exchanged, so each list starts with its own
// byte order.
constexpr uint32_t kUyvyList[] = {kUYVY, kY422, kUYNV, kHDYC, kYUY2, kYUNV, kV422, kYUYV};
constexpr uint32_t kI444List[] = {kI420, kIYUV, kYV12, kIMC1, kIMC3, kIMC2, kIMC4};
constexpr uint32_t kAllYuv[] = {kI420, kYV12, kYUY2, kUYVY, kNV12, kIMC1, kIMC3, kIMC2, kIMC4};

// The count is deduced from the array, so it follows edits to a table. The pointer refers to
// static storage and must not be freed.
template <size_t N>
uint32_t Answer(const uint32_t (&list)[N], const uint32_t** out) {
    *out = list;
    return static_cast<uint32_t>(N);
}
}  // namespace

uint32_t GetFourccAliases(uint32_t fourcc, const uint32_t** out) {
    if (!out) return 0;
    switch (fourcc) {
        case kI420:
        case kYV12:
            return Answer(kPlanar420, out);
        case kNV12:
            return Answer(kSemiPlanar, out);
        case kYUY2:
            return Answer(kYuy2List, out);
        case kUYVY:
            return Answer(kUyvyList, out);
        case kI444:
            return Answer(kI444List, out);
        default:
            // Here *out is left as it was, so callers must look at the count before the pointer.
            return 0;
    }
}

uint32_t GetAllYuvFourccs(const uint32_t** out) {
    if (!out) return 0;
    return Answer(kAllYuv, out);
}

uint8_t* GetBitmapPixels(compat::win::gdi::hbitmap bitmap, compat::win::gdi::bitmap_info* info, int32_t* kind) {
    namespace gdi = compat::win::gdi;
    if (!info || !kind) return nullptr;
    *kind = 0;
    gdi::hdc screen = gdi::get_dc(nullptr);
    if (!screen) return nullptr;
    // The size query fills the header with the bitmap's own layout; the rows
    // are then read in the layout the caller asked for.
    const gdi::bitmap_info_header wanted = info->header;
    // A negative height asks for top-down rows; the line count needs its magnitude.
    const int32_t lines = wanted.height < 0 ? -wanted.height : wanted.height;
    uint8_t* pixels = nullptr;
    if (gdi::get_dibits(screen, bitmap, 0, static_cast<uint32_t>(lines), nullptr, info, gdi::DIB_RGB_COLORS) != 0) {
        info->header = wanted;
        // DIB rows are padded to four bytes: 24 bits at width 5 is 120 bits, giving 16 bytes. A
        // negative width counts as 0, so the size check below rejects it.
        const uint64_t row = (uint64_t{wanted.bit_count} * static_cast<uint32_t>(std::max(wanted.width, 0)) + 31) / 32 * 4;
        const uint64_t size = row * static_cast<uint64_t>(lines);
        if (size > 0 && size <= 0x7FFFFFFF) {
            info->header.size_image = static_cast<uint32_t>(size);
            pixels = new (std::nothrow) uint8_t[size];
            if (pixels && gdi::get_dibits(screen, bitmap, 0, static_cast<uint32_t>(lines), pixels, info,
                                          gdi::DIB_RGB_COLORS) == 0) {
                delete[] pixels;
                pixels = nullptr;
            }
        }
    }
    // Reached on success and failure alike once the screen DC was obtained.
    gdi::release_dc(nullptr, screen);
    return pixels;
}

uint8_t* ReadOverlayPixels(compat::win::gdi::hbitmap bitmap, int32_t* width, int32_t* height, bool* alpha) {
    namespace gdi = compat::win::gdi;
    gdi::dib_section_desc info;
    const int got = gdi::get_object(bitmap, static_cast<int>(sizeof(info)), &info);
    // The returned byte count tells the two kinds apart: the full structure for a DIB section,
    // just its leading bitmap part for a plain bitmap.
    if (got != static_cast<int>(sizeof(info)) && got != static_cast<int>(sizeof(info.bm))) return nullptr;
    gdi::bitmap_info want;
    want.header.width = info.bm.width;
    // Negative height requests the top row first.
    want.header.height = -info.bm.height;
    want.header.bit_count = 32;
    int32_t kind = 0;
    uint8_t* pixels = GetBitmapPixels(bitmap, &want, &kind);
    if (!pixels) return nullptr;
    *width = info.bm.width;
    *height = info.bm.height;
    *alpha = got == static_cast<int>(sizeof(info)) && info.bm.bits_pixel == 32;
    return pixels;
}

}  // namespace Orrery
