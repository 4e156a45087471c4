// CABAC streams made by hand for the decoder's tests and fuzz target: one
// SPS and PPS (entropy_coding_mode_flag 1) and an intra picture of I_PCM and
// Intra16x16 macroblocks (DC prediction, no residual, chosen mb_qp_delta)
// written with the codec's CABAC syntax writer; or a slice whose data is
// given bytes after a well-formed header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dec_test {

struct CabacCraftMb {
    bool skip = false;                    // P slices: P_Skip
    bool pcm = false;
    int32_t qpDelta = 0;                  // Intra16x16 only
    std::array<uint8_t, 384> samples{};   // I_PCM only: 256 luma, 64 Cb, 64 Cr
    // Intra16x16: the DC levels and, when luma is set, the AC levels of the
    // 16 blocks in decoding order (scan positions 1..15), all in scan order.
    std::array<int16_t, 16> dc{};
    bool luma = false;
    std::array<std::array<int16_t, 16>, 16> ac{};
};

// SPS (id 0, High, 4:2:0, frames, max_num_ref_frames 1) and PPS (id 0,
// CABAC, deblocking off by the slices) of a picture of wMbs x hMbs.
std::vector<uint8_t> CabacCraftParameterSets(int wMbs, int hMbs, bool transform8x8);

// An IDR access unit (one slice) of the given macroblocks in raster order;
// empty when the writer fails. endSlice false: the last end_of_slice_flag
// is 0 as well (the data then just stops).
std::vector<uint8_t> CabacCraftIntraPicture(int wMbs, int hMbs, int sliceQp, int idrPicId,
                                            const std::vector<CabacCraftMb>& mbs, bool endSlice = true);

struct CabacCraftSlice;

// A picture of one slice of the given macroblocks (an IDR I slice or a P
// slice as the slice record says; P pictures predict from the IDR before).
std::vector<uint8_t> CabacCraftPicture(int wMbs, int hMbs, const CabacCraftSlice& slice,
                                       const std::vector<CabacCraftMb>& mbs, bool endSlice = true);

struct CabacCraftSlice {
    bool idr = true;          // IDR I slice, else a P slice (frame_num 1)
    int32_t cabacInitIdc = 0;  // P only; written as given (3 is out of range)
    int32_t sliceQp = 26;
    int32_t firstMb = 0;
    int32_t idrPicId = 0;
    int32_t refCount = 1;      // P only: num_ref_idx_l0_active
};

// One slice NAL unit: the header, cabac_alignment_one_bits, then data as
// the slice data (emulation prevention added).
std::vector<uint8_t> CabacCraftRawSlice(int wMbs, int hMbs, const CabacCraftSlice& slice, const uint8_t* data,
                                        size_t size);

}  // namespace dec_test
