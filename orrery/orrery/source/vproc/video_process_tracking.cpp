// The members of CVideoProcess on the classifier (algorithm 34), the
// tracker (algorithm 30) and the portrait process (algorithm 36). The
// library of this program has none of them: the first call naming one is
// refused and nothing is written.
#include <algorithm>
#include <cstring>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {

constexpr int32_t kAlgoClassify = 34;
// Parameter ids carry the parameter number in the top byte and the algorithm in the low one:
// 0x01000022 is parameter 1 of algorithm 34, which is 0x22. The ids ending in 0x1E and 0x24 belong
// to 30 and 36 in the same way.
constexpr int32_t kParamClassifyValue = 0x01000022;
constexpr int32_t kParamClass = 0x02000022;
constexpr int32_t kAlgoTrack = 30;
constexpr int32_t kParamTrackValue = 0x0200001E;
constexpr int32_t kParamTrackList = 0x0300001E;
constexpr int32_t kParamPlacement = 0x0400001E;
constexpr int32_t kAlgoPortrait = 36;
constexpr int32_t kParamPortraitFaces = 0x01000024;
constexpr int32_t kParamPortraitPointer = 0x02000024;
constexpr int32_t kParamPortraitValue = 0x03000024;
constexpr int32_t kParamPortraitSettings = 0x04000024;
constexpr int32_t kParamPortraitMask = 0x05000024;

constexpr uint32_t kEntries = 16;
// Callers of RunTracker get entries of 24 bytes, the library writes entries of 48. Both lists keep
// a four-byte count after their 16 entries, so it sits at byte 384 in the first and at byte 768 in
// the second.
constexpr uint32_t kEntryBytes = 24;
constexpr uint32_t kLibraryEntryBytes = 48;

// A count read back, kept within the 16 entries of a list.
int32_t Clamped(int32_t count) { return std::clamp(count, 0, static_cast<int32_t>(kEntries)); }

}  // namespace

// Shared end of all the Classify34 variants, which differ only in how they describe the input
// picture. Writes klass only when it returns true.
bool CVideoProcess::Classify34(const void* value, int32_t degrees, rvcVppPicDesc& in, int32_t* klass) {
    if (!EnsureVpp()) return false;
    int32_t code = RotationCode(degrees);
    rvcVppPicDesc out;
    uint8_t answer[4] = {};
    // The order matters: value and rotation must be set before Process, and the answer is read
    // after it. The chain stops at the first refusal. The rotation is set under the bare algorithm
    // number, without a parameter number in the top byte.
    if (vpp_->SetParam(kParamClassifyValue, const_cast<void*>(value)) != 0 ||
        vpp_->SetParam(kAlgoClassify, &code) != 0 || vpp_->Process(kAlgoClassify, &in, &out) != 0 ||
        vpp_->GetParam(kParamClass, answer) != 0) {
        return false;
    }
    // Only the first answer byte counts, and the accepted classes are 0, 1 and 2. An answer of 3
    // makes the call fail although the library reported success.
    if (answer[0] > 2) return false;
    *klass = answer[0];
    return true;
}

bool CVideoProcess::Classify34_500(const void* value, int32_t degrees, const uint8_t* y, const uint8_t* u,
                                   const uint8_t* v, int32_t stride_y, int32_t stride_uv, const uint32_t size[2],
                                   int32_t* klass) {
    rvcVppPicDesc in;
    i420(in, y, u, v, stride_y, stride_uv, size[0], size[1]);
    return Classify34(value, degrees, in, klass);
}

bool CVideoProcess::Classify34_800(const void* value, int32_t degrees, const uint8_t* y, const uint8_t* uv,
                                   int32_t stride, const uint32_t size[2], int32_t* klass) {
    rvcVppPicDesc in;
    // One stride serves both planes. This variant expects U before V in the interleaved plane;
    // Classify34_900 expects V before U.
    semi_planar(in, y, uv, stride, size[0], size[1], ns_util::VIDEOFMT_NV12);
    return Classify34(value, degrees, in, klass);
}

