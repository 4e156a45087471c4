// The receive session of a screen-share (DS) stream on one RTP transport: it
// hands out one receive channel per stream SSRC, routes RTCP sender reports to
// the receive object registered under the reported SSRC, and lets channels
// send through the transport. RTCP input, channel creation and removal may
// come from different threads: the channel table and channel creation share
// one lock, so no report reaches an object after its UnregisterObject
// returned; the sink pointer has a lock of its own.
//
// The receive channel and the RTCP packet parser belong to the screen-share
// receiver, which the media graph core does not link: SetDSRecvChannelCreator
// and SetRtcpDispatcher install them (the parser is the receiver's
// rtcp_dispatch_packet; none installed: channel creation fails with
// 0x80000001 and RTCP pieces are dropped).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/recycling.h"
#include "orrery/orrery/source/core/rtcp_callback.h"
#include "orrery/orrery/source/core/task_worker.h"
#include "orrery/orrery/source/core/time_services.h"

namespace Orrery {

inline constexpr IID IID_IDSSession{0x27F6ACA6, 0x2124, 0x4ACE, {0x80, 0x67, 0x3F, 0x56, 0x89, 0x5F, 0x80, 0x3D}};
inline constexpr IID IID_IDSRecvChannel{0x6EE39DF3, 0xA692, 0x4AAA, {0xBB, 0x65, 0x88, 0x78, 0x7A, 0x53, 0x3D, 0x1E}};

// The transport the session sends through (borrowed).
class IRtpTransport {
public:
    virtual int32_t SendRtp(const void* data, uint32_t length, uint32_t flags) = 0;
    virtual int32_t SendRtcp(const void* data, uint32_t length, uint32_t flags, int32_t a, int32_t b) = 0;

protected:
    ~IRtpTransport() = default;
};

// A channel's receive object, registered under its SSRC.
class IDSRecvObj {
public:
    virtual void SetSenderReport(uint64_t ntp_timestamp, uint32_t rtp_timestamp) = 0;

protected:
    ~IDSRecvObj() = default;
};

// What a receive channel tells its owner's user (the data channel): a
// refresh request when it needs a picture it can decode from, the sender time
// of each rendered frame, the decoder's events.
class IDSRecvChannelObserver_RealTime {
public:
    virtual int32_t OnRefreshRequest(uint8_t layer, uint16_t frame_number, uint16_t value, uint8_t flag) = 0;
    virtual int32_t OnFrameRendered(uint64_t sender_time_ms) = 0;
    virtual int32_t OnDecoderEvent(const char* text, uint32_t length) = 0;
    virtual int32_t Reserved() = 0;

protected:
    ~IDSRecvChannelObserver_RealTime() = default;
};

// A payload transform of the receive channel (selector 0: in clear). Both
// operations answer 0 on success.
class IDSPayloadTransform {
public:
    virtual int32_t GetOutputSize(uint8_t selector, const uint8_t* input, uint32_t input_length,
                                  uint32_t* output_length) = 0;
    virtual int32_t Transform(uint8_t selector, const uint8_t* input, uint32_t input_length, uint8_t* output,
                              uint32_t* output_length) = 0;

protected:
    ~IDSPayloadTransform() = default;
};

// One screen-share stream (one SSRC) and its cursor stream; its AS output
// carries the decoded pictures and cursor shapes.
class IDSRecvChannel : public IASOutput {
public:
    // 0 queued, 1 ignored, 0x80000003 bad arguments, 0x80000002 no buffer.
    virtual ErrorCode InputPacket(const uint8_t* data, uint32_t length, uint32_t arrival_ms) = 0;
    // `reserved` must be 0.
    virtual ErrorCode InputCursorPacket(int32_t reserved, const uint8_t* data, uint32_t length,
                                        uint32_t arrival_ms) = 0;
    virtual ErrorCode SetTimeReference(uint64_t ntp_time) = 0;
    virtual ErrorCode SetPacingMode(uint8_t mode) = 0;
    virtual ErrorCode SetPayloadTransform(IDSPayloadTransform* transform) = 0;
    virtual ErrorCode SetFec(int32_t enabled, uint8_t payload_type) = 0;
    virtual ErrorCode PollRefreshRequest() = 0;

protected:
    ~IDSRecvChannel() = default;
};

// What the session gives each of its channels.
class IDSSessionObj {
public:
    virtual void SetSink(void* sink) = 0;
    virtual void RegisterObject(uint32_t ssrc, IDSRecvObj* obj) = 0;
    virtual void ClearSink() = 0;
    virtual void UnregisterObject(uint32_t ssrc) = 0;
    virtual int32_t SendRtp(const void* data, uint32_t length, uint32_t flags) = 0;
    virtual int32_t SendRtcp(const void* data, uint32_t length, uint32_t flags) = 0;
    virtual CSimpleBufferPoolMostSharing* GetBufferPool() = 0;
    virtual ITaskWorker** GetTaskWorkerSlot() = 0;
    virtual IClock** GetClockSlot() = 0;

protected:
    ~IDSSessionObj() = default;
};

class IDSSession : public IKplUnknown {
public:
    virtual ErrorCode CreateRecvChannel(uint32_t ssrc, int32_t kind, IDSRecvChannelObserver_RealTime* observer,
                                        IDSRecvChannel** out) = 0;
    virtual ErrorCode Reserved() = 0;
    virtual ErrorCode InputRtcp(const uint8_t* data, uint32_t length) = 0;

protected:
    ~IDSSession() = default;
};

// Stand-ins for the screen-share receiver's channel builder and RTCP parser.
using DSRecvChannelCreator = ErrorCode (*)(uint32_t ssrc, int32_t kind, IDSRecvChannelObserver_RealTime* observer,
                                           IDSSessionObj* session, IDSRecvChannel** out);
using RtcpDispatcher = void (*)(const uint8_t* packet, uint32_t length, IRtcpProcessCallback* callback);
void SetDSRecvChannelCreator(DSRecvChannelCreator creator);
void SetRtcpDispatcher(RtcpDispatcher dispatcher);

class CDSSession final : public CKplUnknown, public IDSSession, public IRtcpProcessCallback, public IDSSessionObj {
public:
    // 0x80000001 when the runtime has no clock.
    static ErrorCode Create(IRtpTransport* transport, IDSSession** out);
    ~CDSSession() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode CreateRecvChannel(uint32_t ssrc, int32_t kind, IDSRecvChannelObserver_RealTime* observer,
                                IDSRecvChannel** out) override;
    ErrorCode Reserved() override { return err::not_implemented; }
    ErrorCode InputRtcp(const uint8_t* data, uint32_t length) override;

