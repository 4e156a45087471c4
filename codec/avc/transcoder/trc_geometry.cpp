/*
 * Turns a requested output size into macroblock geometry and a stream level, then fits a decoded
 * picture into it. The record rvcTrcCheckOutputSize fills feeds the later steps: rvcTrcSetPosition
 * stores the offsets, area and automatic flags, rvcTrcPlace resolves them against the decoded
 * size, and the final left and top suit rvcTrcMapDecodedMbAddress.
 */
#include "codec/avc/transcoder/trc_geometry.h"

#include <algorithm>

namespace ns_avc {

ns_util::rvcResult rvcTrcCheckOutputSize(int32_t width, int32_t height, int32_t frames, double frameRate,
                                         rvcTrcOutputSize* out) {
    if (width <= 0 || height <= 0) return trc_error::kSizeNotPositive;
    if ((width & 1) || (height & 1)) return trc_error::kSizeOdd;
    // 64-bit products: sizes near the 32-bit limit must not wrap past the checks.
    const int64_t w = (int64_t(width) + 15) >> 4, h = (int64_t(height) + 15) >> 4, n = w * h;
    if (n <= 0) return trc_error::kNoMacroblocks;
    if (n > 36864) return trc_error::kTooManyMacroblocks;
    // 294912 is 8 * 36864, so neither side may exceed 543 macroblocks, however short the other is.
    if (w * w > 294912) return trc_error::kTooWide;
    if (h * h > 294912) return trc_error::kTooHigh;
    if (frames < 3 || frames > 11) return trc_error::kBadDpbFrames;
    // The check that n is positive must come before this division. The quotient rounds down:
    // 1920x1080 is 120 * 68 = 8160 macroblocks and leaves room for 22 frames.
    if (184320 / n < frames) return trc_error::kDpbTooLarge;
    // Level 6 and above are never chosen.
    for (int32_t i = 0; i < kLevelRowsThrough52; ++i) {
        const rvcLevelRow& r = rvcLevelTableRow(i);
        // The first row that meets all the limits wins, so the choice depends on the table's
        // order.
        if (double(n) * frameRate <= double(r.max_mbps) && n <= r.max_fs && w * w <= 8 * int64_t(r.max_fs) &&
            h * h <= 8 * int64_t(r.max_fs) && n * frames <= r.max_dpb_mbs) {
            out->width = width;
            out->height = height;
            out->widthMbs = static_cast<int32_t>(w);
            out->heightMbs = static_cast<int32_t>(h);
            out->frames = frames;
            out->levelRow = i;
            out->levelIdc = r.level_idc;
            out->verticalMvRange = std::min(r.mv_range, 1024);
            return 0;
        }
    }
    return trc_error::kNoLevel;
}

ns_util::rvcResult rvcTrcSetPosition(const rvcTrcOutputSize& size, int32_t x, int32_t y, int32_t areaWidth,
                                     int32_t areaHeight, rvcTrcPlacement* p) {
    // Negative offsets and areas of 0 or less mean automatic and pass; an explicit offset must
    // also lie inside an explicit area.
    if (!(x < size.width && y < size.height && areaWidth <= size.width && areaHeight <= size.height &&
          (areaWidth <= 0 || x < areaWidth) && (areaHeight <= 0 || y < areaHeight)))
        return trc_error::kBadPosition;
    p->autoX = x < 0 ? 1 : 0;
    if (x >= 0) p->left = x >> 4;
    p->autoY = y < 0 ? 1 : 0;
    if (y >= 0) p->top = y >> 4;
    // Areas round up to whole macroblocks while offsets round down: areaWidth 100 gives 7, x = 40
    // gives left 2.
    p->areaWidth = areaWidth > 0 ? (areaWidth + 15) >> 4 : size.widthMbs;
    p->areaHeight = areaHeight > 0 ? (areaHeight + 15) >> 4 : size.heightMbs;
    return 0;
}

void rvcTrcNeededExtent(const rvcTrcPlacement& p, int32_t decWidthMbs, int32_t decHeightMbs, int32_t cropRight,
                        int32_t cropBottom, int32_t* extentWidth, int32_t* extentHeight) {
    // Crops count in units of two samples: 68 rows with cropBottom 4 need 1088 - 8 = 1080.
    int32_t w = decWidthMbs * 16 - 2 * cropRight, h = decHeightMbs * 16 - 2 * cropBottom;
    if (!p.autoX) w += 16 * p.left;
    if (!p.autoY) h += 16 * p.top;
    *extentWidth = w;
    *extentHeight = h;
}

void rvcTrcPlace(const rvcTrcOutputSize& size, int32_t decWidthMbs, int32_t decHeightMbs, rvcTrcPlacement* p) {
    p->areaWidth = std::max(p->areaWidth, decWidthMbs);
    p->areaHeight = std::max(p->areaHeight, decHeightMbs);
    // Halving rounds down, so an area of 45 around a width of 40 gives left 2 and the spare column
    // falls on the right.
    if (p->autoX) p->left = std::max(0, (p->areaWidth - decWidthMbs) >> 1);
    if (p->autoY) p->top = std::max(0, (p->areaHeight - decHeightMbs) >> 1);
    // A fixed offset that would push the picture past the output keeps it inside.
    p->left = std::min(p->left, std::max(0, size.widthMbs - decWidthMbs));
    p->top = std::min(p->top, std::max(0, size.heightMbs - decHeightMbs));
    p->right = size.widthMbs - p->left - decWidthMbs;
    p->bottom = size.heightMbs - p->top - decHeightMbs;
}

int32_t rvcTrcMapDecodedMbAddress(int32_t b, int32_t decWidthMbs, int32_t outWidthMbs, int32_t left, int32_t top) {
    const int32_t col = b % decWidthMbs, row = b / decWidthMbs;
    // With decoded width 40, output width 60, left 10 and top 5, b = 85 (row 2, column 5) maps to
    // 7 * 60 + 15 = 435, and b = 80 to 420.
    return (row + top) * outWidthMbs + (col != 0 ? col + left : 0);
}

}  // namespace ns_avc
