// Overlays of the transcoder's output and the composition map that says
// where every output macroblock's samples come from.
//
// Overlay kinds: 1 a picture over the decoded sub-picture (rectangle in
// decoded macroblocks, moves with it, always with alpha); 2 a picture
// anywhere in the output (optionally in sub-picture coordinates); 3 a pair
// of entries stacked (the second drawn over the first).
//
// Composition-map word per output macroblock: bits 0-3 the kind (0 margin,
// 1 decoded sub-picture, 2 kind-2 overlay, 3 kind-1 overlay over the decoded
// picture, 4 kind-3 pair), bits 4-7 the covering entry, bits 8-11 the kind
// under it (0 black, 1 decoded, 2 another overlay), bits 12-15 that
// overlay's entry, bits 16-23 one level further down (pairs only).
//
// The caller's overlay planes are read only inside width x height; the parts
// of edge macroblocks beyond them show what lies under the overlay.
//
// Threads: the records belong to the transcoder's caller thread.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

namespace ns_avc {

namespace trc_overlay_error {
inline constexpr ns_util::rvcResult kNullDescriptors = static_cast<ns_util::rvcResult>(0xf9d4ffbfu);
inline constexpr ns_util::rvcResult kAlreadySet = static_cast<ns_util::rvcResult>(0xf9cdfff5u);
inline constexpr ns_util::rvcResult kTooManyKind2 = static_cast<ns_util::rvcResult>(0xf9c7ffbau);
inline constexpr ns_util::rvcResult kBadRectKind2 = static_cast<ns_util::rvcResult>(0xf9b5ffbdu);
inline constexpr ns_util::rvcResult kPairCount = static_cast<ns_util::rvcResult>(0xf9a6ffbau);
inline constexpr ns_util::rvcResult kBadRectPair = static_cast<ns_util::rvcResult>(0xf998ffbdu);
inline constexpr ns_util::rvcResult kKind1Count = static_cast<ns_util::rvcResult>(0xf98affbau);
inline constexpr ns_util::rvcResult kBadRectKind1 = static_cast<ns_util::rvcResult>(0xf97effbdu);
inline constexpr ns_util::rvcResult kKind1NoAlpha = static_cast<ns_util::rvcResult>(0xf978ffbfu);
inline constexpr ns_util::rvcResult kNoKind = static_cast<ns_util::rvcResult>(0xf96dffbau);
inline constexpr ns_util::rvcResult kBadKind = static_cast<ns_util::rvcResult>(0xfa15ffffu);
// Our own refusals: planes missing, strides or pixel sizes that do not cover
// the rectangle, and a list that would grow beyond its ten entries.
inline constexpr ns_util::rvcResult kBadPlanes = static_cast<ns_util::rvcResult>(0xf9b4ffbfu);
inline constexpr ns_util::rvcResult kBadPixels = static_cast<ns_util::rvcResult>(0xf9b3ffbdu);
inline constexpr ns_util::rvcResult kListFull = static_cast<ns_util::rvcResult>(0xf9b2fff5u);
}  // namespace trc_overlay_error

struct rvcTrcOverlay {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    const uint8_t* alpha = nullptr;  // null: opaque
    int32_t width = 0, height = 0;   // samples
    int64_t lumaStride = 0, chromaStride = 0;
    int32_t x = 0, y0 = 0, w = 0, h = 0;  // macroblocks as given
    int32_t kind = 0;
    // Where the entry lands in the output (BuildMbMap); placed 0: skipped.
    int32_t px = 0, py = 0, placed = 0;
};

// Control 0x800007's record.
struct rvcTrcOverlayParams {
    ns_util::rvcVppPicDesc* descriptors = nullptr;
    int32_t count = 0;
    int32_t flags = 0;  // bit 0 kind 2, bit 1 kind 1, bit 2 kind-3 pair, bit 8 kind 2 in sub-picture coordinates
};

class rvcCTrcOverlayList {
public:
    static constexpr int32_t kMaxEntries = 10;

    // Adds the overlays of one call for the next output picture; a refused
    // call leaves the list as it was (a refused kind-2 call on a set list
    // clears it).
    ns_util::rvcResult Set(const rvcTrcOverlayParams& params, int32_t outWidthMbs, int32_t outHeightMbs);
    void Clear() { count_ = 0; }
    int32_t count() const { return count_; }
    const rvcTrcOverlay& entry(int32_t i) const { return entries_[i]; }
    int32_t subPictureCoordinates() const { return subPicture_; }

    // Fills map (outW x outH words) for the sub-picture rectangle
    // [left, left + decW) x [top, top + decH) and the overlays.
    ns_util::rvcResult BuildMap(std::vector<uint32_t>* map, int32_t outW, int32_t outH, int32_t left, int32_t top,
                                int32_t decW, int32_t decH);

private:
    rvcTrcOverlay entries_[kMaxEntries];
    int32_t count_ = 0;
    int32_t subPicture_ = 0;
};

// One macroblock's samples: luma 16 x 16 (stride 16), then Cb and Cr 8 x 8 (stride 8).
struct rvcTrcMbSamples {
    alignas(32) uint8_t s[384];
    uint8_t* luma() { return s; }
    uint8_t* cb() { return s + 256; }
    uint8_t* cr() { return s + 320; }
};

// out = (F * a + G * (256 - a) + 128) >> 8 over n samples (out may be g
// itself), by the chosen form of the blend family (trc_blend_kernels.h).
void rvcTrcBlendRow(uint8_t* out, const uint8_t* f, const uint8_t* g, const uint8_t* alpha, int32_t alphaStep,
                    int32_t n);

// Draws overlay e (F) over the samples in mb (G) for output macroblock
// (col, row), in place: with an alpha plane out = (F * a + G * (256 - a) +
// 128) >> 8 (a chroma sample takes the alpha at twice its position), without
// one F replaces G. Only the samples inside e's pixel size change: the part
// of a partial edge macroblock beyond the overlay keeps G, so the caller's
// planes are read and never filled.
void rvcTrcBlendMb(const rvcTrcOverlay& e, int32_t col, int32_t row, rvcTrcMbSamples* mb);

}  // namespace ns_avc
