/*
 * Receives share and cursor packets and delivers paced pictures to output_. InputPacket queues
 * copies and posts a task; OnTask recovers lost packets, assembles frames, filters them by backlog
 * and reference and queues jobs, which the video thread decodes, paces and delivers. Cursor
 * packets are assembled on the caller's thread and finished by the cursor thread. Each queue has
 * its own lock, while fec_lock_ and decode_lock_ may be held when pacing_lock_ is taken, never the
 * reverse. Queued buffers carry a reference that whoever removes them must release. Start must
 * succeed before use, and Stop joins both threads before freeing what they use.
 */
#include "as/vantor/asproxy/media/ds_recv_channel.h"

#include <cstring>
#include <new>

#include "as/vantor/asproxy/media/rtcp_packet.h"
#include "as/vantor/asproxy/media/rtp_ext.h"
#include "as/vantor/asproxy/media/rtp_packet.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

namespace {

std::atomic<DSFrameDecoderFactory> g_decoder_factory{nullptr};

}  // namespace

ErrorCode CreateDSRecvChannel(uint32_t ssrc, int32_t kind, IDSRecvChannelObserver_RealTime* observer,
                              IDSSessionObj* session, IDSRecvChannel** out) {
    return CDSRecvChannel::Create(ssrc, kind, observer, session, out);
}

void SetDSFrameDecoderFactory(DSFrameDecoderFactory factory) { g_decoder_factory.store(factory); }
DSFrameDecoderFactory GetDSFrameDecoderFactory() { return g_decoder_factory.load(); }

void InstallDSRecvChannel() {
    // The desktop-share decoder, unless a decoder was installed before.
    DSFrameDecoderFactory none = nullptr;
    // The exchange succeeds only while the slot is null, so a factory installed earlier, or a
    // second call of this function, leaves the slot as it is.
    g_decoder_factory.compare_exchange_strong(none, &MakeDSDecoderSeam);
    SetDSRecvChannelCreator(&CreateDSRecvChannel);
    SetRtcpDispatcher(&rtcp_dispatch_packet);
}

// ------------------------------------------------------------------ creation

CDSRecvChannel::CDSRecvChannel() = default;

CDSRecvChannel::~CDSRecvChannel() { Stop(); }

ErrorCode CDSRecvChannel::Create(uint32_t ssrc, int32_t decoder_param, IDSRecvChannelObserver_RealTime* observer,
                                 IDSSessionObj* owner, IDSRecvChannel** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    CDSRecvChannel* channel = new (std::nothrow) CDSRecvChannel();
    if (channel == nullptr) return err::out_of_memory;
    // This reference keeps the channel alive through Start. On success QueryInterface adds the
    // caller's own before it is dropped; on failure the Release below is the last one, and the
    // destructor cleans up through Stop.
    channel->AddRef();
    ErrorCode r = channel->Start(ssrc, decoder_param, observer, owner);
    if (r == err::ok) r = channel->QueryInterface(IID_IDSRecvChannel, reinterpret_cast<void**>(out));
    channel->Release();
    return r;
}

