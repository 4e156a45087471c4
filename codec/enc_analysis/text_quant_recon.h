// Analysis and reconstruction of the screen-content text macroblock: per
// plane (luma 16x16, chroma 8x8) a set of flat lines (rows or columns, each a
// constant or a linear ramp) and a small palette for the other samples, each
// sample taking its palette colour or, between text macroblocks, the nearer
// of that colour and its reconstructed neighbours. Fills the plane's
// text-block record for the syntax writer and writes the reconstruction.
//
// Threads: one object per mode decision, used from its slice thread.
#pragma once

#include <cstdint>

#include "codec/util/result.h"

namespace ns_avc {

struct rvcScTextBlock {
    int32_t palette_size = 0;
    uint8_t reserved[256] = {};  // not written here
    uint8_t palette[256] = {};
    uint8_t line_value_count = 0;
    uint8_t line_value_map[256] = {};  // sample value -> flat-line value index, 0xFF none
    int16_t line_delta[16] = {};       // per flat line: its value minus the predictor
    int16_t ramp_delta[16] = {};       // per flat line: last - first for a ramp, 0 for a constant
    uint8_t direction = 2;             // 0 rows, 1 columns, 2 no flat lines
    uint16_t flat_mask = 0;
    uint8_t flat_count = 0;
    uint8_t first_flat = 0;
    uint8_t all_predicted = 0;
    uint8_t no_ramp = 0;
    uint8_t single_value = 0;
};

// What the mode decision shares with the analysis.
struct rvcScTextContext {
    int64_t luma_stride = 0;           // of the output picture
    rvcScTextBlock* blocks = nullptr;  // three: Y, Cb, Cr
    int32_t left_text = 0;             // the left macroblock is a text macroblock
    int32_t upper_text = 0;            // the upper one is
};

// Tolerances by QP: luma (merge a, flat 2a) and chroma (merge b, flat 2b).
extern const uint8_t kTextLumaTolerance[52];
extern const uint8_t kTextChromaTolerance[52];

namespace text_quant_error {
inline constexpr ns_util::rvcResult kMemory = static_cast<ns_util::rvcResult>(0xFF49FFEFu);
}

// The line kernels a CPU word chooses: SSE2 forms with bit 0x1, the SSE4.1
// line ranges with bit 0x8 (the clamped sums stay SSE2), plain otherwise.
struct rvcTextLineKernels {
    uint32_t (*LineRanges16x16)(const uint8_t* block, int64_t stride, int32_t threshold, uint16_t* flatCounts,
                                uint8_t* ranges);
    uint32_t (*LineRanges8x8)(const uint8_t* block, int64_t stride, int32_t threshold, uint16_t* flatCounts,
                              uint8_t* ranges);
    uint32_t (*ClampSum16x16)(const uint8_t* ranges, int32_t threshold);
    uint32_t (*ClampSum8x8)(const uint8_t* ranges, int32_t threshold);
};
rvcTextLineKernels rvcSelectTextLineKernels(uint32_t cpuWord);

// The lowest set bit of the low 16 bits (BSF), 255 when there is none.
uint32_t rvc_bsf32(uint32_t mask);

// One plane under analysis: the source block (size x size, contiguous), the
// chosen direction (0 rows, 1 columns, 2 none) and flat lines, the palette
// with each colour's sample count, and the map of sample values to colours.
struct rvcTextPlane {
    const uint8_t* src = nullptr;
    int32_t size = 16, lg = 4;
    int32_t dir = 2;
    uint32_t mask = 0;
    int32_t count = 0;
    int32_t first = 0;
    int32_t paletteCount = 0;
    uint8_t palette[256] = {};
    int32_t colourCount[256] = {};
    uint8_t map[256] = {};
    // Sample k of line i in the chosen direction (rows when there is none).
    uint8_t Sample(int32_t line, int32_t k) const { return dir == 1 ? src[k * size + line] : src[line * size + k]; }
};

// The analysis's routines in the order of its slots.
using rvcTextFlatLinesFn = void (*)(rvcTextPlane* plane);
using rvcTextMapLineFn = void (*)(uint8_t* out, int64_t outStep, const uint8_t* src, int64_t srcStep,
                                  const uint8_t* map, int32_t n, int64_t upOffset, int32_t paletteCount);
using rvcTextLineRangesFn = uint32_t (*)(const uint8_t* block, int64_t stride, int32_t threshold, uint16_t* flatCounts,
                                         uint8_t* ranges);
using rvcTextClampSumFn = uint32_t (*)(const uint8_t* ranges, int32_t threshold);
using rvcTextBitFn = uint32_t (*)(uint32_t mask);

// Six operations per SIMD level (0 plain; 1 SSE2; 2 SSE2 sums and SSE4.1
// line ranges), the table the analysis calls through.
struct rvcTextKernelRow {
    rvcTextClampSumFn ClampSum8x8;
    rvcTextClampSumFn ClampSum16x16;
    rvcTextLineRangesFn LineRanges8x8;
    rvcTextLineRangesFn LineRanges16x16;
    rvcTextBitFn PopCount16;
    rvcTextBitFn LowestSetBit16;
};
// The level table `rvc_tqr_level_table`, rows by isaLevelCount.
const rvcTextKernelRow& rvc_tqr_level_table(uint32_t level);

class rvcCEncTextQuantRecon {
public:
    rvcCEncTextQuantRecon(uint32_t instanceId, ns_util::rvcResult* result, uint32_t cpuWord, rvcScTextContext* context);
    virtual ~rvcCEncTextQuantRecon();
    rvcCEncTextQuantRecon(const rvcCEncTextQuantRecon&) = delete;
    rvcCEncTextQuantRecon& operator=(const rvcCEncTextQuantRecon&) = delete;

