/*
 * Joins two independently arriving frame streams by passing frames between threads through two
 * single-frame slots. The receive methods check or convert a frame and overwrite a slot under the
 * work lock. WorkerLoop empties the slots into its own references, calls Combine outside the lock,
 * then stamps, locks and delivers the container. The mixer's Combine checks mask, AS region and
 * camera picture before it allocates, and a null from it sends WorkerLoop to a copy of the AS
 * frame. Start stores the clock before the thread runs, and Stop joins the thread before it
 * releases what the worker uses.
 */
#include "orrery/orrery/source/bgfx/as_background_mixer.h"

#include <new>
#include <utility>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/bgfx/as_background_records.h"
#include "orrery/orrery/source/bgfx/background_slots.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

// An item that the source lacks is skipped, so the output lacks it too instead of holding an
// invented default.
void CopyItem(IContainer* from, IContainer* to, const IID& key) {
    ContainerValue value;
    if (Succeeded(from->GetItem(key, &value))) to->SetItem(key, &value);
}

}  // namespace

// ------------------------------------------------------------------ skeleton

CVirtualASBackgroundMixerBase::CVirtualASBackgroundMixerBase(const char* converter_tag, const char* thread_name)
    : converter_(converter_tag, CAsFrameHelper::kConvertMode), thread_name_(thread_name) {
    work_lock_.Init(0);
}

// The derived part is already destroyed here, so Stop reaches the empty base ReleaseWorkerState,
// and a worker still running would have no Combine to call. Hence the subclass's destructor has to
// call Stop first.
CVirtualASBackgroundMixerBase::~CVirtualASBackgroundMixerBase() {
    Stop();
    CASOutput::Disconnect();
}

