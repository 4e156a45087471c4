// Plane geometry of the picture formats as the colour converter sees them:
// moving plane pointers to a crop origin, and cutting a picture into stripes
// of rows.
#pragma once

#include "codec/util/plane_copy.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_vpp {

using ns_util::rvcResult;

inline constexpr int32_t rvcMaxStripes = 8;

// One stripe of one picture: planes already moved to the stripe's first row.
struct rvcStripe {
    uint8_t* plane[4] = {nullptr, nullptr, nullptr, nullptr};
    int64_t stride[3] = {0, 0, 0};
    int32_t format = 0;
    int32_t width = 0;
    int32_t rows = 0;
};

// True for a YUV layout code (second byte set), and for a packed or planar RGB code (low byte set).
inline bool rvcIsYuvFormat(int32_t f) { return ((f >> 8) & 0xFF) != 0; }
inline bool rvcIsRgbFormat(int32_t f) { return (f & 0xFF) != 0; }

// Moves `planes` (four pointers) of a picture of `format` to the crop origin (x, y).
rvcResult rvcOffsetPlanes(uint8_t* planes[4], const int64_t strides[3], int32_t x, int32_t y, int32_t format);

// The stripe count for a picture of w x h with `threads` threads: clamped to
// 1..8, one stripe for pictures up to 640 x 368 (sizes rounded up to 16), and
// halved until every stripe holds an even number of rows.
int32_t rvcStripeCount(int32_t threads, int32_t w, int32_t h);

// Fills `count` stripe records of one picture.
void rvcSplitStripes(uint8_t* const planes[4], const int64_t strides[3], int32_t format, int32_t w, int32_t h,
                     int32_t count, rvcStripe* records);

// Plane copies of one stripe (w x rows of the source record), each plane
// through the codec's plane copy (nothing right of a row's width is written).
// I420: Y, then U and V at half size, both by stride 1. Three planes: w x
// rows each, by strides 0, 1 and 2. YV12 to I420 (or back): Y, then the
// chroma planes exchanged, both by half of stride 0.
using ns_util::rvcCopyPlane;
void rvcCopyI420(const rvcStripe& src, const rvcStripe& dst);
void rvcCopyThreePlanes(const rvcStripe& src, const rvcStripe& dst);
void rvcCopyYv12(const rvcStripe& src, const rvcStripe& dst);

// A chroma plane of w x h samples doubled to 2w x 2h: each output sample is
// 3:1 between its own source sample and the neighbour on its side, first
// between rows, then between columns ((9a + 3b + 3c + d + 8) >> 4 over the
// four nearest samples); the edge samples are repeated at the borders.
// No conversion path selects it: I420 to I444 goes through chroma
// up-sampling.
void rvcUpsampleChroma2x(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t w,
                         int32_t h);

}  // namespace ns_vpp
