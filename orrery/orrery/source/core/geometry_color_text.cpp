/*
 * Converts colours, aligns rectangles to chroma blocks, applies transform records and converts
 * strings between UTF-8 and UTF-16. The functions are independent, apart from the two byte-named
 * string functions, which forward to their plain counterparts. Results go into storage the caller
 * provides, and the string functions can be called once for the size and again to fill the buffer.
 */
#include "orrery/orrery/source/core/geometry_color_text.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "compat/kernel/thread.h"
#include "compat/text/utf16.h"

namespace Orrery {

OrreryRect& MakeOrreryRect(OrreryRect& out, int32_t x, int32_t y, int32_t width, int32_t height) {
    out.Set(x, y, width, height);
    return out;
}

AnnotationColor& AnnotationColor::FromRGBA(AnnotationColor& out, const uint8_t* rgba) {
    out.alpha = static_cast<float>(rgba[3]) / 255.0f;
    out.red = rgba[0];
    out.green = rgba[1];
    out.blue = rgba[2];
    return out;
}

uint32_t AnnotationColor::ToRGBA(const AnnotationColor& c) {
    // Truncated toward zero, low 8 bits. A float of 2^31 or more is a
    // multiple of 256, so its low byte is 0; so is NaN's (no conversion of an
    // out-of-range float, which would be undefined).
    const float scaled = c.alpha * 255.0f;
    // An alpha of 0.5 scales to 127.5 and is stored as 127. The range test is also false for NaN,
    // which keeps it away from the cast.
    const uint32_t alpha =
        std::fabs(scaled) < 2147483648.0f ? static_cast<uint32_t>(static_cast<int32_t>(scaled)) & 0xFF : 0;
    return (c.red & 0xFFu) | (c.green & 0xFFu) << 8 | (c.blue & 0xFFu) << 16 | alpha << 24;
}

void GetChromaAlignedRect(int32_t format, const OrreryRect& source, int32_t origin[2], int32_t size[2],
                          int32_t odd[2]) {
    odd[0] = odd[1] = 0;
    origin[0] = source.x;
    origin[1] = source.y;
    size[0] = source.width;
    size[1] = source.height;
    const bool vertical = format == 6 || format == 7 || format == 10 || format == 12;
    const bool horizontal = vertical || format == 8 || format == 9;
    // Steps in two's complement, wrapping at the ends of the range: any
    // values are accepted.
    auto grow = [](int32_t& v) { v = static_cast<int32_t>(static_cast<uint32_t>(v) + 1u); };
    auto align = [&grow](int32_t& at, int32_t& extent, int32_t& flag) {
        // The low bit is 1 for negative odd values too, so stepping down by one reaches an even
        // number on either side of zero.
        flag = at & 1;
        if (flag != 0) {
            at = static_cast<int32_t>(static_cast<uint32_t>(at) - 1u);
            grow(extent);
        }
        // Evens the far edge after the origin is even: start 3 with length 4 becomes start 2 with
        // length 5, then length 6, so 2 to 8 covers 3 to 7.
        if ((extent & 1) != 0) grow(extent);
    };
    if (vertical) align(origin[1], size[1], odd[1]);
    if (horizontal) align(origin[0], size[0], odd[0]);
}

void ScaleXformOffset(Xform& xform, float horizontal, float vertical) {
    xform.eDx *= horizontal;
    xform.eDy *= vertical;
}

void XformPoint(float* x, float* y, const Xform& m) {
    // Both inputs are copied first because the new y still needs the old x.
    const float ox = *x, oy = *y;
    *x = (ox * m.eM11 + oy * m.eM21) + m.eDx;
    *y = (ox * m.eM12 + oy * m.eM22) + m.eDy;
}

int32_t Utf16ToUtf8(char* destination, int32_t capacity, const char16_t* source) {
    if (source == nullptr) return 0;
    const std::string text = compat::utf16_to_utf8(std::u16string_view(source, compat::utf16_length(source)));
    if (text.size() + 1 > 0x7FFFFFFF) return 0;
    const int32_t needed = static_cast<int32_t>(text.size() + 1);
    // The count includes the terminator, so "ab" needs 3. This test must precede the capacity
    // check, or a size query would be answered as a failure.
    if (destination == nullptr || capacity <= 0) return needed;
    if (capacity < needed) return 0;
    std::memcpy(destination, text.c_str(), static_cast<size_t>(needed));
    return needed;
}

int32_t Utf16ToUtf8Bytes(char* destination, int32_t capacity, const char16_t* source) {
    return Utf16ToUtf8(destination, capacity, source);
}

int32_t Utf8ToUtf16(char16_t* destination, int32_t capacity, const char* source) {
    if (source == nullptr) return 0;
    const std::u16string text = compat::utf8_to_utf16(std::string_view(source));
    if (text.size() + 1 > 0x7FFFFFFF) return 0;
    const int32_t needed = static_cast<int32_t>(text.size() + 1);
    if (destination == nullptr || capacity <= 0) return needed;
    if (capacity < needed) return 0;
    std::memcpy(destination, text.c_str(), static_cast<size_t>(needed) * sizeof(char16_t));
    return needed;
}

int32_t Utf8ToUtf16Bytes(char16_t* destination, int32_t capacity, const char* source) {
    // Capacity 7 allows 3 whole UTF-16 units. A failure stays 0 after doubling, and a size query
    // comes back in bytes.
    const int32_t units = Utf8ToUtf16(destination, capacity < 2 ? 0 : capacity / 2, source);
    return units * 2;
}

int32_t IsOnWindowThread(uint32_t window_thread) {
    return compat::current_thread_id() == window_thread ? 1 : 0;
}

bool IsNearlyEqual(float a, float b) {
    const float difference = a - b;
    // NaN compares false, so it is near nothing, and two equal infinities also fail because their
    // difference is NaN.
    return std::fabs(static_cast<double>(difference)) < 0.01;
}

}  // namespace Orrery
