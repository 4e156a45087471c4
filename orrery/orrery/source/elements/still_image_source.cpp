/*
 * Checks and copies one picture, then sends it downstream as newly built frames that share the one
 * buffer. Create fills in the picture, clock and settings, which nothing changes afterwards, so
 * Send reads them without a lock. The worker and DeliverNow both go through Send, which takes the
 * output lock around the delivery. The worker waits out its period under the work lock and lets go
 * of it before sending; Start and Stop exclude each other through the run lock.
 */
#include "orrery/orrery/source/elements/still_image_source.h"

#include <cstring>
#include <new>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

uint64_t CStillImageSource::PictureBytes(const StillImageDesc& d) {
    if (d.width == 0 || d.height == 0) return 0;
    const uint64_t w = d.width, h = d.height;
    switch (d.format) {
        case kFormatI420:
        case kFormatYV12:
        // Both sides must be even because chroma is halved each way: 4x2 takes 8 * 3 / 2 = 12
        // bytes, 5x2 is refused.
        case kFormatNV12: return (w % 2 == 0 && h % 2 == 0) ? w * h * 3 / 2 : 0;
        case kFormatYUY2:
        case kFormatUYVY: return w % 2 == 0 ? w * h * 2 : 0;
        case kFormatBGR24:
        case kFormatBGR24BottomUp:
        case kFormatRGB24:
        // Rows are padded to whole 32-bit words: width 5 is 120 bits, so 4 words or 16 bytes a
        // row.
        case kFormatRGB24BottomUp: return (w * 24 + 31) / 32 * 4 * h;
        default: return 0;
    }
}

CStillImageSource::CStillImageSource() {
    // The destructor calls Stop, which takes both locks, so they must be ready even when Create
    // gives the object up.
    run_lock_.Init(0);
    work_lock_.Init(0);
}

CStillImageSource::~CStillImageSource() {
    // The worker uses this object's members, so it is joined before anything is taken down.
    Stop();
    CVideoOutput::Disconnect();
}

ErrorCode CStillImageSource::Create(const void* pixels, const StillImageDesc* desc, const OrreryRect* validRect,
                                    float frameRate, bool scalerFlag, IStillImageSource** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CStillImageSource();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CStillImageSource> source = com_ptr<CStillImageSource>::adopt(made);
    made->CKplUnknown::AddRef();
    // The negated range test also refuses NaN, for which both comparisons are false.
    if (pixels == nullptr || desc == nullptr || !(frameRate >= 0.0f && frameRate <= 30.0f) ||
        (desc->colour_range != 0 && desc->colour_range != 1)) {
        return err::failed;
    }
    const uint64_t bytes = PictureBytes(*desc);
    // Alloc and SetLength below are given the size as 32 bits.
    if (bytes == 0 || bytes > UINT32_MAX) return err::failed;
    OrreryRect rect{0, 0, static_cast<int32_t>(desc->width), static_cast<int32_t>(desc->height)};
    if (validRect != nullptr) {
        rect = *validRect;
        const auto x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
        const auto w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
        if (x > desc->width || w > desc->width || y > desc->height || h > desc->height) return err::failed;
    }
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IClock>* clock = runtime.Clock();
    if (clock == nullptr || !clock->pointer) return err::failed;
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return err::failed;
    // Takes its own pointer before the box goes back to the runtime.
    com_ptr<IMemoryBufferAllocator> allocator = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    com_ptr<IMemoryBuffer> picture;
    uint8_t* data = nullptr;
    if (!allocator || Failed(allocator->Alloc(static_cast<uint32_t>(bytes), picture.put())) || !picture ||
        Failed(picture->GetData(&data)) || data == nullptr) {
        return err::failed;
    }
    // `pixels` must hold all these bytes, row padding of the 24-bit formats included.
    std::memcpy(data, pixels, bytes);
    picture->SetLength(static_cast<uint32_t>(bytes));
    made->picture_ = picture;
    made->clock_ = clock->pointer;
    made->desc_ = *desc;
    made->rect_ = rect;
    // The period is cut to whole milliseconds: 30 gives 33, 25 gives 40.
    made->frameRate = frameRate;
    // A rate of 0 times no frames: only DeliverNow sends them.
    made->period_ms_ = frameRate > 0.0f ? static_cast<uint32_t>(1000.0f / frameRate) : 0;
    made->scalerFlag = scalerFlag;
    return made->QueryInterface(IID_IStillImageSource, reinterpret_cast<void**>(out));
}

ErrorCode CStillImageSource::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IStillImageSource || iid == IID_IVideoOutput) {
        return Answer(static_cast<IStillImageSource*>(this), out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CStillImageSource::Start() {
    CAutoLock running(run_lock_);
    if (thread_.IsRunning()) return err::ok;
    {
        // Clears the flag a former Stop left set; otherwise the new worker would return after its
        // first wait.
        CAutoLock hold(work_lock_);
        stop_ = false;
        wait_.Restart();
    }
    return thread_.StartThread(&CStillImageSource::ThreadMain, this, "still.image") ? err::ok : err::failed;
}

ErrorCode CStillImageSource::Stop() {
    CAutoLock running(run_lock_);
    {
        // The work lock is released before the join, since the worker needs it to see the flag and
        // leave. The join also waits for a delivery in progress, so the caller must hold no lock
        // that the input's Receive needs.
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wait_.Wake();
    thread_.JoinThread();
    return err::ok;
}

ErrorCode CStillImageSource::DeliverNow() {
    Send(false);
    return err::ok;
}

void CStillImageSource::Send(bool repeated) {
    com_ptr<IContainer> frame;
    // Without a container this frame is skipped silently, and DeliverNow still returns 0.
    if (CreateContainer(frame.put()) != err::ok || !frame) return;
    const OrrerySize size{static_cast<int32_t>(desc_.width), static_cast<int32_t>(desc_.height)};
    IContainer* f = frame.get();
    SetFrameBuffer(f, picture_.get());
    SetFrameFormat(f, desc_.format);
    SetFrameInt_27A82BF8(f, desc_.colour_range);
    SetFrameSize(f, &size);
    SetFrameRect(f, &rect_);
    SetFrameInt_69DF7BB1(f, static_cast<int32_t>(clock_->GetTime()));
    f->SetFloat(key::video_frame_rate, frameRate);
    if (scalerFlag) f->SetBool(key::video_keep_sharp, true);
    if (repeated) f->SetBool(key::video_repeated, true);
    f->LockStore();
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(f);
}

void CStillImageSource::ThreadMain(void* self) { static_cast<CStillImageSource*>(self)->WorkerLoop(); }

void CStillImageSource::WorkerLoop() {
    bool first = true;
    for (;;) {
        {
            CAutoLock hold(work_lock_);
            const bool ended = wait_.Wait(period_ms_, stop_);
            // Checked before the period's result, so a stop during the wait sends no further
            // frame.
            if (stop_) return;
            if (!ended || period_ms_ == 0) continue;
        }
        // `first` is local to the run, so each Start begins again with an unmarked frame.
        Send(!first);
        first = false;
    }
}

}  // namespace Orrery
