// CDSRecvChannel: receives one screen-share video stream (one SSRC) and its
// cursor stream and delivers decoded pictures and cursor shapes on its AS
// output pin. Created by the DS session (its owner) for the data channel,
// which feeds it every video and cursor packet.
//
// A video packet goes through three stages:
// 1. Intake (InputPacket, the caller's thread): checked, copied into a
//    pooled 2,048-byte buffer and queued; the channel's task is posted to the
//    owner's task worker when the queue was empty.
// 2. Frame stage (OnTask, the owner's task worker): the packet and what the
//    FEC router rebuilds from it go into frame assembly; each frame is
//    offered to the decoder (CheckReference) and queued as a frame job, or
//    skipped under backlog. A frame the decoder refuses makes a refresh
//    request to the observer, at most one per layer (0-4) per 200 ms.
// 3. Video thread: each job is decoded, paced and delivered; a decoder that
//    needs a key frame makes a refresh request at most once per 3,000 ms.
// Cursor packets are assembled on the caller's thread and decoded, paced and
// delivered by the channel's cursor thread.
//
// The queues are bounded (packets 4,096; frame jobs 256 or 64 MiB; cursor
// frames 64): when one is full its oldest entry is dropped; a dropped frame
// job makes a (throttled) refresh request for its layer.
//
// Locks, in nesting order: the FEC lock (router, assembly, FEC settings)
// may be held while the pacing lock, the decoder's own lock and the observer
// are taken; the decode lock (payload transform, decoder) may be held while
// the pacing lock is taken; the queue locks (packet, frame, cursor) are
// leaves; the output pin's lock is taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "as/vantor/asproxy/media/cursor_decoder.h"
#include "compat/kernel/thread_annotations.h"
#include "as/vantor/asproxy/media/dump_info.h"
#include "as/vantor/asproxy/media/ds_frame_decoder.h"
#include "as/vantor/asproxy/media/fec_router.h"
#include "as/vantor/asproxy/media/frame_assembler.h"
#include "as/vantor/asproxy/media/playout_pacing.h"
#include "orrery/orrery/source/core/ds_session.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/recycling.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/task_worker.h"
#include "orrery/orrery/source/core/time_services.h"

