// The special method (video-processing algorithm 26): a toolbox of picture
// operations for virtual backgrounds and face framing. Process does nothing;
// the work is reached through Control(sub-operation, a, b), where b points
// to a slot holding the second block's pointer (*b below), and SetParam
// stores the pictures and records later sub-operations use.
//
//   SetParam 2   background picture (converted to I420 when it is not)
//            6   rvcVppMaskRecord, copied
//            12  placement rectangle, copied
//            13  auxiliary mask picture, held by pointer
//            21..23  local blending's rotation, overlay, rectangle (blend_local.h)
//   Control  0   block map from a mask         a: rvcVppMaskRecord  *b: rvcVppBlockMap
//            4   fit a rectangle into a frame  a: int32 W, H        *b: int32 rect[4]
//            14  crop to fill                  a, *b: pictures
//            15  alpha composite               a: foreground, alpha (0xd00), background; *b: output
//            16  composite over a fill colour  a, *b: I420 pictures; the stored mask record
//            17  fit with black bars           a, *b: single planes (0xd00)
//            18, 19  one RGB colour to limited / full-range YUV  a, *b: 3 bytes
//            20  remap face rectangles          a: int32 S[4], D[4], F[4]  *b: rvcVppFaceList
//            24  local blending in place        a: I420 picture
//            29  un-premultiply                 a: PBGRA / PRGBA  *b: BGRA / RGBA
//            7   erase outside the stored mask  a: picture the mask record covers;
//                *b: I420 picture, cleared where the (eroded) mask is 0; the
//                record is used once
//            10  block-map fill                 a: I420 (or converted) picture whose
//                extension word 8 is a rvcVppSegmentInfo; *b: mask plane (blockmap_helper.h)
//   Background compositing (special_composite.cpp). a is the person picture
//   (converted to I420 when it is not), *b the I420 output; the background
//   of SetParam 2 is copied into *b's crop and the person laid over it at
//   the placement rectangle, blended through a mask scaled to the rectangle:
//            1   composite over the background  a and *b carry a rvcVppSegmentInfo
//                in extension word 8: its fill flag selects the block map helper's
//                mask, a missing block map the green key of the person picture,
//                equal map ids the block map (blocks copied whole), other ids no
//                mask at all
//            3   composite with a mask plane    a's extension word 5 is a
//                rvcVppMaskRecord of a's crop size
//            9   mask only                      as 1, but *b's plane 0 receives
//                the mask (or 255 / 0 over the plane when the map ids differ)
//            8   mask and picture                as 9, but *b is I420 and its plane 0
//                holds two layers of stride x height bytes: the mask (at *b's
//                crop) and then the person picture's luma (scaled to the crop);
//                the picture's chroma goes to planes 1 and 2
//            11  composite with the auxiliary mask of SetParam 13 at the
//                rectangle of SetParam 12
//   With the block map, person pictures small against the rectangle take a
//   refined block mask (special_refine.cpp) and are blended; larger ones get
//   whole blocks. Every other op answers 0.
//
// Kernels in special_kernels.h. Threads: one call at a time per object; the
// scalers it owns may use their own pools.
#pragma once

#include "codec/util/thread_pool.h"
#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/matting.h"
#include "vpp/special_kernels.h"
#include "vpp/upsample_bilinear.h"
#include "vpp/upsample_scaler.h"
#include "vpp/vpp_algo_base.h"
#include "vpp/work_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCBlendLocal;

// The 80-byte mask record (SetParam 6, sub-operation 0).
struct rvcVppMaskRecord {
    int32_t rect[4];  // x, y, width, height
    int32_t mask_width, mask_height, mask_stride, reserved0;
    uint8_t* mask;  // 255 = foreground
    int32_t erodeRadius;
    int32_t mode;  // 2: three-level map and colour fill
    uint8_t reserved1[16];
    int32_t aspect_width, aspect_height;
    uint8_t fill_y, fill_u, fill_v, reserved2[5];
};
static_assert(sizeof(rvcVppMaskRecord) == 80 && offsetof(rvcVppMaskRecord, mask) == 32 &&
              offsetof(rvcVppMaskRecord, mode) == 44 && offsetof(rvcVppMaskRecord, fill_y) == 72);

