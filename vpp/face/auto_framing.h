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

    // A new object with empty histories; null when memory runs out.
    static rvcCAutoFraming* Create();
    rvcCAutoFraming() : rvcIVppAlgoBase(23) {}

    rvcResult Process(const rvcVppPicDesc*, const rvcVppPicDesc*) override { return 0; }
    rvcResult SetParam(int32_t param, void* value) override;
    rvcResult Control(int32_t op, void* a, void* b) override;

    void Update(const rvcFaceDetectResult& list);
    rvcResult Frame(const rvcFramingRequest* request, int32_t** result);

    struct history {
        float samples[kHistory];
        float sum300, sumSq300, sum45, sumSq45;
        float mean300, variance300, mean45, variance45;
        float smoothed, target;
        int32_t longChange, shortChange;
    };
    const history& cx() const { return m_cx; }
    const history& w() const { return m_w; }
    const history& cy() const { return m_cy; }
    const history& h() const { return m_h; }
    int32_t tracked_id() const { return m_iTrackedId; }

private:
    void PushSample(history& h, float v);
    void Fill(history& h, float v);

    int32_t m_iRotation = 0;
    int32_t m_bInitialised = 0;
    int32_t m_iTrackedId = 0;
    int32_t m_iIndex = 0;
    history m_cx{}, m_w{}, m_cy{}, m_h{};
    float m_fMagX = 0, m_fMagY = 0;
};

}  // namespace ns_vpp
