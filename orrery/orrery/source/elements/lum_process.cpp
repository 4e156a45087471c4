/*
 * Describes caller-owned planes as image blocks and runs them through one processor of the outside
 * module per object. EnsureProcessor must succeed first: it takes the runtime's sub-host, then
 * creates and initialises the processor that the parameter calls, RunPicture and ReadOutput use. A
 * picture goes in through RunPicture, and ReadOutput then fetches the result into the caller's
 * planes. Until the processor exists these calls return false. Blocks hold bare pointers, so the
 * planes must outlive the calls that use them.
 */
#include "orrery/orrery/source/elements/lum_process.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/elements/region_planes.h"

namespace Orrery {

// Angles are matched exactly, not normalised: 270 gives 4, but -90 and 450 both fall to 1, the
// code for no rotation.
int32_t LumRotationCode(int32_t degrees) {
    switch (degrees) {
        case 90: return 2;
        case 180: return 3;
        case 270: return 4;
        default: return 1;
    }
}

namespace {

LumImageBlock Picture(int32_t format, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t s0, int32_t s1,
                      int32_t s2, int32_t width, int32_t height) {
    LumImageBlock block;
    block.kind = lumimg::picture;
    block.format = format;
    block.plane[0] = p0;
    block.plane[1] = p1;
    block.plane[2] = p2;
    block.stride[0] = s0;
    block.stride[1] = s1;
    block.stride[2] = s2;
    block.width = width;
    block.height = height;
    return block;
}

// Repeats the single plane and stride in all three slots, so no slot of a packed picture is left
// unset.
LumImageBlock Packed(int32_t format, const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return Picture(format, p, p, p, stride, stride, stride, width, height);
}

}  // namespace

LumImageBlock LumPicture_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t y_stride,
                              int32_t chroma_stride, int32_t width, int32_t height) {
    return Picture(lumimg::i420, y, u, v, y_stride, chroma_stride, chroma_stride, width, height);
}
LumImageBlock LumPicture_NV12(const uint8_t* y, const uint8_t* uv, int32_t stride, int32_t width, int32_t height) {
    return Picture(lumimg::nv12, y, uv, uv, stride, stride, stride, width, height);
}
LumImageBlock LumPicture_NV21(const uint8_t* y, const uint8_t* vu, int32_t stride, int32_t width, int32_t height) {
    return Picture(lumimg::nv21, y, vu, vu, stride, stride, stride, width, height);
}
LumImageBlock LumPicture_YUY2(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return Packed(lumimg::yuy2, p, stride, width, height);
}
LumImageBlock LumPicture_UYVY(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return Packed(lumimg::uyvy, p, stride, width, height);
}
LumImageBlock LumPicture_RGB24(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return Packed(lumimg::rgb24, p, stride, width, height);
}
LumImageBlock LumPicture_BGR24(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return Packed(lumimg::bgr24, p, stride, width, height);
}
LumImageBlock LumPicture_RGBA(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return Packed(lumimg::rgba, p, stride, width, height);
}
LumImageBlock LumPicture_BGRA(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return Packed(lumimg::bgra, p, stride, width, height);
}
LumImageBlock LumPicture_Mask(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return Packed(lumimg::mask, p, stride, width, height);
}

// Bottom-up formats share the block format of their top-down twins; only the stride, passed on
// unchanged, can tell them apart. I420 and YV12 both take p1 as U and p2 as V, with s1 as the
// stride of both. On false, `out` is left untouched.
bool LumPictureOfRegion(const RegionPlanes& p, int32_t w, int32_t h, LumImageBlock* out) {
    switch (p.format) {
        case kFormatI420:
        case kFormatYV12: *out = LumPicture_I420(p.p0, p.p1, p.p2, p.s0, p.s1, w, h); return true;
        case kFormatYUY2: *out = LumPicture_YUY2(p.p0, p.s0, w, h); return true;
        case kFormatUYVY: *out = LumPicture_UYVY(p.p0, p.s0, w, h); return true;
        case kFormatBGR24:
        case kFormatBGR24BottomUp: *out = LumPicture_BGR24(p.p0, p.s0, w, h); return true;
        case kFormatRGB24:
        case kFormatRGB24BottomUp: *out = LumPicture_RGB24(p.p0, p.s0, w, h); return true;
        case kFormatBGRA32: *out = LumPicture_BGRA(p.p0, p.s0, w, h); return true;
        case kFormatNV12: *out = LumPicture_NV12(p.p0, p.p1, p.s0, w, h); return true;
        case kFormatNV21: *out = LumPicture_NV21(p.p0, p.p1, p.s0, w, h); return true;
        default: return false;
    }
}

