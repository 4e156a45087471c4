/*
 * Gives a screen-share frame a memory buffer of its own and remembers the result. PrepareFrame
 * tries its paths in order: hand back the remembered frame when nothing changed, keep the caller's
 * frame when its buffer already suits the mode, else fill a new container by copying or through
 * Convert. Each success ends in GetPreparedFrame, so the caller's reference is separate from the
 * helper's. The allocator is made when first needed and then reused until Reset.
 */
#include "orrery/orrery/source/elements/as_frame_helper.h"

#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

bool HasBuffer(IContainer* frame) {
    com_ptr<IMemoryBuffer> buffer;
    return Succeeded(frame->GetUnknown(key::as_buffer, IID_IMemoryBuffer, buffer.put_void())) && buffer;
}

}  // namespace

CAsFrameHelper::CAsFrameHelper(const char* allocator_tag, uint8_t mode)
    : allocatorTag(allocator_tag != nullptr ? allocator_tag : ""), mode(mode) {}

CAsFrameHelper::~CAsFrameHelper() { Reset(); }

// Both pointers go back to null, so a second call is harmless; that happens when Teardown runs
// before the destructor.
void CAsFrameHelper::Reset() {
    if (preparedFrame != nullptr) preparedFrame->Release();
    preparedFrame = nullptr;
    if (allocator != nullptr) allocator->Release();
    allocator = nullptr;
}

void CAsFrameHelper::Teardown() {
    Reset();
    ReleaseAlgorithm();
}

void CAsFrameHelper::GetPreparedFrame(IContainer** out) {
    if (out == nullptr) return;
    *out = preparedFrame;
    if (preparedFrame != nullptr) preparedFrame->AddRef();
}

IMemoryBufferAllocator* CAsFrameHelper::Allocator() {
    // A failed creation leaves the field null, so the next frame tries again.
    if (allocator == nullptr) {
        IMemoryBufferAllocator* made = nullptr;
        if (Failed(CRecyclableMemoryBufferAllocator::Create(allocatorTag.c_str(), kAlignment, &made))) return nullptr;
        allocator = made;
    }
    return allocator;
}

void CAsFrameHelper::Keep(IContainer* frame) {
    // The new reference is taken before the old one is dropped: if the same frame is kept twice,
    // its count can't touch zero in between.
    frame->AddRef();
    if (preparedFrame != nullptr) preparedFrame->Release();
    preparedFrame = frame;
}