bool CVideoProcess::Classify34_900(const void* value, int32_t degrees, const uint8_t* y, const uint8_t* vu,
                                   int32_t stride, const uint32_t size[2], int32_t* klass) {
    rvcVppPicDesc in;
    semi_planar(in, y, vu, stride, size[0], size[1], ns_util::VIDEOFMT_NV21);
    return Classify34(value, degrees, in, klass);
}

bool CVideoProcess::Classify34Packed(int32_t format, const void* value, int32_t degrees, const uint8_t* src,
                                     int32_t stride, const uint32_t size[2], int32_t* klass) {
    rvcVppPicDesc in;
    packed(in, src, stride, size[0], size[1], format);
    return Classify34(value, degrees, in, klass);
}

bool CVideoProcess::Classify34_700(const void* value, int32_t degrees, const uint8_t* src, int32_t stride,
                                   const uint32_t size[2], int32_t* klass) {
    return Classify34Packed(ns_util::VIDEOFMT_YUYV, value, degrees, src, stride, size, klass);
}

bool CVideoProcess::Classify34_300(const void* value, int32_t degrees, const uint8_t* src, int32_t stride,
                                   const uint32_t size[2], int32_t* klass) {
    return Classify34Packed(ns_util::VIDEOFMT_UYVY, value, degrees, src, stride, size, klass);
}

bool CVideoProcess::Classify34_4(const void* value, int32_t degrees, const uint8_t* src, int32_t stride,
                                 const uint32_t size[2], int32_t* klass) {
    return Classify34Packed(ns_util::VIDEOFMT_BGR888, value, degrees, src, stride, size, klass);
}

bool CVideoProcess::Classify34_9(const void* value, int32_t degrees, const uint8_t* src, int32_t stride,
                                 const uint32_t size[2], int32_t* klass) {
    return Classify34Packed(ns_util::VIDEOFMT_RGB888, value, degrees, src, stride, size, klass);
}

bool CVideoProcess::Classify34_5(const void* value, int32_t degrees, const uint8_t* src, int32_t stride,
                                 const uint32_t size[2], int32_t* klass) {
    return Classify34Packed(ns_util::VIDEOFMT_BGRA, value, degrees, src, stride, size, klass);
}

// Runs the tracker on a described picture and repacks its list into the caller's shorter entries.
// The result must have room for 388 bytes, 16 entries of 24 and the count, and is not written on
// failure.
bool CVideoProcess::RunTracker(const void* value, rvcVppPicDesc& in, uint8_t* result) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc out;
    uint8_t library[kPlacementListSize] = {};
    if (vpp_->SetParam(kParamTrackValue, const_cast<void*>(value)) != 0 || vpp_->Process(kAlgoTrack, &in, &out) != 0 ||
        vpp_->GetParam(kParamTrackList, library) != 0) {
        return false;
    }
    int32_t count = 0;
    // The count is copied out of the byte array because reading it through an integer pointer
    // could break alignment and aliasing rules.
    std::memcpy(&count, library + kEntries * kLibraryEntryBytes, sizeof(count));
    // Bounding the count before the loop keeps the copies inside both lists: 20 becomes 16, and a
    // negative count becomes 0.
    count = Clamped(count);
    for (int32_t i = 0; i < count; ++i) {
        // Keeps the first 24 bytes of each library entry and drops the other 24. Entry 2 moves
        // from byte 96 to byte 48.
        std::memcpy(result + i * kEntryBytes, library + i * kLibraryEntryBytes, kEntryBytes);
    }
    // The bounded count is stored, not the raw one. Entries past it keep whatever the caller had
    // there.
    std::memcpy(result + kEntries * kEntryBytes, &count, sizeof(count));
    return true;
}

// Runs the tracker with a descriptor in which only the crop size is filled in here; no picture
// planes are passed.
bool CVideoProcess::Detect30(const void* value, const uint32_t size[2], uint8_t* result) {
    rvcVppPicDesc in;
    in.cropWidth = static_cast<int32_t>(size[0]);
    in.cropHeight = static_cast<int32_t>(size[1]);
    return RunTracker(value, in, result);
}

