// The members of CVideoProcess on the face-aware filter, algorithm 29. The
// library of this program does not provide the algorithm: the first call
// that names it is refused, and the members answer false having written
// nothing. The records they send are the filter's interface all the same.
#include <cstring>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {

// Process takes this number, and SetRotation29 also sends it bare as a parameter id. The four ids
// below carry it in their low byte, 0x1D being 29, with 1 to 4 in the top byte to tell the
// settings apart.
constexpr int32_t kAlgoFilter = 29;
constexpr int32_t kParamFaceList = 0x0100001D;
constexpr int32_t kParamRegion = 0x0200001D;
constexpr int32_t kParamMode = 0x0300001D;
constexpr int32_t kParamValue = 0x0400001D;
// FilterMode29 and FilterModeEx29 never yield this mode; it is sent only by SetFilterFlag29 and
// SetFilterPicture29.
constexpr int32_t kCustomizedMode = 3;

// Passed to the library by address, so field order and widths are part of the interface. The two
// leading integers fill eight bytes, which puts the pointer on its natural boundary with no
// padding.
struct RegionRecord {
    int32_t mode;
    int32_t value;
    const void* region;
    int32_t extra;
    int32_t zero;
};
// The sum 4 + 4 + 8 + 4 + 4 holds only with eight-byte pointers, so a 32-bit build stops here
// instead of sending a record of another shape.
static_assert(sizeof(RegionRecord) == 24);

// One record serves several purposes: selector says which setting of the mode is meant and setting
// carries its value. The members here use selector 0 for the on or off flag, and 1 and 2 for
// colour and opacity.
struct ModeRecord {
    int32_t mode;
    int32_t value;
    int32_t selector;
    int32_t setting;
    int32_t zero[3];
};
static_assert(sizeof(ModeRecord) == 28);

}  // namespace

// Maps kinds 0, 1 and 2 to modes 1, 2 and 4. The jump past 3 is why a table is used instead of an
// addition; any other kind gives -1, which callers test for before they touch the library.
int32_t CVideoProcess::FilterMode29(int32_t kind) {
    static constexpr int32_t kModes[3] = {1, 2, 4};
    return kind >= 0 && kind < 3 ? kModes[kind] : -1;
}

// Kinds 0, 1 and 2 become modes 6, 7 and 8, so the same kind number means a different mode here
// than in FilterMode29.
int32_t CVideoProcess::FilterModeEx29(int32_t kind) { return kind >= 0 && kind < 3 ? 6 + kind : -1; }

// Like the other small setters, this tests vpp_ but does not create it, so a call made before
// EnsureVpp has succeeded answers false.
bool CVideoProcess::SetFilterRegion29(int32_t mode, int32_t value, const void* region, int32_t extra) {
    RegionRecord record{mode, value, region, extra, 0};
    return vpp_ != nullptr && vpp_->SetParam(kParamRegion, &record) == 0;
}

bool CVideoProcess::SetFilterMode29(int32_t mode, int32_t value, int32_t selector, int32_t setting) {
    ModeRecord record{mode, value, selector, setting, {0, 0, 0}};
    return vpp_ != nullptr && vpp_->SetParam(kParamMode, &record) == 0;
}

// The caller's pointer is handed over as it is, not the address of a local as in the other
// setters. The cast is there because SetParam takes a pointer to non-const data.
bool CVideoProcess::SetFilterValue29(const void* pointer) {
    return vpp_ != nullptr && vpp_->SetParam(kParamValue, const_cast<void*>(pointer)) == 0;
}

// The list is copied to a local so that SetParam gets writable memory without casting away the
// caller's const. The copy comes before the vpp_ test, so list must point to kFaceListSize
// readable bytes in any case.
bool CVideoProcess::SetFaceList29(const uint8_t* list) {
    uint8_t copy[kFaceListSize];
    std::memcpy(copy, list, sizeof(copy));
    return vpp_ != nullptr && vpp_->SetParam(kParamFaceList, copy) == 0;
}

bool CVideoProcess::SetRotation29(int32_t degrees) {
    int32_t code = RotationCode(degrees);
    return vpp_ != nullptr && vpp_->SetParam(kAlgoFilter, &code) == 0;
}

// The chain stops at the first failure, and its order matters: the kind is checked before the
// library is made ready, and the region is sent before the mode is switched on with setting 1.
bool CVideoProcess::EnableFilter29(int32_t kind, int32_t value, const void* region, int32_t extra) {
    const int32_t mode = FilterMode29(kind);
    return mode >= 0 && EnsureVpp() && SetFilterRegion29(mode, value, region, extra) &&
           SetFilterMode29(mode, value, 0, 1);
}

