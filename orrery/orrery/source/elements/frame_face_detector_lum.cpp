/*
 * Checks a caller's picture and rectangle, then passes the chosen region to the face detection of
 * CLumProcess_FD. Detect works from the outside in: arguments, rectangle, byte count, then the
 * region's plane pointers, which are described to the module as a LumImageBlock. The block is
 * built from pointers into the caller's data, so that data must stay valid during the call.
 */
#include "orrery/orrery/source/elements/frame_face_detector_lum.h"

#include <new>

#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/region_planes.h"

namespace Orrery {

ErrorCode CFrameFaceDetector_LUM::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CFrameFaceDetector_LUM();
    if (element == nullptr) return err::out_of_memory;
    // The temporary reference keeps the element alive through QueryInterface. Releasing it leaves
    // the caller's reference alone, or destroys the element if the query failed.
    element->CKplUnknown::AddRef();
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

ErrorCode CFrameFaceDetector_LUM::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The cast goes through CKplUnknown because IKplUnknown is also a base of IFrameFaceDetector,
    // and identity queries must give one pointer.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IFrameFaceDetector) return Answer(static_cast<IFrameFaceDetector*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

uint64_t CFrameFaceDetector_LUM::PictureBytes(int32_t format, uint32_t width, uint32_t height) {
    const uint64_t w = width, h = height;
    switch (format) {
        case kFormatI420:
        case kFormatYV12:
        case kFormatNV12:
        case kFormatNV21: return w * h + 2 * (w * h / 4);
        case kFormatYUY2:
        case kFormatUYVY: return 2 * w * h;
        case kFormatBGR24:
        case kFormatBGR24BottomUp:
        case kFormatRGB24:
        // Rows are padded to 4 bytes: a width of 5 needs 15 bytes and takes 16.
        case kFormatRGB24BottomUp: return ((3 * w + 3) & ~uint64_t{3}) * h;
        case kFormatBGRA32: return 4 * w * h;
        default: return 0;
    }
}

ErrorCode CFrameFaceDetector_LUM::Detect(const uint8_t* data, int32_t length, const VideoFormatDesc* format,
                                         const int32_t rect[4], const int32_t* degrees, int32_t* result,
                                         int32_t* status, int32_t* detail) {
    if (data == nullptr || length == 0 || format == nullptr || rect == nullptr || degrees == nullptr ||
        result == nullptr || status == nullptr || detail == nullptr) {
        return err::invalid_argument;
    }
    // A negative side turns into a huge unsigned value, which the 64-bit sums below then reject as
    // outside the picture.
    auto w = static_cast<uint32_t>(rect[2]), h = static_cast<uint32_t>(rect[3]);
    if (w <= 1 || h <= 1) return err::invalid_argument;
    if (*degrees != 0 && *degrees != 90 && *degrees != 180 && *degrees != 270) return err::invalid_argument;
    // The rectangle must lie inside the picture and the data cover it: a
    // caller's figures are not trusted to stay within the buffer.
    const int64_t x = rect[0], y = rect[1];
    if (x < 0 || y < 0 || format->width <= 0 || format->height <= 0 || x + w > format->width ||
        y + h > format->height) {
        return err::invalid_argument;
    }
    const auto W = static_cast<uint32_t>(format->width), H = static_cast<uint32_t>(format->height);
    const uint64_t needed = PictureBytes(format->format, W, H);
    if (needed == 0) return err::failed;
    if (length < 0 || static_cast<uint64_t>(length) < needed) return err::invalid_argument;
    // Odd sides lose their last column or row, so 101 becomes 100. Sides are at least 2 here, so
    // neither can reach 0.
    w &= ~1u;
    h &= ~1u;
    RegionPlanes planes;
    LumImageBlock source;
    if (!FindRegionPlanes(format->format, data, W, H, static_cast<uint32_t>(x), static_cast<uint32_t>(y), &planes) ||
        !LumPictureOfRegion(planes, static_cast<int32_t>(w), static_cast<int32_t>(h), &source)) {
        return err::failed;
    }
    return CLumProcess_FD::Detect(*degrees, source, result, status, detail) ? err::ok : err::failed;
}

ErrorCode CFrameFaceDetector_LUM::QueryModuleValue(int32_t* out) {
    if (out == nullptr) return err::invalid_argument;
    return CLumProcess_FD::QueryModuleValue(out) ? err::ok : err::failed;
}

}  // namespace Orrery
