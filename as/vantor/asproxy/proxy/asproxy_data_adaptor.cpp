/*
 * Sorts a data connection's packets by their first byte: video and sound pass the QoS receiver on
 * their way to the receive channel or the audio path, while RTCP, cursor and QoS packets go
 * directly to their consumers and a bind goes to the server. build_receive_graph sets up the
 * picture chain, from the channel through converter and deliver adaptor to video_face, which feeds
 * the tee and its targets; tear_down undoes it in an order its threads depend on. The face objects
 * bring callbacks back to the adaptor, and what they send leaves through send_packet behind a type
 * byte.
 */
#include "as/vantor/asproxy/proxy/asproxy_data_adaptor.h"

#include <cstring>

#include "as/vantor/asproxy/media/ds_recv_channel.h"
#include "as/vantor/asproxy/proxy/asproxy_picture_bridge.h"
#include "as/vantor/asproxy/proxy/asproxy_server.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/as_elements.h"
#include "orrery/orrery/source/elements/video_deliver_adaptor.h"
#include "orrery/orrery/source/elements/video_tee.h"

namespace {

// The bytes of a chain (at most `limit`); empty when it is longer.
std::vector<uint8_t> bytes_of(const kpl::msg_db_t* chain, uint32_t limit) {
    const uint32_t n = kpl::msg_db_t::length(chain);
    std::vector<uint8_t> out;
    if (n == 0 || n > limit) return out;
    out.resize(n);
    // A failed read looks to callers just like a chain over the limit: an empty result.
    if (kpl::msg_db_t::peek(chain, out.data(), n, 0) != 0) out.clear();
    return out;
}

// The caller owns the returned chain. For n of 0 it gets a chain with room for one byte and
// nothing written, so null still means failure.
kpl::msg_db_t* chain_of(const uint8_t* data, uint32_t n) {
    kpl::msg_db_t* chain = kpl::msg_db_t::new_instance(n ? n : 1, nullptr, 0, 0);
    uint32_t written = 0;
    if (chain && n && (kpl::msg_db_t::write(chain, data, n, &written) != 0 || written != n)) {
        kpl::msg_db_t::release(chain);
        return nullptr;
    }
    return chain;
}

}  // namespace

void asproxy_data_adaptor::on_connect_ex(int result, kpl::async_socket_it* socket, kpl::thread_wrapper_t*,
                                         kpl::socket_ctx_t*) {
    if (result != 0 || !socket) return;
    attach(socket, asproxy_channel_kind::data);
    server_->on_data_connected(this);
}

int asproxy_data_adaptor::on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) {
    // The chain stays the socket's: it is read here, never released.
    if (closed()) return 0;
    if (!chain) return asproxy_no_block;
    if (kpl::msg_db_t::length(chain) == 0) return asproxy_empty_block;
    std::vector<uint8_t> body;
    // A sealed body may open to nothing, and the type byte read below must exist.
    if (!read_body(chain, body) || body.empty()) return 0;
    const uint8_t* after_type = body.data() + 1;
    const size_t rest_length = body.size() - 1;
    switch (body[0]) {
    case asproxy_data_video:
        // The QoS receiver accounts every video packet; the receive channel
        // (absent when it could not be made) takes what it releases.
        if (qos_) {
            // Gets the whole body because through_qos skips the type byte itself; the RTCP and
            // cursor consumers get the bytes after it.
            through_qos(body.data(), body.size(), [&](const uint8_t* packet, uint32_t n) {
                if (channel_) channel_->InputPacket(packet, n, kpl::get_ticks());
            });
        }
        return 0;
    case asproxy_data_rtcp:
        if (session_) session_->InputRtcp(after_type, static_cast<uint32_t>(rest_length));
        return 0;
    case asproxy_data_cursor:
        if (channel_) channel_->InputCursorPacket(0, after_type, static_cast<uint32_t>(rest_length), kpl::get_ticks());
        return 0;
    case asproxy_data_audio:
        if (qos_) {
            through_qos(body.data(), body.size(), [&](const uint8_t* packet, uint32_t n) {
                if (audio_) audio_->queue_packet(packet, n);
            });
        }
        return 0;
    case asproxy_data_audio_rtcp:
        if (audio_) audio_->sender_reports(after_type, rest_length);
        return 0;
    case asproxy_data_qos_in:
        if (qos_ && rest_length != 0) {
            // The holder releases the chain when the call is over.
            kpl::msg_db_holder_t pdu(chain_of(after_type, static_cast<uint32_t>(rest_length)));
            if (pdu.get()) qos_->on_qos_pdu(kpl::get_ticks(), pdu.get());
        }
        return 0;
    case asproxy_data_bind:
        // The bind is the one type that leaves the switch; the others have returned.
        break;
    default:
        return 0;  // types 4 and 8 go the other way; others are unknown
    }
    // A repeated bind is confirmed without asking the server again.
    if (bound_) {
        answer_bind(true);
        return 0;
    }
    // The token ends at the first zero byte or at the length limit. For example, the bytes a, b,
    // 0, c after the type give n = 2 and the token "ab"; without a zero, n is the whole bounded
    // rest.
    const size_t rest = std::min(body.size() - 1, asproxy_max_bind_token);
    const void* zero = std::memchr(body.data() + 1, 0, rest);
    const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - (body.data() + 1)) : rest;
    // Keeps the adaptor alive should the server drop its reference while binding.
    kpl::ref_auto_ptr<asproxy_data_adaptor> self(this);
    server_->bind_data_connection(std::string(reinterpret_cast<const char*>(body.data() + 1), n), this);
    return 0;
}