// One byte per block; block width and height both -1: no map.
struct rvcVppBlockMap {
    int32_t columns, rows, block_width, block_height;
    uint8_t* data;
};

// A segmentation record, reached through word 8 of a picture's extension.
struct rvcVppSegmentInfo {
    int32_t rect[4];  // x, y, width, height
    rvcVppBlockMap map;
    int32_t erodeRadius;
    int32_t mapId;  // -1: none
    int32_t reference_width, reference_height;
    uint8_t reserved[8];
    uint8_t fill_y, fill_u, fill_v, fill;  // fill 1: fill the background blocks
    uint8_t reserved2[4];
};
static_assert(sizeof(rvcVppSegmentInfo) == 72 && offsetof(rvcVppSegmentInfo, map) == 16 &&
              offsetof(rvcVppSegmentInfo, mapId) == 44 && offsetof(rvcVppSegmentInfo, fill_y) == 64);

class rvcCBlockMapHelper;

// A thread routine by its kind, but it never runs jobs: Run answers 0, its
// pool wrapper is never given work and parameter 0x70001 is not taken.
class rvcCSpecialMethod : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 26;
    static constexpr int32_t kFormatGrey = ns_util::VIDEOFMT_GREY;

    static rvcCSpecialMethod* Create(uint32_t cpu_word);
    explicit rvcCSpecialMethod(uint32_t cpu_word);
    ~rvcCSpecialMethod() override;
    rvcCSpecialMethod(const rvcCSpecialMethod&) = delete;
    rvcCSpecialMethod& operator=(const rvcCSpecialMethod&) = delete;

    rvcResult Process(const rvcVppPicDesc*, const rvcVppPicDesc*) override { return 0; }
    rvcResult SetParam(int32_t param, void* value) override;
    rvcResult Control(int32_t op, void* a, void* b) override;
    rvcResult Run(void*) override { return 0; }

    // For tests: the background in use (null when none), how often the fill
    // picture of sub-operation 16 was drawn, the form of the kernels.
    const rvcVppPicDesc* background() const { return background_; }
    int32_t fills_drawn() const { return fills_drawn_; }
    const char* kernel_form() const { return form_name_; }
    const kernels::special::table& table() const { return *table_; }
    rvcCBlendLocal* blend_local() const { return blend_local_.get(); }

