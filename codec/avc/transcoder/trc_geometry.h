// Output geometry of the transcoder: the output size checks, the level the
// output stream declares (the H.264 level limits), the sub-picture position
// and the placement of a decoded picture inside the output.
//
// Pure functions over small records; any thread.
#pragma once

#include <cstdint>

#include "codec/base/level_limits.h"
#include "codec/util/result.h"

namespace ns_avc {

namespace trc_error {
inline constexpr ns_util::rvcResult kNullSize = static_cast<ns_util::rvcResult>(0xfe52ffbfu);
inline constexpr ns_util::rvcResult kSizeNotPositive = static_cast<ns_util::rvcResult>(0xfe4cffbdu);
inline constexpr ns_util::rvcResult kSizeOdd = static_cast<ns_util::rvcResult>(0xfe45ffbdu);
inline constexpr ns_util::rvcResult kNoMacroblocks = static_cast<ns_util::rvcResult>(0xfe3dffb2u);
inline constexpr ns_util::rvcResult kTooManyMacroblocks = static_cast<ns_util::rvcResult>(0xfe3affb2u);
inline constexpr ns_util::rvcResult kTooWide = static_cast<ns_util::rvcResult>(0xfe37ffb2u);
inline constexpr ns_util::rvcResult kTooHigh = static_cast<ns_util::rvcResult>(0xfe34ffb2u);
inline constexpr ns_util::rvcResult kBadDpbFrames = static_cast<ns_util::rvcResult>(0xfe31ffadu);
inline constexpr ns_util::rvcResult kDpbTooLarge = static_cast<ns_util::rvcResult>(0xfe2effadu);
inline constexpr ns_util::rvcResult kNoLevel = static_cast<ns_util::rvcResult>(0xfa73ffbdu);
inline constexpr ns_util::rvcResult kBadPosition = static_cast<ns_util::rvcResult>(0xfdfbffbdu);
}  // namespace trc_error

struct rvcTrcOutputSize {
    int32_t width = 0, height = 0;        // displayed size in samples (even)
    int32_t widthMbs = 0, heightMbs = 0;
    int32_t frames = 0;                   // DPB frames
    int32_t levelRow = -1;                // row of the level table (codec/base/level_limits.h)
    int32_t levelIdc = 0;
    int32_t verticalMvRange = 64;         // the row's MaxVmvR, capped at 1024
};

// Checks an output size with its DPB frames and chooses the level at
// frameRate pictures per second; fills *out only on success.
ns_util::rvcResult rvcTrcCheckOutputSize(int32_t width, int32_t height, int32_t frames, double frameRate,
                                         rvcTrcOutputSize* out);

// Where the decoded picture goes (all in output macroblocks).
struct rvcTrcPlacement {
    int32_t autoX = 1, autoY = 1;        // centre the sub-picture in the centring area
    int32_t left = 0, top = 0;           // offsets of the sub-picture
    int32_t right = 0, bottom = 0;       // margins right and below it
    int32_t areaWidth = 0, areaHeight = 0;  // the centring area
};

// The position words of the size record (samples; x or y below 0 centres).
// Fails with kBadPosition, leaving *p as it was.
ns_util::rvcResult rvcTrcSetPosition(const rvcTrcOutputSize& size, int32_t x, int32_t y, int32_t areaWidth,
                                     int32_t areaHeight, rvcTrcPlacement* p);

// The extent in samples a decoded picture needs in the output: its coded
// size less the right and bottom crop, plus the fixed offsets.
void rvcTrcNeededExtent(const rvcTrcPlacement& p, int32_t decWidthMbs, int32_t decHeightMbs, int32_t cropRight,
                        int32_t cropBottom, int32_t* extentWidth, int32_t* extentHeight);

// Completes the placement of a decoded picture of decWidthMbs x decHeightMbs
// in an output of size: the centring area grows to the picture, automatic
// axes are centred, the margins follow.
void rvcTrcPlace(const rvcTrcOutputSize& size, int32_t decWidthMbs, int32_t decHeightMbs, rvcTrcPlacement* p);

// The output address of decoded macroblock b (decoded width decWidthMbs)
// placed at (left, top) in an output outWidthMbs wide, as a slice start: a
// macroblock that starts a decoded row maps to the start of its output row
// (the margin on its left belongs to the same slice), any other one to its
// own place.
int32_t rvcTrcMapDecodedMbAddress(int32_t b, int32_t decWidthMbs, int32_t outWidthMbs, int32_t left, int32_t top);

}  // namespace ns_avc
