/*
 * Decodes a single coded unit per call through a codec module loaded at run time and delivers an
 * I420 frame in the caller's memory. Because the module owns its pictures, BuildFrame always makes
 * a copy: the whole picture when pixels are square, or the crop scaled to square pixels when they
 * are not. Init must come first, as it obtains the wrapper whose functions create and destroy the
 * decoder. Init, Decode and Uninit share one lock.
 */
#include "orrery/orrery/source/media/video_decoder2_h263.h"

#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

namespace {

using ns_util::rvcDecodedPictureInfo;
using ns_util::rvcVppPicDesc;

// Range codes that BuildFrame maps to 0 and 1 in the frame; others are refused.
constexpr uint32_t kRangeLimited = 1;
constexpr uint32_t kRangeFull = 2;

// Contiguous I420 of w x h with chroma planes of (w / 2) x (h / 2).
uint64_t I420Bytes(uint64_t w, uint64_t h) { return w * h + 2 * (w / 2) * (h / 2); }

// A new buffer of `bytes` from the allocator, its length set.
bool AllocFilled(IMemoryBufferAllocator* allocator, uint64_t bytes, IMemoryBuffer** out, uint8_t** data) {
    // The allocator takes a 32-bit size, so a larger one must be stopped before the cast cuts it
    // short.
    if (bytes == 0 || bytes > UINT32_MAX) return false;
    com_ptr<IMemoryBuffer> buffer;
    if (Failed(allocator->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer) return false;
    if (Failed(buffer->GetData(data)) || *data == nullptr) return false;
    buffer->SetLength(static_cast<uint32_t>(bytes));
    *out = buffer.detach();
    return true;
}

}  // namespace

CVideoDecoder2_H263::CVideoDecoder2_H263() { lock_.Init(0); }

CVideoDecoder2_H263::~CVideoDecoder2_H263() { Uninit(); }

// The codec type is ignored, and no alignment is demanded of the allocator. A repeated call keeps
// the wrapper and decoder but replaces the allocator and sink; after a failure, what was acquired
// waits for Uninit.
bool CVideoDecoder2_H263::Init(int32_t, IDecoderMessageSink* sink, IMemoryBufferAllocator* allocator) {
    CAutoLock hold(lock_);
    if (allocator == nullptr) return false;
    if (allocator_ != nullptr) allocator_->Release();
    allocator_ = allocator;
    allocator_->AddRef();
    if (binding_ == nullptr) binding_ = COrreryRuntime::Instance().AcquirePqmWrapper();
    // The wrapper can exist without the entry point, so both are checked before the call.
    if (binding_ == nullptr || binding_->pqmCreateDecoderInterface == nullptr) return false;
    if (decoder_ == nullptr) {
        void* made = nullptr;
        if (binding_->pqmCreateDecoderInterface(&made, kDecoderKind) != 0 || made == nullptr) return false;
        decoder_ = static_cast<ns_util::rvcIDecoder*>(made);
    }
    // Messages only: the module keeps its pictures in memory of its own.
    ns_util::rvcDecoderInitParam block;
    block.event_callback = this;
    if (decoder_->Init(&block, 0, nullptr) != 0) return false;
    // Held without a reference, so the sink must outlive its use here.
    sink_ = sink;
    return true;
}

void CVideoDecoder2_H263::Uninit() {
    CAutoLock hold(lock_);
    UninitLocked();
}

// Expects the lock to be held. The decoder is handed back to the module that made it instead of
// being deleted, so the wrapper must be released after it. Nulling the pointers lets the
// destructor follow an explicit Uninit.
void CVideoDecoder2_H263::UninitLocked() {
    Reset();
    if (decoder_ != nullptr) {
        decoder_->Uninit();
        if (binding_ != nullptr && binding_->pqmDestroyDecoderInterface != nullptr)
            binding_->pqmDestroyDecoderInterface(decoder_);
        decoder_ = nullptr;
    }
    if (binding_ != nullptr) COrreryRuntime::Instance().ReleasePqmWrapper(binding_);
    binding_ = nullptr;
    sink_ = nullptr;
    if (allocator_ != nullptr) allocator_->Release();
    allocator_ = nullptr;
}

bool CVideoDecoder2_H263::Decode(const CodedUnitList* units, IContainer** frame, bool* fatal, int32_t* width,
                                 int32_t* height) {
    if (fatal != nullptr) *fatal = false;
    // Exactly one unit is accepted, since the descriptor below uses its single form and not a
    // list.
    if (units == nullptr || units->size() != 1 || frame == nullptr) return false;
    CAutoLock hold(lock_);
    if (decoder_ == nullptr) return false;
    const CodedUnit& unit = units->front();
    ns_util::rvcAccessUnit desc{};
    desc.kind = 1;
    desc.single.data = unit.data;
    desc.single.length = desc.single.length2 = unit.length;
    ns_util::rvcDecodeInput input;
    input.au = &desc;
    rvcVppPicDesc picture;
    rvcDecodedPictureInfo info;
    // Clears the planes, so a null plane after the call shows that this unit produced no picture.
    ClearDecodedPicture(&picture, &info);
    const ns_util::rvcResult r = decoder_->DecodeEx(&input, &picture);
    if (r != 0) {
        // Uses the same limit as CVideoDecoder2: -512 and below tells the caller to rebuild the
        // decoder.
        if (fatal != nullptr && r <= CVideoDecoder2::kFatalCodecError) *fatal = true;
        return false;
    }
    // The copy and the scaler read all three planes; a unit without a picture ends here as a
    // failure that is not fatal.
    if (picture.plane[0] == nullptr || picture.plane[1] == nullptr || picture.plane[2] == nullptr) return false;
    int32_t w = 0, h = 0;
    if (!BuildFrame(picture, info, frame, &w, &h)) return false;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return true;
}

// Writes the outputs only once the frame is complete. The reported size is that of the frame's
// region: the crop for square pixels, the enlarged size after scaling.
bool CVideoDecoder2_H263::BuildFrame(const rvcVppPicDesc& picture, const rvcDecodedPictureInfo& info,
                                     IContainer** frame, int32_t* width, int32_t* height) {
    // The crop must lie inside the picture: the copy and the scaler read it.
    if (picture.width <= 0 || picture.height <= 0 || picture.cropX < 0 || picture.cropY < 0 || picture.cropWidth <= 0 ||
        picture.cropHeight <= 0 || static_cast<int64_t>(picture.cropX) + picture.cropWidth > picture.width ||
        static_cast<int64_t>(picture.cropY) + picture.cropHeight > picture.height) {
        return false;
    }
    int32_t full_range = 0;
    if (info.range_code == kRangeLimited) {
        full_range = 0;
    } else if (info.range_code == kRangeFull) {
        full_range = 1;
    } else {
        return false;
    }
    // The checks above make these values positive, so the casts to unsigned keep them.
    const auto pw = static_cast<uint32_t>(picture.width), ph = static_cast<uint32_t>(picture.height);
    const auto cw = static_cast<uint32_t>(picture.cropWidth), ch = static_cast<uint32_t>(picture.cropHeight);
    com_ptr<IMemoryBuffer> result;
    uint8_t* out = nullptr;
    OrrerySize size;
    OrreryRect region;
    uint32_t tw = 0, th = 0;
    if (!SquarePixelTarget(cw, ch, info.sar_num, info.sar_den, &tw, &th)) {
        // Square pixels: the whole picture, its crop as the frame's region.
        // The buffer has the size of the module's three planes, which must
        // hold the contiguous copy.
        const uint64_t planes = static_cast<uint64_t>(static_cast<uint32_t>(picture.planeSize[0])) +
                                static_cast<uint32_t>(picture.planeSize[1]) +
                                static_cast<uint32_t>(picture.planeSize[2]);
        // The module's planes may carry padding. For 176x144 a packed copy needs 38016 bytes;
        // planes of 192x144 and twice 96x72 total 41472, so the buffer gets 41472 and the copy
        // fills its start.
        if (planes < I420Bytes(pw, ph) || !AllocFilled(allocator_, planes, result.put(), &out)) return false;
        uint8_t* u = out + static_cast<uint64_t>(pw) * ph;
        uint8_t* v = u + static_cast<uint64_t>(pw / 2) * (ph / 2);
        // Drops the module's strides: the copy has rows of pw luma and pw / 2 chroma samples,
        // matching the plane addresses just computed.
        CopyI420(picture.plane[0], picture.plane[1], picture.plane[2], static_cast<int32_t>(picture.stride[0]),
                 static_cast<int32_t>(picture.stride[1]), static_cast<int32_t>(picture.stride[2]), out, u, v,
                 static_cast<int32_t>(pw), static_cast<int32_t>(pw / 2), static_cast<int32_t>(pw / 2), pw, ph);
        size = OrrerySize{picture.width, picture.height};
        region = OrreryRect{picture.cropX, picture.cropY, picture.cropWidth, picture.cropHeight};
    } else {
        // Scaled to square pixels from the crop (one chroma stride for both
        // chroma planes, as the scaler takes).
        if (tw == 0 || th == 0 || !AllocFilled(allocator_, static_cast<uint64_t>(tw) * th * 3 / 2, result.put(), &out))
            return false;
        // Starts reading at the crop's corner, with chroma offsets halved. At (8, 4) with strides
        // 192 and 96, luma begins 776 bytes in and chroma 196.
        const int64_t cx = picture.cropX, cy = picture.cropY;
        const uint8_t* sy = picture.plane[0] + cy * picture.stride[0] + cx;
        const uint8_t* su = picture.plane[1] + (cy / 2) * picture.stride[1] + cx / 2;
        const uint8_t* sv = picture.plane[2] + (cy / 2) * picture.stride[1] + cx / 2;
        // Both target sides are even, so each chroma plane is exactly a quarter of the luma. A
        // 352x288 crop at 12:11 becomes 384x288: U starts at 110592, V at 138240, and the total is
        // 165888 bytes.
        uint8_t* u = out + static_cast<uint64_t>(tw) * th;
        uint8_t* v = u + static_cast<uint64_t>(tw) * th / 4;
        if (!ScaleI420(sy, su, sv, static_cast<int32_t>(picture.stride[0]), static_cast<int32_t>(picture.stride[1]), cw,
                       ch, out, u, v, static_cast<int32_t>(tw), static_cast<int32_t>(tw / 2), tw, th)) {
            return false;
        }
        // Only the crop was scaled, so no margin remains and the region covers the whole frame.
        size = OrrerySize{static_cast<int32_t>(tw), static_cast<int32_t>(th)};
        region = OrreryRect{0, 0, static_cast<int32_t>(tw), static_cast<int32_t>(th)};
    }
    auto* container = new (std::nothrow) CContainer();
    if (container == nullptr) return false;
    com_ptr<IContainer> made(container);
    // If a setter fails, the local pointers clean up and the caller's frame pointer stays as it
    // was.
    if (!SetFrameBuffer(made.get(), result.get()) || !SetFrameFormat(made.get(), 1) ||
        !SetFrameInt_27A82BF8(made.get(), full_range) || !SetFrameSize(made.get(), &size) ||
        !SetFrameRect(made.get(), &region)) {
        return false;
    }
    *frame = made.detach();
    *width = region.width;
    *height = region.height;
    return true;
}

// Needs a decoder from Init; without one it answers the negated wrong_state kind.
int32_t CVideoDecoder2_H263::SetName(const char* text) {
    if (decoder_ == nullptr) return -static_cast<int32_t>(ns_util::kind::wrong_state);
    return decoder_->SetParam(ns_util::decparam::name, const_cast<char*>(text));
}

// Always answers 0, whether or not the event was one that is forwarded.
int32_t CVideoDecoder2_H263::OnEvent(int32_t type, void* data) {
    ForwardDecoderMessage(sink_, type, data);
    return 0;
}

}  // namespace Orrery
