/*
 * Replaces the background of each camera frame and delivers the result as I420. Receive applies
 * the pending switch and key, hands over the background picture if it changed, then lets Extract
 * compute and wrap the output; a failure in any step drops the frame. The settings and the
 * extraction all go through the one processing base this class inherits. The image helper and
 * image_set_ are shared with SetBackgroundImage under image_lock_.
 */
#include "orrery/orrery/source/bgfx/vb_extractor.h"

#include <new>

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/extraction_runs.h"
#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/vproc/video_background_extract_process.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

// Only these four values pass: 360 or -90 is refused although it names a quarter turn, and the
// frame is then dropped.
bool UsableRotation(int32_t degrees) { return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270; }

}  // namespace

ErrorCode CreateVirtualBackgroundExtractor(const BackgroundColorKey* key, uint8_t opencl,
                                           IVirtualBackgroundExtractor** out) {
    return CreateBackgroundElement<CVirtualBackgroundExtractor>(IID_IVirtualBackgroundExtractor,
                                                                reinterpret_cast<void**>(out), key, opencl);
}

CVirtualBackgroundExtractor::CVirtualBackgroundExtractor() : image_helper_("CVirtualBackgroundExtractor::m_biHelper") {
    image_lock_.Init(0);
}

CVirtualBackgroundExtractor::~CVirtualBackgroundExtractor() {
    // The algorithm was handed plane addresses of the helper's pictures, so it is released before
    // the helper.
    CVideoVmkProcess::ReleaseAlgorithm();
    CAutoLock hold(image_lock_);
    image_helper_.Reset();
    allocator_.reset();
}

bool CVirtualBackgroundExtractor::Init(const BackgroundColorKey* key, uint8_t opencl) {
    // Nothing is applied here, only stored and marked pending. A null key leaves has_key_ false,
    // which makes ApplyKey detect one.
    has_key_ = key != nullptr;
    if (has_key_) key_ = *key;
    opencl_ = opencl;
    switch_pending_ = true;
    key_pending_ = true;
    return true;
}

ErrorCode CVirtualBackgroundExtractor::QueryInterface(const IID& iid, void** out) {
    if (out != nullptr && iid == IID_IVirtualBackgroundExtractor) {
        return AnswerOwn(static_cast<IVirtualBackgroundExtractor*>(this), out);
    }
    return AnswerVideoPins(iid, out);
}

ErrorCode CVirtualBackgroundExtractor::SetBackgroundImage(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    CAutoLock hold(image_lock_);
    image_helper_.SetImageFrame(frame);
    // This is not cleared again, so later calls only swap the picture.
    image_set_ = true;
    return err::ok;
}

ErrorCode CVirtualBackgroundExtractor::Receive(IContainer* frame) {
    if (frame == nullptr || !IsValidVideoFrame(frame, 1)) return err::invalid_argument;
    // The steps stop at the first failure, so the key is not set before the switch was accepted,
    // nor the picture before the key.
    if (!ApplySwitch() || !ApplyKey(frame) || !ApplyBackground(frame)) return err::failed;
    com_ptr<IContainer> out = Extract(frame);
    if (!out) return err::failed;
    DeliverVideo(out.get());
    return err::ok;
}

bool CVirtualBackgroundExtractor::ApplySwitch() {
    if (!switch_pending_) return true;
    if (!SetFlag_FE00000E(opencl_)) return false;
    switch_pending_ = false;
    return true;
}

bool CVirtualBackgroundExtractor::ApplyKey(IContainer* frame) {
    if (!key_pending_) return true;
    // Detection fills a copy and key_ stays as given. If detection or SetMode fails, the key stays
    // pending and the next frame is used for a new detection.
    BackgroundColorKey key = key_;
    if (!has_key_) {
        com_ptr<IVideoBackgroundExtractHelper> helper;
        if (Failed(CreateVideoBackgroundExtractHelper(helper.put())) || !helper ||
            helper->DetectKeyColor(frame, &key) != err::ok) {
            return false;
        }
    }
    // The process object is a short-lived wrapper over this element's processing base;
    // ApplyBackground and Extract wrap the same base.
    if (!CVideoBackgroundExtractProcess(*this).SetMode(key.settings, key.colour)) return false;
    key_pending_ = false;
    return true;
}

