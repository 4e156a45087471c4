/*
 * Owns one image-processing library interface and runs colour conversion, I420 scaling and
 * face-framing requests through it. EnsureVpp makes the interface on first need, and a runtime
 * wrapper is held for as long as the interface lives. Picture operations fill descriptors on the
 * stack, name an algorithm and report whether the library returned 0. The rotation, colour and
 * face-list setters act only on an interface that already exists, so EnsureVpp has to come first.
 * The interface pointer and the creation flag are shared by these methods without a lock here, so
 * the owner must serialise calls.
 */
#include "orrery/orrery/source/vproc/video_process.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/trace.h"
#include "orrery/orrery/source/vproc/picture_descs.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {

// Three separate number spaces: kAlgo values go to Process, kParam values to SetParam and kControl
// values to Control. The same number may therefore appear twice, as 1 does for colour conversion
// and for the colour mode.
constexpr int32_t kAlgoColorConvert = 1;
constexpr int32_t kAlgoBilinear = 3;
constexpr int32_t kAlgoCubic = 5;
constexpr int32_t kParamRotate = 2;
constexpr int32_t kParamColorMode = 1;
constexpr int32_t kParamFaceRotation = 0x17;
constexpr int32_t kParamFaceList = 0x02000017;
constexpr int32_t kControlFraming = 0x03000017;

}  // namespace

int32_t CVideoProcess::CrvcIEventCallBack::OnEvent(int32_t type, void* data) {
    // The library's text messages go to the vpp message sink at level 4
    // (dropped while none is installed); other events are not ours.
    if (type != ns_util::rvcEventTypeText || data == nullptr) return 0;
    const auto* event = static_cast<const ns_util::rvcVppEventText*>(data);
    // The length counts the terminator; -1 marks a text that could not be
    // formatted. Never read past the 64 bytes of text.
    if (event->length < 0) return 0;
    // Clamps the reported length to the text array, so a length of 100 with a 64-byte array passes
    // 64 on. The negative case has to be rejected above, since -1 cast to unsigned would be
    // clamped to the full array and print unformatted bytes.
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(event->length), sizeof(event->text));
    VppMessagePrint(4, event->text, length);
    return 0;
}

CVideoProcess::CVideoProcess() = default;

CVideoProcess::~CVideoProcess() {
    // The interface was given a pointer to the callback member, so it is shut down in the
    // destructor body, before the members are destroyed.
    ReleaseAlgorithm();
    attempted_ = 0;
}

// Returns the existing interface's readiness or makes one attempt to create it. The flag is set
// before the attempt, so a failure is remembered and later calls return false at once instead of
// loading again for every frame. Only Reset clears the flag for a living object.
bool CVideoProcess::EnsureVpp() {
    if (vpp_) return true;
    if (attempted_) return false;
    attempted_ = 1;
    return CreateVpp(&callback_, &token_, &vpp_);
}

namespace {
std::atomic<CVideoProcess::VppCreator> g_vpp_creator{nullptr};
}  // namespace

void CVideoProcess::SetVppCreatorForTest(VppCreator creator) { g_vpp_creator = creator; }
CVideoProcess::VppCreator CVideoProcess::VppCreatorForTest() { return g_vpp_creator; }

int32_t CreateVppInterface(void* /*ignored*/, ns_vpp::rvcIVpp** out) { return ns_vpp::rvcCreateVppInterface(out); }

