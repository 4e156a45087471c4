// Local blending: lays an overlay with its own alpha (a logo or sticker in
// packed BGRA, RGBA, ARGB or ABGR) over a rectangle of an I420 picture, in
// place, optionally turned by 90, 180 or 270 degrees. Owned by the special
// method (special_method.h), which forwards its SetParam 21, 22, 23 as
// parameters 0, 1, 2 and runs Process for its sub-operation 24.
//
//   SetParam 0  int32 rotation mode: 0 none, 1, 2, 3
//            1  rvcVppPicDesc* overlay (its crop rounded down to even, in the
//               caller's descriptor too); copied
//            2  four floats left, top, right, bottom: fractions of the picture
//   Process(picture, -) blends into the picture's crop, in place.
//
// The overlay is scaled (and turned) to the target size once and reused while
// the mode and the picture's crop size stay and no new overlay arrives.
//
// Threads: one call at a time per object.
#pragma once

#include "vpp/bilinear_scaler.h"
#include "vpp/color_space_cvt.h"
#include "vpp/matting.h"
#include "vpp/rotate_mirror.h"
#include "vpp/upsample_scaler.h"
#include "vpp/vpp_algo_base.h"
#include "vpp/work_buffer.h"

#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCBlendLocal : public rvcIVppAlgoBase {
public:
    static rvcCBlendLocal* Create(uint32_t cpu_word);
    explicit rvcCBlendLocal(uint32_t cpu_word);
    ~rvcCBlendLocal() override;
    rvcCBlendLocal(const rvcCBlendLocal&) = delete;
    rvcCBlendLocal& operator=(const rvcCBlendLocal&) = delete;

    rvcResult Process(const rvcVppPicDesc* picture, const rvcVppPicDesc* unused) override;
    rvcResult SetParam(int32_t param, void* value) override;

    // For tests: how many times the prepared overlay was built.
    int32_t builds() const { return builds_; }

private:
    rvcResult Rebuild(int32_t tw, int32_t th);

    std::unique_ptr<rvcCMatting> matting_;
    std::unique_ptr<rvcCBilinear> bilinear_;
    std::unique_ptr<rvcCUpsample> upsample_;
    std::unique_ptr<rvcCRotate> rotate_;
    std::unique_ptr<rvcCColorSpaceCvt> converter_;
    bool built_ok_ = false;

    int32_t mode_ = 0;
    int32_t built_mode_ = 0, built_w_ = 0, built_h_ = 0;
    bool rebuild_ = true;
    bool prepared_ = false;
    float rect_[4] = {0, 0, 0, 0};

    // The overlay as received: I420 colours and 255 - alpha, w x h.
    bool have_overlay_ = false;
    int32_t ow_ = 0, oh_ = 0;
    work_buffer overlay_buf_;
    rvcVppPicDesc overlay_colour_, overlay_alpha_;

    // The prepared overlay: colours and inverted alpha at the target size,
    // turned; the crops mark the useful part.
    work_buffer colour_buf_[2], alpha_buf_[2];
    rvcVppPicDesc prep_colour_, prep_alpha_;
    int32_t builds_ = 0;
};

}  // namespace ns_vpp