ErrorCode CDSRecvChannel::Start(uint32_t ssrc, int32_t decoder_param, IDSRecvChannelObserver_RealTime* observer,
                                IDSSessionObj* owner) {
    if (owner == nullptr) return err::failed;
    schedule_ = COrreryRuntime::Instance().AcquireTimeSchedule();
    // The wrapper is already stored in schedule_, so even when its pointer is empty Stop gives it
    // back.
    if (schedule_ == nullptr || !schedule_->pointer) return err::failed;
    const DSFrameDecoderFactory factory = g_decoder_factory.load();
    if (factory != nullptr) decoder_ = factory();
    {
        CAutoLock hold(fec_lock_);
        fec_router_.reset(new (std::nothrow) ClientRtpPacketProcess());
        assembler_.Clear();
        assembler_.SetStreamId(0);
        for (Throttle& t : throttle_) t = Throttle{};
    }
    cursor_assembler_.Clear();
    {
        CAutoLock hold(pacing_lock_);
        pacing_.Reset();
        pacing_mode_ = 1;
    }
    // Set before the decoder's Init, so that decoder events raised there can already be forwarded.
    observer_ = observer;
    fec_enabled_ = 0;
    ssrc_ = ssrc;
    last_decoder_refresh_.store(0);
    bool have_router = false;
    {
        CAutoLock hold(fec_lock_);
        have_router = fec_router_ != nullptr;
    }
    // The order matters: the default cursor and the decoder must be ready before the threads that
    // use them start. The chain stops at the first failure, so a missing factory, which leaves
    // decoder_ null, starts no thread.
    const bool started = cursor_decoder_.BuildDefaultCursor() && decoder_ != nullptr &&
                         decoder_->Init(decoder_param, static_cast<IDSDecoderSink*>(this)) && have_router &&
                         cursor_thread_.StartThread(&CursorThreadMain, this, "asp.cursor") &&
                         video_thread_.StartThread(&VideoThreadMain, this, "asp.video");
    if (!started) return err::failed;  // the destructor gives back what was acquired
    // Stored only once everything runs. A failed Start leaves owner_ null, and Stop then skips
    // unregistering a channel that was never registered. Registration comes last, so the session
    // finds a channel that is ready for packets.
    owner_ = owner;
    owner_->RegisterObject(ssrc, static_cast<IDSRecvObj*>(this));
    return err::ok;
}

void CDSRecvChannel::FinalRelease() {
    IDSSessionObj* owner = owner_;
    if (owner != nullptr) {
        ITaskWorker* worker = *owner->GetTaskWorkerSlot();
        if (worker != nullptr) worker->CancelTask(static_cast<ITaskSink*>(this));
    }
}

void CDSRecvChannel::Stop() {
    {
        // The stop flags change under the locks the threads sleep with; otherwise a thread between
        // testing the flag and sleeping could miss the wake. Both conditions of each thread are
        // woken, since it may be waiting for work or for its pacing timer.
        CAutoLock hold(cursor_lock_);
        cursor_stop_ = true;
    }
    cursor_cond_.WakeAll();
    cursor_timer_cond_.WakeAll();
    {
        CAutoLock hold(frame_lock_);
        frame_stop_ = true;
    }
    frame_cond_.WakeAll();
    frame_timer_cond_.WakeAll();
    // Nothing below may run earlier: the threads use the decoders, the queues, the schedule and
    // output_ until they are joined.
    cursor_thread_.JoinThread();
    video_thread_.JoinThread();
    if (owner_ != nullptr) {
        // A task still queued (the final release cancels it; a channel
        // destroyed without one is emptied here).
        ITaskWorker* worker = *owner_->GetTaskWorkerSlot();
        if (worker != nullptr) worker->CancelTask(static_cast<ITaskSink*>(this));
        // Needs ssrc_, which is cleared further down.
        owner_->UnregisterObject(ssrc_);
    }
    owner_ = nullptr;
    ReleaseQueues();
    {
        CAutoLock hold(decode_lock_);
        if (decoder_ != nullptr) decoder_->Uninit();
        decoder_.reset();
        transformed_.clear();
        transformed_.shrink_to_fit();
        transform_ = nullptr;
    }
    cursor_decoder_.ReleaseAll();
    {
        CAutoLock hold(fec_lock_);
        for (Throttle& t : throttle_) t = Throttle{};
        assembler_.Clear();
        fec_router_.reset();
        fec_enabled_ = 0;
    }
    cursor_assembler_.Clear();
    {
        CAutoLock hold(pacing_lock_);
        pacing_.Reset();
        pacing_.SetStopped();
    }
    ssrc_ = 0;
    observer_ = nullptr;
    if (schedule_ != nullptr) COrreryRuntime::Instance().ReleaseTimeSchedule(schedule_);
    schedule_ = nullptr;
    last_decoder_refresh_.store(0);
    output_.Disconnect();
}

