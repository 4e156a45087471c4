// The face detector (video-processing algorithm 23) as face beautification
// uses it: Process on an I420 picture, then GetParam(1) copies the current
// face list. The network itself is not part of this build: this detector
// finds no faces, so callers without a face list of their own get none.
//
// Threads: one Process at a time per object.
#pragma once

#include "vpp/face_list.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

class rvcCFaceDetect : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 23;
    enum : int32_t { kParamFaceList = 1, kParamTracking = 5 };

    static rvcCFaceDetect* Create(uint32_t cpu_word);
    explicit rvcCFaceDetect(uint32_t cpu_word) : rvcIVppAlgoBase(kTypeId), cpu_word_(cpu_word) {}

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;
    // Param 1: a 1004-byte rvcVppFaceList the current list is copied into.
    rvcResult GetParam(int32_t param, void* out) override;

private:
    uint32_t cpu_word_;
    int32_t tracking_ = 0;
    rvcVppFaceList faces_{};
};

}  // namespace ns_vpp