private:
    rvcResult EnsureScalers();
    rvcResult Scale(const rvcVppPicDesc& in, const rvcVppPicDesc& out);
    rvcResult FitWithBars(const rvcVppPicDesc& in, const rvcVppPicDesc& out);
    rvcResult CropToFill(const rvcVppPicDesc& in, const rvcVppPicDesc& out);
    rvcResult EnsureBlendLocal();

    rvcResult BlockMapFromMask(const rvcVppMaskRecord& rec, rvcVppBlockMap& map);
    rvcResult AlphaComposite(const rvcVppPicDesc* three, const rvcVppPicDesc& out);
    rvcResult CompositeOverFill(const rvcVppPicDesc& in, const rvcVppPicDesc& out);
    rvcResult RemapFaces(const int32_t* rects, void* list);
    rvcResult Unpremultiply(const rvcVppPicDesc& in, const rvcVppPicDesc& out);
    rvcResult ConvertInput(const rvcVppPicDesc& in);
    rvcResult BlockMapFill(const rvcVppPicDesc& in, const rvcVppPicDesc& out);
    rvcResult EraseOutsideMask(const rvcVppPicDesc& in, const rvcVppPicDesc& out);
    rvcResult ReorderMap(const rvcVppBlockMap& map, rvcVppBlockMap& row_major);
    rvcResult ErodeHalf(uint8_t* half, int32_t hw, int32_t hh, int32_t radius);

    // Background compositing (special_composite.cpp).
    rvcResult CompositeSegmented(const rvcVppPicDesc& a, rvcVppPicDesc& out, int32_t op);
    rvcResult CompositeWithMask(const rvcVppPicDesc& a, const rvcVppPicDesc& out);
    rvcResult MaskAndPicture(const rvcVppPicDesc& a, const rvcVppPicDesc& out);
    rvcResult CompositeAuxMask(const rvcVppPicDesc& a, const rvcVppPicDesc& out);
    rvcResult CheckPlacement(bool even_origin = true) const;
    rvcResult CheckRectInside(const rvcVppPicDesc& out) const;
    rvcResult CopyBackground(const rvcVppPicDesc& out);
    rvcResult KeyMask(const rvcVppPicDesc& person, uint8_t* dst, int64_t dst_stride, int32_t radius);
    rvcResult BlockMask(const rvcVppBlockMap& row_major, uint8_t* dst, int32_t w, int32_t h);
    rvcResult PersonAtRect(const rvcVppPicDesc& person, rvcVppPicDesc& at_rect);
    rvcResult SoftComposite(const rvcVppPicDesc& person, const rvcVppPicDesc& mask, const rvcVppPicDesc& out,
                            bool copy_background);
    rvcResult BlockComposite(const rvcVppBlockMap& row_major, const rvcVppPicDesc& person, const rvcVppPicDesc& out);
    rvcResult ScaledBlockMask(const rvcVppBlockMap& row_major, int32_t rw, int32_t rh, int32_t pw, int32_t ph,
                              uint8_t* mask);
    rvcResult BackgroundUnderRect(const rvcVppPicDesc& bg);
    rvcResult RefinedMask(const rvcVppBlockMap& row_major, const rvcVppPicDesc& person, uint8_t* mask);

    ns_util::rvcCThreadMgrWrapper threads_;
    uint32_t cpu_word_;
    const kernels::special::table* table_;
    const char* form_name_;
    std::unique_ptr<rvcCUpsample> upsampler_;
    std::unique_ptr<rvcCBilinear> downscaler_;
    std::unique_ptr<rvcCMatting> matting_;
    std::unique_ptr<rvcCUpSampleBilinear> upscaler_;
    std::unique_ptr<rvcCColorSpaceCvt> converter_;
    std::unique_ptr<rvcCBlendLocal> blend_local_;
    std::unique_ptr<rvcCBlockMapHelper> block_map_helper_;

    // The background in use: the caller's I420 descriptor, or own_background_.
    const rvcVppPicDesc* background_ = nullptr;
    rvcVppPicDesc own_background_;
    work_buffer background_buf_;
    const rvcVppPicDesc* aux_mask_ = nullptr;
    int32_t placement_[4] = {0, 0, 0, 0};
    rvcVppMaskRecord mask_record_{};
    bool mask_record_set_ = false;

    work_buffer mask_buf_;   // sub-operation 0
    rvcVppPicDesc current_;  // the current input, in I420
    work_buffer convert_buf_;
    work_buffer map_buf_;        // the block map in row-major order
    work_buffer erase_buf_;      // sub-operation 7: half and full masks, erosion tiles
    work_buffer work_buf_;       // I420 work picture (sub-operation 16)
    work_buffer erode_buf_;      // the erosion's padded source and tiles
    work_buffer person_buf_;     // the person picture at the placement rectangle
    work_buffer rect_mask_buf_;  // a mask at the placement rectangle
    work_buffer key_buf_;        // the green key at half resolution
    work_buffer key_full_buf_;   // a mask of the person's size
    work_buffer refine_buf_;     // the refined mask's integral tables, background and block records
    uint8_t fill_colour_[3] = {0, 0, 0};
    int64_t fill_size_ = -1;
    int32_t fills_drawn_ = 0;
};

}  // namespace ns_vpp
