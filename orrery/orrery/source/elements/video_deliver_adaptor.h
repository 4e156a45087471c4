// CVideoDeliverAdaptor: keeps only the newest received frame pending and
// hands it on from a worker thread of its own, so a slow target never holds
// up the producer. A frame that follows dropped ones carries their change
// marks: it is never marked repeated where a new picture was missed, and it
// is marked layout-changed when a dropped one was.
//
// Thread: Receive on the producer's thread; delivery on the adaptor's worker
// (under the output lock). The work lock guards the pending frame, the carry
// flags and the stop flag, and is never held during a delivery. The counts
// are atomic and may be read on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"

namespace Orrery {

class CVideoDeliverAdaptor final : public CKplUnknown,
                                   public IVideoInput,
                                   public IVideoInputGuard,
                                   public IVideoOutput,
                                   private CVideoInputGuard,
                                   private CVideoOutput {
public:
    CVideoDeliverAdaptor();
    ~CVideoDeliverAdaptor() override;

    // A new adaptor with its worker running: its IKplUnknown with one
    // reference; 0x80000001 when the worker cannot start.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0, or 0x80000003 for a null frame.
    ErrorCode Receive(IContainer* frame) override;

    // Frames received, replaced while pending (never delivered) and
    // delivered since creation. A frame received while another is being
    // delivered replaces nothing unless a third arrives before that delivery ends.
    struct Counts {
        uint64_t received = 0, replaced = 0, delivered = 0;
    };
    Counts GetCounts() const;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }

    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

private:
    bool Start();
    void Stop();
    static void ThreadMain(void* self);
    void WorkerLoop();
    void Deliver(IContainer* frame);

    CThread thread_;
    CCriticalSection workLock;
    CConditionVariable frameReady;
    bool stop = false;
    IContainer* pendingFrame = nullptr;  // one reference
    bool carryLayoutChanged = false;
    bool clearRepeated = false;
    std::atomic<uint64_t> received_{0}, replaced_{0}, delivered_{0};
};

}  // namespace Orrery
