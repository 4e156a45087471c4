// The frame converter the product hands its presenters: YUV to RGB through
// the video-processing library's BT.601 conversion (limited or full range;
// packed 4:2:2 is spread to 4:4:4 planes first, which it converts),
// 32-bit rows packed down to 24-bit, X1R5G5B5 or R5G6B5 by the software pixel
// converters, and 4:2:0 to packed 4:2:2 by repeating each chroma row for the
// two luma rows it covers.
//
// Pitches may be negative (a bottom-up picture read from its last row): the
// library is then given the rows in memory order and the result is turned
// over row by row.
//
// Threads: no lock; the presenter that holds it serialises every call.
#pragma once

#include <cstdint>
#include <vector>

#include "orrery/orrery/source/vproc/video_process.h"
#include "orrery/orrery/source/windows/presenter_writers.h"

namespace Orrery {

class CVideoProcessFrameConverter final : public IFrameConverter, private CVideoProcess {
public:
    CVideoProcessFrameConverter() = default;

    void Planar444ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                        int32_t pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
                        int32_t* status) override;
    void Planar420ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                        int32_t luma_pitch, int32_t chroma_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width,
                        uint32_t height, int32_t* status) override;
    void YUY2ToRGB(int32_t dest, bool limited, const uint8_t* src, int32_t pitch, uint8_t* dst, int32_t dst_pitch,
                   uint32_t width, uint32_t height, int32_t* status) override;
    void UYVYToRGB(int32_t dest, bool limited, const uint8_t* src, int32_t pitch, uint8_t* dst, int32_t dst_pitch,
                   uint32_t width, uint32_t height, int32_t* status) override;
    void NV12ToRGB(int32_t dest, bool limited, const uint8_t* y, const uint8_t* uv, int32_t pitch, uint8_t* dst,
                   int32_t dst_pitch, uint32_t width, uint32_t height, int32_t* status) override;
    void Planar420ToYUY2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_pitch,
                         int32_t chroma_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
                         int32_t* status) override;
    void Planar420ToUYVY(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t luma_pitch,
                         int32_t chroma_pitch, uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
                         int32_t* status) override;

private:
    // `convert` writes 32-bit rows of the picture as it lies in memory (true
    // on success); they go to the destination directly, or through the
    // intermediate rows to be packed and, for a bottom-up source, turned over.
    template <class Convert>
    void ToRGB(int32_t dest, bool bottom_up, uint8_t* dst, int32_t dst_pitch, uint32_t width, uint32_t height,
               int32_t* status, Convert convert);
    // Packed 4:2:2 with `order` the positions of Y0, U, Y1, V in a group.
    void Packed422ToRGB(int32_t dest, bool limited, const uint8_t* src, int32_t pitch, uint8_t* dst,
                        int32_t dst_pitch, uint32_t width, uint32_t height, int32_t* status, const int (&order)[4]);

    std::vector<uint8_t> rows_;    // 32-bit intermediate rows
    std::vector<uint8_t> planes_;  // 4:4:4 planes of a packed 4:2:2 source
};

}  // namespace Orrery
