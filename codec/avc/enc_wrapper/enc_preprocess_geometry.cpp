/*
 * Moves pixels and region coordinates together, so that rectangles and boxes still mark the same
 * content after the picture has changed. Cropping only edits the descriptor, while placement
 * copies rows into a second picture. The shift, scale and rotate functions then apply the matching
 * change to a region list, all walking it through one helper that takes a rectangle action and a
 * box action. They keep no state, so the caller must pass the same sizes, factor or code as were
 * used on the picture.
 */
#include "codec/avc/enc_wrapper/enc_preprocess_geometry.h"

#include <algorithm>
#include <cstring>

#include "codec/avc/enc_wrapper/encode_config.h"

namespace ns_codec {

using ns_util::rvcEncRect;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

// Each rectangle of the list (the whole region first), then each box.
template <typename RectFn, typename BoxFn>
void ForEach(rvcPreprocRegionList* list, RectFn rect_fn, BoxFn box_fn) {
    // Every part is changed in place, so the whole region must not point at one of the listed
    // rectangles, or it would be transformed twice.
    if (list->whole) rect_fn(*list->whole);
    for (int32_t i = 0; list->regions && i < list->count; ++i) rect_fn(list->regions[i].rect);
    // The stored box count is limited to 0..50, so a negative or larger count cannot drive the
    // loop past 50 boxes.
    if (list->boxes)
        for (int32_t i = 0; i < std::clamp(list->boxes->count, 0, 50); ++i) box_fn(list->boxes->boxes[i]);
}

int32_t EvenMargin(int32_t d) { return ((d / 2) + 1) & ~1; }

}  // namespace

rvcResult rvcCropDescriptor(rvcVppPicDesc* desc, const rvcEncRect& rect) {
    // The sums are taken in 64 bits, so a large position plus size cannot wrap and pass. All
    // checks come before the first write, which leaves the descriptor intact on refusal.
    if (rect.x < 0 || rect.y < 0 || rect.width < 0 || rect.height < 0 ||
        int64_t(rect.x) + rect.width > desc->width || int64_t(rect.y) + rect.height > desc->height)
        return geocode::crop_outside;
    // The offset counts from the plane start, not from the old valid rectangle. With an odd
    // position chroma rounds down: x = 5 moves luma by 5 and chroma by 2.
    desc->plane[0] += rect.x + rect.y * desc->stride[0];
    for (int p = 1; p < 3; ++p)
        if (desc->plane[p]) desc->plane[p] += rect.x / 2 + (rect.y / 2) * desc->stride[p];
    desc->width = rect.width;
    desc->height = rect.height;
    desc->cropX = desc->cropY = 0;
    desc->cropWidth = rect.width;
    desc->cropHeight = rect.height;
    return 0;
}

rvcResult rvcPlacePicture(const rvcVppPicDesc& source, rvcVppPicDesc* target) {
    const int32_t dx = target->cropWidth - source.cropWidth;
    const int32_t dy = target->cropHeight - source.cropHeight;
    if (dx < 0 || dy < 0) return geocode::place_smaller;
    // Even margins halve exactly for chroma. A difference of 8 gives 4 on both sides, but a
    // difference of 2 gives 2 before the picture and 0 after it.
    const int32_t left = EvenMargin(dx), top = EvenMargin(dy);
    for (int p = 0; p < 3; ++p) {
        const int s = p == 0 ? 0 : 1;  // chroma planes at half the sizes and margins
        const uint8_t fill = p == 0 ? 0 : 128;
        const int32_t tw = target->cropWidth >> s, th = target->cropHeight >> s;
        const int32_t sw = source.cropWidth >> s, sh = source.cropHeight >> s;
        uint8_t* t = target->plane[p] + (target->cropY >> s) * target->stride[p] + (target->cropX >> s);
        const uint8_t* src = source.plane[p] + (source.cropY >> s) * source.stride[p] + (source.cropX >> s);
        for (int32_t y = 0; y < th; ++y) {
            uint8_t* row = t + y * target->stride[p];
            const int32_t sy = y - (top >> s);
            // Rows above or below the source are filled whole, so the source is read only for rows
            // it has.
            if (sy < 0 || sy >= sh) {
                std::memset(row, fill, size_t(tw));
                continue;
            }
            const int32_t l = left >> s;
            std::memset(row, fill, size_t(l));
            std::memcpy(row + l, src + sy * source.stride[p], size_t(sw));
            std::memset(row + l + sw, fill, size_t(tw - l - sw));
        }
    }
    return 0;
}

