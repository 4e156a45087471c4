/*
 * Reports an empty face list after each Process call, whatever the picture holds.
 */
#include "vpp/face_detect.h"

#include <cstring>
#include <new>

namespace ns_vpp {

rvcCFaceDetect* rvcCFaceDetect::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCFaceDetect(cpu_word); }

rvcResult rvcCFaceDetect::Process(const rvcVppPicDesc*, const rvcVppPicDesc*) {
    faces_.count = 0;
    return 0;
}

rvcResult rvcCFaceDetect::SetParam(int32_t param, void* value) {
    if (param == kParamTracking && value) tracking_ = *static_cast<const int32_t*>(value);
    return 0;
}

// Copies the whole list, so the caller's buffer must hold 1004 bytes even when count is 0. Other
// params return 0 and leave out untouched.
rvcResult rvcCFaceDetect::GetParam(int32_t param, void* out) {
    if (param != kParamFaceList) return 0;
    if (!out) return static_cast<rvcResult>(0xFEA0FFBFu);
    std::memcpy(out, &faces_, sizeof faces_);
    return 0;
}

}  // namespace ns_vpp