    void OnSenderReport(uint32_t ssrc, const rtcp_sender_info* info, const rtcp_report_block* blocks,
                        uint32_t count) override;
    void OnReceiverReport(uint32_t, const rtcp_report_block*, uint32_t) override {}
    void OnSourceDescription() override {}
    void OnBye(const uint32_t*, uint32_t, const char*) override {}
    void OnApp(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
    void OnFir(uint32_t) override {}
    void OnNack(uint32_t, uint32_t, const rtcp_nack_item*, uint32_t) override {}
    void OnPli(uint32_t, uint32_t) override {}
    void OnSli(uint32_t, uint32_t, const rtcp_sli_item*, uint32_t) override {}

    void SetSink(void* sink) override;
    void RegisterObject(uint32_t ssrc, IDSRecvObj* obj) override;
    void ClearSink() override;
    void UnregisterObject(uint32_t ssrc) override;
    int32_t SendRtp(const void* data, uint32_t length, uint32_t flags) override;
    int32_t SendRtcp(const void* data, uint32_t length, uint32_t flags) override;
    CSimpleBufferPoolMostSharing* GetBufferPool() override { return &pool_; }
    ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }
    IClock** GetClockSlot() override { return &clock_; }

    void* Sink();
    size_t ChannelCount();

private:
    CDSSession();

    CSimpleBufferPoolMostSharing pool_{"CDSSession::m_pool", 0};
    ITaskWorker* worker_ = nullptr;  // one reference
    IClock* clock_ = nullptr;        // one reference
    IRtpTransport* transport_ = nullptr;
    void* sink_ = nullptr;
    CCriticalSection sink_lock_;      // lock A
    std::map<uint32_t, IDSRecvObj*> channels_;
    CCriticalSection channel_lock_;   // lock B
};

// The factory's creator of the DS-session slot (pointers[0]: the transport).
void RegisterDSSessionCreator();

}  // namespace Orrery
