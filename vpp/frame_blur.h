// Frame blur (video-processing algorithm 33): a strong blur of a picture,
// made on a 128x72 working copy so its cost hardly depends on the picture
// size. The copy is blurred twice on luma and once on each chroma plane with
// a separable 5-tap mean in which every pixel counts with the weight
// 256 - mask, so a person under the mask does not bleed into the blurred
// background (kernels in frame_blur_kernels.h); the bilinear up-sampler
// brings the result back to full size.
//
// Two modes, each set up by a SetParam before the one Process it lasts for:
//   mask (param 0, a 0xd00 plane of the input's crop size, 255 = person):
//     the output is the input with its background blurred, each pixel
//     (in x a + blur x (255 - a) + 128) >> 8 by the mask value a (matting's
//     composite); inputs I420 or NV12, the output I420;
//   whole frame (param 3, the int 1): the output is the blurred input,
//     scaled to the output's crop, in I420; inputs I420, YV12, NV12, NV21,
//     I444, packed 4:2:2 or 24- and 32-bit RGB, whose crop lies inside the
//     picture and whose strides hold a row.
// Param 1 (a 256x144 0xd00 weight mask) and param 2 (an I420 picture to blur
// instead of the converted input) replace a stage of the next Process;
// param 4 (an int, the caller's rotation code) is kept and not used.
//
// Threads: the owner's thread only; one Process at a time. Pictures given to
// SetParam must stay valid and unchanged until the Process that uses them
// returns.
#pragma once

#include "vpp/frame_blur_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCBilinear;
class rvcCUpSampleBilinear;
class rvcCColorSpaceCvt;
class rvcCMatting;

// Fills the two-value border of a 16-bit array of rows of w + 4 values whose
// w x h interior starts at (2, 2): the two values left and right of a row
// repeat its first and last, then the two rows above and below repeat the
// first and last padded rows.
void rvc_pad2_u16(uint16_t* array, int32_t w, int32_t h);

// The frame blur's own pictures, each with crop (0, 0, width, height), luma
// stride = width and chroma strides = width / 2: the I420 input copy and
// the full-size blurred picture (W x H, over the two full-size buffers), the
// 256 x 144 mid picture and 128 x 72 small picture (I420), and the 256 x 144
// and 128 x 72 masks (single 8-bit planes).
struct rvcFrameBlurPictures {
    rvcVppPicDesc input_copy{}, mid{}, small{}, mask256{}, mask128{}, full_blur{};
};

class rvcCFrameBlur : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 33;
    static constexpr int32_t kParamMask = 0, kParamWeightMask = 1, kParamSource = 2, kParamWholeFrame = 3,
                             kParamRotation = 4;
    // The working picture.
    static constexpr int32_t kSmallW = 128, kSmallH = 72;

    static rvcCFrameBlur* Create(uint32_t cpu_word);
    explicit rvcCFrameBlur(uint32_t cpu_word);
    ~rvcCFrameBlur() override;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;

    // The blurred working picture of the last Process (128x72 I420, rows
    // back to back), for tests.
    const uint8_t* small_picture() const { return small_.get(); }
    // The pictures laid out over the buffers (empty until the first Process
    // allocates them).
    const rvcFrameBlurPictures& pictures() const { return pictures_; }

private:
    struct free_block {
        void operator()(void* p) const;
    };
    using block = std::unique_ptr<uint8_t, free_block>;

    // The full-size buffers for w x h, then the working buffers.
    rvcResult Prepare(int32_t w, int32_t h);
    // The thirteen working buffers, once: 0 or the failing buffer's word.
    rvcResult AllocWork();
    // Either bilinear scaler, by whether the target is smaller both ways.
    rvcResult Scale(const rvcVppPicDesc& src, const rvcVppPicDesc& dst);
    rvcResult BlurStage(const rvcVppPicDesc* out);
    // The weights of both masks, then the passes: luma twice, U and V once.
    void rvcCFrameBlur_make_weights();
    // One plane in place: padded by its repeated edges, the row pass, the column pass.
    void rvcCFrameBlur_filter_plane(uint8_t* plane, int32_t w, int32_t h, const uint16_t* weights, uint8_t* padded,
                                    uint8_t* pass);

    const kernels::frame_blur::table* table_;
    uint32_t cpu_word_;
    void (*down2_)(const uint8_t*, int64_t, uint8_t*, int64_t, int32_t, int32_t);

    std::unique_ptr<rvcCBilinear> down_;
    std::unique_ptr<rvcCUpSampleBilinear> up_;
    std::unique_ptr<rvcCColorSpaceCvt> cvt_;
    std::unique_ptr<rvcCMatting> matting_;

    const rvcVppPicDesc* mask_ = nullptr;
    const rvcVppPicDesc* weight_mask_ = nullptr;
    const rvcVppPicDesc* source_ = nullptr;
    bool weight_mask_pending_ = false;
    bool source_pending_ = false;
    int32_t whole_frame_ = 0;
    int32_t rotation_ = 0;

    int32_t w_ = 0, h_ = 0;
    block full_blur_, input_copy_;
    bool work_ready_ = false;
    block luma_pass_, u_pass_, v_pass_, luma_padded_, u_padded_, v_padded_, luma_weights_, chroma_weights_, small_,
        mask64_, mask128_, mask256_, mid_;
    rvcFrameBlurPictures pictures_;
};

}  // namespace ns_vpp
