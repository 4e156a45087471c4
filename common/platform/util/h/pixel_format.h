// The pixel-format vocabulary: one name for each picture layout, whatever
// interface it crosses, and the one table of the codes each interface gives
// those layouts.
//
// The interfaces keep their own numbers (they are what frames, settings and
// the graph's peers carry, so they never change): the media graph's frame
// formats (Orrery::VideoFormat), the application-share frames' formats
// (Orrery::asfmt), the video-processing picture descriptor's
// codes (ns_util::VIDEOFMT_*), the draw contexts' picture layouts (drawfmt) and
// the presenters' surface formats (presfmt). Code that turns one interface's
// code into another's goes through pixel_format_of and pixel_code instead of
// a switch of its own. All functions are pure and may run on any thread.
#pragma once

#include <cstdint>

namespace kpl {

// Byte layouts as in memory (plane by plane for planar ones).
enum class pixel_format : uint8_t {
    unknown,
    i420,              // Y, U, V planes, chroma halved both ways
    yv12,              // Y, V, U planes
    nv12,              // Y plane, then U and V interleaved
    nv21,              // Y plane, then V and U interleaved
    i420a,             // I420 plus a full-size alpha plane
    i422,              // Y, U, V planes, chroma halved across
    i444,              // Y, U, V planes, full size
    yuy2,              // Y0 U Y1 V
    yuyv,              // Y0 U Y1 V: the processing library's second code for it
    yvyu,              // Y0 V Y1 U
    uyvy,              // U Y0 V Y1
    xyuv,              // full-size alpha plane, then Y, U, V planes
    zyuv,              // {0, Y, U, V} planes (the bilinear scaler's output of NV12 input)
    grey,              // one 8-bit plane
    bgr24,             // B, G, R, rows top-down
    bgr24_bottom_up,   // B, G, R, last row first
    rgb24,             // R, G, B, rows top-down
    rgb24_bottom_up,   // R, G, B, last row first
    bgra32,            // B, G, R, A, straight alpha
    bgra32_bottom_up,  // B, G, R, A, last row first
    bgrx32,            // B, G, R and a byte that is ignored
    pbgra32,           // B, G, R, A, premultiplied
    rgba32,            // R, G, B, A
    rgba32_bottom_up,  // R, G, B, A, last row first
    prgba32,           // R, G, B, A, premultiplied
    argb32,            // A, R, G, B
    abgr32,            // A, B, G, R
    bgr565,
    bgr555,
    bgr444,
    rgb565,
    rgb555,
    rgba4444,
    rgb_planar,  // three full-size planes R, G, B
    mjpg,        // compressed (capture settings only)
};

// The interfaces that number pixel formats.
enum class pixel_numbering : uint8_t {
    graph,       // Orrery::VideoFormat (frames' key::video_format)
    processing,  // ns_util::VIDEOFMT_* (rvcVppPicDesc::format)
    draw,        // drawfmt (the draw contexts' pictures)
    presenter,   // presfmt (the presenters' surfaces)
    share,       // Orrery::asfmt (application-share frames' key::as_format)
};

// The code that marks "no such format" in the answers below (no interface
// uses it as a format).
inline constexpr int32_t no_pixel_code = -1;

// The layout an interface's code stands for (unknown for a code it does not have).
pixel_format pixel_format_of(pixel_numbering numbering, int32_t code);
// An interface's code for a layout (no_pixel_code when it has none).
int32_t pixel_code(pixel_numbering numbering, pixel_format format);
// The interface code `code` of `from` in numbering `to` (no_pixel_code when either lacks it).
int32_t convert_pixel_code(pixel_numbering from, int32_t code, pixel_numbering to);
// "i420", "bgra32" ... ("unknown" for anything else).
const char* pixel_format_name(pixel_format format);

}  // namespace kpl