// Builds the interface in a fixed order: runtime wrapper, interface object, Init with the
// callback. The two outputs are written only when all three succeed, so after a failure the
// caller's pointers keep their old values.
bool CVideoProcess::CreateVpp(ns_util::rvcIEventCallBack* callback, CRvcWrapper** token, ns_vpp::rvcIVpp** out) {
    CRvcWrapper* wrapper = COrreryRuntime::Instance().AcquireRvcWrapper();
    if (!wrapper) return false;
    ns_vpp::rvcIVpp* vpp = nullptr;
    // Reads the atomic once, so the null test and the call use the same pointer even if another
    // thread installs a different creator in between.
    const VppCreator creator = g_vpp_creator;
    // The two sources report success differently: an installed creator returns true, while the
    // library function returns 0. The pointer is tested separately below, so success with a null
    // interface still counts as failure.
    const bool made = creator != nullptr ? creator(&vpp) : CreateVppInterface(nullptr, &vpp) == 0;
    if (made && vpp) {
        ns_vpp::rvcVppInitParam init;
        init.callback = callback;
        if (vpp->Init(&init, nullptr) == 0) {
            *token = wrapper;
            *out = vpp;
            return true;
        }
    }
    // Reached when creation failed or Init returned non-zero. An object that exists is shut down
    // and deleted before the wrapper goes back, and without that release the wrapper reference
    // would leak on each failure.
    if (vpp) {
        vpp->Uninit();
        delete vpp;
    }
    COrreryRuntime::Instance().ReleaseRvcWrapper(wrapper);
    return false;
}

// Undoes CreateVpp in reverse order: the interface goes first, while the wrapper is still held.
// Either argument may be null, which lets ReleaseAlgorithm run on an object that never made an
// interface.
void CVideoProcess::DestroyVpp(CRvcWrapper* token, ns_vpp::rvcIVpp* vpp) {
    if (vpp) {
        vpp->Uninit();
        delete vpp;
    }
    if (token) COrreryRuntime::Instance().ReleaseRvcWrapper(token);
}

// Clearing both pointers makes a second call harmless. The attempt flag stays set, so after this
// call alone EnsureVpp returns false; use Reset when the object is to be used again.
void CVideoProcess::ReleaseAlgorithm() {
    DestroyVpp(token_, vpp_);
    token_ = nullptr;
    vpp_ = nullptr;
}

void CVideoProcess::Reset() {
    ReleaseAlgorithm();
    // Lets the next EnsureVpp try again, after a failure as well as after a release. Parameters
    // set on the old interface are not replayed, so callers must set them again.
    attempted_ = 0;
}

// Accepts exact values only and does not normalise: 450 and -90 both give 0, the same as no
// rotation.
int32_t CVideoProcess::RotationCode(int32_t degrees) {
    switch (degrees) {
        case 90: return 1;
        case 180: return 2;
        case 270: return 3;
        default: return 0;
    }
}

bool CVideoProcess::SetRotateAngle(int32_t degrees) {
    int32_t code = RotationCode(degrees);
    // Fails rather than creating the interface. The library gets the address of a local, so the
    // code is handed over within this call.
    return vpp_ && vpp_->SetParam(kParamRotate, &code) == 0;
}

bool CVideoProcess::SetFaceDetectRotation(int32_t degrees) {
    int32_t code = RotationCode(degrees);
    return vpp_ && vpp_->SetParam(kParamFaceRotation, &code) == 0;
}

bool CVideoProcess::SetColorMode(int32_t mode) {
    // The library value runs opposite to the argument: mode 1 sends 0, and every other mode, 0 and
    // 2 included, sends 1.
    int32_t value = mode == 1 ? 0 : 1;
    return vpp_ && vpp_->SetParam(kParamColorMode, &value) == 0;
}