namespace Orrery {

inline constexpr uint8_t kDSMediaPayloadType = 99;
inline constexpr uint32_t kDSPacketCapacity = 2048;
inline constexpr uint32_t kDSMaxQueuedPackets = 4096;
// Above the deepest backlog the pacing rules look at (150 frames).
inline constexpr uint32_t kDSMaxQueuedFrames = 256;
inline constexpr uint64_t kDSMaxQueuedFrameBytes = 64u << 20;
inline constexpr uint32_t kDSMaxQueuedCursors = 64;
inline constexpr uint32_t kDSRefreshThrottleMs = 200;
inline constexpr uint32_t kDSDecoderRefreshMs = 3000;
// The category under which the channel's dump reaches its decoder.
inline constexpr uint32_t kDSDumpCategory = 15;

class CDSRecvChannel final : public CKplUnknown,
                             public IDSRecvChannel,
                             public IDSDecoderSink,
                             public IDSRecvObj,
                             public ITaskSink,
                             public IDumpInfo {
public:
    // The owner's channel-creating operation: `decoder_param` goes to the
    // decoder's Init. 0x80000003 null out; 0x80000002 no memory; 0x80000001
    // no owner, no time schedule, no decoder or a part that cannot start.
    static ErrorCode Create(uint32_t ssrc, int32_t decoder_param, IDSRecvChannelObserver_RealTime* observer,
                            IDSSessionObj* owner, IDSRecvChannel** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // IASOutput
    ErrorCode Connect(IASInput* input) override { return output_.Connect(input); }
    ErrorCode Disconnect() override { return output_.Disconnect(); }
    ErrorCode GetConnectedInput(IASInput** out) override { return output_.GetConnectedInput(out); }

    // IDSRecvChannel
    ErrorCode InputPacket(const uint8_t* data, uint32_t length, uint32_t arrival_ms) override;
    ErrorCode InputCursorPacket(int32_t reserved, const uint8_t* data, uint32_t length, uint32_t arrival_ms) override;
    ErrorCode SetTimeReference(uint64_t ntp_time) override;
    ErrorCode SetPacingMode(uint8_t mode) override;
    ErrorCode SetPayloadTransform(IDSPayloadTransform* transform) override;
    ErrorCode SetFec(int32_t enabled, uint8_t payload_type) override;
    ErrorCode PollRefreshRequest() override;

    // IDSRecvObj (the owner, for a sender report of this SSRC)
    void SetSenderReport(uint64_t ntp_time, uint32_t rtp_timestamp) override;
    // IDSDecoderSink
    void OnDecoderEvent(const char* text, uint32_t length) override;
    // ITaskSink (the owner's task worker)
    void OnTask() override;
    void OnTaskCancelled() override;
    // IDumpInfo: the argument goes to the decoder's dump with category 15.
    void Dump(void* argument) override;

    // For tests and diagnostics.
    size_t QueuedPackets();
    size_t QueuedFrames();
    Backlog CurrentBacklog();

protected:
    void FinalRelease() override;

private:
    struct FrameJob {
        uint32_t timestamp = 0;
        CSimpleBuffer* buffer = nullptr;  // one reference
        bool stream_flag = false;
        bool refresh = false;
        uint8_t layer = 0;
        uint16_t frame_number = 0;
        uint16_t reference_frame_number = 0;
        uint16_t base_frame_number = 0;
        uint8_t transform = 0;
        uint16_t width = 0;
        uint16_t height = 0;
    };
    struct PacketEntry {
        uint32_t arrival = 0;
        CSimpleBuffer* buffer = nullptr;
    };
    struct CursorEntry {
        uint32_t frame_id = 0;
        CSimpleBuffer* buffer = nullptr;
    };
    // Calls a channel function on the schedule's timer thread.
    class TimerSink final : public ITimeScheduleSink {
    public:
        TimerSink(CDSRecvChannel* channel, bool video) : channel_(channel), video_(video) {}
        void OnTimer(bool) override;

    private:
        CDSRecvChannel* channel_;
        bool video_;
    };

    CDSRecvChannel();
    ~CDSRecvChannel() override;

    ErrorCode Start(uint32_t ssrc, int32_t decoder_param, IDSRecvChannelObserver_RealTime* observer,
                    IDSSessionObj* owner);
    void Stop();
    uint32_t Now();
    // Steps 2-3 of intake, for received and rebuilt packets.
    bool PassesChecks(const uint8_t* data, uint32_t length);
    void RequestRefresh(uint8_t layer, uint16_t frame_number, uint16_t value, uint8_t flag, uint32_t now)
        VANTOR_REQUIRES(fec_lock_);
    static ShareFrameRecord RecordOf(const FrameJob& job);
    static void VideoThreadMain(void* self);
    static void CursorThreadMain(void* self);
    void VideoLoop();
    void CursorLoop();
    void DecodeAndDeliver(FrameJob& job, uint32_t remaining);
    // Waits for a one-shot timer of `delay` ms; false when the stop flag ended the wait.
    bool WaitTimer(uint32_t delay, bool video);
    void ReleaseQueues();

    uint32_t ssrc_ = 0;
    uint8_t media_payload_type_ = kDSMediaPayloadType;
    IDSSessionObj* owner_ = nullptr;
    InterfaceBox<ITimeSchedule>* schedule_ = nullptr;
    IDSRecvChannelObserver_RealTime* observer_ = nullptr;
    int32_t fec_enabled_ = 0;
    TimerSink video_timer_{this, true};
    TimerSink cursor_timer_{this, false};

    CCriticalSection cursor_lock_;
    CConditionVariable cursor_cond_;
    CConditionVariable cursor_timer_cond_;
    bool cursor_stop_ VANTOR_GUARDED_BY(cursor_lock_) = false;
    bool cursor_timer_fired_ VANTOR_GUARDED_BY(cursor_lock_) = false;
    std::deque<CursorEntry> cursor_queue_ VANTOR_GUARDED_BY(cursor_lock_);

    CCriticalSection frame_lock_;
    CConditionVariable frame_cond_;
    CConditionVariable frame_timer_cond_;
    bool frame_stop_ VANTOR_GUARDED_BY(frame_lock_) = false;
    std::deque<FrameJob> frame_queue_ VANTOR_GUARDED_BY(frame_lock_);
    uint64_t frame_bytes_ VANTOR_GUARDED_BY(frame_lock_) = 0;
    bool frame_timer_fired_ VANTOR_GUARDED_BY(frame_lock_) = false;

    CCriticalSection packet_lock_;
    std::deque<PacketEntry> packet_queue_ VANTOR_GUARDED_BY(packet_lock_);

    CThread cursor_thread_;
    CThread video_thread_;

    CCriticalSection fec_lock_;
    std::unique_ptr<ClientRtpPacketProcess> fec_router_ VANTOR_GUARDED_BY(fec_lock_);
    struct Throttle {
        bool sent = false;
        uint32_t time = 0;
    };
    Throttle throttle_[5] VANTOR_GUARDED_BY(fec_lock_);
    FrameAssembler assembler_ VANTOR_GUARDED_BY(fec_lock_);

    CCriticalSection decode_lock_;
    IDSPayloadTransform* transform_ VANTOR_GUARDED_BY(decode_lock_) = nullptr;
    std::vector<uint8_t> transformed_ VANTOR_GUARDED_BY(decode_lock_);
    // Made before the threads start and dropped after they end; the frame
    // stage (under the FEC lock) and the video thread (under the decode lock)
    // call it, and it serialises those calls with its own lock.
    std::unique_ptr<IDSFrameDecoder> decoder_;

    CSimpleBufferPoolMostSharing pool_bs_{"CDSRecvChannel::m_poolBs", 0};
    CSimpleBufferPoolMostSharing pool_cursor_bs_{"CDSRecvChannel::m_poolCursorBs", 0};

    CCriticalSection pacing_lock_;
    PlayoutPacing pacing_ VANTOR_GUARDED_BY(pacing_lock_);
    uint8_t pacing_mode_ VANTOR_GUARDED_BY(pacing_lock_) = 1;

    CASCursorDecoder cursor_decoder_;
    CursorFrameAssembler cursor_assembler_;
    std::atomic<uint32_t> last_decoder_refresh_{0};

    CASOutput output_;
};

// The DS session's channel-creating operation (IDSSession::CreateRecvChannel):
// (ssrc, kind, observer, session, out). 0x80000003 for a null out,
// 0x80000002 when the channel cannot be allocated, 0x80000001 without a
// session or when a setup step fails; on success the channel is registered
// under the SSRC with the session, its two threads run, and `out` holds its
// IDSRecvChannel with one reference.
ErrorCode CreateDSRecvChannel(uint32_t ssrc, int32_t kind, IDSRecvChannelObserver_RealTime* observer,
                              IDSSessionObj* session, IDSRecvChannel** out);

// Installs CDSRecvChannel as the DS session's channel builder and the RTCP
// walker as its dispatcher (idempotent; no work at static initialisation).
void InstallDSRecvChannel();

}  // namespace Orrery
