// The planes of an input picture's valid rectangle, as every background
// element hands them to its processing. W x H is the frame size, (x, y) the
// rectangle's corner; halvings round down:
//   I420 (1) / YV12 (2): Y at W*y + x (rows of W); the chroma planes at
//     W*H (+ W*H/4) + (W/2)*(y/2) + x/2 (rows of W/2), YV12 with V first;
//   YUY2 (3), UYVY (4): 2W*y + 2x (rows of 2W);
//   BGR24 (5), RGB24 (7): S*y + 3x, S = (3W + 3) rounded down to 4;
//     bottom-up (6, 8): (H - 1)*S - S*y + 3x with a row step of -S;
//   RGBA32 (9), BGRA32 (10): 4W*y + 4x (rows of 4W);
//   NV12 (11), NV21 (12): Y at W*y + x; the interleaved chroma at
//     W*H + W*(y/2) + x (rows of W).
// The picture is checked against the buffer first: every row the rectangle
// reads must lie inside it, so no frame makes an element read past its end.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

struct InputPlanes {
    int32_t format = 0;
    // Y, U, V (I420 and YV12 in this order whatever the memory order); the
    // packed formats in [0]; NV12/NV21: Y in [0], the chroma pair in [1].
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int32_t stride[2] = {0, 0};  // luma (or packed) rows, chroma rows
    OrreryRect rect;
};

// The bytes a W x H picture of `format` occupies (24-bit rows padded to 4);
// 0 for a format without planes here.
uint64_t PictureBytes(int32_t format, uint32_t W, uint32_t H);
// The rectangle's planes; false for an unknown format, an empty rectangle or
// one outside W x H, or a buffer shorter than the picture.
bool AddressInputPlanes(int32_t format, const uint8_t* data, uint32_t length, uint32_t W, uint32_t H,
                        const OrreryRect& rect, InputPlanes* out);
// The same for a frame: its format, buffer, size and valid rectangle.
bool AddressFramePlanes(IContainer* frame, InputPlanes* out);
// The rectangle's w x h as the camera picture the processing bases take.
// RGBA32 has no camera form (false).
bool ToCameraPicture(const InputPlanes& planes, CVideoProcess::CameraPicture* out);
// Whether the format is one of the RGB ones (5 to 10).
inline bool IsRgbFormat(int32_t format) { return format >= 5 && format <= 10; }

}  // namespace Orrery