// Common path of the conversions to packed output. The colour mode lives on the interface and
// outlasts a call, so it is set again each time; otherwise a conversion would use the mode of the
// one before. Which source arguments are read depends on the input format: the semi-planar and
// I444 branches ignore `s1`, and the packed branch reads only `p0` and `s0`.
bool CVideoProcess::ConvertToPacked(int32_t mode, int32_t in_format, const uint8_t* p0, const uint8_t* p1,
                                    const uint8_t* p2, int32_t s0, int32_t s1, uint8_t* dst, int32_t dst_stride,
                                    int32_t out_format, uint32_t width, uint32_t height) {
    if (!EnsureVpp() || !SetColorMode(mode)) return false;
    rvcVppPicDesc in, out;
    if (in_format == ns_util::VIDEOFMT_I420) {
        i420(in, p0, p1, p2, s0, s1, width, height);
    } else if (in_format == ns_util::VIDEOFMT_NV12 || in_format == ns_util::VIDEOFMT_NV21) {
        semi_planar(in, p0, p1, s0, width, height, in_format);
    } else if (in_format == ns_util::VIDEOFMT_I444) {
        three_planes(in, p0, p1, p2, s0, width, height, ns_util::VIDEOFMT_I444);
    } else {
        packed(in, p0, s0, width, height, in_format);
    }
    // The packed descriptor computes its plane size from the absolute stride, so a negative
    // destination stride still gives a positive size: -7680 by 1080 rows is 8294400 bytes.
    packed(out, dst, dst_stride, width, height, out_format);
    return vpp_->Process(kAlgoColorConvert, &in, &out) == 0;
}

bool CVideoProcess::ConvertI420ToBGRA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                      int32_t stride_y, int32_t stride_uv, uint8_t* dst, int32_t dst_stride,
                                      uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I420, y, u, v, stride_y, stride_uv, dst, dst_stride,
                           ns_util::VIDEOFMT_BGRA, width, height);
}

bool CVideoProcess::ConvertI444ToBGRA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                      int32_t stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
                                      uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I444, y, u, v, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGRA, width, height);
}

bool CVideoProcess::ConvertYUYVToBGRA(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                      int32_t dst_stride, uint32_t width, uint32_t height) {
    // The source pointer and stride are repeated only to fill the argument list; the packed branch
    // uses the first of each.
    return ConvertToPacked(mode, ns_util::VIDEOFMT_YUYV, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGRA, width, height);
}

bool CVideoProcess::ConvertUYVYToBGRA(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                      int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_UYVY, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGRA, width, height);
}

bool CVideoProcess::ConvertColor_800(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride, uint8_t* dst,
                                     int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_NV12, y, uv, uv, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGRA, width, height);
}

bool CVideoProcess::ConvertI420AToBGRA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                       const uint8_t* alpha, int32_t stride_y, int32_t stride_uv, uint8_t* dst,
                                       int32_t dst_stride, uint32_t width, uint32_t height) {
    // Conversion comes first because it writes the whole four-byte pixels; the loop then replaces
    // only byte 3 of each with the alpha sample. The alpha plane shares the luma stride and must
    // cover the full width and height.
    if (!ConvertI420ToBGRA(mode, y, u, v, stride_y, stride_uv, dst, dst_stride, width, height)) return false;
    for (uint32_t r = 0; r < height; ++r) {
        // The 64-bit cast keeps the product signed. Multiplying an int32_t stride by the unsigned
        // row would turn -7680 times 1 into 4294959616 and point far outside the picture.
        const uint8_t* a = alpha + static_cast<int64_t>(stride_y) * r;
        uint8_t* p = dst + static_cast<int64_t>(dst_stride) * r;
        for (uint32_t x = 0; x < width; ++x) p[4 * x + 3] = a[x];
    }
    return true;
}

bool CVideoProcess::ConvertI420AToPBGRA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        const uint8_t* alpha, int32_t stride_y, int32_t stride_uv, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    if (!ConvertI420ToBGRA(mode, y, u, v, stride_y, stride_uv, dst, dst_stride, width, height)) return false;
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* a = alpha + static_cast<int64_t>(stride_y) * r;
        uint8_t* p = dst + static_cast<int64_t>(dst_stride) * r;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t m = a[x];
            // Scales each colour byte by alpha with a shift, which divides by 256 rather than 255:
            // 200 under alpha 128 gives 100, and 255 under alpha 255 gives 254. Alpha itself is
            // stored unscaled below.
            for (int c = 0; c < 3; ++c) p[4 * x + c] = static_cast<uint8_t>((p[4 * x + c] * m) >> 8);
            p[4 * x + 3] = static_cast<uint8_t>(m);
        }
    }
    return true;
}

