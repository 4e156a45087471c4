// Single-pass vector forms of the intra-cost operations (enc_distortion.h):
// each builds the candidate predictions of one block from its neighbours,
// measures them against the source in the same pass, adds the costs, picks
// the winner by the operation's tie rule and writes its prediction, with the
// plain operation's results, totals and output bytes for every input. They
// read only the neighbours, source rows and edge bytes the plain operations
// read, and call nothing. Each is named after its operation and instruction
// set; the intra-cost table's row of a level holds the highest of them.
#pragma once

#include <cstdint>

namespace ns_avc::intra_cost_forms {

// SSE2: the SAD operations (four-mode 4x4, three-mode 16x16, three-mode 8x8
// and chroma), one packed SAD per mode and row group.
uint32_t rvcCEncDistortion_intra4x4_four_sad_sse2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                  const int32_t* costs);
// The four-mode 4x4 SATD search: each candidate's 4x4 Hadamard in two registers.
uint32_t rvcCEncDistortion_intra4x4_four_satd_sse2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                   const int32_t* costs);
uint32_t rvcCEncDistortion_intra16x16_sad_sse2(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
uint32_t rvcCEncDistortion_intra8x8_three_sad_sse2(uint8_t* out, const uint8_t* edge, const uint8_t* src,
                                                   const int32_t* costs);
// The three-mode 16x16 SATD from one transform of the source (the
// candidates' transforms differ from it in one row, one column or one value).
uint32_t rvcCEncDistortion_intra16x16_satd_sse2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                int32_t* costs);
uint32_t rvcCEncDistortion_intra_chroma_sad_sse2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                                 const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs);
// The chroma SATD search, both planes by the 16x16 form's shared transform.
uint32_t rvcCEncDistortion_intra_chroma_satd_sse2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                                  const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs);

// The strided searches, which no table holds: the chroma three-mode search
// (the selection, tie rule, mode numbers and cost array of the chroma
// operations, the 128-byte output packed as theirs) and the 16x16 three-mode
// SATD search (those of the 16x16 operation, the output at its own pitch),
// with each source, left column and row above at its own address and pitch
// instead of inside the reconstruction window. Any pitch, negative included.
uint32_t rvcCEncDistortion_intra_chroma_satd_strided_sse2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch,
                                                          const uint8_t* vSrc, int64_t vSrcPitch, const uint8_t* uLeft,
                                                          int64_t uLeftPitch, const uint8_t* vLeft, int64_t vLeftPitch,
                                                          const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t rvcCEncDistortion_intra_chroma_sad_strided_sse2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch,
                                                         const uint8_t* vSrc, int64_t vSrcPitch, const uint8_t* uLeft,
                                                         int64_t uLeftPitch, const uint8_t* vLeft, int64_t vLeftPitch,
                                                         const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t rvcCEncDistortion_intra_chroma_satd_strided_ssse3(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch,
                                                           const uint8_t* vSrc, int64_t vSrcPitch, const uint8_t* uLeft,
                                                           int64_t uLeftPitch, const uint8_t* vLeft, int64_t vLeftPitch,
                                                           const uint8_t* uAbove, const uint8_t* vAbove,
                                                           int32_t* costs);
uint32_t rvcCEncDistortion_intra_chroma_satd_strided_avx2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch,
                                                          const uint8_t* vSrc, int64_t vSrcPitch, const uint8_t* uLeft,
                                                          int64_t uLeftPitch, const uint8_t* vLeft, int64_t vLeftPitch,
                                                          const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t rvcCEncDistortion_intra16x16_satd_strided_avx2(uint8_t* out, int64_t outPitch, const uint8_t* src,
                                                        int64_t srcPitch, const uint8_t* left, int64_t leftPitch,
                                                        const uint8_t* above, int32_t* costs);

// SSSE3: the three-mode 16x16 SAD with the left samples broadcast by byte shuffles.
uint32_t rvcCEncDistortion_intra16x16_sad_ssse3(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                int32_t* costs);
// SSSE3: the 16x16 and chroma SATD searches as the SSE2 forms, with the
// absolute-value and byte-shuffle instructions.
uint32_t rvcCEncDistortion_intra16x16_satd_ssse3(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                 int32_t* costs);
uint32_t rvcCEncDistortion_intra_chroma_satd_ssse3(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                                   const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs);
// SSSE3: the three-mode 8x8 SA8D search from one 8x8 Hadamard of the source.
uint32_t rvcCEncDistortion_intra8x8_three_sa8d_ssse3(uint8_t* out, const uint8_t* edge, const uint8_t* src,
                                                     const int32_t* costs);
// SSSE3: the nine-mode 4x4 searches, every candidate two byte shuffles of
// the edge's two-tap and three-tap values.
uint32_t rvcCEncDistortion_intra4x4_nine_satd_ssse3(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                                    uint8_t* scratch, uint8_t* out);
uint32_t rvcCEncDistortion_intra4x4_nine_sad_ssse3(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                                   uint8_t* scratch, uint8_t* out);
// SSSE3: the nine-mode 8x8 searches on the filtered reference array, likewise.
uint32_t rvcCEncDistortion_intra8x8_nine_sa8d_ssse3(uint8_t* out, const uint8_t* src, const uint8_t* edge,
                                                    uint8_t* scratch, const int32_t* costs);
uint32_t rvcCEncDistortion_intra8x8_nine_sad_ssse3(uint8_t* out, const uint8_t* src, const uint8_t* edge,
                                                   uint8_t* scratch, const int32_t* costs);

// SSE4.1: the nine-mode searches of the SSSE3 forms with the winner picked by
// one horizontal minimum with position over eight 16-bit totals (exact for
// every total: a minimum that saturates falls back to the scalar pick).
uint32_t rvcCEncDistortion_intra4x4_nine_satd_sse41(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                                    uint8_t* scratch, uint8_t* out);
uint32_t rvcCEncDistortion_intra4x4_nine_sad_sse41(const uint8_t* window, const uint8_t* src, const int32_t* costs,
                                                   uint8_t* scratch, uint8_t* out);
uint32_t rvcCEncDistortion_intra8x8_nine_sa8d_sse41(uint8_t* out, const uint8_t* src, const uint8_t* edge,
                                                    uint8_t* scratch, const int32_t* costs);
uint32_t rvcCEncDistortion_intra8x8_nine_sad_sse41(uint8_t* out, const uint8_t* src, const uint8_t* edge,
                                                   uint8_t* scratch, const int32_t* costs);

// AVX2: the three-mode 16x16 SAD, two source rows a register.
uint32_t rvcCEncDistortion_intra16x16_sad_avx2(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
// AVX2: the 16x16 SATD search (a band of four blocks a register) and the
// chroma SATD search (U and V in the two halves of each register).
uint32_t rvcCEncDistortion_intra16x16_satd_avx2(uint8_t* out, const uint8_t* window, const uint8_t* src,
                                                int32_t* costs);
uint32_t rvcCEncDistortion_intra_chroma_satd_avx2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow,
                                                  const uint8_t* uSrc, const uint8_t* vSrc, int32_t* costs);

}  // namespace ns_avc::intra_cost_forms
