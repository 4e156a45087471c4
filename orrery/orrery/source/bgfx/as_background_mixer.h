// The application-share background mixer and the worker skeleton it shares
// with the winder (as_background_winder.h).
//
// Two inputs, one output: AS frames (the shared screen) on IASInput, camera
// frames carrying a person mask on IVideoInput, AS frames out on IASOutput.
// A worker of its own wakes every 33 ms of the process clock, takes the
// newest frame of each input (an input that sends nothing keeps its last
// frame in use), combines them (the subclass's step) and delivers the result,
// or a copy of the AS frame when the step yields nothing, stamped with the
// graph clock's time and the next sequence number 1, 2, 3, ...
//
// The mixer's step composes the camera's person into the AS picture's valid
// region through the special method (ComposeOp3 with the mask record,
// ComposeOp1 with the legacy record). AS pictures, camera regions and mask
// records are checked before they are addressed; one that does not fit
// leaves the AS frame to pass unchanged.
//
// Threads: ReceiveASData on the AS upstream's thread (the AS frame converter
// is used there only), ReceiveCursorData there too, Receive on the camera
// upstream's thread; the worker owns the current frames, the sequence
// counter, the image-processing instance and the output allocator. The work
// lock guards the two pending slots and the stop flag and is never held
// while combining or delivering; deliveries hold the output lock.
#pragma once

#include <cstdint>
#include <new>

#include "compat/kernel/thread_annotations.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/as_frame_helper.h"
#include "orrery/orrery/source/elements/period_wait.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CVirtualASBackgroundMixerBase : public CKplUnknown,
                                      public IASInput,
                                      public IASInputGuard,
                                      public IVideoInput,
                                      public IASOutput,
                                      protected CASOutput,
                                      protected CVideoProcess {
public:
    static constexpr uint32_t kCycleMs = 33;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // Forwarded downstream at once; 0.
    ErrorCode ReceiveCursorData(IContainer* cursor) override;
    // Made I420 and kept as the pending AS frame; 0 (a frame that cannot be
    // made I420 is dropped).
    ErrorCode ReceiveASData(IContainer* frame) override;
    // 0x80000003 for a frame that is not a valid frame in memory; else kept
    // as the pending camera frame, 0.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return as_guard_.OnConnect(); }
    ErrorCode OnDisconnect() override { return as_guard_.OnDisconnect(); }
    ErrorCode Connect(IASInput* input) override { return CASOutput::Connect(input); }
    ErrorCode Disconnect() override { return CASOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IASInput** out) override { return CASOutput::GetConnectedInput(out); }

protected:
    CVirtualASBackgroundMixerBase(const char* converter_tag, const char* thread_name);
    ~CVirtualASBackgroundMixerBase() override;

    // A new element of the subclass, started: its IKplUnknown with one
    // reference; 0x80000003 for a null out, 0x80000002 without memory,
    // 0x80000001 without a graph clock or a worker.
    template <class Element>
    static ErrorCode CreateStarted(IKplUnknown** out) {
        if (out == nullptr) return err::invalid_argument;
        *out = nullptr;
        auto* made = new (std::nothrow) Element();
        if (made == nullptr) return err::out_of_memory;
        made->CKplUnknown::AddRef();
        if (!made->Start()) {
            made->CKplUnknown::Release();
            return err::failed;
        }
        *out = static_cast<CKplUnknown*>(made);
        return err::ok;
    }
    // Takes the graph clock and starts the worker; false without either.
    bool Start();
    // Ends the worker (waiting for it) and lets go of what it used. The
    // subclass's destructor calls it first.
    void Stop();

    // The worker's step: a new, unlocked container to deliver, or null for
    // "pass the AS frame". `camera` may be null.
    virtual com_ptr<IContainer> Combine(IContainer* as, IContainer* camera) = 0;
    // Lets go of the subclass's allocator after the worker ended.
    virtual void ReleaseWorkerState() {}

    // The AS mix value of an AS frame: whether present, and its value.
    static bool MixValue(IContainer* as, int32_t* value);
    // A new container with the AS items the worker's output carries over: the
    // buffer is the caller's, format, extra value, size, rect, size 2 and
    // size 3 come from `as`.
    static com_ptr<IContainer> NewASFrameLike(IContainer* as, IMemoryBuffer* buffer);

private:
    // The video input's guard: a second interface of the same name cannot be
    // a base, so the pin answers through this member.
    class VideoGuard final : public IVideoInputGuard {
    public:
        explicit VideoGuard(CVirtualASBackgroundMixerBase& owner) : owner_(owner) {}
        ErrorCode QueryInterface(const IID& iid, void** out) override { return owner_.QueryInterface(iid, out); }
        uint32_t AddRef() override { return owner_.AddRef(); }
        uint32_t Release() override { return owner_.Release(); }
        ErrorCode OnConnect() override { return guard_.OnConnect(); }
        ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }

    private:
        CVirtualASBackgroundMixerBase& owner_;
        CVideoInputGuard guard_;
    };

    static void ThreadMain(void* self);
    void WorkerLoop();

    CASInputGuard as_guard_;
    VideoGuard video_guard_{*this};
    CAsFrameHelper converter_;
    const char* thread_name_;
    com_ptr<IClock> clock_;
    CThread thread_;
    CCriticalSection work_lock_;
    CPeriodWait wait_{work_lock_};
    bool stop_ VANTOR_GUARDED_BY(work_lock_) = false;
    com_ptr<IContainer> pending_camera_ VANTOR_GUARDED_BY(work_lock_);
    com_ptr<IContainer> pending_as_ VANTOR_GUARDED_BY(work_lock_);
    uint32_t sequence_ = 0;             // the worker's
};

class CVirtualASBackgroundMixer final : public CVirtualASBackgroundMixerBase {
public:
    // A started mixer's IKplUnknown with one reference; 0x80000003 for a null
    // out, 0x80000002 without memory, 0x80000001 without a graph clock or a
    // worker.
    static ErrorCode Create(IKplUnknown** out);

private:
    friend class CVirtualASBackgroundMixerBase;
    CVirtualASBackgroundMixer();
    ~CVirtualASBackgroundMixer() override;

    com_ptr<IContainer> Combine(IContainer* as, IContainer* camera) override;
    void ReleaseWorkerState() override;

    com_ptr<IMemoryBufferAllocator> allocator_;  // the worker's, made on first use
};

}  // namespace Orrery
