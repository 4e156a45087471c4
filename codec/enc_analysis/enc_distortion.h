// The encoder's distortion object: the codec's block-distortion table with
// the encoder's additions,
// - the intra-cost operations, which build several H.264 intra predictions of
//   one block from its reconstructed neighbours, measure each against the
//   source (SAD, or SATD / SA8D for the Hadamard member of each pair), add
//   the caller's bit cost per mode, pick the cheapest and hand back its
//   prediction;
// - the per-size routine arrays the motion estimation and the mode decision
//   index by block size (0 4x4, 1 4x8, 2 8x4, 3 8x8, 4 8x16, 5 16x8, 6 16x16).
//
// The intra-cost operations are reached through a constant table of one row
// per level (the number of SSE2, SSSE3, SSE4.1 and AVX2 bits in the CPU word);
// an operation's instance slot is null exactly where its entry in the row of
// the object's level is null, and callers test the slot before calling. Each
// row holds the operations present at that level (the nine-mode operations
// and the SA8D three-mode operation from level 2, the others from level 1),
// each the single-pass vector form (intra_cost_forms.h) of the highest
// instruction set of the level that has one; row 0 is empty. Every form
// answers as the plain operations (intra_cost_plain) do.
//
// Buffers (all 8-bit): source blocks have a pitch of 16 (luma) or 8 (chroma);
// the reconstruction window has a pitch of 32 with the row above and the left
// column in it (the 4x4 row above holds 8 samples, above-right included);
// the 8x8 edge array holds the filtered neighbours: byte 14 - y the left of
// row y, 15 the corner, 16..23 above, 24..31 above-right. Outputs are packed
// at the block width (chroma: U's 64 bytes, then V's).
//
// Threads: immutable after construction; shared read-only by slice threads.
#pragma once

#include <cstdint>

#include "codec/util/block_distortion.h"

