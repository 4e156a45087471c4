// CVideoMixer: composes the newest frames of several input ports and a set of
// alpha overlays onto a caller's I420 background and delivers the result as a
// stream of its own, at a fixed rate or, in trigger mode, whenever the
// largest visible port receives a frame (at least every 80 ms). A picture is
// composed only when something changed since the last one; otherwise the
// last output is sent again, sharing its buffer, marked as repeated.
//
// Threads: the interfaces from any thread; port Receive on the upstream's
// thread; composition and delivery on the mixer's worker, under the output
// lock only. Locks, each short: settings; work (stop and trigger flags, the
// wait); overlays; background; the port list with each port's own lock
// nested inside it. Ports hold a link to their mixer, not a reference: a
// mixer destroyed first detaches its ports, which then only hold frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/period_wait.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

inline constexpr IID IID_IVideoMixer{0x130F0D57, 0xA98C, 0x49C1, {0xB0, 0xAB, 0x61, 0x8E, 0x7E, 0xEB, 0x65, 0xFD}};
inline constexpr IID IID_IVideoMixerInputPort{
    0xB2995FDE, 0xE6EA, 0x4B36, {0x8A, 0xE3, 0x89, 0x70, 0x15, 0x36, 0x6D, 0x7F}};

// Where a port is drawn, in output pixels; right and bottom exclusive.
struct VideoMixerLayout {
    uint8_t visible = 0;
    uint8_t reserved[3] = {0, 0, 0};
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};
static_assert(sizeof(VideoMixerLayout) == 20);

// An overlay: `pixels` holds a full-size alpha plane followed by the luma, U
// and V planes of I420 (width x height x 5 / 2 bytes are read), valid while
// it is set. Its rectangle lies inside the background; a picture of another
// size is scaled to it.
struct VideoMixerOverlay {
    const uint8_t* pixels = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

class IVideoMixerInputPort : public IVideoInput {
public:
    // 0x80000003 unless every side is >= 0 and the rectangle is not empty.
    virtual ErrorCode SetLayout(const VideoMixerLayout* layout) = 0;
    virtual ErrorCode GetLayout(VideoMixerLayout* out) = 0;
    virtual ErrorCode ClearFrame() = 0;
    // 0 draws the port last (on top), 1 first (bottom); else 0x80000003.
    virtual ErrorCode SetZOrder(int32_t where) = 0;

protected:
    ~IVideoMixerInputPort() = default;
};

class IVideoMixer : public IKplUnknown {
public:
    virtual ErrorCode Start() = 0;
    virtual ErrorCode Stop() = 0;
    virtual ErrorCode SetOverlay(uint32_t id, const VideoMixerOverlay* overlay) = 0;
    virtual ErrorCode RemoveOverlay(uint32_t id) = 0;
    // 0 with the overlay, 1 when `id` has none.
    virtual ErrorCode GetOverlay(uint32_t id, VideoMixerOverlay* out) = 0;
    // The caller's I420 picture, read at every composition; null stops the
    // output. Once one is set, a smaller one is refused.
    virtual ErrorCode SetBackground(const void* i420, uint32_t width, uint32_t height) = 0;
    // Frames a second; 0 pauses the output outside trigger mode.
    virtual ErrorCode SetFrameRate(uint32_t fps) = 0;
    virtual ErrorCode SetScalerFlag(bool flag) = 0;
    virtual ErrorCode SetTriggerMode(bool on) = 0;
    virtual ErrorCode CreateInputPort(IVideoMixerInputPort** out) = 0;

protected:
    ~IVideoMixer() = default;
};

class CVideoMixer;

// What a port knows of its mixer; the mixer clears it when it goes.
struct VideoMixerLink {
    std::mutex lock;
    CVideoMixer* mixer = nullptr;
};

class CVideoMixerInputPort final : public CKplUnknown,
                                   public IVideoMixerInputPort,
                                   public IVideoInputGuard,
                                   private CVideoInputGuard {
public:
    explicit CVideoMixerInputPort(std::shared_ptr<VideoMixerLink> link);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0x80000003 for an invalid frame or a format other than I420 and YV12.
    ErrorCode Receive(IContainer* frame) override;
    ErrorCode SetLayout(const VideoMixerLayout* layout) override;
    ErrorCode GetLayout(VideoMixerLayout* out) override;
    ErrorCode ClearFrame() override;
    ErrorCode SetZOrder(int32_t where) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }

