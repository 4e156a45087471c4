// Input preparation shared by the elements that reshape and draw on pictures
// (the reshaper, the effector): which formats they take, views of I420 and
// YV12 frames, 24-bit BGR frames turned into padded I420, and the copy of a
// held output re-sent for a repeated frame.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

// An I420 picture being worked on: planes, strides, size and valid rectangle.
struct I420View {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int32_t stride_y = 0;
    int32_t stride_uv = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    OrreryRect rect;
};

// I420, YV12 and 24-bit BGR either way up.
bool IsShapedInputFormat(int32_t format);

uint32_t RoundUpTo(uint32_t value, uint32_t multiple);

// The planes of a tight I420 picture of `stride` x `rows` in `data`.
void LayI420(uint8_t* data, uint32_t stride, uint32_t rows, uint8_t** y, uint8_t** u, uint8_t** v);

// The planes of an I420 or YV12 frame read as I420 (YV12's chroma swapped),
// with its size and valid rectangle. The frame check has vouched for them.
I420View ViewOfPlanarFrame(IContainer* frame);

// A 24-bit BGR frame (format 5, or 6 stored bottom-up) converted for video
// range into I420 at its size rounded up to 16, in `block`. The library
// converts even sizes, so an odd last row or column is left out and the
// valid rectangle keeps to the converted part.
bool ConvertBgr24Frame(CVideoProcess& process, IContainer* frame, CHeapMem& block, I420View* out);

// Bytes of `p` turned: its size rounded up to multiples of 16, in I420.
uint64_t TurnedBytes(const I420View& p);

// Turns `p` clockwise by 90, 180 or 270 degrees into the tight I420 picture
// at `dst` (TurnedBytes long). A picture whose sides are not multiples of 16
// is first copied to the top-left of `pad` at the rounded size. On success
// `p` describes the turned picture, its valid rectangle mapped.
bool TurnPicture(CVideoProcess& process, int32_t degrees, CHeapMem& pad, uint8_t* dst, I420View* p);

// A locked copy of `held` carrying the time stamp of `frame` and the
// repeated-frame flag; one reference in `out`.
bool MakeRepeatedCopy(IContainer* held, IContainer* frame, IContainer** out);

}  // namespace Orrery
