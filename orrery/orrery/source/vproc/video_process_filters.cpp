// The members of CVideoProcess that run the picture-improving algorithms:
// directional 2x up-scaling, temporal denoise, face beautification and light
// adaption.
#include <cstring>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {

// Process and Control take these ids to pick an algorithm. 15, 16 and 28 double as parameter ids
// in SetParam or GetParam below, so changing one of them affects both uses.
constexpr int32_t kAlgoBeautify = 15;
constexpr int32_t kAlgoDirectional = 16;
constexpr int32_t kAlgoDenoise = 20;
constexpr int32_t kAlgoLight = 28;
// The low byte repeats the algorithm id: 0x14 is 20 and 0x1C is 28. The light strength needs an id
// of its own because plain 28 already carries the light flag.
constexpr int32_t kParamDenoiseConfig = 0x03000014;
constexpr int32_t kParamLightStrength = 0x0100001C;

// The denoise configuration as the library reads it.
struct DenoiseConfig {
    // The fields take 4 + 4 + 1 = 9 bytes and alignment pads the struct to 12, which the assertion
    // pins. Keep the order and widths, as the struct is handed over as raw memory.
    int32_t first;
    int32_t second;
    uint8_t third;
};
static_assert(sizeof(DenoiseConfig) == 12);

// The picture-information block of the beautification and light runs.
struct PictureInfo {
    // These 32 bytes stay zero, the face list pointer follows at offset 32 and zero2 at 40, giving
    // 32 + 8 + 8 = 48 with 64-bit pointers.
    uint8_t zero[32];
    const uint8_t* faces;
    uint64_t zero2;
};
static_assert(sizeof(PictureInfo) == 48);

}  // namespace

// The ratio of the two sizes is not checked at this level; both go to RunScale as given.
bool CVideoProcess::ScaleI420Directional(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                         int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                         uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                         int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                         uint32_t dst_height) {
    return RunScale(kAlgoDirectional, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y,
                    dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

// Zeroes the result before the first step that can fail and queries into a local, so after a
// failure the caller reads 0. The pointer itself must not be null.
bool CVideoProcess::GetDirectionalScaleInfo(int32_t* out) {
    *out = 0;
    if (!EnsureVpp()) return false;
    int32_t answer = 0;
    if (vpp_->GetParam(kAlgoDirectional, &answer) != 0) {
        *out = 0;
        return false;
    }
    *out = answer;
    return true;
}

bool CVideoProcess::SetDenoiseConfig(int32_t first, int32_t second, uint8_t third) {
    if (!EnsureVpp()) return false;
    DenoiseConfig config{first, second, third};
    return vpp_->SetParam(kParamDenoiseConfig, &config) == 0;
}

bool CVideoProcess::QueryDenoiseState(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                      int32_t stride_uv, uint32_t width, uint32_t height, bool* result) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in;
    i420(in, y, u, v, stride_y, stride_uv, width, height);
    // The library writes through the pointer the output slot holds.
    int32_t answer = 0;
    int32_t* slot = &answer;
    // The caller's result is written after a zero return, so a failed query leaves it as it was.
    // An answer other than 1 counts as false.
    if (vpp_->Control(kAlgoDenoise, &in, &slot) != 0) return false;
    *result = answer == 1;
    return true;
}

bool CVideoProcess::DenoiseI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                int32_t src_stride_y, int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u,
                                uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                                uint32_t height) {
    // The order matters: || stops at a failed EnsureVpp, so CanDenoise is asked once the library
    // object is there.
    if (!EnsureVpp() || !CanDenoise()) return false;
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, width, height);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
    return vpp_->Process(kAlgoDenoise, &in, &out) == 0;
}

bool CVideoProcess::SetBeautifyStrength(double strength) {
    if (!EnsureVpp()) return false;
    return vpp_->SetParam(kAlgoBeautify, &strength) == 0;
}

// Runs the algorithm with or without a face list. A null list leaves the extension of the input
// unset here; otherwise kFaceListSize bytes must be readable, since that many are copied whatever
// the list holds.
bool CVideoProcess::RunWithFaces(int32_t algorithm, rvcVppPicDesc& in, const rvcVppPicDesc& out,
                                 const uint8_t* face_list) {
    uint8_t list[kFaceListSize];
    PictureInfo info{};
    if (face_list != nullptr) {
        std::memcpy(list, face_list, sizeof list);
        info.faces = list;
        // The extension points at locals of this call, so the caller must not run the same
        // descriptor again after the return.
        in.ext = &info;
        in.extSize = sizeof info;
    }
    return vpp_->Process(algorithm, &in, &out) == 0;
}

bool CVideoProcess::BeautifyFaceI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                     int32_t src_stride_y, int32_t src_stride_uv, const uint8_t* face_list,
                                     uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                     int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, width, height);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
    // Source and destination share one size here, and a null face list is allowed.
    return RunWithFaces(kAlgoBeautify, in, out, face_list);
}

bool CVideoProcess::SetLightAdaptionFlag(uint8_t flag) {
    if (!EnsureVpp()) return false;
    return vpp_->SetParam(kAlgoLight, &flag) == 0;
}

bool CVideoProcess::SetLightAdaptionStrength(double strength) {
    if (!EnsureVpp()) return false;
    return vpp_->SetParam(kParamLightStrength, &strength) == 0;
}

bool CVideoProcess::AdaptLightI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                   int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                   uint32_t src_height, const uint8_t* face_list, uint8_t* dst_y, uint8_t* dst_u,
                                   uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                   uint32_t dst_height) {
    // As with denoise, support is asked after the library object exists, and nothing is written
    // when it is lacking.
    if (!EnsureVpp() || !CanAdaptLight()) return false;
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
    // The output crop takes the source size, not the destination size: a 640x360 source with a
    // 1280x720 destination describes a 640x360 region of it.
    out.cropWidth = static_cast<int32_t>(src_width);
    out.cropHeight = static_cast<int32_t>(src_height);
    return RunWithFaces(kAlgoLight, in, out, face_list);
}

}  // namespace Orrery
