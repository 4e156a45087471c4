// The H.264 buffers of DirectX Video Acceleration in their byte-packed
// layouts: picture parameters (1040 bytes), inverse-quantisation matrices
// (224), the short (10) and long (864) slice-control entries and the status
// record (12). Bit fields of the picture parameters are kept as one word with
// named accessors so that the layout does not depend on the compiler's
// bit-field order.
#pragma once

#include <cstdint>

namespace ns_codec {

#pragma pack(push, 1)

// A value of 0xFF marks an unused entry: the code that fills the reference lists writes it first
// and then overwrites the slots it needs.
struct rvcDxvaPicEntry {
    uint8_t bPicEntry;  // Index7Bits | AssociatedFlag << 7
    // Only seven bits of the index survive, and the cast to one byte drops everything but the
    // lowest bit of the flag. Make(5, 1) gives 0x85 and Make(5, 0) gives 0x05.
    static uint8_t Make(uint32_t index, uint32_t associated) { return uint8_t((index & 0x7F) | (associated << 7)); }
};

// SubmitPicture copies this structure to the device as raw bytes, so the order and width of the
// fields are the interface itself.
struct rvcDxvaPicParamsH264 {
    uint16_t wFrameWidthInMbsMinus1;
    uint16_t wFrameHeightInMbsMinus1;
    rvcDxvaPicEntry CurrPic;
    uint8_t num_ref_frames;
    uint16_t wBitFields;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint16_t Reserved16Bits;
    uint32_t StatusReportFeedbackNumber;
    // Slot k here belongs with slot k of FieldOrderCntList and FrameNumList, bit k of
    // NonExistingFrameFlags and bits 2k and 2k+1 of UsedForReferenceFlags. They must be filled
    // with the same k.
    rvcDxvaPicEntry RefFrameList[16];
    int32_t CurrFieldOrderCnt[2];
    int32_t FieldOrderCntList[16][2];
    int8_t pic_init_qs_minus26;
    int8_t chroma_qp_index_offset;
    int8_t second_chroma_qp_index_offset;
    uint8_t ContinuationFlag;
    int8_t pic_init_qp_minus26;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    uint8_t Reserved8BitsA;
    uint16_t FrameNumList[16];
    // Two bits per slot, one for each field. A frame in slot 2 used as a whole sets 3 << 4, which
    // is 0x30; slot 15 takes the top two bits.
    uint32_t UsedForReferenceFlags;
    uint16_t NonExistingFrameFlags;
    uint16_t frame_num;
    uint8_t log2_max_frame_num_minus4;
    uint8_t pic_order_cnt_type;
    uint8_t log2_max_pic_order_cnt_lsb_minus4;
    uint8_t delta_pic_order_always_zero_flag;
    uint8_t direct_8x8_inference_flag;
    uint8_t entropy_coding_mode_flag;
    uint8_t pic_order_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t slice_group_map_type;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint8_t Reserved8BitsB;
    uint16_t slice_group_change_rate_minus1;
    uint8_t SliceGroupMap[810];
};

// Bit positions inside wBitFields (low bit first).
namespace dxvabits {
// The two-bit values take their own position and the next one, so chroma_format_idc covers bits 4
// and 5 and RefPicFlag starts at 6. Together the fields fill all 16 bits.
inline constexpr int field_pic_flag = 0, MbaffFrameFlag = 1, residual_colour_transform_flag = 2,
                     sp_for_switch_flag = 3, chroma_format_idc = 4 /* 2 bits */, RefPicFlag = 6,
                     constrained_intra_pred_flag = 7, weighted_pred_flag = 8, weighted_bipred_idc = 9 /* 2 bits */,
                     MbsConsecutiveFlag = 11, frame_mbs_only_flag = 12, transform_8x8_mode_flag = 13,
                     MinLumaBipredSize8x8Flag = 14, IntraPicFlag = 15;
}  // namespace dxvabits

// Six lists of 16 and two of 64 bytes make 96 + 128 = 224. FillQmatrix stores the entries in
// zigzag order.
struct rvcDxvaQmatrixH264 {
    uint8_t bScalingLists4x4[6][16];
    uint8_t bScalingLists8x8[2][64];
};

// Entries lie 10 bytes apart in the array; natural alignment would pad each to 12.
struct rvcDxvaSliceH264Short {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
};

struct rvcDxvaSliceH264Long {
    uint32_t BSNALunitDataLocation;
    uint32_t SliceBytesInBuffer;
    uint16_t wBadSliceChopping;
    uint16_t first_mb_in_slice;
    uint16_t NumMbsForSlice;
    uint16_t BitOffsetToSliceData;
    uint8_t slice_type;
    uint8_t luma_log2_weight_denom;
    uint8_t chroma_log2_weight_denom;
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t num_ref_idx_l1_active_minus1;
    int8_t slice_alpha_c0_offset_div2;
    int8_t slice_beta_offset_div2;
    uint8_t Reserved8Bits;
    // Entries hold a position in RefFrameList, not a surface index; the first subscript is the
    // list number.
    rvcDxvaPicEntry RefPicList[2][32];
    // Subscripts are list, entry, component (luma, then the two chroma planes) and weight or
    // offset. This array alone takes 2 * 32 * 3 * 2 * 2 = 768 of the 864 bytes.
    int16_t Weights[2][32][3][2];
    int8_t slice_qs_delta;
    int8_t slice_qp_delta;
    uint8_t redundant_pic_cnt;
    uint8_t direct_spatial_mv_pred_flag;
    uint8_t cabac_init_idc;
    uint8_t disable_deblocking_filter_idc;
    uint16_t slice_id;
};

struct rvcDxvaStatusH264 {
    uint32_t StatusReportFeedbackNumber;
    rvcDxvaPicEntry CurrPic;
    uint8_t field_pic_flag;
    uint8_t bDXVA_Func;
    uint8_t bBufType;
    uint8_t bStatus;
    uint8_t bReserved8Bits;
    uint16_t wNumMbsAffected;
};

#pragma pack(pop)

static_assert(sizeof(rvcDxvaPicParamsH264) == 1040);
static_assert(sizeof(rvcDxvaQmatrixH264) == 224);
static_assert(sizeof(rvcDxvaSliceH264Short) == 10);
static_assert(sizeof(rvcDxvaSliceH264Long) == 864);
static_assert(sizeof(rvcDxvaStatusH264) == 12);

// The published names of the same byte-packed layouts.
using DXVA_PicEntry_H264 = rvcDxvaPicEntry;
using DXVA_PicParams_H264 = rvcDxvaPicParamsH264;
using DXVA_Qmatrix_H264 = rvcDxvaQmatrixH264;
using DXVA_Slice_H264_Short = rvcDxvaSliceH264Short;
using DXVA_Slice_H264_Long = rvcDxvaSliceH264Long;
using DXVA_Status_H264 = rvcDxvaStatusH264;
static_assert(sizeof(DXVA_PicEntry_H264) == 1);

}  // namespace ns_codec
