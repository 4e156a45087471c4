// CStillImageSource: turns one picture, copied at creation, into a video
// stream: after Start its worker delivers the same picture once a period
// (the first one period after Start, later ones marked as repeated) until
// Stop. DeliverNow sends one frame at once on the caller's thread. With a
// rate of 0 only DeliverNow sends frames.
//
// Threads: Start, Stop and DeliverNow from any thread; the work lock guards
// the stop flag; every delivery holds the output lock. The picture buffer is
// never written after creation, so frames share it.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/period_wait.h"

namespace Orrery {

inline constexpr IID IID_IStillImageSource{
    0x07E9DAF0, 0xB1E5, 0x46F0, {0x86, 0x19, 0x66, 0x1E, 0x53, 0x07, 0x2D, 0x7A}};

// The picture: pixel format (4:2:0 1, 2, 11; packed 4:2:2 3, 4; 24-bit RGB
// 5 to 8), colour range 0 or 1, and a non-zero size.
struct StillImageDesc {
    int32_t format = 0;
    int32_t colour_range = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

class IStillImageSource : public IVideoOutput {
public:
    // 0, also when running; 0x80000001 when the worker cannot start.
    virtual ErrorCode Start() = 0;
    // Stops and joins the worker; Start may follow. 0.
    virtual ErrorCode Stop() = 0;
    // One frame, not marked as repeated, on the caller's thread. 0.
    virtual ErrorCode DeliverNow() = 0;

protected:
    ~IStillImageSource() = default;
};

class CStillImageSource final : public CKplUnknown, public IStillImageSource, private CVideoOutput {
public:
    // A stopped source holding a copy of `pixels`: IStillImageSource with one
    // reference in `out`. 0x80000003 for a null `out`; 0x80000001 for a
    // picture or rectangle that does not pass the checks, a rate outside
    // [0, 30], or no clock or frame buffer.
    static ErrorCode Create(const void* pixels, const StillImageDesc* desc, const OrreryRect* validRect,
                            float frameRate, bool scalerFlag, IStillImageSource** out);
    // The bytes of a picture of `desc`, or 0 when the description is refused.
    static uint64_t PictureBytes(const StillImageDesc& desc);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }
    ErrorCode Start() override;
    ErrorCode Stop() override;
    ErrorCode DeliverNow() override;

private:
    CStillImageSource();
    ~CStillImageSource() override;
    static void ThreadMain(void* self);
    void WorkerLoop();
    void Send(bool repeated);

    com_ptr<IClock> clock_;
    com_ptr<IMemoryBuffer> picture_;
    StillImageDesc desc_;
    OrreryRect rect_;
    float frameRate = 0;
    uint32_t period_ms_ = 0;  // 0: no timed frames
    bool scalerFlag = false;
    CCriticalSection run_lock_;  // serialises Start and Stop
    CThread thread_;
    CCriticalSection work_lock_;
    CPeriodWait wait_{work_lock_};
    bool stop_ = false;
};

}  // namespace Orrery
