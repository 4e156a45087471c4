// The picture geometry of the encoder's pre-processing and the region list
// it keeps in step with the picture: narrowing a descriptor to a rectangle,
// placing a picture centred into a larger one, and shifting, scaling and
// rotating the regions (pixel rectangles) and the normalised boxes of the
// region list the same way the picture moved.
//
// Threads: plain functions on the caller's data.
#pragma once

#include <cstdint>

#include "codec/util/encoder_api.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

namespace ns_codec {

struct rvcEncLayerRegion;

namespace geocode {
inline constexpr ns_util::rvcResult crop_outside = static_cast<ns_util::rvcResult>(0xFDE7FFBDu);
inline constexpr ns_util::rvcResult place_smaller = static_cast<ns_util::rvcResult>(0xFE35FFBDu);
}  // namespace geocode

// The region list a picture stage keeps in step: the whole region, its
// rectangles and the boxes (left, top, right, bottom in 0..1 and a fifth
// value carried along). Null parts are left alone.
struct rvcPreprocRegionList {
    ns_util::rvcEncRect* whole = nullptr;
    rvcEncLayerRegion* regions = nullptr;
    int32_t count = 0;
    ns_util::rvcEncRoiBoxes* boxes = nullptr;
};

// Narrows an I420 descriptor to a rectangle of it: the planes start at the
// rectangle (chroma at half the offsets), the rectangle's size becomes the
// picture size and the whole of it the valid rectangle. A rectangle that
// starts at a negative position or reaches past the picture: 0xFDE7FFBD,
// nothing changed.
ns_util::rvcResult rvcCropDescriptor(ns_util::rvcVppPicDesc* desc, const ns_util::rvcEncRect& rect);

// Copies the source's valid rectangle (I420) centred into the target's,
// with a top margin of (dy / 2 + 1) rounded down to even rows and a left
// margin of (dx / 2 + 1) rounded down to even columns (chroma at half);
// the rest of the target's valid rectangle becomes black (0 luma, 128
// chroma). A target smaller on either side: 0xFE35FFBD.
ns_util::rvcResult rvcPlacePicture(const ns_util::rvcVppPicDesc& source, ns_util::rvcVppPicDesc* target);

// After a placement from w1 x h1 into w2 x h2: rectangles move by the
// placement's margins; box coordinates u become (w1 * u + dx) / w2
// (vertical ones likewise with the heights).
void rvcShiftRegions(int32_t w1, int32_t h1, int32_t w2, int32_t h2, rvcPreprocRegionList* list);

// Scaling by a 16.16 factor within a picture of width x height: positions
// become (f * v + 0x8000) >> 16 (0 when not positive), sides that plus 1
// rounded down to even, at most the picture's. Boxes are relative and stay.
void rvcScaleRegions(int32_t factor, int32_t width, int32_t height, rvcPreprocRegionList* list);

// Rotation by a rotation code (1: 90, 2: 180, 3: 270 degrees) within a
// picture of width x height (the size before the rotation). Other codes
// change nothing.
void rvcRotateRegions(int32_t code, int32_t width, int32_t height, rvcPreprocRegionList* list);
// The same for one rectangle.
ns_util::rvcEncRect rvcRotateRect(int32_t code, int32_t width, int32_t height, const ns_util::rvcEncRect& r);

}  // namespace ns_codec