    // plane 0 luma, 1 Cb, 2 Cr; out: the block's place in the output picture.
    ns_util::rvcResult AnalyzeBlock(uint8_t* out, const uint8_t* src, int32_t plane, uint8_t mergeTolerance,
                                    uint8_t flatTolerance);
    int32_t palette_size() const { return paletteSize_; }
    // The number of the SSE2 and SSE4.1 bits of the CPU word (0..2).
    uint8_t simd_level() const { return isaLevelCount_; }

    // Plain kernels: (column mask << 16) | row mask of the lines whose range
    // (maximum - minimum) is at most the threshold; flatCounts[0] and
    // flatCounts[1] receive the numbers of flat (range 0) rows and columns,
    // stored by every form, so the caller need not clear them; the ranges go
    // to `ranges` (16: rows 0-15, columns 16-31; 8: rows 0-7, columns 8-15).
    // ClampSum: (column sum << 16) | row sum of min(range, threshold + 1),
    // threshold 0..254. LowestSetBit16 gives 255 for 0.
    static uint32_t LineRanges16x16(const uint8_t* block, int64_t stride, int32_t threshold, uint16_t* flatCounts,
                                    uint8_t* ranges);
    static uint32_t LineRanges8x8(const uint8_t* block, int64_t stride, int32_t threshold, uint16_t* flatCounts,
                                  uint8_t* ranges);
    static uint32_t ClampSum16x16(const uint8_t* ranges, int32_t threshold);
    static uint32_t ClampSum8x8(const uint8_t* ranges, int32_t threshold);
    static uint32_t PopCount16(uint32_t mask);
    static uint32_t LowestSetBit16(uint32_t mask);

    // Lines (rows, columns, or every row of a plane without flat lines,
    // which then turns to rows) whose samples all map to one colour become
    // flat; that colour loses the line's samples.
    static void FlatRowsMasked(rvcTextPlane* plane);
    static void FlatColsMasked(rvcTextPlane* plane);
    static void FlatRowsAll(rvcTextPlane* plane);
    // One line of n samples: out[k] = map[src[k]] (plain), or the nearer of
    // that colour, the reconstructed sample of the previous line (at
    // upOffset from out[k]) and the previous reconstructed sample of this
    // line (out[-outStep] for the first), with more than two colours (smooth).
    static void MapLine(uint8_t* out, int64_t outStep, const uint8_t* src, int64_t srcStep, const uint8_t* map,
                        int32_t n, int64_t upOffset, int32_t paletteCount);
    static void MapLinePredicted(uint8_t* out, int64_t outStep, const uint8_t* src, int64_t srcStep, const uint8_t* map,
                                 int32_t n, int64_t upOffset, int32_t paletteCount);
    // The palette from the values sorted by count (descending, equal counts
    // by ascending value) and their counts; returns the number of colours.
    static int32_t MergeColours(const uint8_t* sorted, const int32_t* hist, int32_t n, int32_t merge, uint8_t* palette);

    // The routine slots, in order (plain routines, replaced by the forms the
    // CPU word allows: SSE2 5-8, SSE4.1 5-6, POPCNT 9, the family bit 10).
    struct Slots {
        rvcTextFlatLinesFn FlatRowsMasked;
        rvcTextFlatLinesFn FlatColsMasked;
        rvcTextFlatLinesFn FlatRowsAll;
        rvcTextMapLineFn MapLine;
        rvcTextMapLineFn MapLinePredicted;
        rvcTextLineRangesFn LineRanges8x8;
        rvcTextLineRangesFn LineRanges16x16;
        rvcTextClampSumFn ClampSum8x8;
        rvcTextClampSumFn ClampSum16x16;
        rvcTextBitFn PopCount16;
        rvcTextBitFn LowestSetBit16;
    };
    Slots slots{FlatRowsMasked,  FlatColsMasked, FlatRowsAll,   MapLine,    MapLinePredicted, LineRanges8x8,
                LineRanges16x16, ClampSum8x8,    ClampSum16x16, PopCount16, LowestSetBit16};

private:
    // The flat lines' values, ramps and deltas into the record and the output.
    void CodeFlatLines(const rvcTextPlane& plane, uint8_t* out, int64_t os, rvcScTextBlock* rec) const;
    // The other lines from the palette (smooth between text macroblocks).
    void MapPalette(uint8_t* out, int64_t os, const rvcTextPlane& plane, bool smooth) const;

    rvcScTextContext* ctx_;
    uint32_t instanceId_;
    uint8_t isaLevelCount_ = 0;
    uint8_t* analysisScratch_ = nullptr;  // the line ranges (32 bytes, 32-byte aligned)
    int32_t paletteSize_ = 0;
};

rvcCEncTextQuantRecon* rvcCreateEncTextQuantRecon(uint32_t instanceId, ns_util::rvcResult* result, uint32_t cpuWord,
                                                  rvcScTextContext* context);

}  // namespace ns_avc
