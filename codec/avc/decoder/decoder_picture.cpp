/*
 * Builds pictures, resets their reference marking and maps one memory block onto their three
 * planes. Size-built pictures start without planes; PlaceMemory later supplies them, and the
 * destructor returns the block still recorded in memory_. Layout and crop changes export the frame
 * descriptor, edit it and attach it again.
 */
#include "codec/avc/decoder/decoder_picture.h"

#include <new>

namespace ns_avc {

using ns_util::rvcResult;

rvcCYuvPicture::rvcCYuvPicture(int32_t width, int32_t height, rvcResult* result)
    : rvcCYuvPicBase(nullptr, width, height, 8, ns_util::VIDEOFMT_I420, 32, result) {
    ClearMarking();
}

rvcCYuvPicture::rvcCYuvPicture(const ns_util::rvcVppPicDesc& frame, rvcResult* result)
    : rvcCYuvPicBase(frame, result) {
    ClearMarking();
}

rvcCYuvPicture::~rvcCYuvPicture() {
    // External planes are never handed back, and a detached picture has a null memory_, so nothing
    // is released twice.
    if (memory_ && provider_ && !IsExternal()) provider_->Release(memory_, 0);
    memory_ = nullptr;
}

rvcCYuvPicture* rvcCYuvPicture::Create() { return new (std::nothrow) rvcCYuvPicture(); }

rvcCYuvPicture* rvcCYuvPicture::Create(int32_t width, int32_t height) {
    rvcResult r = 0;
    auto* p = new (std::nothrow) rvcCYuvPicture(width, height, &r);
    // Construction reports failure only through r; a failed allocation skips this test and returns
    // null as well.
    if (p && ns_util::rvcFailed(r)) {
        delete p;
        return nullptr;
    }
    return p;
}

rvcCYuvPicture* rvcCYuvPicture::Create(const ns_util::rvcVppPicDesc& frame) {
    rvcResult r = 0;
    auto* p = new (std::nothrow) rvcCYuvPicture(frame, &r);
    if (p && ns_util::rvcFailed(r)) {
        delete p;
        return nullptr;
    }
    return p;
}

void rvcCYuvPicture::Reset() {
    spsId = 0;
    frameNum = 0;
    pictureOrder = 0;
    picNum = 0;
    longTermFrameIdx = 0;
    longTermPicNum = 0;
    longTerm = 0;
}

void rvcCYuvPicture::ClearMarking() {
    pictureId = 0;
    spatialLayer = 0;
    layerValue = 0xFF;
    pictureKind = 0;
    markingState = marking::unused;
    hwSurfaceTag = 0;
    hwOrderCount = 0;
    // Also runs during construction, where the virtual call resolves to this class's Reset.
    Reset();
}

void rvcCYuvPicture::PlaceMemory(uint8_t* base, int32_t external) {
    ns_util::rvcVppPicDesc d = Frame();
    // The previous block is not released here, so it must be given back before being replaced or
    // detached.
    memory_ = base;
    if (!base) {
        d.plane[0] = d.plane[1] = d.plane[2] = nullptr;
    } else if (external) {
        d.plane[0] = d.plane[1] = d.plane[2] = base;
    } else {
        d.plane[0] = base + kLumaBorder * stride_y() + kLumaBorder;
        d.plane[1] = base + luma_area() + kChromaBorder * stride_uv() + kChromaBorder;
        // The U pointer already includes the border offset, so V inherits it: with stride_uv 96,
        // both start 16 * 96 + 16 = 1552 bytes into their planes.
        d.plane[2] = d.plane[1] + luma_area() / 4;
    }
    AttachFrame(d);
}

void rvcCYuvPicture::SetCrop(int32_t x, int32_t y, int32_t width, int32_t height) {
    ns_util::rvcVppPicDesc d = Frame();
    d.cropX = x;
    d.cropY = y;
    d.cropWidth = width;
    d.cropHeight = height;
    AttachFrame(d);
}

}  // namespace ns_avc