void asproxy_data_adaptor::on_close(int, kpl::async_socket_it*) {
    // As in the bind case, the server may give up its reference inside the call.
    kpl::ref_auto_ptr<asproxy_data_adaptor> self(this);
    server_->on_data_closed(this);
}

int asproxy_data_adaptor::answer_bind(bool success) {
    const uint8_t answer[2] = {asproxy_data_bind, static_cast<uint8_t>(success ? 1 : 0)};
    return send_packet(answer, sizeof answer);
}

// Gives one packet to the QoS receiver and delivers what comes out: the packet itself unless it is
// to be dropped, then the packets the receiver released. Callers check qos_ first, since it is
// used here without a test.
template <class Deliver>
void asproxy_data_adaptor::through_qos(const uint8_t* body, size_t length, Deliver deliver) {
    if (length < 1 + asproxy_qos_header_size) return;  // the type byte and the header at least
    const uint8_t* h = body + 1;
    kpl::qos_data_header_t header;
    header.byte0 = h[0];
    header.rtt_code = h[1];
    // Multi-byte header fields are big-endian: bytes 0x01 and 0x2C give sequence number 300.
    header.seq = static_cast<uint16_t>((h[2] << 8) | h[3]);
    header.time_stamp = (static_cast<uint32_t>(h[4]) << 24) | (static_cast<uint32_t>(h[5]) << 16) |
                        (static_cast<uint32_t>(h[6]) << 8) | h[7];
    header.flags = h[8];
    const uint8_t* packet = h + asproxy_qos_header_size;
    const uint32_t n = static_cast<uint32_t>(length - 1 - asproxy_qos_header_size);
    // A body with just the header has no payload chain, so a null one counts as a failed
    // allocation only when n is not 0.
    kpl::msg_db_holder_t payload(n ? chain_of(packet, n) : nullptr);
    if (n && !payload.get()) return;
    uint8_t drop = 0;
    uint16_t count = 0;
    kpl::msg_db_t* const* list = nullptr;
    qos_->on_media_packet(kpl::get_ticks(), header, payload.get(), drop, count, list, n);
    // The released chains stay the QoS receiver's until its next packet:
    // copy them out before handing any on.
    std::vector<std::vector<uint8_t>> released;
    for (uint16_t i = 0; i < count && list; ++i)
        if (list[i]) released.push_back(bytes_of(list[i], asproxy_max_command_body));
    // The drop mark concerns the current packet alone; released ones are delivered in either case.
    // The bytes come from body, which outlives the call.
    if (drop == 0 && n != 0) deliver(packet, n);
    for (const std::vector<uint8_t>& p : released)
        if (!p.empty()) deliver(p.data(), static_cast<uint32_t>(p.size()));
}

// Parts that already exist are kept, so a second call fills in what is missing rather than
// replacing the graph.
void asproxy_data_adaptor::build_receive_graph(bool share_audio, bool play_locally) {
    share_audio_ = share_audio;
    play_locally_ = play_locally;
    {
        // video_face::Receive and the target calls use the tee pointers under this lock, so they
        // are also set under it.
        std::lock_guard<std::mutex> g(video_lock_);
        if (!tee_input_) {
            Orrery::com_ptr<Orrery::IKplUnknown> tee;
            if (Orrery::CVideoTee::Create(tee.put()) == Orrery::err::ok && tee) {
                tee->QueryInterface(Orrery::IID_IVideoInput, tee_input_.put_void());
                tee->QueryInterface(Orrery::IID_IVideoTeeOutput, tee_output_.put_void());
            }
        }
    }
    if (!qos_) kpl::create_qos_receiver(&qos_face_, qos_);
    build_picture_path();
    // Sound comes last: its clock reports go through clock_face to the channel, which the picture
    // path has to create first.
    if (share_audio) start_audio(play_locally);
}

