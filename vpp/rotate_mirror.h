// Rotate (video-processing algorithm 2) turns a whole picture by 90, 180 or
// 270 degrees clockwise; mirror (algorithm 21) flips a whole picture left
// to right. Both work on the pictures' full width and height, not their
// crops, and only move bytes (kernels in rotate_kernels.h).
//
// Threads: rotate keeps its angle, so one SetParam/Process sequence at a
// time per object; mirror keeps nothing and may be shared.
#pragma once

#include "vpp/rotate_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>

namespace ns_vpp {

class rvcCRotate : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 2;
    // Param 0: int angle code, 1 = 90 degrees clockwise, 2 = 180, 3 = 270.
    enum : int32_t { kParamAngle = 0 };

    static rvcCRotate* Create(uint32_t cpu_word);
    explicit rvcCRotate(uint32_t cpu_word);

    // Input formats I420, I444, planar RGB and single-plane (0xd00). The
    // output planes are laid out for the turned size.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;

    int32_t angle() const { return angle_; }
    const kernels::rotate::table& table() const { return *table_; }

private:
    const kernels::rotate::table* table_;
    int32_t angle_ = 0;
};

class rvcCMirror : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 21;

    static rvcCMirror* Create(uint32_t cpu_word);
    explicit rvcCMirror(uint32_t cpu_word);

    // I420 or single-plane pictures of equal size and format.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;

private:
    kernels::mirror::fn mirrorRow_;
};

}  // namespace ns_vpp