bool CVideoProcess::SetFaceList(const uint8_t* list) {
    // The library is given a writable local copy, so the caller's const list cannot be changed.
    // The copy is made before the interface is tested, so `list` must always point to
    // kFaceListSize readable bytes.
    uint8_t copy[kFaceListSize];
    std::memcpy(copy, list, kFaceListSize);
    return vpp_ && vpp_->SetParam(kParamFaceList, copy) == 0;
}

bool CVideoProcess::DetectFaces(int32_t mode, int32_t degrees, const int32_t a[4], const int32_t b[4],
                                const uint8_t* list, int32_t out_a[4], int32_t out_b[4]) {
    // The list and the rotation are state on the interface that must be in place before the
    // control call. A failure at any step returns before the output rectangles are written.
    if (!EnsureVpp() || !SetFaceList(list) || !SetFaceDetectRotation(degrees)) return false;
    // Nine consecutive 32-bit integers, 36 bytes without padding: rectangle `a`, rectangle `b`,
    // then the mode. The order of the members is the layout the library receives, so it must not
    // change.
    struct {
        int32_t a[4];
        int32_t b[4];
        int32_t mode;
    } input;
    std::memcpy(input.a, a, 16);
    std::memcpy(input.b, b, 16);
    input.mode = mode;
    int32_t output[8] = {};
    if (vpp_->Control(kControlFraming, &input, output) != 0) return false;
    std::memcpy(out_a, output, 16);
    // The answer is eight integers: the first four go to `out_a`, and `output + 4` starts 16 bytes
    // later with the four for `out_b`.
    std::memcpy(out_b, output + 4, 16);
    return true;
}

bool CVideoProcess::DetectFaces_A(int32_t degrees, const int32_t a[4], const int32_t b[4], const uint8_t* list,
                                  int32_t out_a[4], int32_t out_b[4]) {
    // This form and the next differ only in the mode word at the end of the input block, 0 here
    // and 1 there.
    return DetectFaces(0, degrees, a, b, list, out_a, out_b);
}

bool CVideoProcess::DetectFaces_B(int32_t degrees, const int32_t a[4], const int32_t b[4], const uint8_t* list,
                                  int32_t out_a[4], int32_t out_b[4]) {
    return DetectFaces(1, degrees, a, b, list, out_a, out_b);
}