// Sends the same mode record as EnableFilter29 but with setting 0. The region is not sent again,
// which is why that parameter is unnamed.
bool CVideoProcess::DisableFilter29(int32_t kind, int32_t value, const void* /*region*/) {
    const int32_t mode = FilterMode29(kind);
    return mode >= 0 && EnsureVpp() && SetFilterMode29(mode, value, 0, 0);
}

bool CVideoProcess::EnableFilter29Ex(int32_t kind, int32_t value, const void* region, int32_t extra) {
    const int32_t mode = FilterModeEx29(kind);
    if (mode < 0 || !EnsureVpp()) return false;
    // Here the region is optional. Without one no region record is sent, and the mode record that
    // follows carries setting 0 instead of 1.
    if (region != nullptr && !SetFilterRegion29(mode, value, region, extra)) return false;
    return SetFilterMode29(mode, value, 0, region != nullptr ? 1 : 0);
}

bool CVideoProcess::SetFilterFlag29(int32_t value, uint8_t flag) {
    return EnsureVpp() && SetFilterMode29(kCustomizedMode, value, 0, flag);
}

bool CVideoProcess::SetFilterColor29(int32_t kind, int32_t value, uint8_t opacity, const uint8_t colour[3]) {
    const int32_t mode = FilterModeEx29(kind);
    if (mode < 0 || !EnsureVpp()) return false;
    // Scales 0..255 to 0..100 and drops the fraction: 255 gives 100, 128 gives 50 and 2 gives 0.
    const auto percent = static_cast<int32_t>(static_cast<float>(opacity) * 100.0f / 255.0f);
    // Opacity and colour go as two records under selectors 2 and 1, so a failure of the second
    // leaves the first already sent. The colour is packed with its first byte highest: 0x12, 0x34,
    // 0x56 becomes 0x123456.
    return SetFilterMode29(mode, value, 2, percent) &&
           SetFilterMode29(mode, value, 1, colour[0] << 16 | colour[1] << 8 | colour[2]);
}

bool CVideoProcess::SetFilterPicture29(int32_t format, int32_t value, const uint8_t* pixels, int32_t stride,
                                       int32_t width, int32_t height) {
    if (!EnsureVpp()) return false;
    // A picture description has no fields for mode and value, so both travel in the extension
    // attached below. The array and the description are locals, and their addresses are good only
    // until this member returns.
    int32_t extension[2] = {kCustomizedMode, value};
    rvcVppPicDesc desc;
    packed(desc, pixels, stride, static_cast<uint32_t>(width), static_cast<uint32_t>(height), format);
    desc.ext = extension;
    desc.extSize = sizeof(extension);
    return vpp_->SetParam(kParamValue, &desc) == 0;
}

bool CVideoProcess::SetFilterPicture29_9(int32_t value, const uint8_t* pixels, int32_t stride, int32_t width,
                                         int32_t height) {
    return SetFilterPicture29(ns_util::VIDEOFMT_RGB888, value, pixels, stride, width, height);
}
bool CVideoProcess::SetFilterPicture29_A(int32_t value, const uint8_t* pixels, int32_t stride, int32_t width,
                                         int32_t height) {
    return SetFilterPicture29(ns_util::VIDEOFMT_RGBA, value, pixels, stride, width, height);
}
bool CVideoProcess::SetFilterPicture29_5(int32_t value, const uint8_t* pixels, int32_t stride, int32_t width,
                                         int32_t height) {
    return SetFilterPicture29(ns_util::VIDEOFMT_BGRA, value, pixels, stride, width, height);
}

// The common end of the Filter29 members: each describes its source and passes it here, and the
// output is I420 whatever the input format. Settings made earlier through the setters are not
// repeated.
bool CVideoProcess::Filter29(const uint8_t* faces, int32_t degrees, rvcVppPicDesc& in, uint8_t* dst_y,
                             uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                             const uint32_t size[2]) {
    if (!EnsureVpp()) return false;
    // A null face list is allowed and sends nothing. A list that is given must be accepted before
    // the picture is processed.
    if (faces != nullptr && !SetFaceList29(faces)) return false;
    if (!SetRotation29(degrees)) return false;
    rvcVppPicDesc out;
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, size[0], size[1]);
    return vpp_->Process(kAlgoFilter, &in, &out) == 0;
}

