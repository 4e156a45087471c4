// Auto framing: follows one face of the detector's lists (the largest, until
// its track id is no longer reported), keeps 300 samples of its centre and
// size, eases a smoothed position and size toward them when the face has
// really moved, and on request (Control 2) says which part of the source to
// show and where to draw it so that the face fills a fixed share of the view.
//
//   SetParam 0  int32 rotation (quarter turns)
//   SetParam 1  rvcFaceDetectResult: one Update
//   Control 2   a: rvcFramingRequest*, b: int32_t** (eight values: crop x,
//               y, w, h in source pixels, draw x, y, w, h)
//
// Face lists are taken with their count clamped to 0..50 and without entries
// whose box is not made of finite numbers. The crop is kept inside the
// source rectangle wherever that rectangle lies.
//
// Threads: owned by the face detector; its caller's thread.
#pragma once

#include "vpp/face_list.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

struct rvcFramingRequest {
    int32_t sx, sy, sw, sh;  // source rectangle
    int32_t dx, dy, dw, dh;  // destination rectangle
    int32_t mode;            // 0 softened, 1 never wider than the source, 2 no magnification
};

class rvcCAutoFraming : public rvcIVppAlgoBase {
public:
    static constexpr rvcResult kNullValue = static_cast<rvcResult>(0xF0D1FFBFu);
    static constexpr rvcResult kNullRequest = static_cast<rvcResult>(0xEFF8FFBFu);
    static constexpr rvcResult kBadRequest = static_cast<rvcResult>(0xEFEAFFBDu);
    static constexpr rvcResult kOutside = static_cast<rvcResult>(0xEF63FF00u);
    static constexpr int32_t kHistory = 300;

    rvcCAutoFraming() : rvcIVppAlgoBase(23) {}

    rvcResult Process(const rvcVppPicDesc*, const rvcVppPicDesc*) override { return 0; }
    rvcResult SetParam(int32_t param, void* value) override;
    rvcResult Control(int32_t op, void* a, void* b) override;

    void Update(const rvcFaceDetectResult& list);
    rvcResult Frame(const rvcFramingRequest* request, int32_t** result);

    struct history {
        float samples[kHistory];
        float sum300, sum_sq300, sum45, sum_sq45;
        float mean300, variance300, mean45, variance45;
        float smoothed, target;
        int32_t long_change, short_change;
    };
    const history& cx() const { return cx_; }
    const history& w() const { return w_; }
    const history& cy() const { return cy_; }
    const history& h() const { return h_; }
    int32_t tracked_id() const { return tracked_id_; }

private:
    void PushSample(history& h, float v);
    void Fill(history& h, float v);

    int32_t rotation_ = 0;
    int32_t initialised_ = 0;
    int32_t tracked_id_ = 0;
    int32_t index_ = 0;
    history cx_{}, w_{}, cy_{}, h_{};
    float mag_x_ = 0, mag_y_ = 0;
};

}  // namespace ns_vpp