namespace ns_avc {

// Returns (index << 16) | total.
using rvcIntra4x4NineFn = uint32_t (*)(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                       uint8_t* scratch, uint8_t* out);
// Returns (total << 16) | H.264 mode (2 DC, 1 horizontal, 0 vertical, 8 horizontal-up).
using rvcIntra4x4FourFn = uint32_t (*)(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                       const int32_t* costs);
// Costs vertical, horizontal, DC are replaced by the totals; returns the mode.
using rvcIntra16x16Fn = uint32_t (*)(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
// Returns (index << 16) | total.
using rvcIntra8x8NineFn = uint32_t (*)(uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch,
                                       const int32_t* costs);
// Costs DC, horizontal, vertical (read only); returns (mode << 16) + total.
using rvcIntra8x8ThreeFn = uint32_t (*)(uint8_t* out, const uint8_t* edge, const uint8_t* src,
                                        const int32_t* costs);
// Costs DC, horizontal, vertical, spare are replaced by the totals; returns
// the chroma mode (0 DC, 1 horizontal, 2 vertical).
using rvcIntraChromaFn = uint32_t (*)(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                      const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs);

// One row of the intra-cost table, entries 0..15 in table order.
struct rvcIntraCostRow {
    rvcIntra4x4NineFn Intra4x4NineSatd;
    rvcIntra4x4NineFn Intra4x4NineSad;
    rvcIntra4x4FourFn Intra4x4FourSatd;
    rvcIntra4x4FourFn Intra4x4FourSad;
    const void* reserved[4];
    rvcIntra16x16Fn Intra16x16Satd;
    rvcIntra16x16Fn Intra16x16Sad;
    rvcIntra8x8NineFn Intra8x8NineSa8d;
    rvcIntra8x8NineFn Intra8x8NineSad;
    rvcIntra8x8ThreeFn Intra8x8ThreeSa8d;
    rvcIntra8x8ThreeFn Intra8x8ThreeSad;
    rvcIntraChromaFn IntraChromaSatd;
    rvcIntraChromaFn IntraChromaSad;
};

inline constexpr int32_t kIntraCostLevels = 5;
// Rows 0..4; levels beyond 4 read row 4.
const rvcIntraCostRow& rvcIntraCostTable(uint32_t level);

// The strided searches, which no object stores: the chroma three-mode
// search and the 16x16 three-mode SATD search (selection, tie rule, mode
// numbers and cost arrays of IntraChromaSatd / IntraChromaSad and
// Intra16x16Satd) with each source, left column (one sample a row at its
// pitch) and the 8 or 16 samples above at their own places instead of in
// the reconstruction window. The chroma output is packed as the chroma
// operations' (U then V, pitch 8); the 16x16 output has its own pitch. Any
// pitch, negative included.
using rvcIntraChromaStridedFn = uint32_t (*)(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                             int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch,
                                             const uint8_t* vLeft, int64_t vLeftPitch, const uint8_t* uAbove,
                                             const uint8_t* vAbove, int32_t* costs);
using rvcIntra16x16StridedFn = uint32_t (*)(uint8_t* out, int64_t outPitch, const uint8_t* src, int64_t srcPitch,
                                            const uint8_t* left, int64_t leftPitch, const uint8_t* above,
                                            int32_t* costs);
struct rvcIntraCostStridedRow {
    rvcIntraChromaStridedFn IntraChromaSatd;
    rvcIntraChromaStridedFn IntraChromaSad;
    rvcIntra16x16StridedFn Intra16x16Satd;
};
// Rows 0..4 by the intra-cost table's levels (plain where a level has no
// form); levels beyond 4 read row 4.
const rvcIntraCostStridedRow& rvcIntraCostStridedTable(uint32_t level);

// The nine-mode order as H.264 Intra_4x4 / Intra_8x8 mode numbers.
extern const uint8_t kIntraNineModeOrder[9];

class rvcCEncDistortion : public ns_util::rvcCDistortion {
public:
    explicit rvcCEncDistortion(uint32_t flags);
    ~rvcCEncDistortion() override = default;

    // Dispatch through the table at the object's level (the slot is the caller's test).
    uint32_t Intra4x4NineSatd(const uint8_t* w, const uint8_t* s, const int32_t* c, uint8_t* t, uint8_t* o) const {
        return Row().Intra4x4NineSatd(w, s, c, t, o);
    }
    uint32_t Intra4x4NineSad(const uint8_t* w, const uint8_t* s, const int32_t* c, uint8_t* t, uint8_t* o) const {
        return Row().Intra4x4NineSad(w, s, c, t, o);
    }
    uint32_t Intra4x4FourSatd(uint8_t* o, const uint8_t* w, const uint8_t* s, const int32_t* c) const {
        return Row().Intra4x4FourSatd(o, w, s, c);
    }
    uint32_t Intra4x4FourSad(uint8_t* o, const uint8_t* w, const uint8_t* s, const int32_t* c) const {
        return Row().Intra4x4FourSad(o, w, s, c);
    }
    uint32_t Intra16x16Satd(uint8_t* o, const uint8_t* w, const uint8_t* s, int32_t* c) const {
        return Row().Intra16x16Satd(o, w, s, c);
    }
    uint32_t Intra16x16Sad(uint8_t* o, const uint8_t* w, const uint8_t* s, int32_t* c) const {
        return Row().Intra16x16Sad(o, w, s, c);
    }
    uint32_t Intra8x8NineSa8d(uint8_t* o, const uint8_t* s, const uint8_t* e, uint8_t* t, const int32_t* c) const {
        return Row().Intra8x8NineSa8d(o, s, e, t, c);
    }
    uint32_t Intra8x8NineSad(uint8_t* o, const uint8_t* s, const uint8_t* e, uint8_t* t, const int32_t* c) const {
        return Row().Intra8x8NineSad(o, s, e, t, c);
    }
    uint32_t Intra8x8ThreeSa8d(uint8_t* o, const uint8_t* e, const uint8_t* s, const int32_t* c) const {
        return Row().Intra8x8ThreeSa8d(o, e, s, c);
    }
    uint32_t Intra8x8ThreeSad(uint8_t* o, const uint8_t* e, const uint8_t* s, const int32_t* c) const {
        return Row().Intra8x8ThreeSad(o, e, s, c);
    }
    uint32_t IntraChromaSatd(uint8_t* o, const uint8_t* uw, const uint8_t* vw, const uint8_t* us, const uint8_t* vs,
                             int32_t* c) const {
        return Row().IntraChromaSatd(o, uw, vw, us, vs, c);
    }
    uint32_t IntraChromaSad(uint8_t* o, const uint8_t* uw, const uint8_t* vw, const uint8_t* us, const uint8_t* vs,
                            int32_t* c) const {
        return Row().IntraChromaSad(o, uw, vw, us, vs, c);
    }

    // Instance slots, in slot order (the 16x16 pair SAD first); null where
    // the operation is absent at this level.
    struct Slots {
        rvcIntra4x4FourFn Intra4x4FourSatd;
        rvcIntra4x4FourFn Intra4x4FourSad;
        const void* reserved[4];
        rvcIntra16x16Fn Intra16x16Sad;
        rvcIntra16x16Fn Intra16x16Satd;
        rvcIntra4x4NineFn Intra4x4NineSatd;
        rvcIntra4x4NineFn Intra4x4NineSad;
        rvcIntra8x8ThreeFn Intra8x8ThreeSa8d;
        rvcIntra8x8ThreeFn Intra8x8ThreeSad;
        rvcIntra8x8NineFn Intra8x8NineSa8d;
        rvcIntra8x8NineFn Intra8x8NineSad;
        rvcIntraChromaFn IntraChromaSatd;
        rvcIntraChromaFn IntraChromaSad;
    } slots{};

    // The base's routines by block size 0..6 (SadBySize: the form whose first
    // block is 16-byte aligned; Sa8dBySize: SATD below 8x8, SA8D from 8x8 on;
    // NeighbourSadBySize[0] is null).
    ns_util::rvcPairKernel SadBySize[7];
    ns_util::rvcPairKernel SatdBySize[7];
    ns_util::rvcPairKernel Sa8dBySize[7];
    ns_util::rvcSadCrossKernel NeighbourSadBySize[7];
    uint8_t isa_level = 0;

private:
    const rvcIntraCostRow& Row() const { return rvcIntraCostTable(isa_level); }
};

// A new object, or null when memory runs out.
rvcCEncDistortion* rvcCreateEncDistortion(uint32_t flags);

// The plain forms of the intra-cost operations (the reference of every form).
namespace intra_cost_plain {
uint32_t Intra4x4NineSatd(const uint8_t* window, const uint8_t* src, const int32_t* costs, uint8_t* scratch,
                          uint8_t* out);
uint32_t Intra4x4NineSad(const uint8_t* window, const uint8_t* src, const int32_t* costs, uint8_t* scratch,
                         uint8_t* out);
uint32_t Intra4x4FourSatd(uint8_t* out, const uint8_t* window, const uint8_t* src, const int32_t* costs);
uint32_t Intra4x4FourSad(uint8_t* out, const uint8_t* window, const uint8_t* src, const int32_t* costs);
uint32_t Intra16x16Satd(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
uint32_t Intra16x16Sad(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
uint32_t Intra8x8NineSa8d(uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch,
                          const int32_t* costs);
uint32_t Intra8x8NineSad(uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch,
                         const int32_t* costs);
uint32_t Intra8x8ThreeSa8d(uint8_t* out, const uint8_t* edge, const uint8_t* src, const int32_t* costs);
uint32_t Intra8x8ThreeSad(uint8_t* out, const uint8_t* edge, const uint8_t* src, const int32_t* costs);
uint32_t IntraChromaSatd(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow, const uint8_t* uSrc,
                         const uint8_t* vSrc, int32_t* costs);
uint32_t IntraChromaSad(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow, const uint8_t* uSrc,
                        const uint8_t* vSrc, int32_t* costs);
uint32_t IntraChromaSatdStrided(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                                int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t IntraChromaSadStrided(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                               int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                               int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t Intra16x16SatdStrided(uint8_t* out, int64_t outPitch, const uint8_t* src, int64_t srcPitch,
                               const uint8_t* left, int64_t leftPitch, const uint8_t* above, int32_t* costs);
}  // namespace intra_cost_plain

}  // namespace ns_avc