bool CVideoProcess::Filter29_500(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* u,
                                 const uint8_t* v, int32_t stride_y, int32_t stride_uv, const uint32_t size[2],
                                 uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                 int32_t dst_stride_uv) {
    rvcVppPicDesc in;
    i420(in, y, u, v, stride_y, stride_uv, size[0], size[1]);
    return Filter29(faces, degrees, in, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, size);
}

bool CVideoProcess::Filter29_800(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* uv,
                                 int32_t stride, const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u,
                                 uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv) {
    rvcVppPicDesc in;
    semi_planar(in, y, uv, stride, size[0], size[1], ns_util::VIDEOFMT_NV12);
    return Filter29(faces, degrees, in, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, size);
}

bool CVideoProcess::Filter29_900(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* vu,
                                 int32_t stride, const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u,
                                 uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv) {
    rvcVppPicDesc in;
    semi_planar(in, y, vu, stride, size[0], size[1], ns_util::VIDEOFMT_NV21);
    return Filter29(faces, degrees, in, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, size);
}

// Serves the five single-plane formats, whose wrappers below differ only in the tag they pass. The
// size pair is width first, then height.
bool CVideoProcess::Filter29Packed(int32_t format, const uint8_t* faces, int32_t degrees, const uint8_t* src,
                                   int32_t stride, const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u,
                                   uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv) {
    rvcVppPicDesc in;
    packed(in, src, stride, size[0], size[1], format);
    return Filter29(faces, degrees, in, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, size);
}

bool CVideoProcess::Filter29_700(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride,
                                 const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                 int32_t dst_stride_y, int32_t dst_stride_uv) {
    return Filter29Packed(ns_util::VIDEOFMT_YUYV, faces, degrees, src, stride, size, dst_y, dst_u, dst_v, dst_stride_y,
                          dst_stride_uv);
}
bool CVideoProcess::Filter29_300(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride,
                                 const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                 int32_t dst_stride_y, int32_t dst_stride_uv) {
    return Filter29Packed(ns_util::VIDEOFMT_UYVY, faces, degrees, src, stride, size, dst_y, dst_u, dst_v, dst_stride_y,
                          dst_stride_uv);
}
bool CVideoProcess::Filter29_4(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride,
                               const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                               int32_t dst_stride_y, int32_t dst_stride_uv) {
    return Filter29Packed(ns_util::VIDEOFMT_BGR888, faces, degrees, src, stride, size, dst_y, dst_u, dst_v,
                          dst_stride_y, dst_stride_uv);
}
bool CVideoProcess::Filter29_9(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride,
                               const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                               int32_t dst_stride_y, int32_t dst_stride_uv) {
    return Filter29Packed(ns_util::VIDEOFMT_RGB888, faces, degrees, src, stride, size, dst_y, dst_u, dst_v,
                          dst_stride_y, dst_stride_uv);
}
bool CVideoProcess::Filter29_5(const uint8_t* faces, int32_t degrees, const uint8_t* src, int32_t stride,
                               const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                               int32_t dst_stride_y, int32_t dst_stride_uv) {
    return Filter29Packed(ns_util::VIDEOFMT_BGRA, faces, degrees, src, stride, size, dst_y, dst_u, dst_v, dst_stride_y,
                          dst_stride_uv);
}

bool CVideoProcess::Filter29_500A(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* u,
                                  const uint8_t* v, const uint8_t* plane, int32_t stride_y, int32_t stride_uv,
                                  const uint32_t src_size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                  uint8_t* dst_plane, int32_t dst_stride_y, int32_t dst_stride_uv,
                                  const uint32_t dst_size[2]) {
    rvcVppPicDesc in;
    i420(in, y, u, v, stride_y, stride_uv, src_size[0], src_size[1]);
    // The extra plane is copied only after the filter has succeeded, so on failure dst_plane is
    // left as it was.
    if (!Filter29(faces, degrees, in, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_size)) return false;
    // The plane bypasses the filter and is copied row by row, because source and destination
    // strides may differ. Each row copies src_size[0] bytes and leaves any padding alone; the
    // plane shares the luma stride on both sides.
    for (uint32_t r = 0; r < src_size[1]; ++r) {
        std::memcpy(dst_plane + static_cast<int64_t>(dst_stride_y) * r, plane + static_cast<int64_t>(stride_y) * r,
                    src_size[0]);
    }
    return true;
}

}  // namespace Orrery
