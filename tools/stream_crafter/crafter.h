// Stream crafter: writes an H.264 byte stream (SPS, PPS, one IDR picture)
// from a list of slices, each a list of macroblock decisions, through the
// codec's own writers. Deblocking is switched off in every slice, so that a
// decoder's samples are exactly the prediction plus residual of each
// macroblock. Macroblocks: I_PCM with given samples, Intra16x16 and
// Intra4x4 with coded_block_pattern 0 (prediction only).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace crafter {

enum class MbKind { Pcm, Intra16x16, Intra4x4 };

struct MbDecision {
    MbKind kind = MbKind::Pcm;
    // I_PCM: 256 luma then 64 Cb and 64 Cr samples, raster within each plane.
    std::array<uint8_t, 384> pcm{};
    int i16Mode = 0;                   // Intra16x16PredMode 0..3
    std::array<uint8_t, 16> i4Modes{};  // Intra4x4PredMode per block, blkIdx order
    int chromaMode = 0;                // intra_chroma_pred_mode 0..3
};

struct Slice {
    int firstMb = 0;
    std::vector<MbDecision> mbs;  // consecutive macroblocks from firstMb
};

struct Picture {
    int widthMbs = 1;
    int heightMbs = 1;
    bool constrainedIntra = false;
    std::vector<Slice> slices;
};

// 0 and the Annex-B bytes in *out, or a non-zero code (bad decision,
// overflow of the writer).
int32_t Craft(const Picture& picture, std::vector<uint8_t>* out);

// Reads a decision list (see stream_crafter_main.cpp) into a picture.
bool ParseDecisions(const std::string& text, Picture* picture, std::string* error);

}  // namespace crafter