ErrorCode CVirtualASBackgroundMixerBase::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(&video_guard_), out);
    if (iid == IID_IASOutput) return Answer(static_cast<IASOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

bool CVirtualASBackgroundMixerBase::Start() {
    // WorkerLoop uses clock_ without a null test, so a missing clock has to end Start before the
    // thread exists.
    InterfaceBox<IClock>* clock = COrreryRuntime::Instance().Clock();
    if (clock == nullptr || !clock->pointer) return false;
    clock_ = clock->pointer;
    {
        CAutoLock hold(work_lock_);
        stop_ = false;
    }
    return thread_.StartThread(&CVirtualASBackgroundMixerBase::ThreadMain, this, thread_name_);
}

void CVirtualASBackgroundMixerBase::Stop() {
    {
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wait_.Wake();
    // The join comes before the releases below because the worker uses clock_, the
    // image-processing instance and the allocator without a lock.
    thread_.JoinThread();
    clock_.reset();
    // The slots are emptied into locals, so these references are dropped at the end of the
    // function and not while the work lock is held.
    com_ptr<IContainer> camera, as;
    {
        CAutoLock hold(work_lock_);
        camera = std::move(pending_camera_);
        as = std::move(pending_as_);
    }
    ReleaseAlgorithm();
    converter_.Teardown();
    ReleaseWorkerState();
}

ErrorCode CVirtualASBackgroundMixerBase::ReceiveCursorData(IContainer* cursor) {
    if (cursor != nullptr) CASOutput::DeliverCursor(cursor);
    return err::ok;
}

ErrorCode CVirtualASBackgroundMixerBase::ReceiveASData(IContainer* frame) {
    com_ptr<IContainer> prepared;
    // Conversion runs before the lock is taken, so a slow one does not hold up the worker or the
    // camera's thread.
    if (frame == nullptr || !converter_.PrepareFrame(frame, prepared.put()) || !prepared) return err::ok;
    CAutoLock hold(work_lock_);
    // A frame not yet taken is replaced: of two that arrive within one cycle, only the second is
    // combined.
    pending_as_ = std::move(prepared);
    return err::ok;
}

ErrorCode CVirtualASBackgroundMixerBase::Receive(IContainer* frame) {
    if (frame == nullptr || !IsValidVideoFrame(frame, 1)) return err::invalid_argument;
    com_ptr<IContainer> held(frame);
    CAutoLock hold(work_lock_);
    pending_camera_ = std::move(held);
    return err::ok;
}

void CVirtualASBackgroundMixerBase::ThreadMain(void* self) {
    static_cast<CVirtualASBackgroundMixerBase*>(self)->WorkerLoop();
}

void CVirtualASBackgroundMixerBase::WorkerLoop() {
    com_ptr<IContainer> camera, as;  // the current frames, kept across cycles
    for (;;) {
        {
            CAutoLock hold(work_lock_);
            // A stop raised before this point skips the wait; the test that follows catches one
            // raised by the time the wait returns.
            if (!stop_) wait_.Wait(kCycleMs, stop_);
            if (stop_) return;
            // An empty slot leaves the previous frame in place. One AS frame followed by three
            // cycles without another therefore goes out under three or more sequence numbers.
            if (pending_camera_) camera = std::move(pending_camera_);
            if (pending_as_) as = std::move(pending_as_);
        }
        if (!as) continue;
        com_ptr<IContainer> out = Combine(as.get(), camera.get());
        if (!out) {
            // The AS frame is copied and not delivered itself, because it stays in use for later
            // cycles and must not receive this cycle's stamps and lock. A failed copy skips the
            // cycle before the counter moves, so it leaves no gap in the numbers.
            if (Failed(CreateContainer(out.put())) || !out || Failed(as->CopyAllItemsTo(out.get()))) continue;
        }
        SetASFrameInt_9C24D870(out.get(), static_cast<int32_t>(clock_->GetTime()));
        SetASFrameInt_EFBF65FB(out.get(), static_cast<int32_t>(++sequence_));
        // Locking follows the last write; the two stamps above need a container that is still
        // open.
        out->LockStore();
        CASOutput::DeliverFrame(out.get());
    }
}

bool CVirtualASBackgroundMixerBase::MixValue(IContainer* as, int32_t* value) {
    *value = 0;
    // The result tells an absent item from a stored 0, which the value alone could not.
    return Succeeded(as->GetInt32(key::as_mix_value, value));
}

// The source's size and rectangle describe the new buffer only if it keeps the source's plane
// layout, as Combine's output does. Time and sequence are left out because WorkerLoop stamps them.
com_ptr<IContainer> CVirtualASBackgroundMixerBase::NewASFrameLike(IContainer* as, IMemoryBuffer* buffer) {
    com_ptr<IContainer> out;
    if (Failed(CreateContainer(out.put())) || !out || !SetASFrameBuffer(out.get(), buffer)) return nullptr;
    CopyItem(as, out.get(), key::as_format);
    CopyItem(as, out.get(), key::as_color_range);
    CopyItem(as, out.get(), key::as_size);
    CopyItem(as, out.get(), key::as_rect);
    CopyItem(as, out.get(), key::as_screen_size);
    CopyItem(as, out.get(), key::as_source_size);
    return out;
}

// ------------------------------------------------------------------ mixer

CVirtualASBackgroundMixer::CVirtualASBackgroundMixer()
    : CVirtualASBackgroundMixerBase("CVirtualASBackgroundMixer::m_asFrameHelper", "as.bg.mixer") {}

// Stops the worker while Combine and allocator_ still exist.
CVirtualASBackgroundMixer::~CVirtualASBackgroundMixer() { Stop(); }

ErrorCode CVirtualASBackgroundMixer::Create(IKplUnknown** out) {
    return CreateStarted<CVirtualASBackgroundMixer>(out);
}

void CVirtualASBackgroundMixer::ReleaseWorkerState() { allocator_.reset(); }

com_ptr<IContainer> CVirtualASBackgroundMixer::Combine(IContainer* as, IContainer* camera) {
    if (camera == nullptr) return nullptr;
    int32_t mix = 0;
    const bool has_mix = MixValue(as, &mix);

    uint8_t* record = nullptr;
    uint32_t record_length = 0;
    // The legacy record is looked up only when the mask record is absent; a mask record that is
    // present but does not fit is not replaced by it. The record pointer is borrowed from the
    // camera frame, which the worker keeps referenced during the call.
    const bool masked = GetBufferItem(camera, key::mask_record, &record, &record_length);
    if (!masked && !GetBufferItem(camera, key::video_legacy_mask, &record, &record_length)) return nullptr;

    AsI420Region region;
    if (!AddressAsI420(as, &region)) return nullptr;
    CameraPicture picture;
    OrreryRect rect;
    int32_t degrees = 0;
    if (!CameraOfFrame(camera, &picture, &rect, &degrees)) return nullptr;
    // The flag that picked the record also picks its check here and the compose method below,
    // since the two layouts differ.
    const bool fits = masked ? MaskRecordFitsRegion(record, record_length, static_cast<uint32_t>(rect.width),
                                                    static_cast<uint32_t>(rect.height))
                             : LegacyMaskRecordFits(record, record_length);
    if (!fits) return nullptr;

    if (!allocator_ && Failed(CRecyclableMemoryBufferAllocator::Create("CVirtualASBackgroundMixer::m_pAllocatorAs",
                                                                       kAlignment, allocator_.put()))) {
        return nullptr;
    }
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* dst = nullptr;
    // The buffer takes the length of the whole AS picture, not of the region, so source offsets
    // and strides apply to it unchanged.
    if (!allocator_ || Failed(allocator_->Alloc(region.length, buffer.put())) || !buffer ||
        Failed(buffer->GetData(&dst)) || dst == nullptr || Failed(buffer->SetLength(region.length))) {
        return nullptr;
    }
    const uint8_t* src = region.data;
    const auto compose = masked ? &CVideoProcess::ComposeOp3 : &CVideoProcess::ComposeOp1;
    // Reads from the AS buffer and writes to the new one, leaving the kept AS frame intact for the
    // next cycle.
    if (!(this->*compose)(src + region.offset_y, src + region.offset_u, src + region.offset_v, region.stride_y,
                          region.stride_uv, region.size, has_mix ? 1 : 0, mix, degrees, picture, record,
                          dst + region.offset_y, dst + region.offset_u, dst + region.offset_v, region.stride_y,
                          region.stride_uv)) {
        return nullptr;
    }
    return NewASFrameLike(as, buffer.get());
}

// Slot 55: no creation arguments; the started element answers `iid`.
ErrorCode MakeVirtualASBackgroundMixer(const CreateArgs&, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    // Holds the creation reference until return. If the element does not answer `iid`, that only
    // reference is dropped and the element goes with it.
    com_ptr<IKplUnknown> made;
    const ErrorCode created = CVirtualASBackgroundMixer::Create(made.put());
    if (Failed(created)) return created;
    return made->QueryInterface(iid, out);
}

}  // namespace Orrery