void asproxy_data_adaptor::start_audio(bool play_locally) {
    // An audio path that is already running is kept, with the play_locally it was started with.
    if (audio_) return;
    play_locally_ = play_locally;
    // The callback holds its own reference to the server and does not use this adaptor, because
    // blocks arrive on the engine's device thread.
    kpl::ref_auto_ptr<asproxy_server> server = server_;
    audio_ = std::make_unique<asproxy_audio_path>(
        [server](uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data, uint32_t length) {
            server->notify_audio_observers(rate, channels, bits, data, length);
        });
    int32_t device = -2;
    const bool chosen = server_->audio_choice(device);
    // Set before the start, since the device thread may report the clock as soon as the engine
    // runs.
    audio_->set_clock_sink(&clock_face_);
    // After a failed start audio_ is null again, so sound packets are ignored and a later call may
    // try anew.
    if (!audio_->start(play_locally, chosen, device)) audio_.reset();
}

void asproxy_data_adaptor::build_picture_path() {
    if (session_) return;
    Orrery::GContent* content = Orrery::CContent::Instance(0);
    if (!content || content->Init() != Orrery::err::ok) return;
    // Remembers the successful Init for tear_down, also when a later step here returns early.
    framework_ = true;
    Orrery::InstallDSRecvChannel();
    if (content->CreateDSSession(&rtp_face_, session_.put()) != Orrery::err::ok || !session_) return;
    // Without a channel the session stays and still takes RTCP, and the QoS receiver still
    // accounts video; the null checks on channel_ discard the pictures.
    if (session_->CreateRecvChannel(asproxy_video_ssrc, 0, &observer_face_, channel_.put()) != Orrery::err::ok ||
        !channel_)
        return;
    channel_->SetFec(2, asproxy_fec_payload_type);
    // The graph's AS-to-video converter (registered here), else the bridge
    // that passes decoded pictures on.
    Orrery::RegisterASElements();
    Orrery::com_ptr<Orrery::IASInput> converter_input;
    if (content->CreateASData2VideoFrameConverter(nullptr, converter_.put()) == Orrery::err::ok && converter_) {
        converter_->QueryInterface(Orrery::IID_IASInput, converter_input.put_void());
        converter_->QueryInterface(Orrery::IID_IVideoOutput, converter_output_.put_void());
    }
    // Both interfaces are needed, so a converter offering just one of them is replaced by the
    // bridge as well.
    if (!converter_input || !converter_output_) {
        converter_input.reset();
        converter_output_.reset();
        converter_ = Orrery::com_ptr<Orrery::IKplUnknown>(static_cast<Orrery::CKplUnknown*>(new asproxy_picture_bridge()));
        converter_->QueryInterface(Orrery::IID_IASInput, converter_input.put_void());
        converter_->QueryInterface(Orrery::IID_IVideoOutput, converter_output_.put_void());
    }
    Orrery::com_ptr<Orrery::IVideoInput> deliver_input;
    if (Orrery::CVideoDeliverAdaptor::Create(deliver_.put()) == Orrery::err::ok && deliver_) {
        deliver_->QueryInterface(Orrery::IID_IVideoInput, deliver_input.put_void());
        deliver_->QueryInterface(Orrery::IID_IVideoOutput, deliver_output_.put_void());
    }
    if (!converter_input || !converter_output_ || !deliver_input || !deliver_output_) return;
    // Connected from the far end back to the channel, so that the first picture the channel hands
    // on finds the rest of the chain in place.
    deliver_output_->Connect(&video_face_);
    converter_output_->Connect(deliver_input.get());
    channel_->Connect(converter_input.get());
}

void asproxy_data_adaptor::set_output_device(int32_t device) {
    // Without an audio path nothing is stored here; start_audio asks the server for the choice
    // itself.
    if (audio_) audio_->set_output_device(device);
}

void asproxy_data_adaptor::tear_down() {
    // Sound stops first because its device thread calls clock_face, which uses the channel
    // released below.
    if (audio_) {
        audio_->stop();
        audio_->set_clock_sink(nullptr);
        audio_.reset();
    }
    // The channel's threads end with its last reference; then the session.
    if (channel_) channel_->Disconnect();
    channel_.reset();
    session_.reset();
    // The converter lets go of the deliver adaptor, and the deliver adaptor
    // (its thread stopped with its last reference) of this connection's
    // video input, before the tee goes.
    if (converter_output_) converter_output_->Disconnect();
    converter_output_.reset();
    converter_.reset();
    if (deliver_output_) deliver_output_->Disconnect();
    deliver_output_.reset();
    deliver_.reset();
    qos_.reset();
    // Comes after the session and the graph objects are released, and only where Init succeeded.
    if (framework_) {
        Orrery::CContent::Instance(0)->Uninit();
        framework_ = false;
    }
    // Taken only now: releasing the deliver adaptor waits for its thread, which may be inside
    // video_face::Receive wanting this lock. Held earlier, the two could wait for each other.
    std::lock_guard<std::mutex> g(video_lock_);
    tee_output_.reset();
    tee_input_.reset();
}