// The old copy is freed before the new one is allocated, so `data` must not point into the copy
// held here. size_ is set last, so a failed allocation leaves null data with size 0.
bool CLumResource::Assign(const void* data, uint32_t size) {
    Free();
    data_.reset(new (std::nothrow) uint8_t[size]);
    if (data_ == nullptr) return false;
    std::memcpy(data_.get(), data, size);
    size_ = size;
    return true;
}

void CLumResource::Free() {
    data_.reset();
    size_ = 0;
}

CLumProcess::~CLumProcess() { ReleaseProcessor(); }

bool CLumProcess::EnsureProcessor() {
    if (processor_ != nullptr) return true;
    if (attempted_) return false;
    // Set before anything can fail, so a failure at any later step also blocks further tries until
    // Reset.
    attempted_ = true;
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    CLumSubHostHolder* holder = runtime.AcquireLumSubHost(row_.sub_host);
    if (holder == nullptr) return false;
    ILumSubHost* sub_host = holder->SubHost();
    ILumProcessor* processor = nullptr;
    bool made = sub_host != nullptr && LumSucceeded(sub_host->CreateProcessor(row_.kind, &processor)) &&
                processor != nullptr;
    made = made && LumSucceeded(processor->Init(InitConfig()));
    const CLumResource* resource = ResourceCopy();
    // The resource is handed over only here, after Init, so a copy assigned later does not reach
    // an existing processor through this path. An empty copy is skipped and does not fail the
    // creation.
    if (made && resource != nullptr && resource->Data() != nullptr) {
        made = LumSucceeded(processor->SetParam(lumparam::resource, resource->Data(), resource->Size()));
    }
    // Undoes the steps in reverse: processor first, then the sub-host it came from. A non-null
    // processor implies a non-null sub_host, since only CreateProcessor sets it. The members are
    // still null here, so HasProcessor stays false.
    if (!made) {
        if (processor != nullptr) {
            processor->Uninit();
            sub_host->DestroyProcessor(&processor);
        }
        runtime.ReleaseLumSubHost(row_.sub_host, holder);
        return false;
    }
    holder_ = holder;
    processor_ = processor;
    return true;
}

// The processor is destroyed through its sub-host, so this must happen before the holder is given
// back. Both pointers are then cleared, which makes a second call, such as the destructor's after
// Reset, do nothing. attempted_ stays set.
void CLumProcess::ReleaseProcessor() {
    if (holder_ != nullptr) {
        if (processor_ != nullptr) {
            processor_->Uninit();
            if (holder_->SubHost() != nullptr) holder_->SubHost()->DestroyProcessor(&processor_);
        }
        COrreryRuntime::Instance().ReleaseLumSubHost(row_.sub_host, holder_);
    }
    holder_ = nullptr;
    processor_ = nullptr;
}

void CLumProcess::Reset() {
    ReleaseProcessor();
    attempted_ = false;
}

// Needs an existing processor, so a rotation set before EnsureProcessor is refused, not
// remembered; after Reset it has to be set again.
bool CLumProcess::SetRotation(int32_t degrees) {
    if (processor_ == nullptr || row_.rotation_param == 0) return false;
    const int32_t code = LumRotationCode(degrees);
    return Set(row_.rotation_param, &code, sizeof(code));
}

bool CLumProcess::Set(uint32_t id, const void* data, uint32_t size) const {
    return processor_ != nullptr && LumSucceeded(processor_->SetParam(id, data, size));
}

bool CLumProcess::Get(uint32_t id, void* data, uint32_t size) const {
    return processor_ != nullptr && LumSucceeded(processor_->GetParam(id, data, size));
}

// The item points at the caller's block instead of copying it, so the block has to stay alive
// through Process. The && chain skips Process when SetInputs fails.
bool CLumProcess::RunPicture(const LumImageBlock& picture) const {
    LumInputItem item;
    item.kind = lumitem::image;
    item.data = &picture;
    item.size = sizeof(picture);
    return processor_ != nullptr && LumSucceeded(processor_->SetInputs(&item, 1)) &&
           LumSucceeded(processor_->Process(0));
}

// The block passed to Get is a local that carries the destination: its plane pointers and strides
// name the caller's buffers, so the pixels land there and the block itself can be dropped on
// return.
bool CLumProcess::ReadOutput(const LumOutput& out) const {
    LumImageBlock block = LumPicture_I420(out.y, out.u, out.v, out.y_stride, out.chroma_stride, out.width, out.height);
    return Get(lumparam::output_picture, &block, sizeof(block));
}

}  // namespace Orrery
