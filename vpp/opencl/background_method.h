// Method 0 of the wrapper: the background-extraction kernels. Modes 0 and 1
// key the camera picture into an alpha map (block A) and block flags (block
// B), left mapped for the caller; modes 2 and 3 composite the camera picture
// over a replacement background (picture Q) through the border-filled alpha
// map and write picture P as I420.
//
// Prepare's list: type 0 (first) = pointer to the mode; 1 = a vmkPicture
// already on the device (input); 2 = picture P; 3 = picture Q; 4 = pointer
// to the parameter block (48 bytes, 28 in mode 3); 5 = two vmkBufferDesc
// (A, B); 6 = vmkBufferDesc C (mode 1 only). Each entry's value is its
// keep-on-device flag.
//
// Threads: the wrapper's.
#pragma once

#include "vpp/opencl/wrapper.h"

namespace ns_vmk {

class vmkBackgroundExtracton final : public vmkMethod {
public:
    vmkBackgroundExtracton() : vmkMethod(0) {}
    rvcResult Init(vmkWrapper* wrapper) override;
    rvcResult Release() override;
    rvcResult Run() override;
    rvcResult Prepare(vmkParam* params, unsigned count) override;

private:
    rvcResult SetArguments();
    rvcResult Upload(vmkBuffer* buffer);

    vmkBuffer* input_ = nullptr;
    vmkBuffer* p_ = nullptr;
    vmkBuffer* q_ = nullptr;
    vmkBuffer* a_ = nullptr;
    vmkBuffer* b_ = nullptr;
    vmkKernel* kernel_ = nullptr;
    const void* params_ = nullptr;
    const void* params_mode3_ = nullptr;
    uint32_t in_width_ = 0, in_height_ = 0, in_pitch0_ = 0;
    uint32_t p_width_ = 0, p_height_ = 0, p_pitch0_ = 0, p_pitch1_ = 0;
    // The plane offsets set with them (a change sets the arguments again).
    uint32_t in_offsets_[2] = {}, p_offsets_[2] = {};
    bool q_set_ = false;
    bool q_changed_ = false;
    bool set_all_ = false;
    int32_t mode_ = 0;
    vmkBuffer* c_ = nullptr;
};

}  // namespace ns_vmk
