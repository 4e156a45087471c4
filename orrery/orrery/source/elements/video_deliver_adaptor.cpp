/*
 * Passes frames from a producer to a target through a single slot emptied by a worker thread.
 * Receive overwrites a frame still waiting in the slot and notes in two flags which marks the lost
 * frame bore; WorkerLoop takes the frame together with those flags, corrects a copy if needed and
 * calls Deliver. Create starts the worker, and the destructor stops it before disconnecting the
 * output.
 */
#include "orrery/orrery/source/elements/video_deliver_adaptor.h"
#include "common/platform/util/h/log_output.h"

#include <cinttypes>
#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/trace.h"

namespace Orrery {
namespace {

// The trace level of a replaced frame: information, not an error (a slow
// target is what the adaptor is for).
constexpr uint32_t kReplacedTraceLevel = 4;

// A missing key or a failed read counts as false, so a frame without the repeated mark is treated
// as a new picture.
bool ReadBool(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

}  // namespace

CVideoDeliverAdaptor::CVideoDeliverAdaptor() { workLock.Init(0); }

CVideoDeliverAdaptor::~CVideoDeliverAdaptor() {
    // Joining the worker first means no delivery is under way when the output is disconnected.
    Stop();
    CVideoOutput::Disconnect();
}

ErrorCode CVideoDeliverAdaptor::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* adaptor = new (std::nothrow) CVideoDeliverAdaptor();
    if (adaptor == nullptr) return err::out_of_memory;
    // On success this reference passes to the caller; if the worker does not start, it is released
    // and the adaptor destroyed.
    adaptor->AddRef();
    if (!adaptor->Start()) {
        adaptor->Release();
        return err::failed;
    }
    *out = static_cast<CKplUnknown*>(adaptor);
    return err::ok;
}

ErrorCode CVideoDeliverAdaptor::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

bool CVideoDeliverAdaptor::Start() {
    {
        CAutoLock hold(workLock);
        stop = false;
    }
    return thread_.StartThread(&CVideoDeliverAdaptor::ThreadMain, this, "video.deliver");
}

void CVideoDeliverAdaptor::Stop() {
    {
        CAutoLock hold(workLock);
        stop = true;
    }
    frameReady.WakeAll();
    thread_.JoinThread();
    // The worker returns on stop without emptying the slot, so the reference held there is
    // released here, after the join.
    CAutoLock hold(workLock);
    if (pendingFrame != nullptr) {
        pendingFrame->Release();
        pendingFrame = nullptr;
    }
}

// The flags add up over a run of replacements. Say new picture A waits, then repeated frames B and
// C arrive: dropping A sets clearRepeated, dropping B leaves it set, and C goes out without its
// repeated mark. That makes 3 received and 2 replaced. An empty slot starts a new run with both
// flags false.
ErrorCode CVideoDeliverAdaptor::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    uint64_t replaced = 0, received = 0;
    {
        CAutoLock hold(workLock);
        received = received_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (pendingFrame != nullptr) {
            replaced = replaced_.fetch_add(1, std::memory_order_relaxed) + 1;
            const bool repeated = ReadBool(pendingFrame, key::video_repeated);
            const bool layout = ReadBool(pendingFrame, key::video_layout_changed);
            pendingFrame->Release();
            if (!repeated) clearRepeated = true;
            if (layout) carryLayoutChanged = true;
        } else {
            clearRepeated = false;
            carryLayoutChanged = false;
        }
        pendingFrame = frame;
        // Still under the lock, so the worker cannot take the frame before the slot's reference
        // exists.
        frame->AddRef();
    }
    frameReady.WakeOne();
    // Outside the lock: the trace sink runs on this thread.
    if (replaced != 0)
        TracePrintThis(kReplacedTraceLevel, this, "CVideoDeliverAdaptor: a frame was replaced before delivery (%" PRIu64
                       " of %" PRIu64 " received)", replaced, received);
    return err::ok;
}

void CVideoDeliverAdaptor::ThreadMain(void* self) {
    kpl::log_output_skip_this_thread();  // delivering never waits on a log write
    static_cast<CVideoDeliverAdaptor*>(self)->WorkerLoop();
}

CVideoDeliverAdaptor::Counts CVideoDeliverAdaptor::GetCounts() const {
    Counts c;
    c.received = received_.load(std::memory_order_relaxed);
    c.replaced = replaced_.load(std::memory_order_relaxed);
    c.delivered = delivered_.load(std::memory_order_relaxed);
    return c;
}

// Without an input the frame is discarded and appears in neither the replaced nor the delivered
// count. It is counted before the call, so the number already includes a frame the target is still
// handling.
void CVideoDeliverAdaptor::Deliver(IContainer* frame) {
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ == nullptr) return;
    delivered_.fetch_add(1, std::memory_order_relaxed);
    input_->Receive(frame);
}

void CVideoDeliverAdaptor::WorkerLoop() {
    for (;;) {
        IContainer* frame = nullptr;
        bool clear_repeated = false, carry_layout = false;
        {
            CAutoLock hold(workLock);
            while (!stop && pendingFrame == nullptr) frameReady.SleepCS(workLock);
            if (stop) return;
            // Frame and flags are taken in one lock hold, so the flags describe exactly the frames
            // lost before this one. The next Receive finds an empty slot and starts afresh.
            frame = pendingFrame;
            pendingFrame = nullptr;
            clear_repeated = clearRepeated;
            carry_layout = carryLayoutChanged;
            clearRepeated = carryLayoutChanged = false;
        }
        // Takes over the slot's reference, which is then released on each way out of this round.
        auto taken = com_ptr<IContainer>::adopt(frame);
        // The usual case: nothing with a mark to carry was lost, so the frame goes on without a
        // copy.
        if (!clear_repeated && !carry_layout) {
            Deliver(frame);
            continue;
        }
        com_ptr<IContainer> copy;
        if (CreateContainer(copy.put()) != err::ok || !copy) continue;
        // The received frame is shared, for instance with the video source, which keeps it to
        // replay to new targets, so the marks are changed in a copy. Deleting the repeated key is
        // enough, since a missing key reads as false.
        frame->CopyAllItemsTo(copy.get());
        if (clear_repeated) copy->DeleteItem(key::video_repeated);
        if (carry_layout) copy->SetBool(key::video_layout_changed, true);
        copy->LockStore();
        Deliver(copy.get());
    }
}

}  // namespace Orrery