void CDSRecvChannel::ReleaseQueues() {
    std::deque<PacketEntry> packets;
    std::deque<FrameJob> frames;
    std::deque<CursorEntry> cursors;
    {
        // The queues are swapped out under their locks and the buffers released afterwards, so no
        // lock is held while buffers go back to the pool.
        CAutoLock hold(packet_lock_);
        packets.swap(packet_queue_);
    }
    {
        CAutoLock hold(frame_lock_);
        frames.swap(frame_queue_);
        frame_bytes_ = 0;
    }
    {
        CAutoLock hold(cursor_lock_);
        cursors.swap(cursor_queue_);
    }
    for (PacketEntry& e : packets) e.buffer->ReleaseRecyclable();
    // A frame job may have no buffer, namely for a frame without data. Packet entries need no such
    // test, because InputPacket queues only buffers it obtained.
    for (FrameJob& j : frames)
        if (j.buffer != nullptr) j.buffer->ReleaseRecyclable();
    for (CursorEntry& e : cursors)
        if (e.buffer != nullptr) e.buffer->ReleaseRecyclable();
}

ErrorCode CDSRecvChannel::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Both identifiers are answered through the same base. The casts in this method matter: with
    // several bases, each interface may sit at a different address in the object.
    if (iid == IID_IDSRecvChannel || iid == IID_IASOutput) return Answer(static_cast<IDSRecvChannel*>(this), out);
    if (iid == IID_IDumpInfo) return Answer(static_cast<IDumpInfo*>(this), out);
    if (iid == IID_IKplUnknown) return Answer(static_cast<CKplUnknown*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

// Prefers the session's clock and falls back to the system tick count, as happens before owner_ is
// set. The value is 32-bit milliseconds and wraps, so callers compare times only by unsigned
// difference.
uint32_t CDSRecvChannel::Now() {
    IDSSessionObj* owner = owner_;
    IClock* clock = owner != nullptr ? *owner->GetClockSlot() : nullptr;
    return clock != nullptr ? clock->GetTime() : GetTickCountMs();
}

// -------------------------------------------------------------------- intake

bool CDSRecvChannel::PassesChecks(const uint8_t* data, uint32_t length) {
    if (!rtp_packet_check(data, length) || rtp_get_ssrc(data) != ssrc_) return false;
    const uint8_t pt = rtp_get_payload_type(data);
    // A media packet must carry a valid extension block with frame information, because the
    // assembler builds frames from it.
    if (pt == media_payload_type_) {
        uint32_t block_size = 0;
        const uint8_t* block = rtp_get_extension_block(data, &block_size);
        if (!rtp_ext_check(block, block_size)) return false;
        uint32_t size = 0;
        const uint8_t* info = rtp_ext_find(block, rtp_ext_id::frame_info, &size);
        return rtp_ext_check_frame_info(info, size);
    }
    CAutoLock hold(fec_lock_);
    // Other payload types are held to the router's type only while FEC is on. With FEC off they
    // pass, but OnTask never hands them to the assembler as media.
    return fec_enabled_ == 0 || fec_router_ == nullptr || pt == fec_router_->PayloadType();
}

ErrorCode CDSRecvChannel::InputPacket(const uint8_t* data, uint32_t length, uint32_t arrival_ms) {
    if (data == nullptr || length < 1 || length > kDSPacketCapacity) return err::invalid_argument;
    if (!PassesChecks(data, length)) return err::nothing;
    IDSSessionObj* owner = owner_;
    if (owner == nullptr) return err::ok;
    // The buffer always has full packet capacity, and length was checked against that same limit,
    // so the copy below fits.
    CSimpleBuffer* buffer = owner->GetBufferPool()->GetBuffer(kDSPacketCapacity);
    if (buffer == nullptr) return err::out_of_memory;
    std::memcpy(buffer->Data(), data, length);
    buffer->SetLength(length);
    bool post = false;
    CSimpleBuffer* dropped = nullptr;
    {
        CAutoLock hold(packet_lock_);
        // One task is enough for any number of packets, because OnTask runs until the queue is
        // empty. Only the packet that finds the queue empty posts; one arriving while OnTask
        // handles the last entry posts again, and a task that finds nothing left simply ends.
        post = packet_queue_.empty();
        // A full queue loses its oldest packet, so the length never passes the limit and the
        // newest data is kept.
        if (packet_queue_.size() >= kDSMaxQueuedPackets) {
            dropped = packet_queue_.front().buffer;
            packet_queue_.pop_front();
        }
        packet_queue_.push_back({arrival_ms, buffer});
    }
    if (dropped != nullptr) dropped->ReleaseRecyclable();
    if (post) {
        ITaskWorker* worker = *owner->GetTaskWorkerSlot();
        if (worker != nullptr) worker->PostTask(static_cast<ITaskSink*>(this));
    }
    return err::ok;
}

// --------------------------------------------------------------- frame stage

ShareFrameRecord CDSRecvChannel::RecordOf(const FrameJob& job) {
    ShareFrameRecord r;
    // A job without a buffer keeps the record's default data and length; by the decoder's contract
    // such a lost frame is never decodable.
    if (job.buffer != nullptr) {
        r.data = job.buffer->Data();
        r.length = job.buffer->GetLength();
    }
    r.reference = job.stream_flag ? 1 : 0;
    r.key = job.refresh ? 1 : 0;
    r.layer = job.layer;
    r.frame_number = job.frame_number;
    r.reference_number = job.reference_frame_number;
    r.base_number = job.base_frame_number;
    return r;
}

void CDSRecvChannel::RequestRefresh(uint8_t layer, uint16_t frame_number, uint16_t value, uint8_t flag,
                                    uint32_t now) {
    // Layers 0 to 4 are served; a higher number is ignored before it could index throttle_. The
    // caller holds fec_lock_, which guards the throttle entries.
    if (layer > 4) return;
    Throttle& t = throttle_[layer];
    // A layer's next request needs more than kDSRefreshThrottleMs since its last one. The unsigned
    // difference survives the wrap: from 0xFFFFFF00 to 0x00000100 is 512 ms. `sent` marks a layer
    // that has not asked yet, since a time of 0 is a valid time.
    if (t.sent && now - t.time < kDSRefreshThrottleMs + 1) return;
    if (observer_ != nullptr) observer_->OnRefreshRequest(layer, frame_number, value, flag);
    t.sent = true;
    t.time = now;
}

void CDSRecvChannel::OnTask() {
    for (;;) {
        PacketEntry entry;
        {
            CAutoLock hold(packet_lock_);
            if (packet_queue_.empty()) break;
            entry = packet_queue_.front();
            packet_queue_.pop_front();
        }
        const uint32_t now = Now();
        std::deque<FrameJob> jobs;
        std::vector<FrameJob> dropped;
        {
            CAutoLock fec(fec_lock_);
            CSimpleBufferPoolBase* pool = owner_ != nullptr ? owner_->GetBufferPool() : nullptr;
            if (fec_router_ != nullptr && pool != nullptr) {
                std::vector<CSimpleBuffer*> rebuilt;
                fec_router_->ProcessPacket(entry.buffer, pool, &rebuilt);
                // A rebuilt packet is assembled like a received one: only a
                // checked packet of the media payload type.
                for (CSimpleBuffer* b : rebuilt) {
                    if (b->GetLength() != 0 && PassesChecks(b->Data(), b->GetLength()) &&
                        rtp_get_payload_type(b->Data()) == media_payload_type_)
                        assembler_.Insert(b);
                    // Drops the reference that came with the rebuilt list, whether or not the
                    // packet was inserted; the assembler has to hold its own for what it keeps.
                    b->ReleaseRecyclable();
                }
            }
            if (rtp_get_payload_type(entry.buffer->Data()) == media_payload_type_) assembler_.Insert(entry.buffer);
            std::vector<VideoFrameRecord> frames;
            assembler_.Extract(&pool_bs_, &frames);
            for (VideoFrameRecord& rec : frames) {
                Backlog state;
                {
                    CAutoLock pace(pacing_lock_);
                    // Read again for each frame, because the video thread updates the pacing state
                    // meanwhile.
                    state = pacing_.backlog();
                }
                // A severe backlog skips every frame; a mild or heavy one skips only frames
                // without the stream flag, which reaches the decoder as the reference flag. A
                // skipped frame is not shown to CheckReference and so is not recorded there.
                const bool skip = state == Backlog::severe ||
                                  ((state == Backlog::mild || state == Backlog::heavy) && !rec.stream_flag);
                if (!skip && decoder_ != nullptr) {
                    FrameJob job;
                    job.timestamp = rec.timestamp;
                    job.buffer = rec.has_data ? rec.buffer : nullptr;
                    job.stream_flag = rec.stream_flag;
                    job.refresh = rec.refresh;
                    job.layer = rec.layer;
                    job.frame_number = rec.frame_number;
                    job.reference_frame_number = rec.reference_frame_number;
                    job.base_frame_number = rec.base_frame_number;
                    job.transform = rec.transform;
                    job.width = rec.width;
                    job.height = rec.height;
                    if (decoder_->CheckReference(RecordOf(job))) {
                        rec.buffer = nullptr;  // the job holds the reference now
                        jobs.push_back(job);
                    } else {
                        // The request names the last good frame; the flag tells the observer
                        // whether that number means anything, as it stays 0 when there is none.
                        uint16_t last_good = 0;
                        const bool good = decoder_->GetReferenceState(&last_good);
                        RequestRefresh(rec.layer, rec.frame_number, last_good, good ? 1 : 0, now);
                    }
                }
                if (rec.buffer != nullptr) rec.buffer->ReleaseRecyclable();
            }
        }
        entry.buffer->ReleaseRecyclable();
        if (jobs.empty()) continue;
        {
            CAutoLock hold(frame_lock_);
            for (FrameJob& j : jobs) {
                frame_queue_.push_back(j);
                frame_bytes_ += j.buffer != nullptr ? j.buffer->GetLength() : 0;
            }
            // The oldest frames go first. The byte limit always leaves one frame, so a single
            // frame larger than the whole limit is still decoded instead of being dropped on
            // arrival.
            while (frame_queue_.size() > kDSMaxQueuedFrames ||
                   (frame_bytes_ > kDSMaxQueuedFrameBytes && frame_queue_.size() > 1)) {
                dropped.push_back(frame_queue_.front());
                frame_bytes_ -= dropped.back().buffer != nullptr ? dropped.back().buffer->GetLength() : 0;
                frame_queue_.pop_front();
            }
        }
        // One wake is enough even for several jobs: only the video thread waits here, and it takes
        // jobs until the queue is empty.
        frame_cond_.WakeOne();
        // Dropped frames may be references for later ones, so each asks for a refresh, subject to
        // the throttle. This waits until frame_lock_ is free, so that fec_lock_ is never taken
        // inside it.
        if (!dropped.empty()) {
            CAutoLock fec(fec_lock_);
            for (FrameJob& j : dropped) {
                if (j.buffer != nullptr) j.buffer->ReleaseRecyclable();
                RequestRefresh(j.layer, j.frame_number, 0, 0, now);
            }
        }
    }
}

void CDSRecvChannel::OnTaskCancelled() {
    std::deque<PacketEntry> packets;
    {
        CAutoLock hold(packet_lock_);
        // Emptying the queue also keeps intake going: InputPacket posts a task only when it finds
        // the queue empty, so leftover entries would stop it from posting again.
        packets.swap(packet_queue_);
    }
    for (PacketEntry& e : packets) e.buffer->ReleaseRecyclable();
}

// -------------------------------------------------------------- video thread

void CDSRecvChannel::TimerSink::OnTimer(bool) {
    CDSRecvChannel& c = *channel_;
    if (video_) {
        {
            CAutoLock hold(c.frame_lock_);
            // Set under the waiter's lock, so a timer that fires before WaitTimer gets to sleep is
            // still noticed.
            c.frame_timer_fired_ = true;
        }
        c.frame_timer_cond_.WakeOne();
    } else {
        {
            CAutoLock hold(c.cursor_lock_);
            c.cursor_timer_fired_ = true;
        }
        c.cursor_timer_cond_.WakeOne();
    }
}

// Answers false only when the channel is stopping. Without a schedule or a timer it answers true
// at once, so the picture is shown early rather than lost. Each thread has its own condition and
// flag, so neither can use up the other's timer.
bool CDSRecvChannel::WaitTimer(uint32_t delay, bool video) {
    ITimeSchedule* schedule = schedule_ != nullptr ? schedule_->pointer.get() : nullptr;
    if (schedule == nullptr) return true;
    TimerHandle timer = nullptr;
    ITimeScheduleSink* sink = video ? static_cast<ITimeScheduleSink*>(&video_timer_) : &cursor_timer_;
    if (Failed(schedule->CreateTimer(delay, false, sink, &timer))) return true;
    CCriticalSection& lock = video ? frame_lock_ : cursor_lock_;
    CConditionVariable& cond = video ? frame_timer_cond_ : cursor_timer_cond_;
    bool& fired = video ? frame_timer_fired_ : cursor_timer_fired_;
    bool& stop = video ? frame_stop_ : cursor_stop_;
    bool stopped = false;
    {
        CAutoLock hold(lock);
        while (!fired && !stop) cond.SleepCS(lock);
        stopped = stop;
        // Cleared for the next wait, which would otherwise end immediately.
        fired = false;
    }
    // Called with the lock free, since OnTimer takes the same lock.
    schedule->DeleteTimer(timer);
    return !stopped;
}

void CDSRecvChannel::VideoThreadMain(void* self) { static_cast<CDSRecvChannel*>(self)->VideoLoop(); }

void CDSRecvChannel::VideoLoop() {
    for (;;) {
        FrameJob job;
        uint32_t remaining = 0;
        {
            CAutoLock hold(frame_lock_);
            while (frame_queue_.empty() && !frame_stop_) frame_cond_.SleepCS(frame_lock_);
            // Stop wins over queued work: frames still waiting are not decoded, and ReleaseQueues
            // gives their buffers back.
            if (frame_stop_) return;
            job = frame_queue_.front();
            frame_queue_.pop_front();
            frame_bytes_ -= job.buffer != nullptr ? job.buffer->GetLength() : 0;
            // The frames waiting behind this one, for the pacing: with three queued, the first is
            // handled with 2 remaining.
            remaining = static_cast<uint32_t>(frame_queue_.size());
        }
        DecodeAndDeliver(job, remaining);
        // The single release for the job, which lets DecodeAndDeliver return early at any point
        // without touching the buffer.
        if (job.buffer != nullptr) job.buffer->ReleaseRecyclable();
    }
}

void CDSRecvChannel::DecodeAndDeliver(FrameJob& job, uint32_t remaining) {
    com_ptr<IContainer> picture;
    PaceResult pace;
    {
        CAutoLock hold(decode_lock_);
        if (decoder_ == nullptr) return;
        ShareFrameRecord record = RecordOf(job);
        if (job.transform != 0) {
            // A frame that needs a transform is dropped when none is installed. The length test
            // also keeps `length - 1` below from wrapping.
            if (transform_ == nullptr || record.data == nullptr || record.length < 1) return;
            uint32_t size = 0;
            if (transform_->GetOutputSize(job.transform, record.data + 1, record.length - 1, &size) != 0) return;
            // Keeps size + 1 within kMaxFrameBytes and rules out a wrap of that sum.
            if (size >= kMaxFrameBytes) return;
            transformed_.resize(static_cast<size_t>(size) + 1);
            // The first byte bypasses the transform. A 101-byte record passes 100 bytes to it; for
            // an output size of 80 the decoder gets 81 bytes, the first one unchanged.
            transformed_[0] = record.data[0];
            uint32_t written = size;
            if (transform_->Transform(job.transform, record.data + 1, record.length - 1, transformed_.data() + 1,
                                      &written) != 0)
                return;
            // The record now points into transformed_, so decode_lock_ must stay held until Decode
            // returns; SetPayloadTransform frees that memory under the same lock.
            record.data = transformed_.data();
            record.length = size + 1;
        }
        bool key_needed = false;
        uint32_t width = 0, height = 0;
        if (!decoder_->Decode(record, picture.put(), &key_needed, &width, &height) || !picture) {
            picture.reset();
            if (key_needed && observer_ != nullptr) {
                const uint32_t now = Now();
                // This limit is separate from the per-layer one in RequestRefresh: one time is
                // shared by all layers, and it covers only requests caused by the decoder.
                if (now - last_decoder_refresh_.load() > kDSDecoderRefreshMs) {
                    last_decoder_refresh_.store(now);
                    observer_->OnRefreshRequest(job.layer, job.frame_number, 0, 0);
                }
            }
            return;
        }
        // The width goes into the upper 32 bits, the height into the lower: 1920 x 1080 becomes
        // 0x0000078000000438. Without both values the attribute is left out.
        if (job.width != 0 && job.height != 0)
            picture->SetUInt64(key::as_screen_size, (static_cast<uint64_t>(job.width) << 32) | job.height);
        CAutoLock pace_hold(pacing_lock_);
        pace = pacing_.PaceFrame(Now(), job.timestamp, remaining, pacing_mode_);
    }
    // Both locks are free by now, so a long delay blocks neither settings calls nor the task
    // worker. False means stopping, and the picture is given up.
    if (pace.delay != 0 && !WaitTimer(pace.delay, true)) return;
    if (observer_ != nullptr && pace.has_sender_time) observer_->OnFrameRendered(pace.sender_time);
    const uint32_t t0 = Now();
    {
        CAutoLock hold(pacing_lock_);
        // Asked after the wait with a fresh time, because the picture may have become too late
        // meanwhile.
        if (pacing_.ShouldDrop(t0)) return;
    }
    // The cast keeps the 32 bits, so ticks above 0x7FFFFFFF are stored as negative numbers. The
    // attribute is written before LockStore and before the picture is shared with the outputs.
    picture->SetInt32(key::as_timestamp, static_cast<int32_t>(t0));
    picture->LockStore();
    output_.DeliverFrame(picture.get());
    // Measures how long the outputs kept this thread busy and feeds it back into the pacing.
    const uint32_t spent = Now() - t0;
    CAutoLock hold(pacing_lock_);
    pacing_.UpdateDeliveryTime(spent);
}

// ------------------------------------------------------------------- cursors

ErrorCode CDSRecvChannel::InputCursorPacket(int32_t reserved, const uint8_t* data, uint32_t length, uint32_t) {
    if (reserved != 0 || data == nullptr || length < 1 || length > kDSPacketCapacity) return err::invalid_argument;
    IDSSessionObj* owner = owner_;
    if (owner == nullptr) return err::ok;
    CSimpleBuffer* buffer = owner->GetBufferPool()->GetBuffer(kDSPacketCapacity);
    if (buffer == nullptr) return err::out_of_memory;
    std::memcpy(buffer->Data(), data, length);
    buffer->SetLength(length);
    // Assembly happens on the calling thread. The release that follows drops only this method's
    // reference, so the assembler must hold its own.
    cursor_assembler_.Insert(buffer);
    buffer->ReleaseRecyclable();
    std::vector<CursorFrameRecord> frames;
    cursor_assembler_.Extract(&pool_cursor_bs_, &frames);
    std::vector<CSimpleBuffer*> released;
    bool any = false;
    {
        CAutoLock hold(cursor_lock_);
        for (CursorFrameRecord& f : frames) {
            // Incomplete cursor frames are discarded without asking the sender for anything; their
            // buffers are only collected here and released once cursor_lock_ is free.
            if (!f.complete || f.buffer == nullptr) {
                if (f.buffer != nullptr) released.push_back(f.buffer);
                continue;
            }
            cursor_queue_.push_back({f.frame_id, f.buffer});
            any = true;
            // Beyond the limit the oldest cursor is dropped in favour of the newest.
            while (cursor_queue_.size() > kDSMaxQueuedCursors) {
                released.push_back(cursor_queue_.front().buffer);
                cursor_queue_.pop_front();
            }
        }
    }
    ReleaseSimpleBuffers(&released);
    if (any) cursor_cond_.WakeOne();
    return err::ok;
}

void CDSRecvChannel::CursorThreadMain(void* self) { static_cast<CDSRecvChannel*>(self)->CursorLoop(); }

void CDSRecvChannel::CursorLoop() {
    for (;;) {
        CursorEntry entry;
        uint32_t remaining = 0;
        {
            CAutoLock hold(cursor_lock_);
            while (cursor_queue_.empty() && !cursor_stop_) cursor_cond_.SleepCS(cursor_lock_);
            if (cursor_stop_) return;
            entry = cursor_queue_.front();
            cursor_queue_.pop_front();
            remaining = static_cast<uint32_t>(cursor_queue_.size());
        }
        com_ptr<IContainer> picture;
        // Decoding comes before pacing on purpose: a shape message changes the decoder's current
        // shape, which later position messages need even when this frame itself is then dropped.
        // No lock is needed, as Start builds the default arrow before this thread exists and Stop
        // releases the shapes after joining it.
        const bool decoded = cursor_decoder_.DecodeCursor(entry.buffer->Data(), entry.buffer->GetLength(), picture.put());
        entry.buffer->ReleaseRecyclable();
        if (!decoded || !picture) continue;
        uint32_t delay = 0;
        {
            CAutoLock hold(pacing_lock_);
            if (!pacing_.PaceCursor(Now(), remaining, entry.frame_id, &delay)) continue;
        }
        // WaitTimer fails only on stop, so leaving the loop here ends the thread.
        if (delay != 0 && !WaitTimer(delay, false)) return;
        picture->SetInt32(key::cursor_timestamp, static_cast<int32_t>(Now()));
        picture->LockStore();
        output_.DeliverCursor(picture.get());
    }
}

// ------------------------------------------------------------------ settings

void CDSRecvChannel::SetSenderReport(uint64_t ntp_time, uint32_t rtp_timestamp) {
    // The clock is read before pacing_lock_ is taken, which keeps the session's clock call out of
    // the lock.
    const uint32_t now = Now();
    CAutoLock hold(pacing_lock_);
    pacing_.SetSenderReport(ntp_time, rtp_timestamp, now);
}

ErrorCode CDSRecvChannel::SetTimeReference(uint64_t ntp_time) {
    const uint32_t now = Now();
    CAutoLock hold(pacing_lock_);
    pacing_.SetTimeReference(ntp_time, now);
    return err::ok;
}

ErrorCode CDSRecvChannel::SetPacingMode(uint8_t mode) {
    CAutoLock hold(pacing_lock_);
    pacing_mode_ = mode;
    return err::ok;
}

ErrorCode CDSRecvChannel::SetPayloadTransform(IDSPayloadTransform* transform) {
    // Waits for a decode in progress, so once this call returns the video thread no longer uses
    // the previous transform.
    CAutoLock hold(decode_lock_);
    transform_ = transform;
    if (transform == nullptr) {
        transformed_.clear();
        transformed_.shrink_to_fit();
    }
    return err::ok;
}

ErrorCode CDSRecvChannel::SetFec(int32_t enabled, uint8_t payload_type) {
    CAutoLock hold(fec_lock_);
    if ((payload_type & 0x80) != 0) return err::invalid_argument;
    // The payload type must be accepted before fec_enabled_ changes, so a refused call leaves the
    // earlier setting in force. This holds for switching FEC off as well.
    if (fec_router_ == nullptr || !fec_router_->SetPayloadType(payload_type)) return err::invalid_argument;
    fec_enabled_ = enabled;
    return err::ok;
}

ErrorCode CDSRecvChannel::PollRefreshRequest() {
    if (observer_ == nullptr) return err::ok;
    uint8_t layer = 0;
    uint16_t number = 0;
    bool pending = false;
    {
        CAutoLock hold(decode_lock_);
        pending = decoder_ != nullptr && decoder_->GetDecodeState(&layer, &number);
    }
    // Called after decode_lock_ is released, so the observer may call back into the channel. The
    // request is not throttled and names the last frame given to the decoder.
    if (pending) observer_->OnRefreshRequest(layer, number, 0, 0);
    return err::ok;
}

void CDSRecvChannel::Dump(void* argument) {
    // The lock keeps Stop from destroying the decoder during the dump.
    CAutoLock hold(decode_lock_);
    if (decoder_ != nullptr) decoder_->Dump(kDSDumpCategory, argument);
}

void CDSRecvChannel::OnDecoderEvent(const char* text, uint32_t length) {
    // Runs inside a decoder call, during Decode with decode_lock_ held, so a slow observer holds
    // up decoding.
    if (observer_ != nullptr) observer_->OnDecoderEvent(text, length);
}

size_t CDSRecvChannel::QueuedPackets() {
    CAutoLock hold(packet_lock_);
    return packet_queue_.size();
}

size_t CDSRecvChannel::QueuedFrames() {
    CAutoLock hold(frame_lock_);
    return frame_queue_.size();
}

Backlog CDSRecvChannel::CurrentBacklog() {
    CAutoLock hold(pacing_lock_);
    return pacing_.backlog();
}

}  // namespace Orrery
