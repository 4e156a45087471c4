/*
 * Translates pixel layout codes between five numberings through one constant table. A code is
 * looked up in the column of its own numbering to find the layout, and the layout's row then gives
 * the code in another column, or the name. Both lookups are plain linear scans over constant data,
 * so there is nothing to set up or lock. Input without a match gives the unknown layout, kNoCode
 * or the text "unknown" instead of an error.
 */
#include "common/platform/util/h/pixel_format.h"

#include <cstddef>

namespace kpl {

namespace {

constexpr int32_t kNoCode = no_pixel_code;

// Every layout once, with its code in each interface (graph, processing,
// draw, presenter, share) and its name.
struct pixel_format_row {
    pixel_format format;
    // Indexed by the numeric value of pixel_numbering, so the order of the columns must follow
    // that enum and its values must stay within 0 to 4.
    int32_t codes[5];
    const char* name;
};

// Within a column a real code may appear once only, because the reverse lookup returns the first
// row that matches. Zero is a real code (bgrx32 in the fourth column), so a gap has to be written
// as kNoCode.
constexpr pixel_format_row kPixelFormats[] = {
    {pixel_format::i420, {1, 0x500, 6, 4, 1}, "i420"},
    {pixel_format::yv12, {2, 0xA00, 7, 5, kNoCode}, "yv12"},
    {pixel_format::nv12, {11, 0x800, 10, 8, 7}, "nv12"},
    {pixel_format::nv21, {12, 0x900, kNoCode, kNoCode, kNoCode}, "nv21"},
    {pixel_format::i420a, {13, kNoCode, 12, kNoCode, kNoCode}, "i420a"},
    {pixel_format::i422, {kNoCode, 0x400, kNoCode, kNoCode, kNoCode}, "i422"},
    {pixel_format::i444, {kNoCode, 0x600, 11, 13, 6}, "i444"},
    {pixel_format::yuy2, {3, 0x100, 8, 6, kNoCode}, "yuy2"},
    {pixel_format::yuyv, {kNoCode, 0x700, kNoCode, kNoCode, kNoCode}, "yuyv"},
    {pixel_format::yvyu, {kNoCode, 0x200, kNoCode, kNoCode, kNoCode}, "yvyu"},
    {pixel_format::uyvy, {4, 0x300, 9, 7, kNoCode}, "uyvy"},
    {pixel_format::xyuv, {kNoCode, 0xB00, kNoCode, kNoCode, kNoCode}, "xyuv"},
    {pixel_format::zyuv, {kNoCode, 0xC00, kNoCode, kNoCode, kNoCode}, "0yuv"},
    {pixel_format::grey, {kNoCode, 0xD00, kNoCode, kNoCode, kNoCode}, "grey"},
    {pixel_format::bgr24, {5, 4, 2, kNoCode, kNoCode}, "bgr24"},
    {pixel_format::bgr24_bottom_up, {6, kNoCode, 3, kNoCode, kNoCode}, "bgr24_bottom_up"},
    {pixel_format::rgb24, {7, 9, kNoCode, kNoCode, kNoCode}, "rgb24"},
    {pixel_format::rgb24_bottom_up, {8, kNoCode, kNoCode, kNoCode, kNoCode}, "rgb24_bottom_up"},
    {pixel_format::bgra32, {10, 5, 4, kNoCode, 2}, "bgra32"},
    {pixel_format::bgra32_bottom_up, {kNoCode, kNoCode, kNoCode, kNoCode, 3}, "bgra32_bottom_up"},
    {pixel_format::bgrx32, {kNoCode, kNoCode, 1, 0, kNoCode}, "bgrx32"},
    {pixel_format::pbgra32, {kNoCode, 15, 5, kNoCode, kNoCode}, "pbgra32"},
    {pixel_format::rgba32, {9, 10, kNoCode, kNoCode, 4}, "rgba32"},
    {pixel_format::rgba32_bottom_up, {kNoCode, kNoCode, kNoCode, kNoCode, 5}, "rgba32_bottom_up"},
    {pixel_format::prgba32, {kNoCode, 14, kNoCode, kNoCode, kNoCode}, "prgba32"},
    {pixel_format::argb32, {kNoCode, 6, kNoCode, kNoCode, kNoCode}, "argb32"},
    {pixel_format::abgr32, {kNoCode, 11, kNoCode, kNoCode, kNoCode}, "abgr32"},
    {pixel_format::bgr565, {kNoCode, 1, kNoCode, kNoCode, kNoCode}, "bgr565"},
    {pixel_format::bgr555, {kNoCode, 2, kNoCode, kNoCode, kNoCode}, "bgr555"},
    {pixel_format::bgr444, {kNoCode, 3, kNoCode, kNoCode, kNoCode}, "bgr444"},
    {pixel_format::rgb565, {kNoCode, 7, kNoCode, kNoCode, kNoCode}, "rgb565"},
    {pixel_format::rgb555, {kNoCode, 8, kNoCode, kNoCode, kNoCode}, "rgb555"},
    {pixel_format::rgba4444, {kNoCode, 12, kNoCode, kNoCode, kNoCode}, "rgba4444"},
    {pixel_format::rgb_planar, {kNoCode, 13, kNoCode, kNoCode, kNoCode}, "rgb_planar"},
    {pixel_format::mjpg, {static_cast<int32_t>(0x80000000u), kNoCode, kNoCode, kNoCode, kNoCode}, "mjpg"},
};

const pixel_format_row* pixel_row_of(pixel_format format) {
    for (const pixel_format_row& r : kPixelFormats)
        if (r.format == format) return &r;
    return nullptr;
}

}  // namespace

pixel_format pixel_format_of(pixel_numbering numbering, int32_t code) {
    // Gaps in the table hold this same value, so without the check the scan would return the first
    // layout that has a gap in the column, such as yv12 in the last one.
    if (code == kNoCode) return pixel_format::unknown;
    const auto column = static_cast<size_t>(numbering);
    for (const pixel_format_row& r : kPixelFormats)
        if (r.codes[column] == code) return r.format;
    return pixel_format::unknown;
}

int32_t pixel_code(pixel_numbering numbering, pixel_format format) {
    const pixel_format_row* r = pixel_row_of(format);
    return r ? r->codes[static_cast<size_t>(numbering)] : kNoCode;
}

// Goes through the layout: code 11 in the first column is nv12, which is 0x800 in the second. An
// unknown code, or a layout with a gap in the target column, gives kNoCode.
int32_t convert_pixel_code(pixel_numbering from, int32_t code, pixel_numbering to) {
    return pixel_code(to, pixel_format_of(from, code));
}

const char* pixel_format_name(pixel_format format) {
    const pixel_format_row* r = pixel_row_of(format);
    return r ? r->name : "unknown";
}

}  // namespace kpl
