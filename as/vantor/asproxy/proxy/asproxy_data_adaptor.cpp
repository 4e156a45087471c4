#include "as/vantor/asproxy/proxy/asproxy_data_adaptor.h"

#include <cstring>

#include "as/vantor/asproxy/proxy/asproxy_server.h"
#include "common/platform/util/h/msg_db.h"
#include "orrery/orrery/source/elements/video_tee.h"

void asproxy_data_adaptor::on_connect_ex(int result, kpl::async_socket_it* socket, kpl::thread_wrapper_t*,
                                         kpl::socket_ctx_t*) {
    if (result != 0 || !socket) return;
    attach(socket, asproxy_channel_kind::data);
    server_->on_data_connected(this);
}

int asproxy_data_adaptor::on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) {
    if (closed()) {
        kpl::msg_db_t::release(chain);
        return 0;
    }
    if (!chain) return asproxy_no_block;
    if (kpl::msg_db_t::length(chain) == 0) {
        kpl::msg_db_t::release(chain);
        return asproxy_empty_block;
    }
    std::vector<uint8_t> body;
    if (!read_body(chain, body) || body.empty()) return 0;
    if (body[0] == asproxy_data_audio_rtcp) {
        if (audio_) audio_->sender_reports(body.data() + 1, body.size() - 1);
        return 0;
    }
    if (body[0] != asproxy_data_bind) return 0;  // no receive graph or QoS receiver to take it yet
    if (bound_) {
        answer_bind(true);
        return 0;
    }
    const size_t rest = std::min(body.size() - 1, asproxy_max_bind_token);
    const void* zero = std::memchr(body.data() + 1, 0, rest);
    const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - (body.data() + 1)) : rest;
    kpl::ref_auto_ptr<asproxy_data_adaptor> self(this);
    server_->bind_data_connection(std::string(reinterpret_cast<const char*>(body.data() + 1), n), this);
    return 0;
}

void asproxy_data_adaptor::on_close(int, kpl::async_socket_it*) {
    kpl::ref_auto_ptr<asproxy_data_adaptor> self(this);
    server_->on_data_closed(this);
}

int asproxy_data_adaptor::answer_bind(bool success) {
    const uint8_t answer[2] = {asproxy_data_bind, static_cast<uint8_t>(success ? 1 : 0)};
    return send_bytes(answer, sizeof answer);
}

void asproxy_data_adaptor::build_receive_graph(bool share_audio, bool play_locally) {
    share_audio_ = share_audio;
    play_locally_ = play_locally;
    {
        std::lock_guard<std::mutex> g(video_lock_);
        if (!tee_input_) {
            Orrery::com_ptr<Orrery::IKplUnknown> tee;
            if (Orrery::CVideoTee::Create(tee.put()) == Orrery::err::ok && tee) {
                tee->QueryInterface(Orrery::IID_IVideoInput, tee_input_.put_void());
                tee->QueryInterface(Orrery::IID_IVideoTeeOutput, tee_output_.put_void());
            }
        }
    }
    if (!share_audio || audio_) return;
    kpl::ref_auto_ptr<asproxy_server> server = server_;
    audio_ = std::make_unique<asproxy_audio_path>(
        [server](uint32_t rate, uint32_t channels, uint32_t bits, const uint8_t* data, uint32_t length) {
            server->notify_audio_observers(rate, channels, bits, data, length);
        });
    int32_t device = -2;
    const bool chosen = server_->audio_choice(device);
    if (!audio_->start(play_locally, chosen, device)) audio_.reset();
}

void asproxy_data_adaptor::set_output_device(int32_t device) {
    if (audio_) audio_->set_output_device(device);
}

void asproxy_data_adaptor::tear_down() {
    if (audio_) {
        audio_->stop();
        audio_.reset();
    }
    std::lock_guard<std::mutex> g(video_lock_);
    tee_output_.reset();
    tee_input_.reset();
}

void asproxy_data_adaptor::connect_video_target(Orrery::IVideoInput* target) {
    std::lock_guard<std::mutex> g(video_lock_);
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
        std::lock_guard<std::mutex> g(owner_.video_lock_);
        tee = owner_.tee_input_;
    }
    if (tee) tee->Receive(frame);
    if (!owner_.first_picture_.exchange(true)) owner_.server_->asproxy_data_ready();
    return Orrery::err::ok;
}

void asproxy_data_adaptor::close() {
    tear_down();
    close_socket();
}

int asproxy_data_adaptor::send_refresh_request(uint8_t layer, uint16_t frame, uint16_t value, uint8_t flag) {
    const uint8_t bytes[7] = {asproxy_data_refresh, layer,
                              static_cast<uint8_t>(frame >> 8), static_cast<uint8_t>(frame),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), flag};
    return send_bytes(bytes, sizeof bytes);
}
