// Single-pass vector forms of the intra-cost operations (enc_distortion.h):
// each builds the candidate predictions of one block from its neighbours,
// measures them against the source in the same pass, adds the costs, picks
// the winner by the operation's tie rule and writes its prediction, with the
// plain operation's results, totals and output bytes for every input. They
// read only the neighbours, source rows and edge bytes the plain operations
// read, and call nothing. The operations without a form here stay composed
// from the intra and distortion kernels of their level.
#pragma once

#include <cstdint>

namespace ns_avc::intra_cost_forms {

// SSE2: the SAD operations (four-mode 4x4, three-mode 16x16, three-mode 8x8
// and chroma), one packed SAD per mode and row group.
uint32_t Intra4x4FourSadSse2(uint8_t* out, const uint8_t* window, const uint8_t* src, const int32_t* costs);
// The four-mode 4x4 SATD search: each candidate's 4x4 Hadamard in two registers.
uint32_t Intra4x4FourSatdSse2(uint8_t* out, const uint8_t* window, const uint8_t* src, const int32_t* costs);
uint32_t Intra16x16SadSse2(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
uint32_t Intra8x8ThreeSadSse2(uint8_t* out, const uint8_t* edge, const uint8_t* src, const int32_t* costs);
// The three-mode 16x16 SATD from one transform of the source (the
// candidates' transforms differ from it in one row, one column or one value).
uint32_t Intra16x16SatdSse2(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
uint32_t IntraChromaSadSse2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow, const uint8_t* uSrc,
                            const uint8_t* vSrc, int32_t* costs);
// The chroma SATD search, both planes by the 16x16 form's shared transform.
uint32_t IntraChromaSatdSse2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow, const uint8_t* uSrc,
                             const uint8_t* vSrc, int32_t* costs);

// The strided searches, which no table holds: the chroma three-mode search
// (the selection, tie rule, mode numbers and cost array of the chroma
// operations, the 128-byte output packed as theirs) and the 16x16 three-mode
// SATD search (those of the 16x16 operation, the output at its own pitch),
// with each source, left column and row above at its own address and pitch
// instead of inside the reconstruction window. Any pitch, negative included.
uint32_t IntraChromaSatdStridedSse2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                    int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                                    int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t IntraChromaSadStridedSse2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                   int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                                   int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t IntraChromaSatdStridedSsse3(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                     int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                                     int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t IntraChromaSatdStridedAvx2(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                    int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                                    int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs);
uint32_t Intra16x16SatdStridedAvx2(uint8_t* out, int64_t outPitch, const uint8_t* src, int64_t srcPitch,
                                   const uint8_t* left, int64_t leftPitch, const uint8_t* above, int32_t* costs);

// SSSE3: the three-mode 16x16 SAD with the left samples broadcast by byte shuffles.
uint32_t Intra16x16SadSsse3(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
// SSSE3: the 16x16 and chroma SATD searches as the SSE2 forms, with the
// absolute-value and byte-shuffle instructions.
uint32_t Intra16x16SatdSsse3(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
uint32_t IntraChromaSatdSsse3(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow, const uint8_t* uSrc,
                              const uint8_t* vSrc, int32_t* costs);
// SSSE3: the three-mode 8x8 SA8D search from one 8x8 Hadamard of the source.
uint32_t Intra8x8ThreeSa8dSsse3(uint8_t* out, const uint8_t* edge, const uint8_t* src, const int32_t* costs);
// SSSE3: the nine-mode 4x4 searches, every candidate two byte shuffles of
// the edge's two-tap and three-tap values (they also serve level 3).
uint32_t Intra4x4NineSatdSsse3(const uint8_t* window, const uint8_t* src, const int32_t* costs, uint8_t* scratch,
                               uint8_t* out);
uint32_t Intra4x4NineSadSsse3(const uint8_t* window, const uint8_t* src, const int32_t* costs, uint8_t* scratch,
                              uint8_t* out);
// SSSE3: the nine-mode 8x8 searches on the filtered reference array, likewise
// (they also serve level 3).
uint32_t Intra8x8NineSa8dSsse3(uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch,
                               const int32_t* costs);
uint32_t Intra8x8NineSadSsse3(uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch,
                              const int32_t* costs);

// AVX2: the three-mode 16x16 SAD, two source rows a register.
uint32_t Intra16x16SadAvx2(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
// AVX2: the 16x16 SATD search (a band of four blocks a register) and the
// chroma SATD search (U and V in the two halves of each register).
uint32_t Intra16x16SatdAvx2(uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs);
uint32_t IntraChromaSatdAvx2(uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow, const uint8_t* uSrc,
                             const uint8_t* vSrc, int32_t* costs);

}  // namespace ns_avc::intra_cost_forms
