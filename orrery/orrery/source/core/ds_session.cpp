/*
 * Builds reference-counted receive sessions and passes what arrives for a stream to the object
 * stored under its SSRC. Creation goes through the element factory: RegisterDSSessionCreator fills
 * the slot, GContent::CreateDSSession packs the transport into CreateArgs, and the creator unpacks
 * it again, so registration has to come first. RTCP makes a round trip, from InputRtcp to the
 * installed dispatcher and back into the session's own OnSenderReport. Both hooks are process-wide
 * and shared by every session.
 */
#include "orrery/orrery/source/core/ds_session.h"

#include <atomic>
#include <new>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

namespace {

std::atomic<DSRecvChannelCreator> g_channel_creator{nullptr};
std::atomic<RtcpDispatcher> g_rtcp_dispatcher{nullptr};

// The com_ptr holds the creation reference only for this call. QueryInterface takes a separate
// reference for the caller, so an unsupported iid leaves nobody owning the session.
ErrorCode CreateDSSessionElement(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IDSSession> session;
    const ErrorCode r = CDSSession::Create(static_cast<IRtpTransport*>(args.pointers[0]), session.put());
    if (Failed(r)) return r;
    return session->QueryInterface(iid, out);
}

}  // namespace

void SetDSRecvChannelCreator(DSRecvChannelCreator creator) { g_channel_creator.store(creator); }
void SetRtcpDispatcher(RtcpDispatcher dispatcher) { g_rtcp_dispatcher.store(dispatcher); }

void RegisterDSSessionCreator() { RegisterElementCreator(FactorySlot::DSSession, &CreateDSSessionElement); }

CDSSession::CDSSession() {
    sink_lock_.Init(0);
    channel_lock_.Init(0);
}

CDSSession::~CDSSession() {
    // Let calls in progress finish.
    sink_lock_.Enter();
    sink_lock_.Leave();
    channel_lock_.Enter();
    channel_lock_.Leave();
    // The worker is made lazily by CreateRecvChannel and the clock is set only by a successful
    // Create, so either may still be null here.
    if (worker_ != nullptr) worker_->Release();
    worker_ = nullptr;
    if (clock_ != nullptr) clock_->Release();
    clock_ = nullptr;
    transport_ = nullptr;
    // Drops borrowed pointers only; the registered objects are not released or deleted.
    channels_.clear();
}

ErrorCode CDSSession::Create(IRtpTransport* transport, IDSSession** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    CDSSession* session = new (std::nothrow) CDSSession();
    if (session == nullptr) return err::out_of_memory;
    // This reference belongs to Create itself and is given back at the end. On success the
    // caller's reference comes from QueryInterface; on failure no reference remains.
    session->AddRef();
    ErrorCode r;
    InterfaceBox<IClock>* box = COrreryRuntime::Instance().Clock();
    if (box == nullptr || !box->pointer) {
        r = err::failed;
    } else {
        session->clock_ = box->pointer.get();
        session->clock_->AddRef();
        session->transport_ = transport;
        r = session->QueryInterface(IID_IDSSession, reinterpret_cast<void**>(out));
    }
    session->Release();
    return r;
}

ErrorCode CDSSession::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Only these two identifiers can be queried. The cast matters because the class has several
    // interface bases, and each has its own address within the object.
    if (iid == IID_IKplUnknown || iid == IID_IDSSession) {
        *out = static_cast<IDSSession*>(this);
        AddRef();
        return err::ok;
    }
    *out = nullptr;
    return err::no_interface;
}

// Refuses an SSRC that is already registered. This method does not add the new channel to the
// table; an SSRC gets there only through RegisterObject, on the session pointer handed to the
// creator.
ErrorCode CDSSession::CreateRecvChannel(uint32_t ssrc, int32_t kind, IDSRecvChannelObserver_RealTime* observer,
                                        IDSRecvChannel** out) {
    CAutoLock hold(channel_lock_);
    if (channels_.count(ssrc) != 0) return err::failed;
    // The worker is created once and kept, even when a later step of this call fails, so the next
    // attempt reuses it.
    if (worker_ == nullptr) {
        const ErrorCode r = CTaskWorker::Create(&worker_);
        if (Failed(r)) return r;
    }
    const DSRecvChannelCreator creator = g_channel_creator.load();
    if (creator == nullptr) return err::failed;  // no receive channel in this build
    const ErrorCode r = creator(ssrc, kind, observer, static_cast<IDSSessionObj*>(this), out);
    // Folds any other success code into plain ok.
    return Failed(r) ? r : err::ok;
}

ErrorCode CDSSession::InputRtcp(const uint8_t* data, uint32_t length) {
    if (data == nullptr) return err::ok;
    // Read once, so all pieces of one buffer go to the same dispatcher even if it is replaced
    // meanwhile.
    const RtcpDispatcher dispatch = g_rtcp_dispatcher.load();
    ForEachRtcpPiece(data, length, [&](const uint8_t* piece, uint32_t size) {
        if (dispatch != nullptr) dispatch(piece, size, static_cast<IRtcpProcessCallback*>(this));
    });
    return err::ok;
}

void CDSSession::OnSenderReport(uint32_t ssrc, const rtcp_sender_info* info, const rtcp_report_block*, uint32_t) {
    if (info == nullptr) return;
    CAutoLock hold(channel_lock_);
    const auto it = channels_.find(ssrc);
    // The lock stays held during SetSenderReport, which makes a concurrent UnregisterObject wait
    // until the object is no longer in use. An unknown SSRC or a null entry is ignored.
    if (it != channels_.end() && it->second != nullptr) it->second->SetSenderReport(info->ntp_timestamp, info->rtp_timestamp);
}

void CDSSession::SetSink(void* sink) {
    CAutoLock hold(sink_lock_);
    sink_ = sink;
}

void CDSSession::ClearSink() {
    CAutoLock hold(sink_lock_);
    sink_ = nullptr;
}

void* CDSSession::Sink() {
    CAutoLock hold(sink_lock_);
    return sink_;
}

void CDSSession::RegisterObject(uint32_t ssrc, IDSRecvObj* obj) {
    CAutoLock hold(channel_lock_);
    // A second registration under the same SSRC replaces the first.
    channels_[ssrc] = obj;
}

void CDSSession::UnregisterObject(uint32_t ssrc) {
    CAutoLock hold(channel_lock_);
    channels_.erase(ssrc);
}

size_t CDSSession::ChannelCount() {
    CAutoLock hold(channel_lock_);
    return channels_.size();
}

int32_t CDSSession::SendRtp(const void* data, uint32_t length, uint32_t flags) {
    return transport_ != nullptr ? transport_->SendRtp(data, length, flags) : 0;
}

int32_t CDSSession::SendRtcp(const void* data, uint32_t length, uint32_t flags) {
    return transport_ != nullptr ? transport_->SendRtcp(data, length, flags, 1, 0) : 0;
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateDSSession(IRtpTransport* transport, IDSSession** out) {
    CreateArgs args;
    // The index must match the one CreateDSSessionElement reads, since the argument array carries
    // no type.
    args.pointers[0] = transport;
    return CreateElement(FactorySlot::DSSession, args, IID_IDSSession, reinterpret_cast<void**>(out));
}

}  // namespace Orrery