void rvcShiftRegions(int32_t w1, int32_t h1, int32_t w2, int32_t h2, rvcPreprocRegionList* list) {
    // For a growing picture this equals the margin rvcPlacePicture uses, and the two must stay
    // equal or the regions drift from the content.
    const int32_t dx = (((w2 - w1) >> 1) + 1) & ~1;
    const int32_t dy = (((h2 - h1) >> 1) + 1) & ~1;
    ForEach(
        list,
        [&](rvcEncRect& r) {
            r.x += dx;
            r.y += dy;
        },
        [&](float* b) {
            if (w2 > 0) {
                // Back to pixels, moved, then normalised to the new width: from 100 to 120 wide dx
                // is 10, and 0.5 becomes (50 + 10) / 120 = 0.5.
                b[0] = (float(w1) * b[0] + float(dx)) / float(w2);
                b[2] = (float(w1) * b[2] + float(dx)) / float(w2);
            }
            if (h2 > 0) {
                b[1] = (float(h1) * b[1] + float(dy)) / float(h2);
                b[3] = (float(h1) * b[3] + float(dy)) / float(h2);
            }
        });
}

void rvcScaleRegions(int32_t factor, int32_t width, int32_t height, rvcPreprocRegionList* list) {
    const auto position = [&](int32_t v) {
        // Adding 0x8000 rounds to nearest: factor 0x8000 (one half) turns 101 into 51. The 64-bit
        // product avoids overflow.
        const int64_t s = (int64_t(factor) * v + 0x8000) >> 16;
        return s > 0 ? int32_t(s) : 0;
    };
    const auto side = [&](int32_t v, int32_t limit) {
        const int64_t s = (((int64_t(factor) * v + 0x8000) >> 16) + 1) & ~int64_t(1);
        // The limit is applied after the rounding to even, so an odd limit can come back as an odd
        // side.
        return int32_t(std::min<int64_t>(s, limit));
    };
    ForEach(
        list,
        [&](rvcEncRect& r) {
            r.x = position(r.x);
            r.y = position(r.y);
            r.width = side(r.width, width);
            r.height = side(r.height, height);
        },
        [](float*) {});
}

rvcEncRect rvcRotateRect(int32_t code, int32_t width, int32_t height, const rvcEncRect& r) {
    switch (code) {
        // In a 100 x 50 picture, x 10, y 5, 20 x 10 becomes x 50 - 5 - 10 = 35, y 10, 10 x 20.
        case 1: return rvcEncRect{height - r.y - r.height, r.x, r.height, r.width};
        case 2: return rvcEncRect{width - r.x - r.width, height - r.y - r.height, r.width, r.height};
        case 3: return rvcEncRect{r.y, width - r.x - r.width, r.height, r.width};
        default: return r;
    }
}

void rvcRotateRegions(int32_t code, int32_t width, int32_t height, rvcPreprocRegionList* list) {
    // Needed for the boxes, whose last branch below would treat any other code as 3.
    if (code < 1 || code > 3) return;
    ForEach(
        list, [&](rvcEncRect& r) { r = rvcRotateRect(code, width, height, r); },
        [&](float* b) {
            // Copied first, because the assignments below overwrite values that later ones still
            // need.
            const float l = b[0], t = b[1], r = b[2], bo = b[3];
            if (code == 1) {
                b[0] = 1 - bo, b[1] = l, b[2] = 1 - t, b[3] = r;
            } else if (code == 2) {
                b[0] = 1 - r, b[1] = 1 - bo, b[2] = 1 - l, b[3] = 1 - t;
            } else {
                b[0] = t, b[1] = 1 - r, b[2] = bo, b[3] = 1 - l;
            }
        });
}

}  // namespace ns_codec
