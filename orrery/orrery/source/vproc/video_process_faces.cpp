// The members of CVideoProcess that locate faces in a camera picture (face
// detection, algorithm 23) and read the library's face list.
#include <cstring>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

namespace {

constexpr int32_t kAlgoFaces = 23;
constexpr int32_t kParamFaceListOut = 0x01000017;
constexpr int32_t kParamBudget = 0x04000017;

}  // namespace

bool CVideoProcess::GetFaceList(uint8_t* list) {
    uint8_t local[kFaceListSize];
    if (vpp_ == nullptr || vpp_->GetParam(kParamFaceListOut, local) != 0) return false;
    std::memcpy(list, local, sizeof(local));
    return true;
}

bool CVideoProcess::SetFaceDetectBudget(int32_t value) {
    return EnsureVpp() && vpp_->SetParam(kParamBudget, &value) == 0;
}

bool CVideoProcess::LocateFaces(int32_t degrees, const CameraPicture& camera, uint8_t* list) {
    if (!EnsureVpp() || !SetFaceDetectRotation(degrees)) return false;
    ns_util::rvcVppPicDesc in, out;
    CameraDesc(in, camera);
    if (vpp_->Process(kAlgoFaces, &in, &out) != 0) return false;
    return GetFaceList(list);
}

}  // namespace Orrery
