// Stream crafter: writes an H.264 byte stream (SPS, PPS, one IDR picture)
// from a list of slices, each a list of macroblock decisions, through the
// codec's own writers. Deblocking is switched off in every slice, so that a
// decoder's samples are exactly the prediction plus residual of each
// macroblock. Macroblocks: I_PCM with given samples, Intra16x16 (with or
// without residual: the DC block, the AC blocks of coded_block_pattern 15,
// chroma DC and AC) and Intra4x4 (with or without residual: 4x4 luma blocks
// by coded_block_pattern, chroma DC and AC). Slices carry their QP; the
// picture may carry six 4x4 scaling lists in its PPS (High profile then),
// and the 8x8 transform for Intra8x8 macroblocks (with or without residual:
// 8x8 luma blocks by coded_block_pattern, chroma DC and AC). An
// optional second picture (P, one reference: the first) holds P_L0
// macroblocks of 16x16, 16x8 or 8x16 partitions and P_8x8 macroblocks of
// four 8x8 sub-macroblocks, with given vector
// differences (and residual as Intra4x4 macroblocks carry it), P_Skip and
// I_PCM macroblocks; with weighted prediction each P slice carries its
// weights, and each P slice its deblocking settings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace crafter {

enum class MbKind { Pcm, Intra16x16, Intra4x4, Intra8x8, Inter, Skip };

struct MbDecision {
    MbKind kind = MbKind::Pcm;
    // I_PCM: 256 luma then 64 Cb and 64 Cr samples, raster within each plane.
    std::array<uint8_t, 384> pcm{};
    int i16Mode = 0;                   // Intra16x16PredMode 0..3
    std::array<uint8_t, 16> i4Modes{};  // Intra4x4PredMode per block, blkIdx order
    std::array<uint8_t, 4> i8Modes{};   // Intra8x8PredMode per 8x8 block (needs transform8x8)
    int chromaMode = 0;                // intra_chroma_pred_mode 0..3
    // Intra16x16 residual, levels in zig-zag scan order.
    int cbpLuma = 0;    // 0 or 15 (the AC blocks)
    int cbpChroma = 0;  // 0, 1 (DC) or 2 (DC and AC)
    std::array<int16_t, 16> lumaDc{};
    std::array<std::array<int16_t, 15>, 16> lumaAc{};  // blkIdx order, scan positions 1..15
    std::array<std::array<int16_t, 4>, 2> chromaDc{};  // Cb, Cr: c0..c3
    std::array<std::array<std::array<int16_t, 15>, 4>, 2> chromaAc{};
    // Intra4x4 and inter macroblocks: cbpLuma is the four-bit pattern of the
    // 8x8 quadrants whose 4x4 blocks carry levels (luma4x4, blkIdx order,
    // levels in zig-zag scan order); cbpChroma and the chroma levels as above.
    std::array<std::array<int16_t, 16>, 16> luma4x4{};
    // Intra8x8 macroblocks: the 8x8 blocks' levels in 8x8 zig-zag scan order
    // for the quadrants cbpLuma names (written as four interleaved 4x4 blocks).
    std::array<std::array<int16_t, 64>, 4> luma8x8{};
    // Inter: mb_type 0 (16x16), 1 (16x8), 2 (8x16) or 3 (P_8x8, four 8x8
    // sub-macroblocks of sub_mb_type 0) and each partition's vector
    // difference (x, y) in quarter samples.
    int partition = 0;
    std::array<std::array<int32_t, 2>, 4> mvd{};
};

// Explicit weights of a P slice (its one reference).
struct Weights {
    int lumaLog2Denom = 0, chromaLog2Denom = 0;
    bool luma = false, chroma = false;
    int lumaWeight = 1, lumaOffset = 0;
    std::array<int, 2> chromaWeight{1, 1}, chromaOffset{0, 0};  // Cb, Cr
};

struct Slice {
    int firstMb = 0;
    int qp = 26;  // SliceQPY (every macroblock keeps it)
    Weights weights;  // P slices of a picture with weighted prediction
    // P slices: disable_deblocking_filter_idc and the offsets (I slices are
    // always written with deblocking off).
    int deblockIdc = 1, alphaOffsetDiv2 = 0, betaOffsetDiv2 = 0;
    std::vector<MbDecision> mbs;  // consecutive macroblocks from firstMb
};

struct Picture {
    int widthMbs = 1;
    int heightMbs = 1;
    bool constrainedIntra = false;
    // Six 4x4 scaling lists (raster order: intra Y, Cb, Cr, inter Y, Cb, Cr)
    // sent in the PPS when set.
    bool scalingMatrices = false;
    // High profile with transform_8x8_mode_flag (for Intra8x8 macroblocks).
    bool transform8x8 = false;
    std::array<std::array<uint8_t, 16>, 6> lists4x4{};
    std::vector<Slice> slices;
    // The second picture's slices (none: no second picture).
    std::vector<Slice> pSlices;
    bool weightedPrediction = false;
};

// 0 and the Annex-B bytes in *out, or a non-zero code (bad decision,
// overflow of the writer).
int32_t Craft(const Picture& picture, std::vector<uint8_t>* out);

// Reads a decision list (see stream_crafter_main.cpp) into a picture.
bool ParseDecisions(const std::string& text, Picture* picture, std::string* error);

}  // namespace crafter
