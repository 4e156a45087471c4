// CVideoTesselViewSplitter: one view per tracked person. A worker runs the
// media-AI gallery detector on incoming frames at the module's rate and
// keeps the newest result; each frame is laid out against it by the tracker
// of the video-processing library (algorithm 30) into a status of up to 16
// entries, and every output pin bound to a tracked id receives the frame
// again with its valid rectangle narrowed to that person's crop (no pixels
// are copied). Factory slot VideoSmartGalleryViewSplitter.
//
// Threads: the delivering thread (frames, the status callback, deliveries
// to the pins), the worker (detection), and any thread for the snapshot and
// the pins. Locks: work lock (pending frame, stop flag), result lock (newest
// result), status lock (stored status), pin-map lock (the map), each pin's
// lock (its flags and size). Order: status, pin map, pin; pin map, then a
// pin's lock or its output lock. Inputs behind the pins receive frames with
// the pin-map lock held: they must not create or release pins of the same
// splitter from their Receive.
#pragma once

#include <cstdint>
#include <map>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/lum_process_detectors.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

inline constexpr IID IID_IVideoTesselViewTrackingStatus{
    0xE922F4F7, 0x9A95, 0x406B, {0xB9, 0x78, 0xA4, 0x61, 0xBD, 0x45, 0xFB, 0x9F}};
inline constexpr IID IID_IVideoTesselViewSplitter{
    0x6F2CC698, 0xEB60, 0x4B26, {0x80, 0xBD, 0x0E, 0x3F, 0x9D, 0xA3, 0xF5, 0x86}};
inline constexpr IID IID_IVideoTesselViewSplitterOutputPin{
    0x6C93B44D, 0x95D6, 0x4568, {0x94, 0x99, 0xD3, 0x09, 0xDF, 0x5B, 0x04, 0x5D}};

// The caller's plain callback; called on the delivering thread.
class IVideoTesselViewCallback {
public:
    virtual void OnTrackingStatusChanged() = 0;

protected:
    ~IVideoTesselViewCallback() = default;
};

class IVideoTesselViewTrackingStatus : public IKplUnknown {
public:
    virtual ErrorCode GetFrameSize(int32_t out[2]) = 0;
    // 1 when index is not below the count; else the id and the pixel rectangle.
    virtual ErrorCode GetEntry(uint32_t index, int32_t* id, int32_t rect[4]) = 0;
    // The first entry with the id, or 1.
    virtual ErrorCode GetRectById(int32_t id, int32_t rect[4]) = 0;

protected:
    ~IVideoTesselViewTrackingStatus() = default;
};

class IVideoTesselViewSplitterOutputPin : public IVideoOutput {
public:
    // 0 while bound to its id, 1 once another pin took the id or the id left
    // the status.
    virtual ErrorCode IsActive() = 0;
    virtual ErrorCode SetOutputSize(const int32_t size[2]) = 0;
    // 0 and the size once set, else 1.
    virtual ErrorCode GetOutputSize(int32_t out[2]) = 0;

protected:
    ~IVideoTesselViewSplitterOutputPin() = default;
};

class IVideoTesselViewSplitter : public IKplUnknown {
public:
    // 0 and a snapshot; 1 before the first status; 0x80000003 null out.
    virtual uint32_t SnapshotTrackingStatus(IVideoTesselViewTrackingStatus** out) = 0;
    // A new pin bound to `id` (a pin bound to it before is deactivated).
    virtual ErrorCode CreateOutputPin(int32_t id, IVideoTesselViewSplitterOutputPin** out) = 0;

protected:
    ~IVideoTesselViewSplitter() = default;
};

// The tracking status: 16 entries {int32 id; float x, y, width, height as
// fractions of the frame; int32 further value}, then the count at 384.
struct TesselStatusEntry {
    int32_t id;
    float x, y, width, height;
    int32_t extra;
};
static_assert(sizeof(TesselStatusEntry) == 24);
inline constexpr uint32_t kTesselStatusSize = 388;

class CVideoTesselViewSplitter final : public CKplUnknown,
                                       public IVideoInput,
                                       public IVideoInputGuard,
                                       public IVideoTesselViewSplitter,
                                       private CVideoInputGuard,
                                       public CLumProcess_TesselDetector,
                                       public CVideoProcess {
public:
    // 0x80000001 when the model cannot be kept or the worker not started.
    static ErrorCode Create(const void* resource, uint32_t size, IVideoTesselViewCallback* callback,
                            IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0 (nothing delivered before the first detection); 0x80000003 invalid
    // frame; 0x80000001 when the tracker or the delivery fails.
    ErrorCode Receive(IContainer* frame) override;
    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }

    uint32_t SnapshotTrackingStatus(IVideoTesselViewTrackingStatus** out) override;
    ErrorCode CreateOutputPin(int32_t id, IVideoTesselViewSplitterOutputPin** out) override;

    // Whether the rate window lets a frame of `stamp` be detected; advances
    // the window (start, count) as the worker does.
    static bool TakeInWindow(uint32_t stamp, int32_t rate, uint32_t* start, uint32_t* count);

    class CVideoTesselViewSplitterOutputPin;

private:
    CVideoTesselViewSplitter();
    ~CVideoTesselViewSplitter() override;
    bool Init(const void* resource, uint32_t size, IVideoTesselViewCallback* callback);

    static void ThreadMain(void* self);
    void Thread_Working();
    void DetectFrame(IContainer* frame, IMemoryBufferAllocator* allocator);

    void Bind(CVideoTesselViewSplitterOutputPin* pin);
    void Unbind(CVideoTesselViewSplitterOutputPin* pin);
    // Under the status lock.
    void Prune(const uint8_t* status);
    bool Deliver(IContainer* copy, const uint8_t* status);

    IVideoTesselViewCallback* callback_ = nullptr;
    CThread thread_;
    CCriticalSection work_lock_;
    CConditionVariable wake_;
    bool stop_ = false;
    IContainer* pending_ = nullptr;  // one reference

    CCriticalSection status_lock_;
    bool have_status_ = false;
    uint8_t status_[kTesselStatusSize] = {};
    int32_t frame_size_[2] = {0, 0};

    CCriticalSection result_lock_;
    com_ptr<IMemoryBuffer> result_;

    CCriticalSection pin_map_lock_;
    std::map<int32_t, CVideoTesselViewSplitterOutputPin*> pins_;
};

}  // namespace Orrery
