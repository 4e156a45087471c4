/*
 * Takes opaque video blocks from a pusher and turns them into paced frames for a changing set of
 * targets. PushData copies a block into a bounded queue; the worker pops it, runs it through the
 * plug-in, drains the resulting pictures, waits on a timer where the sync reference asks for it,
 * and sends each as a frame through adaptor and tee. Sync changes reach a picture already waiting
 * through a flag and a wake-up, not by touching the timer. Create must succeed before anything
 * else is called, and blocks are decoded only between Start and Stop.
 */
#include "orrery/orrery/source/elements/vantor_video_source.h"

#include <cstring>
#include <new>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/elements/video_deliver_adaptor.h"
#include "orrery/orrery/source/elements/video_tee.h"

namespace Orrery {

CVantorVideoSource::CVantorVideoSource() {
    work_lock_.Init(0);
    sync_lock_.Init(0);
}

// The order matters. Stop joins the worker first, so nothing else uses the members below; the
// queue is emptied while plugin_ is still set, because each waiting block needs ReleaseBlock. It
// also runs after a failed Init, when any of these members may still be null, hence the checks.
CVantorVideoSource::~CVantorVideoSource() {
    Stop();
    DropQueuedBlocks();
    {
        CAutoLock hold(CVideoOutput::lock_);
        last_frame_ = nullptr;
    }
    CVideoOutput::Disconnect();
    // A plain pointer into the object adaptor_ owns, so it is cleared before that reference goes.
    adaptor_counts_ = nullptr;
    adaptor_ = nullptr;
    inner_tee_ = nullptr;
    {
        CAutoLock hold(sync_lock_);
        sync_enabled_ = false;
        reference_time_ = 0;
        rate_ = 1000;
    }
    if (plugin_ != nullptr) plugin_->Reset();
    allocator_ = nullptr;
    schedule_ = nullptr;
    clock_ = nullptr;
    plugin_ = nullptr;
    observer_ = nullptr;
}

ErrorCode CVantorVideoSource::Create(IVantorVideoSourceTranscodePlugin* plugin,
                                     IVantorVideoSourceObserver_RealTime* observer, IVantorVideoSource** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* source = new (std::nothrow) CVantorVideoSource();
    if (source == nullptr) return err::out_of_memory;
    // This reference keeps the source alive during Init and is given up on each path below. On
    // success the one from QueryInterface remains for the caller; after a failure, this Release
    // destroys the half-built source.
    source->AddRef();
    if (!source->Init(plugin, observer)) {
        source->Release();
        return err::failed;
    }
    const ErrorCode r = source->QueryInterface(IID_IVantorVideoSource, reinterpret_cast<void**>(out));
    source->Release();
    return r;
}

ErrorCode CreateVantorVideoSource(IVantorVideoSourceTranscodePlugin* plugin,
                                  IVantorVideoSourceObserver_RealTime* observer, IVantorVideoSource** out) {
    return CVantorVideoSource::Create(plugin, observer, out);
}

bool CVantorVideoSource::Init(IVantorVideoSourceTranscodePlugin* plugin,
                              IVantorVideoSourceObserver_RealTime* observer) {
    if (plugin == nullptr) return false;
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IClock>* clock = runtime.Clock();
    if (clock == nullptr || !clock->pointer) return false;
    InterfaceBox<IMemoryBufferAllocator>* allocator = runtime.AcquireFrameAllocator();
    if (allocator == nullptr || !allocator->pointer) {
        if (allocator) runtime.ReleaseFrameAllocator(allocator);
        return false;
    }
    // Takes a reference of its own before the box goes back to the runtime, so the allocator
    // outlives the release. The schedule below is handled the same way.
    com_ptr<IMemoryBufferAllocator> held_allocator = allocator->pointer;
    runtime.ReleaseFrameAllocator(allocator);
    InterfaceBox<ITimeSchedule>* schedule = runtime.AcquireTimeSchedule();
    if (schedule == nullptr || !schedule->pointer) {
        if (schedule) runtime.ReleaseTimeSchedule(schedule);
        return false;
    }
    com_ptr<ITimeSchedule> held_schedule = schedule->pointer;
    runtime.ReleaseTimeSchedule(schedule);

    // Set before the check, so from here on a failing Init ends in the destructor calling Reset,
    // even on a plug-in that has just refused. The failures above leave the plug-in untouched.
    plugin_ = plugin;
    if (plugin->CheckReady() != 0) return false;

    com_ptr<IKplUnknown> tee;
    if (CVideoTee::Create(tee.put()) != err::ok || !tee) return false;
    if (tee.query(IID_IVideoTeeOutput, inner_tee_) != err::ok || !inner_tee_) return false;
    clock_ = clock->pointer;

    com_ptr<IKplUnknown> adaptor;
    if (CVideoDeliverAdaptor::Create(adaptor.put()) != err::ok || !adaptor) return false;
    com_ptr<IVideoInput> adaptor_input;
    com_ptr<IVideoOutput> adaptor_output;
    com_ptr<IVideoInput> tee_input;
    if (adaptor.query(IID_IVideoInput, adaptor_input) != err::ok ||
        adaptor.query(IID_IVideoOutput, adaptor_output) != err::ok || tee.query(IID_IVideoInput, tee_input) != err::ok)
        return false;
    // Builds the chain from this output to the adaptor and from there to the tee. inner_tee_ is
    // the target side of that same tee, which is why targets added to it get what is delivered
    // here.
    if (Failed(CVideoOutput::Connect(adaptor_input.get()))) return false;
    if (Failed(adaptor_output->Connect(tee_input.get()))) return false;
    // The adaptor has several interface bases, so the cast must retrace the path by which its
    // Create made the pointer: through CKplUnknown, then down.
    adaptor_counts_ = static_cast<CVideoDeliverAdaptor*>(static_cast<CKplUnknown*>(adaptor.get()));
    adaptor_ = std::move(adaptor);

    schedule_ = std::move(held_schedule);
    allocator_ = std::move(held_allocator);
    observer_ = observer;
    return true;
}

ErrorCode CVantorVideoSource::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // IVantorVideoSource derives from IVideoTeeOutput, so one pointer answers both.
    if (iid == IID_IVantorVideoSource || iid == IID_IVideoTeeOutput)
        return Answer(static_cast<IVantorVideoSource*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

// Holds the output lock throughout, as PaceAndDeliver does when it replaces last_frame_, so the
// stored frame cannot change during the replay. The target's Receive therefore runs on the
// caller's thread under that lock, and a slow one holds up the worker's next delivery.
ErrorCode CVantorVideoSource::AddTarget(IVideoInput* input) {
    CAutoLock hold(CVideoOutput::lock_);
    if (!inner_tee_) return err::failed;
    const ErrorCode r = inner_tee_->AddTarget(input);
    if (r == err::ok && input != nullptr && last_frame_) {
        // Only the new target sees the last picture again, freshly stamped.
        com_ptr<IContainer> copy;
        // The stored frame has already gone down the chain and may still be in use there, so the
        // new time goes into a copy. If the copy cannot be made, the target is still added and
        // simply waits for the next picture.
        if (CreateContainer(copy.put()) == err::ok && copy) {
            last_frame_->CopyAllItemsTo(copy.get());
            SetFrameInt_69DF7BB1(copy.get(), int32_t(clock_->GetTime()));
            copy->LockStore();
            input->Receive(copy.get());
        }
    }
    return r;
}

ErrorCode CVantorVideoSource::RemoveTarget(IVideoInput* input) {
    CAutoLock hold(CVideoOutput::lock_);
    return inner_tee_ ? inner_tee_->RemoveTarget(input) : err::failed;
}

ErrorCode CVantorVideoSource::GetTarget(uint32_t index, IVideoInput** out) {
    CAutoLock hold(CVideoOutput::lock_);
    return inner_tee_ ? inner_tee_->GetTarget(index, out) : err::failed;
}

ErrorCode CVantorVideoSource::HasTarget(IVideoInput* input) {
    CAutoLock hold(CVideoOutput::lock_);
    return inner_tee_ ? inner_tee_->HasTarget(input) : err::failed;
}

// Does nothing when the worker already runs. Otherwise stop_ must be cleared before the thread
// starts: an earlier Stop leaves it true and the new worker would return at once. Blocks pushed
// while stopped are still queued and are decoded first.
ErrorCode CVantorVideoSource::Start() {
    if (thread_.IsRunning()) return err::ok;
    {
        CAutoLock hold(work_lock_);
        stop_ = false;
    }
    return thread_.StartThread(&CVantorVideoSource::ThreadMain, this, "airplay.video") ? err::ok : err::failed;
}

// The flag is set under the work lock so the worker cannot test it and then sleep through the
// wake-up. Both conditions are woken because the worker may be waiting for a block or for a
// picture's time. A Transcode in progress is finished first, and the queue is left as it is.
ErrorCode CVantorVideoSource::Stop() {
    {
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    data_ready_.WakeAll();
    timer_wake_.WakeAll();
    thread_.JoinThread();
    return err::ok;
}

void CVantorVideoSource::DropQueuedBlocks() {
    // Swapping the queue out keeps the lock short: the plug-in's ReleaseBlock runs without it, so
    // pushers and the worker are not held up.
    std::deque<Block> dropped;
    {
        CAutoLock hold(work_lock_);
        dropped.swap(block_queue_);
    }
    blocks_dropped_.fetch_add(dropped.size(), std::memory_order_relaxed);
    for (Block& b : dropped) {
        // ReleaseBlock reads the block from the buffer, so it has to come before the buffer is
        // given back.
        if (plugin_ != nullptr) plugin_->ReleaseBlock(b.buffer->Data(), b.buffer->GetLength());
        b.buffer->ReleaseRecyclable();
    }
}

// Copies the block before taking the lock, so the caller may reuse its memory on return. The
// fullness test and the push share one lock hold, which keeps the queue at 120 or fewer with
// several pushers. With 120 waiting, the next push is refused and, if the worker takes none
// meanwhile, blocks_refused_ grows by 1 and blocks_dropped_ by 120.
ErrorCode CVantorVideoSource::PushData(const void* block, uint32_t length, int32_t rotation, int32_t time_stamp) {
    if (block == nullptr || length == 0) return err::invalid_argument;
    CSimpleBuffer* buffer = block_pool_.GetBuffer(length);
    if (buffer == nullptr) {
        blocks_refused_.fetch_add(1, std::memory_order_relaxed);
        return err::out_of_memory;
    }
    std::memcpy(buffer->Data(), block, length);
    // Transcode and ReleaseBlock later take their length from the buffer, so it must hold the
    // pushed length.
    buffer->SetLength(length);
    bool full = false;
    {
        CAutoLock hold(work_lock_);
        full = block_queue_.size() >= kMaxQueuedBlocks;
        if (!full) block_queue_.push_back(Block{rotation, time_stamp, buffer});
    }
    if (full) {
        // The worker fell far behind: drop what waits. This block is refused
        // and stays the pusher's, as with every refusal (released here too,
        // it would be freed twice).
        buffer->ReleaseRecyclable();
        blocks_refused_.fetch_add(1, std::memory_order_relaxed);
        // Takes the work lock itself, so it is called after the block above has let go of it.
        DropQueuedBlocks();
        return err::out_of_memory;
    }
    blocks_queued_.fetch_add(1, std::memory_order_relaxed);
    data_ready_.WakeOne();
    return err::ok;
}

// Each counter is loaded on its own, so the result is no exact snapshot. PushData counts a block
// after queueing it, for example, so blocks_decoded can briefly run ahead of blocks_queued.
ErrorCode CVantorVideoSource::GetCounts(VantorVideoSourceCounts* out) {
    if (out == nullptr) return err::invalid_argument;
    VantorVideoSourceCounts c;
    c.blocks_queued = blocks_queued_.load(std::memory_order_relaxed);
    c.blocks_refused = blocks_refused_.load(std::memory_order_relaxed);
    c.blocks_dropped = blocks_dropped_.load(std::memory_order_relaxed);
    c.blocks_decoded = blocks_decoded_.load(std::memory_order_relaxed);
    c.pictures = pictures_.load(std::memory_order_relaxed);
    if (adaptor_counts_ != nullptr) {
        const CVideoDeliverAdaptor::Counts a = adaptor_counts_->GetCounts();
        c.pictures_replaced = a.replaced;
        c.pictures_delivered = a.delivered;
    }
    *out = c;
    return err::ok;
}

ErrorCode CVantorVideoSource::SetSyncReference(int32_t time) {
    {
        // Clock reading and stream time are stored in one lock hold, so ComputeWait cannot combine
        // a new time with an old clock value. The lock is released before RequestResync, which
        // takes the work lock.
        CAutoLock hold(sync_lock_);
        reference_clock_ = clock_ ? clock_->GetTime() : 0;
        reference_time_ = time;
        sync_enabled_ = true;
    }
    RequestResync();
    return err::ok;
}

// A picture waiting when the request is recorded gets a wait of 0 on its next ComputeWait and goes
// out at once, without a call to the observer.
ErrorCode CVantorVideoSource::ClearSync() {
    {
        CAutoLock hold(sync_lock_);
        sync_enabled_ = false;
    }
    RequestResync();
    return err::ok;
}

void CVantorVideoSource::RequestResync() {
    bool wake = false;
    {
        CAutoLock hold(work_lock_);
        // timer_fired_ is false from the start of a wait until its timer fires. It begins as true,
        // so a request made before the first wait leaves no flag behind.
        if (!timer_fired_) {
            resync_requested_ = true;
            wake = true;
        }
    }
    if (wake) timer_wake_.WakeAll();
}

void CVantorVideoSource::OnTimer(bool /*fired*/) {
    {
        CAutoLock hold(work_lock_);
        timer_fired_ = true;
    }
    timer_wake_.WakeAll();
}

// Unsigned arithmetic keeps this right when the clock wraps. With reference time 5000 set at clock
// 20000 and now 20300, the position is 5300 (rate_ stays 1000, a factor of 1). A picture at 5340
// waits 40; one at 5200 gives a difference above 0x80000000, counts as late and waits 0; one at
// 8000 is 2700 ahead and is cut to 1000. Without sync, position is left unwritten, so callers must
// check synced first.
uint32_t CVantorVideoSource::ComputeWait(int32_t picture_time, uint32_t* position, bool* synced) {
    CAutoLock hold(sync_lock_);
    *synced = sync_enabled_;
    if (!sync_enabled_) return 0;
    const uint32_t now = clock_->GetTime();
    *position = uint32_t(reference_time_) + (now - reference_clock_) * uint32_t(rate_ / 1000);
    const uint32_t d = uint32_t(picture_time) - *position;
    if (d >= 1 && d <= 0x80000000u) return d < kMaxPacingWaitMs ? d : kMaxPacingWaitMs;
    return 0;
}

void CVantorVideoSource::ThreadMain(void* self) { static_cast<CVantorVideoSource*>(self)->WorkerLoop(); }

void CVantorVideoSource::WorkerLoop() {
    for (;;) {
        Block block{};
        {
            CAutoLock hold(work_lock_);
            while (!stop_ && block_queue_.empty()) data_ready_.SleepCS(work_lock_);
            // Stop wins over waiting blocks; they stay queued for a later Start or for the
            // destructor.
            if (stop_) return;
            block = block_queue_.front();
            block_queue_.pop_front();
        }
        // Runs without the work lock, so PushData is not blocked by decoding. The block's bytes
        // belong to the buffer released below, so the plug-in must not keep the pointer after this
        // call.
        plugin_->Transcode(block.buffer->Data(), block.buffer->GetLength(), block.rotation, block.time_stamp,
                           allocator_.get());
        blocks_decoded_.fetch_add(1, std::memory_order_relaxed);
        block.buffer->ReleaseRecyclable();
        // Every picture the plug-in holds is drained before the next block.
        for (;;) {
            IMemoryBuffer* raw = nullptr;
            int32_t format = 0, range = 0, picture_time = 0;
            uint32_t size[2] = {0, 0};
            OrreryRect rect{};
            const int32_t r = plugin_->Pull(&raw, &format, &range, size, &rect, &picture_time);
            // Adopted before the result is checked, so a buffer that comes with a non-zero result
            // is released too.
            auto picture = com_ptr<IMemoryBuffer>::adopt(raw);
            if (!picture || r != 0) break;
            if (!PaceAndDeliver(picture.get(), format, range, size, rect, picture_time)) return;
        }
    }
}

bool CVantorVideoSource::PaceAndDeliver(IMemoryBuffer* picture, int32_t format, int32_t range,
                                        const uint32_t size[2], const OrreryRect& rect, int32_t picture_time) {
    uint32_t position = 0;
    bool synced = false;
    uint32_t wait = ComputeWait(picture_time, &position, &synced);
    // Each round is one timer. A fired timer ends the loop without a new computation, so a picture
    // cut to the 1000 limit goes out then, even if still early. A resync starts a new round with a
    // full limit of its own.
    while (wait != 0) {
        {
            CAutoLock hold(work_lock_);
            // Must come before CreateTimer: the callback may run before that call returns, and
            // clearing the flag afterwards would lose it and leave the worker asleep.
            timer_fired_ = false;
        }
        TimerHandle timer = nullptr;
        // Without a timer the picture is delivered at once instead of stalling the flow.
        if (schedule_->CreateTimer(wait, false, this, &timer) != err::ok) break;
        bool stopped = false, resync = false;
        {
            CAutoLock hold(work_lock_);
            while (!stop_ && !timer_fired_ && !resync_requested_) timer_wake_.SleepCS(work_lock_);
            stopped = stop_;
            if (!stopped && resync_requested_) {
                // Cleared as it is taken, so one request causes one recomputation. A request left
                // over from an ended wait costs the next one just an extra round.
                resync_requested_ = false;
                resync = true;
            }
        }
        // The timer's callback takes the work lock: delete it outside.
        schedule_->DeleteTimer(timer);
        if (stopped) return false;
        if (!resync) break;
        wait = ComputeWait(picture_time, &position, &synced);
    }
    // Called with no lock held. The position is that of the last ComputeWait, taken before the
    // wait: 5300 in a case where the picture then waited 40.
    if (observer_ != nullptr && synced) observer_->OnStreamPosition(position);

    CAutoLock hold(CVideoOutput::lock_);
    com_ptr<IContainer> frame;
    // The picture is lost, but true keeps the worker running.
    if (CreateContainer(frame.put()) != err::ok || !frame) return true;
    SetFrameBuffer(frame.get(), picture);
    SetFrameFormat(frame.get(), format);
    SetFrameInt_27A82BF8(frame.get(), range);
    const OrrerySize frame_size{int32_t(size[0]), int32_t(size[1])};
    SetFrameSize(frame.get(), &frame_size);
    SetFrameRect(frame.get(), &rect);
    // The stamp is the graph clock at delivery; picture_time serves the pacing alone and is not
    // stored in the frame.
    SetFrameInt_69DF7BB1(frame.get(), int32_t(clock_->GetTime()));
    frame->LockStore();
    if (input_ != nullptr) {
        // Counted first: the adaptor may deliver it before Receive returns.
        pictures_.fetch_add(1, std::memory_order_relaxed);
        input_->Receive(frame.get());
    }
    // Kept even when no input is connected. The move comes last because Receive above still needs
    // the pointer.
    last_frame_ = std::move(frame);
    return true;
}

}  // namespace Orrery