bool CAsFrameHelper::Convert(IContainer* frame, IContainer* target) {
    // Converting reads the whole picture: it must be there.
    if (!IsValidASFrame(frame)) return false;
    const int32_t format = GetASFrameFormatValue(frame);
    const OrrerySize size = GetASFrameSize(frame);
    const uint8_t* data = GetASFrameData(frame);
    const auto W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    // I420 has one chroma sample per 2 x 2 block, so odd sides lose their last column or row: 1367
    // x 769 becomes 1366 x 768. A side of 1 becomes 0 and is refused below.
    const uint32_t we = W & ~1u, he = H & ~1u;
    if (data == nullptr || we == 0 || he == 0) return false;
    // The target is laid out by the even size, the source planes are found by the full one. For
    // 1366 x 768, even is 1049088, the buffer takes 1573632 bytes, and U and V start at 1049088
    // and 1311360.
    const uint64_t even = uint64_t{we} * he, pixels = uint64_t{W} * H;
    int32_t range = GetASFrameInt_35CB1BE2(frame);
    IMemoryBufferAllocator* pool = Allocator();
    com_ptr<IMemoryBuffer> buffer;
    if (pool == nullptr || Failed(pool->Alloc(static_cast<uint32_t>(even * 3 / 2), buffer.put())) || !buffer) {
        return false;
    }
    uint8_t* out = nullptr;
    if (Failed(buffer->GetData(&out)) || out == nullptr) return false;
    buffer->SetLength(static_cast<uint32_t>(even * 3 / 2));
    uint8_t *y = out, *u = out + even, *v = out + even + even / 4;
    const auto dst_stride = static_cast<int32_t>(we);
    switch (format) {
        case asfmt::i420:
            CopyI420(data, data + pixels, data + pixels + pixels / 4, size.width, size.width / 2, size.width / 2, y, u,
                     v, dst_stride, dst_stride / 2, dst_stride / 2, we, he);
            break;
        // All three source planes are full size, hence the offsets of one and two times the pixel
        // count and the single stride.
        case asfmt::i444:
            if (!ConvertI444ToI420(data, data + pixels, data + 2 * pixels, size.width, y, u, v, dst_stride,
                                   dst_stride / 2, we, he)) {
                return false;
            }
            break;
        case asfmt::nv12:
            if (!ConvertColor_500_800(data, data + pixels, size.width, y, u, v, dst_stride, dst_stride / 2, we, he)) {
                return false;
            }
            break;
        case asfmt::bgra:
        case asfmt::bgra_bottom_up: {
            // B, G, R, A pictures, converted for video range, the second stored
            // bottom-up. (R, G, B, A pictures do not pass the frame check.)
            const uint64_t row = uint64_t{W} * 4;
            // A bottom-up picture is read from its last row with a negative stride. At 4 x 3
            // pixels a row is 16 bytes, so reading starts at data + 32 and steps by -16.
            const bool bottom_up = format == asfmt::bgra_bottom_up;
            const uint8_t* top = bottom_up ? data + row * (H - 1) : data;
            const auto stride = static_cast<int32_t>(bottom_up ? -static_cast<int64_t>(row) : static_cast<int64_t>(row));
            constexpr int32_t kVideoRangeMode = 1;
            if (!ConvertColor_500_C(top, stride, kVideoRangeMode, y, u, v, dst_stride, dst_stride / 2, we, he)) {
                return false;
            }
            // The pixels were just converted for video range, so the range value read from the
            // source no longer describes them.
            range = 0;
            break;
        }
        default: return false;
    }
    // Copying comes first because the setters below then overwrite what differs. The pointer items
    // must go: they still refer to the source's pixels.
    if (Failed(frame->CopyAllItemsTo(target))) return false;
    target->DeleteItem(key::as_pointer);
    target->DeleteItem(key::as_pointer_length);
    if (!SetASFrameBuffer(target, buffer.get()) || !SetASFrameFormat(target, asfmt::i420) ||
        !SetASFrameInt_35CB1BE2(target, range)) {
        return false;
    }
    // After a crop the changed rectangles may reach past the new edge, so they are dropped with
    // their count, and the valid rectangle is cut to the new size.
    if (we != W || he != H) {
        target->DeleteItem(key::as_changed_rects);
        target->DeleteItem(key::as_changed_count);
        const OrrerySize fitted{static_cast<int32_t>(we), static_cast<int32_t>(he)};
        OrreryRect rect = GetASFrameRect(frame);
        OrreryRect inside;
        if (!Intersect(rect, OrreryRect{0, 0, fitted.width, fitted.height}, &inside)) return false;
        if (!SetASFrameSize(target, &fitted) || !SetASFrameRect(target, &inside)) return false;
    }
    return true;
}

bool CAsFrameHelper::PrepareFrame(IContainer* frame, IContainer** out) {
    if (frame == nullptr || out == nullptr) return false;
    *out = nullptr;
    // Starts at 0, so a frame without a count item is judged by its id alone.
    int32_t changed = 0;
    frame->GetInt32(key::as_changed_count, &changed);
    if (preparedFrame != nullptr && changed == 0 &&
        GetASFrameInt_EFBF65FB(preparedFrame) == GetASFrameInt_EFBF65FB(frame)) {
        GetPreparedFrame(out);
        return true;
    }
    // Copy mode takes a buffer of any format, convert mode only one already in I420. The caller's
    // own container is kept here, not a copy of it.
    if (HasBuffer(frame) && (mode == kCopyMode || GetASFrameFormatValue(frame) == asfmt::i420)) {
        Keep(frame);
        GetPreparedFrame(out);
        return true;
    }
    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return false;
    com_ptr<IContainer> target(made);
    if (mode == kCopyMode) {
        IMemoryBufferAllocator* pool = Allocator();
        if (pool == nullptr || Failed(CopyASFrameToOwnedBuffer(frame, pool, target.get()))) return false;
        // The copy holds the raw length's bytes.
        com_ptr<IMemoryBuffer> owned;
        if (Failed(target->GetUnknown(key::as_buffer, IID_IMemoryBuffer, owned.put_void())) || !owned) return false;
        // A missing or non-positive length leaves the buffer's length as the copy set it.
        const int32_t length = GetAttributeIntValue(frame, key::as_pointer_length);
        if (length > 0) owned->SetLength(static_cast<uint32_t>(length));
    } else if (!Convert(frame, target.get())) {
        return false;
    }
    // Locked before it is kept, because from then on the helper and its callers share this one
    // container.
    target->LockStore();
    Keep(target.get());
    GetPreparedFrame(out);
    return true;
}

}  // namespace Orrery
