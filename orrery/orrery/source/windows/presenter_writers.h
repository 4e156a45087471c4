// The presenters' software frame writers: find the planes, rows and origin of
// a rectangle of a frame (bottom-up buffers included) and hand them to one row
// converter or frame-converter operation; and the frame snapshot, which draws
// a frame (and optionally a cursor) into a new 32-bit bitmap.
//
// The rectangle is checked against the frame's buffer: one reaching past it
// fails (status 1) without reading; a rectangle rounded up to even sizes for
// a subsampled picture converts what the planes hold and repeats the last
// column and row into the rest.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/windows/presenter_base.h"

namespace Orrery {

// YUV-to-RGB and 4:2:0-to-4:2:2 conversion of whole rectangles, supplied to
// the presenters. Pitches are signed byte distances between rows; `limited`
// is true for video-range input. Every operation writes 0 (done) or 1 into
// its status word. Slots in order: destinations RGB32 (B, G, R, X), RGB24,
// X1R5G5B5, R5G6B5, each from I444, I420, YUY2, UYVY and NV12; then I420 to
// YUY2 and to UYVY.
class IFrameConverter {
public:
    virtual ~IFrameConverter() = default;
    // dest: 0 RGB32, 1 RGB24, 2 RGB555, 3 RGB565.
    virtual void Planar444ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                int32_t pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
                                int32_t* status) = 0;
    virtual void Planar420ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                int32_t luma_pitch, int32_t chroma_pitch, uint8_t* dst, int32_t dst_pitch,
                                uint32_t width, uint32_t height, int32_t* status) = 0;
    virtual void YUY2ToRGB(int32_t dest, bool limited, const uint8_t* src, int32_t pitch, uint8_t* dst,
                           int32_t dst_pitch, uint32_t width, uint32_t height, int32_t* status) = 0;
    virtual void UYVYToRGB(int32_t dest, bool limited, const uint8_t* src, int32_t pitch, uint8_t* dst,
                           int32_t dst_pitch, uint32_t width, uint32_t height, int32_t* status) = 0;
    virtual void NV12ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* uv, int32_t pitch,
                           uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height, int32_t* status) = 0;
    virtual void Planar420ToYUY2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_pitch,
                                 int32_t chroma_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                                 uint32_t height, int32_t* status) = 0;
    virtual void Planar420ToUYVY(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_pitch,
                                 int32_t chroma_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                                 uint32_t height, int32_t* status) = 0;
};
namespace rgbdest {
inline constexpr int32_t rgb32 = 0, rgb24 = 1, rgb555 = 2, rgb565 = 3;
}

// The planes of a frame's rectangle: first bytes and pitches (negative for a
// bottom-up buffer). False for an unlisted format or a rectangle reaching
// past the buffer.
struct FramePlanes {
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};  // Y, U, V (I420 order); UV for NV12
    int32_t pitch[3] = {0, 0, 0};
};
bool LocateFrameRect(const RenderFrameDesc& frame, int32_t x, int32_t y, FramePlanes* out);

// Bytes a frame of this description occupies (0 for an unlisted format).
uint64_t FrameByteSize(uint32_t format, uint32_t width, uint32_t height);

// Writers into one destination plane: (converter, frame, origin, size,
// destination, destination pitch, status).
using FrameWriter = void (*)(IFrameConverter* converter, const RenderFrameDesc& frame, const OrreryRect& origin,
                             const int32_t size[2], uint8_t* dst, int32_t dst_pitch, int32_t* status);
void ConvertFrameToRGB32(IFrameConverter*, const RenderFrameDesc&, const OrreryRect&, const int32_t[2], uint8_t*,
                         int32_t, int32_t*);
void ConvertFrameToRGB24(IFrameConverter*, const RenderFrameDesc&, const OrreryRect&, const int32_t[2], uint8_t*,
                         int32_t, int32_t*);
void ConvertFrameToRGB555(IFrameConverter*, const RenderFrameDesc&, const OrreryRect&, const int32_t[2], uint8_t*,
                          int32_t, int32_t*);
void ConvertFrameToRGB565(IFrameConverter*, const RenderFrameDesc&, const OrreryRect&, const int32_t[2], uint8_t*,
                          int32_t, int32_t*);
void ConvertFrameToYUY2(IFrameConverter*, const RenderFrameDesc&, const OrreryRect&, const int32_t[2], uint8_t*,
                        int32_t, int32_t*);
void ConvertFrameToUYVY(IFrameConverter*, const RenderFrameDesc&, const OrreryRect&, const int32_t[2], uint8_t*,
                        int32_t, int32_t*);
void ConvertFrameToPlanar420(const RenderFrameDesc& frame, const OrreryRect& origin, const int32_t size[2],
                             uint8_t* y, uint8_t* u, uint8_t* v, int32_t y_pitch, int32_t u_pitch, int32_t v_pitch,
                             int32_t* status);
void ConvertFrameToNV12(const RenderFrameDesc& frame, const OrreryRect& origin, const int32_t size[2], uint8_t* y,
                        uint8_t* uv, int32_t pitch, int32_t* status);

// A 32-bit bottom-up DIB section of the frame's valid rectangle with the
// cursor drawn on top when both shape and rectangle are given; null on any
// failure. The caller deletes it.
compat::win::gdi::hbitmap CreateFrameSnapshotBitmap(IFrameConverter* converter, const RenderFrameDesc& frame,
                                                    const RenderCursorShape* cursor, const OrreryRect* cursor_rect);

// Draws a cursor shape (32-bit BGRA with straight alpha, or 1-bit AND/XOR
// masks) into 32-bit top-down rows at (x, y), clipped to width x height.
// False for other depths or rows shorter than the shape needs.
bool DrawCursorShape(const RenderCursorShape& shape, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst,
                     int32_t dst_pitch, int32_t width, int32_t height);

}  // namespace Orrery
