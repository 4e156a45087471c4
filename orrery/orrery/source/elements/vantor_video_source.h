// CVantorVideoSource: where the mirrored screen enters the media graph. The
// receiver pushes opaque blocks; the worker hands each to the transcode
// plug-in, pulls the decoded pictures, holds each until its time when a sync
// reference is set (at most kMaxPacingWaitMs), wraps it in a frame and
// delivers it through an internal deliver adaptor and tee to the targets.
// The last frame is kept, so a target added later gets a picture at once.
//
// Threads: callers' threads (PushData, sync, targets, Start, Stop, Release);
// the worker (Transcode, Pull, pacing, delivery); the time schedule's thread
// (OnTimer). Locks, never two at once: the work lock (queue, flags), the sync
// lock (reference), the output lock (adaptor connection, tee calls, last frame).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/recycling.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/vantor_video_source_iface.h"

namespace Orrery {

class CVideoDeliverAdaptor;

// The longest a picture is held for its time: a time stamp far ahead of the
// audio reference must not stall the picture flow.
inline constexpr uint32_t kMaxPacingWaitMs = 1000;
// Blocks waiting for the worker; a full queue is dropped as a whole.
inline constexpr size_t kMaxQueuedBlocks = 120;

class CVantorVideoSource final : public CKplUnknown,
                                 public IVantorVideoSource,
                                 private CVideoOutput,
                                 private ITimeScheduleSink {
public:
    CVantorVideoSource();
    ~CVantorVideoSource() override;

    static ErrorCode Create(IVantorVideoSourceTranscodePlugin* plugin, IVantorVideoSourceObserver_RealTime* observer,
                            IVantorVideoSource** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode AddTarget(IVideoInput* input) override;
    ErrorCode RemoveTarget(IVideoInput* input) override;
    ErrorCode GetTarget(uint32_t index, IVideoInput** out) override;
    ErrorCode HasTarget(IVideoInput* input) override;

    ErrorCode Start() override;
    ErrorCode Stop() override;
    ErrorCode PushData(const void* block, uint32_t length, int32_t rotation, int32_t time_stamp) override;
    ErrorCode SetSyncReference(int32_t time) override;
    ErrorCode ClearSync() override;
    ErrorCode GetCounts(VantorVideoSourceCounts* out) override;

private:
    struct Block {
        int32_t rotation;
        int32_t time_stamp;
        CSimpleBuffer* buffer;  // one reference
    };

    bool Init(IVantorVideoSourceTranscodePlugin* plugin, IVantorVideoSourceObserver_RealTime* observer);
    static void ThreadMain(void* self);
    void WorkerLoop();
    // Paces and delivers one pulled picture; false when the worker must end.
    bool PaceAndDeliver(IMemoryBuffer* picture, int32_t format, int32_t range, const uint32_t size[2],
                        const OrreryRect& rect, int32_t picture_time);
    // The wait for a picture (0: due); `position` and `synced` for the observer.
    uint32_t ComputeWait(int32_t picture_time, uint32_t* position, bool* synced);
    void RequestResync();
    void OnTimer(bool fired) override;
    void DropQueuedBlocks();

    com_ptr<IClock> clock_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    IVantorVideoSourceObserver_RealTime* observer_ = nullptr;
    com_ptr<ITimeSchedule> schedule_;
    IVantorVideoSourceTranscodePlugin* plugin_ = nullptr;
    CSimpleBufferPoolMostSharing block_pool_{"CVantorSource::m_pool", 0};

    CThread thread_;
    CCriticalSection work_lock_;
    CConditionVariable data_ready_;
    CConditionVariable timer_wake_;
    bool stop_ = false;
    bool timer_fired_ = true;
    bool resync_requested_ = false;
    std::deque<Block> block_queue_;

    CCriticalSection sync_lock_;
    bool sync_enabled_ = false;
    int32_t reference_time_ = 0;
    int32_t rate_ = 1000;
    uint32_t reference_clock_ = 0;

    // The counts (atomic: read on any thread) and the internal adaptor's.
    std::atomic<uint64_t> blocks_queued_{0}, blocks_refused_{0}, blocks_dropped_{0}, blocks_decoded_{0},
        pictures_{0};
    com_ptr<IKplUnknown> adaptor_;
    CVideoDeliverAdaptor* adaptor_counts_ = nullptr;  // adaptor_, for its counts

    com_ptr<IVideoTeeOutput> inner_tee_;
    com_ptr<IContainer> last_frame_;  // guarded by the output lock
};

}  // namespace Orrery