// Rescales a rectangle from the record's reference size to `size`. The rectangle is in bytes 0 to
// 15 and the reference size in bytes 56 to 63, so the record needs at least 64 bytes; memcpy
// spares it any alignment rule. With 160, 90, 320, 180 against 640 x 360, a size of 1280 x 720
// gives 320, 180, 640, 360.
void CVideoProcess::ScaleRectToSize(uint32_t out[4], const uint8_t* record, const uint32_t size[2]) {
    uint32_t r[4], ref[2];
    std::memcpy(r, record, 16);
    std::memcpy(ref, record + 56, 8);
    // A zero reference side would divide by zero, so it yields an all-zero rectangle instead.
    if (ref[0] == 0 || ref[1] == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    // Multiplying before dividing keeps small values: 1 * 1920 / 640 is 3. The product is 32-bit
    // unsigned, so coordinate times size must stay below 2^32. Fractions are cut off.
    out[0] = r[0] * size[0] / ref[0];
    out[1] = r[1] * size[1] / ref[1];
    out[2] = r[2] * size[0] / ref[0];
    out[3] = r[3] * size[1] / ref[1];
}

void CVideoProcess::MapResultCode(int32_t code, int32_t* status) {
    // Only the low 16 bits decide, so high flag bits do not matter: 0x80000008 gives 1, 0x80000003
    // gives 2, and a code whose low half is zero gives 0.
    const uint32_t low = static_cast<uint32_t>(code) & 0xFFFFu;
    *status = low == 0 ? 0 : low == 8 ? 1 : 2;
}

bool CVideoProcess::RunScale(int32_t algorithm, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                             int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width, uint32_t src_height,
                             uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                             int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
    // Recorded before the library call, so it names the last algorithm tried, even if that run
    // failed.
    last_algorithm_ = algorithm;
    return vpp_->Process(algorithm, &in, &out) == 0;
}

bool CVideoProcess::ScaleI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                              int32_t src_stride_uv, uint32_t src_width, uint32_t src_height, uint8_t* dst_y,
                              uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                              uint32_t dst_width, uint32_t dst_height) {
    // Equal sizes are copied without the library, so this case succeeds even when no interface can
    // be made, and last_algorithm_ keeps its earlier value. The chroma stride is passed twice
    // because the copy takes one for each chroma plane.
    if (src_width == dst_width && src_height == dst_height) {
        CopyI420(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_stride_uv, dst_y, dst_u, dst_v, dst_stride_y,
                 dst_stride_uv, dst_stride_uv, dst_width, dst_height);
        return true;
    }
    // Bilinear is chosen only when neither side grows and both aspect ratios are exactly equal as
    // floats. 1920 x 1080 to 1280 x 720 qualifies; 1280 x 720 to 854 x 480 does not, since 1.7792
    // differs from 1.7778, and goes to cubic, as does any enlargement.
    bool proportional = false;
    if (dst_width <= src_width && dst_height <= src_height) {
        const float src_aspect = static_cast<float>(src_width) / static_cast<float>(src_height);
        const float dst_aspect = static_cast<float>(dst_width) / static_cast<float>(dst_height);
        proportional = src_aspect == dst_aspect;
    }
    const int32_t algorithm = proportional ? kAlgoBilinear : kAlgoCubic;
    return RunScale(algorithm, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y, dst_u,
                    dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

bool CVideoProcess::ScaleI420Keep(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                  int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                  uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                  int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                  uint32_t dst_height) {
    if (src_width == dst_width && src_height == dst_height) {
        CopyI420(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_stride_uv, dst_y, dst_u, dst_v, dst_stride_y,
                 dst_stride_uv, dst_stride_uv, dst_width, dst_height);
        return true;
    }
    // Any change of size uses cubic here, including a proportional reduction for which ScaleI420
    // would pick bilinear.
    return ScaleI420Upsample(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y, dst_u,
                             dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

bool CVideoProcess::ScaleI420Upsample(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                      int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                      uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                      int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                      uint32_t dst_height) {
    // Has no shortcut for equal sizes and no test of direction: a reduction or a same-size picture
    // also goes through the library as cubic.
    return RunScale(kAlgoCubic, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y,
                    dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

bool CVideoProcess::ScaleI420Bilinear(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                      int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                      uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                      int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                      uint32_t dst_height) {
    return RunScale(kAlgoBilinear, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y,
                    dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

// Splits the interleaved chroma of an NV12 picture into separate U and V planes of the same
// picture size. It uses the colour-conversion algorithm but leaves the interface's colour mode as
// it is, unlike ConvertToPacked.
bool CVideoProcess::ConvertColor_500_800(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_stride,
                                         uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                         int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in;
    // Chroma entries 1 and 2 both point at the interleaved plane, each with half the luma size: a
    // stride of 1280 and 720 rows give 921600 and 460800 bytes.
    semi_planar(in, src_y, src_uv, src_stride, width, height, ns_util::VIDEOFMT_NV12);
    rvcVppPicDesc out;
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
    last_algorithm_ = kAlgoColorConvert;
    return vpp_->Process(kAlgoColorConvert, &in, &out) == 0;
}

}  // namespace Orrery