bool CVirtualBackgroundExtractor::ApplyBackground(IContainer* frame) {
    // Held until the plane addresses have been handed over, so SetBackgroundImage cannot replace
    // the helper's picture in between.
    CAutoLock hold(image_lock_);
    if (!image_set_) return false;
    com_ptr<IContainer> picture;
    if (!image_helper_.PrepareBackground(frame, picture.put())) return false;
    if (!picture) return true;  // the picture handed over earlier stays
    if (!UsableRotation(GetFrameRotationValue(picture.get()))) return false;
    CVideoBackgroundExtractProcess extraction(*this);
    const int32_t format = GetFrameFormatValue(picture.get());
    InputPlanes p;
    // These packed formats go over directly from plane 0, each through its own setter; the other
    // formats are converted to I420 first.
    if (format == kFormatRGB24 || format == kFormatRGBA32 || format == kFormatBGRA32) {
        if (!AddressFramePlanes(picture.get(), &p)) return false;
        const auto w = static_cast<uint32_t>(p.rect.width), h = static_cast<uint32_t>(p.rect.height);
        if (format == kFormatRGB24) return extraction.SetParamC(p.plane[0], p.stride[0], w, h);
        if (format == kFormatRGBA32) return extraction.SetParamB(p.plane[0], p.stride[0], w, h);
        return extraction.SetParamA(p.plane[0], p.stride[0], w, h);
    }
    com_ptr<IContainer> i420;
    if (!image_helper_.Convert(picture.get(), GetFrameInt_27A82BF8(picture.get()), false, i420.put()) || !i420 ||
        !AddressFramePlanes(i420.get(), &p)) {
        return false;
    }
    // Despite its name, SetMask receives the three planes of the background picture here.
    return extraction.SetMask(p.plane[0], p.plane[1], p.plane[2], p.stride[0], p.stride[1],
                              static_cast<uint32_t>(p.rect.width), static_cast<uint32_t>(p.rect.height));
}

com_ptr<IContainer> CVirtualBackgroundExtractor::Extract(IContainer* frame) {
    const int32_t rotation = GetFrameRotationValue(frame);
    if (!UsableRotation(rotation)) return nullptr;
    InputPlanes planes;
    // RGBA32 is refused for camera frames, although ApplyBackground accepts it for the picture.
    if (!AddressFramePlanes(frame, &planes) || planes.format == kFormatRGBA32) return nullptr;
    // Created once and kept for later frames; a failed creation is tried again with the next
    // frame.
    if (!allocator_ && Failed(CRecyclableMemoryBufferAllocator::Create("CVirtualBackgroundExtractor::m_pAllocator",
                                                                       kAlignment, allocator_.put()))) {
        return nullptr;
    }
    const auto w = static_cast<uint32_t>(planes.rect.width), h = static_cast<uint32_t>(planes.rect.height);
    com_ptr<IMemoryBuffer> buffer;
    I420Layout l;
    if (!allocator_ || !AllocPaddedI420(allocator_.get(), w, h, &buffer, &l)) return nullptr;
    // The output is described with its padded sides: a 1270 x 718 region gives strides 1280 and
    // 640 and height 720.
    const CVideoBackgroundExtractProcess::Output out{l.y, l.u, l.v, l.stride_y, l.stride_uv, l.height};
    CVideoBackgroundExtractProcess extract(*this);
    if (!RunExtractionOfPlanes(extract, rotation, planes, out)) return nullptr;
    // An RGB input gives a result marked 0 whatever flag it carries; other inputs pass their own
    // flag on.
    const int32_t range = IsRgbFormat(planes.format) ? 0 : GetFrameInt_27A82BF8(frame);
    // The sides are not swapped for 90 or 270 degrees, so the result's rectangle matches the
    // input's region.
    return LockedI420Result(frame, buffer.get(), range, l, w, h);
}

}  // namespace Orrery