    // The held frame (one reference, or none) and the layout.
    void Snapshot(com_ptr<IContainer>* frame, VideoMixerLayout* layout);
    VideoMixerLayout Layout();

private:
    ~CVideoMixerInputPort() override;

    std::shared_ptr<VideoMixerLink> link_;
    CCriticalSection lock_;
    IContainer* frame_ = nullptr;  // one reference
    VideoMixerLayout layout_;
};

class CVideoMixer final : public CKplUnknown, public IVideoMixer, public IVideoOutput, private CVideoOutput,
                          public CVideoProcess {
public:
    // A stopped mixer's IKplUnknown with one reference; 0x80000001 without a
    // graph clock or a frame allocator aligned to a multiple of 16.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Start() override;
    ErrorCode Stop() override;
    ErrorCode SetOverlay(uint32_t id, const VideoMixerOverlay* overlay) override;
    ErrorCode RemoveOverlay(uint32_t id) override;
    ErrorCode GetOverlay(uint32_t id, VideoMixerOverlay* out) override;
    ErrorCode SetBackground(const void* i420, uint32_t width, uint32_t height) override;
    ErrorCode SetFrameRate(uint32_t fps) override;
    ErrorCode SetScalerFlag(bool flag) override;
    ErrorCode SetTriggerMode(bool on) override;
    ErrorCode CreateInputPort(IVideoMixerInputPort** out) override;

    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    // Called by the ports with their link locked.
    void MarkDirty() { dirty_.store(true); }
    void TriggerFrom(CVideoMixerInputPort* port);
    void MovePort(CVideoMixerInputPort* port, int32_t where);
    void RemovePort(CVideoMixerInputPort* port);

private:
    CVideoMixer();
    ~CVideoMixer() override;
    bool Init();

    static void ThreadMain(void* self);
    void WorkerLoop();
    // The worker's two waits. A period runs from the end of the previous one,
    // so the time a composition and its delivery took is taken off the next
    // wait; 0 ms waits without a time limit (the output paused at rate 0).
    // Results by priority: the stop flag, the period's end, a trigger (taken
    // and cleared by the trigger variant only); wait_woken when a new setting
    // ended the wait, which the worker begins again with it.
    enum WaitResult : int32_t { wait_error = -1, wait_exit = 0, wait_timeout = 1, wait_trigger = 2, wait_woken = 3 };
    WaitResult WaitForExitAndTimeout(uint32_t period_ms);
    WaitResult WaitForExitAndTimeoutAndTrigger(uint32_t period_ms);
    // A composed I420 picture of the background's size, or false.
    bool Compose(com_ptr<IMemoryBuffer>* out, OrrerySize* size);
    bool DrawPort(CVideoMixerInputPort* port, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t W, uint32_t H);
    void Deliver(IContainer* frame);

    std::shared_ptr<VideoMixerLink> link_;
    com_ptr<IClock> clock_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    CHeapMem pad_{16};    // pictures padded for rotation (worker only)
    CHeapMem turned_{16};  // rotated pictures (worker only)

    CCriticalSection settings_lock_;
    float frameRate = 30.0f;
    bool scalerFlag = false;
    bool triggerMode = false;

    std::mutex control_lock_;  // serialises Start and Stop
    CThread thread_;
    CCriticalSection work_lock_;
    CPeriodWait wait_{work_lock_};
    bool stop_ = false;
    bool trigger_ = false;

    CCriticalSection overlay_lock_;
    std::map<uint32_t, VideoMixerOverlay> overlays_;

    CCriticalSection list_lock_;
    std::vector<CVideoMixerInputPort*> ports_;  // drawing order, no references

    CCriticalSection background_lock_;
    const uint8_t* background_ = nullptr;
    uint32_t background_width_ = 0;
    uint32_t background_height_ = 0;

    std::atomic<bool> dirty_{true};
};

}  // namespace Orrery