void asproxy_data_adaptor::connect_video_target(Orrery::IVideoInput* target) {
    std::lock_guard<std::mutex> g(video_lock_);
    // Before the tee exists, or after tear_down, the target is ignored and not remembered.
    if (tee_output_ && target) tee_output_->AddTarget(target);
}

void asproxy_data_adaptor::disconnect_video_target(Orrery::IVideoInput* target) {
    std::lock_guard<std::mutex> g(video_lock_);
    if (tee_output_ && target) tee_output_->RemoveTarget(target);
}

Orrery::ErrorCode asproxy_data_adaptor::video_face::QueryInterface(const Orrery::IID& iid, void** out) {
    if (!out) return Orrery::err::null_out;
    if (iid == Orrery::IID_IVideoInput || iid == Orrery::IID_IKplUnknown) {
        *out = static_cast<Orrery::IVideoInput*>(this);
        return Orrery::err::ok;
    }
    *out = nullptr;
    return Orrery::err::no_interface;
}

Orrery::ErrorCode asproxy_data_adaptor::video_face::Receive(Orrery::IContainer* frame) {
    Orrery::com_ptr<Orrery::IVideoInput> tee;
    {
        // The tee pointer is copied under the lock and called outside it. The copy keeps the tee
        // alive if tear_down resets the member meanwhile, and a slow target does not block adding
        // or removing others.
        std::lock_guard<std::mutex> g(owner_.video_lock_);
        tee = owner_.tee_input_;
    }
    if (tee) tee->Receive(frame);
    // exchange returns the old value, so the server is told once: the first frame sees false,
    // later ones see true. The frame has gone to the tee by then.
    if (!owner_.first_picture_.exchange(true)) owner_.server_->asproxy_data_ready();
    return Orrery::err::ok;
}

void asproxy_data_adaptor::close() {
    // The graph goes before the socket, so callbacks that send while it comes down still find one.
    tear_down();
    close_socket();
}

int asproxy_data_adaptor::send_refresh_request(uint8_t layer, uint16_t frame, uint16_t value, uint8_t flag) {
    // frame and value go out high byte first: frame 300 becomes 0x01, 0x2C.
    const uint8_t bytes[7] = {asproxy_data_refresh, layer,
                              static_cast<uint8_t>(frame >> 8), static_cast<uint8_t>(frame),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), flag};
    return send_packet(bytes, sizeof bytes);
}

int32_t asproxy_data_adaptor::rtp_face::SendRtcp(const void* data, uint32_t length, uint32_t, int32_t, int32_t) {
    // The bound leaves one byte for the type in front. The return is 0 whether the packet was
    // skipped, sent or failed.
    if (!data || length == 0 || length > asproxy_max_command_body - 1) return 0;
    std::vector<uint8_t> bytes(1 + static_cast<size_t>(length));
    bytes[0] = asproxy_data_rtcp;
    std::memcpy(bytes.data() + 1, data, length);
    owner_.send_packet(bytes.data(), bytes.size());
    return 0;
}

int32_t asproxy_data_adaptor::observer_face::OnFrameRendered(uint64_t sender_ms) {
    owner_.server_->note_frame_rendered(sender_ms);
    return 0;
}

int32_t asproxy_data_adaptor::observer_face::OnRefreshRequest(uint8_t layer, uint16_t frame, uint16_t value,
                                                              uint8_t flag) {
    owner_.send_refresh_request(layer, frame, value, flag);
    return 0;
}

int asproxy_data_adaptor::qos_face::send(int, uint8_t, kpl::msg_db_t* message) {
    // This call takes over the message: the holder releases it on both returns.
    kpl::msg_db_holder_t hold(message);
    std::vector<uint8_t> pdu = bytes_of(message, asproxy_max_command_body - 1);
    // Empty here means the message was empty, over the limit or could not be read.
    if (pdu.empty()) return kpl::rc::exhausted;
    pdu.insert(pdu.begin(), asproxy_data_qos_out);
    return owner_.send_packet(pdu.data(), pdu.size());
}

void asproxy_data_adaptor::clock_face::SetPacingMode(int mode) {
    // The audio path may report before or without a channel; such a report is dropped.
    if (owner_.channel_) owner_.channel_->SetPacingMode(static_cast<uint8_t>(mode));
}

void asproxy_data_adaptor::clock_face::SetTimeReference(uint64_t ntp) {
    if (owner_.channel_) owner_.channel_->SetTimeReference(ntp);
}
