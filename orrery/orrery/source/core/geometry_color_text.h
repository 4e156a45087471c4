// Small stateless helpers beside the application-share annotation layer and
// the render back-ends: a rectangle builder, the annotation engine's colour
// record and its conversion from and to four colour bytes, the chroma
// alignment of a picture rectangle by picture format, two operations on the
// 2-D transform record of the GDI drawing path, UTF-8/UTF-16 conversions of
// zero-terminated strings, a window-thread test and a near-equality test.
// Any thread may call them; they hold no state.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

OrreryRect& MakeOrreryRect(OrreryRect& out, int32_t x, int32_t y, int32_t width, int32_t height);

// The annotation engine's colour: alpha 0.0 to 1.0, components 0 to 255.
struct AnnotationColor {
    float alpha = 0.0f;
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;

    // From the bytes red, green, blue, alpha.
    static AnnotationColor& FromRGBA(AnnotationColor& out, const uint8_t* rgba);
    // The four bytes as one little-endian word (red the lowest byte); alpha x
    // 255 truncated toward zero.
    static uint32_t ToRGBA(const AnnotationColor& color);
};

// Picture format codes of the render back-ends' picture drawers, by their
// chroma subsampling: 6, 7, 10, 12 both axes; 8, 9 horizontal; others none.
// The aligned rectangle covers the source and starts and ends on even
// coordinates along each subsampled axis; the odd flags tell which origin
// moved. Negative odd coordinates move down (-3 becomes -4).
void GetChromaAlignedRect(int32_t format, const OrreryRect& source, int32_t origin[2], int32_t size[2], int32_t odd[2]);

// The GDI transform record: (x, y) maps to (x eM11 + y eM21 + eDx, x eM12 + y eM22 + eDy).
struct Xform {
    float eM11 = 1.0f, eM12 = 0.0f, eM21 = 0.0f, eM22 = 1.0f, eDx = 0.0f, eDy = 0.0f;
};
void ScaleXformOffset(Xform& xform, float horizontal, float vertical);
void XformPoint(float* x, float* y, const Xform& xform);

// Conversions of zero-terminated strings, the terminator included. A null
// source answers 0; a null destination or a capacity of 0 or less is a size
// query; a destination too small is a failure (0). Malformed input is
// converted with replacement characters, never refused.
int32_t Utf16ToUtf8(char* destination, int32_t capacity, const char16_t* source);
int32_t Utf16ToUtf8Bytes(char* destination, int32_t capacity, const char16_t* source);
int32_t Utf8ToUtf16(char16_t* destination, int32_t capacity, const char* source);
// Capacity in bytes (halved, rounded down; below 2 a size query); the result in bytes.
int32_t Utf8ToUtf16Bytes(char16_t* destination, int32_t capacity, const char* source);

// 1 when the calling thread is `window_thread` (a presenter's window thread id), else 0.
int32_t IsOnWindowThread(uint32_t window_thread);
// |a - b|, subtracted in single precision, below 0.01.
bool IsNearlyEqual(float a, float b);

}  // namespace Orrery
