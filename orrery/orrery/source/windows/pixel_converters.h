// Software pixel converters of the draw back-ends: whole images row by row
// between 32-bit, 24-bit and 16-bit RGB, packed 4:2:2 copies and byte swaps,
// and plane copies and re-layouts of 4:2:0, 4:4:4 and NV12, some with edge
// padding. No YUV-to-RGB arithmetic here. Strides are signed (a negative
// stride from the last row walks an image bottom-up).
//
// The plain copies it shares with the graph elements (CopyPlane16 and the
// extending copies) are the image kernels'.
//
// Each routine also has a status form with a trailing int32 status word: it
// stores 0 and runs the routine, or stores 1 without touching memory when a
// plane pointer it would use is null (a buffer the routine cannot read or
// write). Plain forms check nothing.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/image_kernels.h"

namespace Orrery {

// Rows: (src, srcStride, dst, dstStride, width, height).
void ExpandMonoRowsToMask32(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void CopyRows32(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void PackRows32To24(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void PackRows32To555(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void PackRows32To565(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void ExpandRows24To32(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void CopyRows24(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void PackRows24To555(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void PackRows24To565(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);
void SwapPackedYuv422(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h);

// Three planes.
void CopyI420Frame(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t ssy, int32_t ssu, int32_t ssv,
                   uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t dsy, int32_t dsu, int32_t dsv, uint32_t w,
                   uint32_t h);
void CopyI444(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t ssy, int32_t ssu, int32_t ssv,
              uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t dsy, int32_t dsu, int32_t dsv, uint32_t w, uint32_t h);
void I444ToI420(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t ssy, int32_t ssu, int32_t ssv,
                uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t dsy, int32_t dsu, int32_t dsv, uint32_t w, uint32_t h);
// Three planes to NV12: one source chroma stride, one destination stride.
void I420ToNV12(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t ssy, int32_t ssuv, uint8_t* dy,
                uint8_t* duv, int32_t ds, uint32_t w, uint32_t h);
// NV12.
void CopyNV12Frame(const uint8_t* sy, const uint8_t* suv, int32_t ssy, int32_t ssuv, uint8_t* dy, uint8_t* duv,
                   int32_t dsy, int32_t dsuv, uint32_t w, uint32_t h);

// Status forms.
void RowCvt_Mono(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_RGB32(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_RGB32To24(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_RGB32To555(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_RGB32To565(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_RGB24(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_RGB24Copy(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_RGB24To555(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_RGB24To565(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_Packed422(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_Packed422Swap(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_None(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_YUY2Padded(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       int32_t* status);
void RowCvt_UYVYPadded(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       int32_t* status);
void RowCvt_Planar420(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, uint8_t*, uint8_t*,
                      uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_Planar444(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, uint8_t*, uint8_t*,
                      uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_Planar444To420(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, uint8_t*,
                           uint8_t*, uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_Planar420Padded(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, uint8_t*,
                            uint8_t*, uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                            int32_t* status);
void RowCvt_Planar420ToNV12(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*,
                            int32_t, uint32_t, uint32_t, int32_t* status);
void RowCvt_SemiPlanar420(const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, int32_t, int32_t,
                          uint32_t, uint32_t, int32_t* status);
void RowCvt_SemiPlanar420Padded(const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, int32_t,
                                int32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t* status);

}  // namespace Orrery
