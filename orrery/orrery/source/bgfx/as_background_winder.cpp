/*
 * Attaches a camera frame to a copy of an application-share frame so that a later stage can
 * compose the two. Combine chooses by the record the camera frame carries: with a mask record the
 * frame is used as it is, with only a legacy record it goes through ConvertLegacy, where
 * ComposeOp9 writes a new mask into a buffer from allocator_. Added keys go into containers made
 * by CopyOf, not into the input containers. A null result means that nothing was combined.
 */
#include "orrery/orrery/source/bgfx/as_background_winder.h"

#include <new>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/bgfx/as_background_records.h"
#include "orrery/orrery/source/bgfx/background_slots.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

// Lets a caller add a key without changing a container that others may hold. Null when the
// creation or the item copy fails; a partly filled copy is released on that return.
com_ptr<IContainer> CopyOf(IContainer* frame) {
    com_ptr<IContainer> out;
    if (Failed(CreateContainer(out.put())) || !out || Failed(frame->CopyAllItemsTo(out.get()))) return nullptr;
    return out;
}

}  // namespace

CVirtualASBackgroundWinder::CVirtualASBackgroundWinder()
    : CVirtualASBackgroundMixerBase("CVirtualASBackgroundWinder::m_asFrameHelper", "as.bg.winder") {}

// Stop has to run here: by the time the base destructor runs, allocator_ is gone and the virtual
// calls to Combine and ReleaseWorkerState no longer reach this class.
CVirtualASBackgroundWinder::~CVirtualASBackgroundWinder() { Stop(); }

ErrorCode CVirtualASBackgroundWinder::Create(IKplUnknown** out) {
    return CreateStarted<CVirtualASBackgroundWinder>(out);
}

void CVirtualASBackgroundWinder::ReleaseWorkerState() { allocator_.reset(); }

com_ptr<IContainer> CVirtualASBackgroundWinder::Combine(IContainer* as, IContainer* camera) {
    if (camera == nullptr) return nullptr;
    com_ptr<IContainer> attached;
    uint8_t* record = nullptr;
    uint32_t length = 0;
    // The mask record is looked for first, so a camera frame that carries both records is attached
    // untouched and its legacy record is not converted.
    if (GetBufferItem(camera, key::mask_record, &record, &length)) {
        attached = com_ptr<IContainer>(camera);
    } else if (GetBufferItem(camera, key::video_legacy_mask, &record, &length)) {
        attached = ConvertLegacy(as, camera);
    }
    if (!attached) return nullptr;
    com_ptr<IContainer> out = CopyOf(as);
    if (!out || Failed(out->SetUnknown(key::as_embedded_video, attached.get()))) return nullptr;
    return out;
}

com_ptr<IContainer> CVirtualASBackgroundWinder::ConvertLegacy(IContainer* as, IContainer* camera) {
    int32_t mix = 0;
    // A missing mix value is no failure: ComposeOp9 gets the flag 0 and a mix of 0.
    const bool has_mix = MixValue(as, &mix);
    uint8_t* legacy = nullptr;
    uint32_t legacy_length = 0;
    // The length is checked here because ComposeOp9 receives the legacy record as a bare pointer.
    if (!GetBufferItem(camera, key::video_legacy_mask, &legacy, &legacy_length) ||
        !LegacyMaskRecordFits(legacy, legacy_length)) {
        return nullptr;
    }
    AsI420Region region;
    if (!AddressAsI420(as, &region)) return nullptr;
    CameraPicture picture;
    OrreryRect rect;
    int32_t degrees = 0;
    if (!CameraOfFrame(camera, &picture, &rect, &degrees)) return nullptr;

    // One mask byte per pixel of the camera rectangle plus the header: 640 x 360 needs 230400
    // bytes and kHeader. The product is formed in 64 bits so that it cannot wrap before the test
    // against UINT32_MAX.
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(rect.width)} * static_cast<uint32_t>(rect.height) +
                           maskrec::kHeader;
    if (bytes > UINT32_MAX) return nullptr;
    if (!allocator_ &&
        Failed(CRecyclableMemoryBufferAllocator::Create("CVirtualASBackgroundWinder::m_pAllocatorAlpha", kAlignment,
                                                        allocator_.put()))) {
        return nullptr;
    }
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* mask = nullptr;
    const auto size = static_cast<uint32_t>(bytes);
    if (!allocator_ || Failed(allocator_->Alloc(size, buffer.put())) || !buffer || Failed(buffer->GetData(&mask)) ||
        mask == nullptr || Failed(buffer->SetLength(size))) {
        return nullptr;
    }
    const uint8_t* src = region.data;
    if (!ComposeOp9(src + region.offset_y, src + region.offset_u, src + region.offset_v, region.stride_y,
                    region.stride_uv, region.size, has_mix ? 1 : 0, mix, degrees, picture, legacy, mask)) {
        return nullptr;
    }
    com_ptr<IContainer> copy = CopyOf(camera);
    if (!copy || !SetAttributeBuffer(copy.get(), key::mask_record, buffer.get())) return nullptr;
    // Left unlocked; the downstream stage shares it through the AS frame's
    // reference and only reads it.
    return copy;
}

// Slot 56: no creation arguments; the started element answers `iid`.
ErrorCode MakeVirtualASBackgroundWinder(const CreateArgs&, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    // `made` drops its own reference on return, so the caller is left with just the one
    // QueryInterface gives.
    com_ptr<IKplUnknown> made;
    const ErrorCode created = CVirtualASBackgroundWinder::Create(made.put());
    if (Failed(created)) return created;
    return made->QueryInterface(iid, out);
}

}  // namespace Orrery