bool CVideoProcess::Detect30_500(const void* value, const void* /*reserved*/, const uint8_t* y, const uint8_t* u,
                                 const uint8_t* v, int32_t stride_y, int32_t stride_uv, const uint32_t size[2],
                                 uint8_t* result) {
    rvcVppPicDesc in;
    i420(in, y, u, v, stride_y, stride_uv, size[0], size[1]);
    return RunTracker(value, in, result);
}

// Completes a list in the library's 48-byte layout: the caller supplies the first 32 bytes of each
// entry and the count, and gets the last 16 bytes filled in.
bool CVideoProcess::Read30(uint8_t* list) {
    if (!EnsureVpp()) return false;
    int32_t count = 0;
    std::memcpy(&count, list + kEntries * kLibraryEntryBytes, sizeof(count));
    count = Clamped(count);
    uint8_t copy[kPlacementListSize] = {};
    // Only the caller's 32 bytes go in; the rest of the copy stays zero, so old contents of the
    // last 16 bytes never reach the library.
    for (int32_t i = 0; i < count; ++i) std::memcpy(copy + i * kLibraryEntryBytes, list + i * kLibraryEntryBytes, 32);
    std::memcpy(copy + kEntries * kLibraryEntryBytes, &count, sizeof(count));
    // GetParam both reads and fills this block. Using a copy leaves the caller's list unchanged on
    // failure.
    if (vpp_->GetParam(kParamPlacement, copy) != 0) return false;
    for (int32_t i = 0; i < count; ++i) {
        // Only bytes 32 to 47 of each entry come back. The count in the caller's list is not
        // rewritten, even if it was bounded above.
        std::memcpy(list + i * kLibraryEntryBytes + 32, copy + i * kLibraryEntryBytes + 32, 16);
    }
    return true;
}

// The pointer is set before the value. If the value is refused the call returns false with the
// pointer already set.
bool CVideoProcess::SetParam_2000024(const void* pointer, int32_t value) {
    return EnsureVpp() && vpp_->SetParam(kParamPortraitPointer, const_cast<void*>(pointer)) == 0 &&
           vpp_->SetParam(kParamPortraitValue, &value) == 0;
}

// Sets rotation, faces and optional settings, processes the picture, then fetches the mask
// belonging to it. The faces pointer must cover kFaceListSize bytes.
bool CVideoProcess::Process36(const uint8_t* faces, const uint8_t* settings, int32_t degrees, const uint8_t* src_y,
                              const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y, int32_t src_stride_uv,
                              const uint32_t src_size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                              uint8_t* mask, int32_t dst_stride_y, int32_t dst_stride_uv, const uint32_t dst_size[2]) {
    if (!EnsureVpp()) return false;
    int32_t code = RotationCode(degrees);
    uint8_t list[kFaceListSize];
    std::memcpy(list, faces, sizeof(list));
    if (vpp_->SetParam(kAlgoPortrait, &code) != 0 || vpp_->SetParam(kParamPortraitFaces, list) != 0) return false;
    // Null settings send nothing, so this call does not change whatever settings the interface
    // holds.
    if (settings != nullptr) {
        struct {
            int32_t flag;
            uint8_t record[500];
        } value;
        // The caller keeps its flag byte behind the 500-byte record, so settings must cover at
        // least 501 bytes. The library's block has the flag in front as an integer, and any
        // nonzero byte becomes 1.
        value.flag = settings[500] != 0 ? 1 : 0;
        std::memcpy(value.record, settings, sizeof(value.record));
        if (vpp_->SetParam(kParamPortraitSettings, &value) != 0) return false;
    }
    rvcVppPicDesc in, out, mask_desc;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_size[0], src_size[1]);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_size[0], dst_size[1]);
    if (vpp_->Process(kAlgoPortrait, &in, &out) != 0) return false;
    // The mask is a separate read after Process, in the destination's size and luma stride. If
    // this read fails, the call returns false although processing has already succeeded.
    single_plane(mask_desc, mask, dst_stride_y, dst_size[0], dst_size[1]);
    return vpp_->GetParam(kParamPortraitMask, &mask_desc) == 0;
}

}  // namespace Orrery
