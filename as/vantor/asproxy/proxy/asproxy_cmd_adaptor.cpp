/*
 * Runs one peer's command exchange over a socket. On connect it attaches the socket, tells the
 * server and sends a negotiate; after that each incoming chain is read, opened, parsed and
 * switched on its command word. The peer's negotiate leads straight to server_->admit or, when the
 * server has a password, to a password round that ends there too. What goes out is built as a
 * string and passes through send_body to send_packet of the base class.
 */
#include "as/vantor/asproxy/proxy/asproxy_cmd_adaptor.h"

#include <openssl/crypto.h>

#include "as/vantor/asproxy/proxy/asproxy_server.h"
#include "common/platform/util/h/msg_db.h"

void asproxy_cmd_adaptor::on_connect_ex(int result, kpl::async_socket_it* socket, kpl::thread_wrapper_t*,
                                        kpl::socket_ctx_t*) {
    if (result != 0 || !socket) return;
    // Must come before the negotiate below: attach makes the ciphers and takes the socket, and
    // without a socket the send would end in wrong_state.
    attach(socket, asproxy_channel_kind::command);
    server_->on_command_connected(this);
    asproxy_device_info device;
    const machine_device_info info = server_->device_info();
    device.cpu_num = info.cpu_num;
    device.cpu_freqx100 = info.cpu_freqx100;
    send_body(asproxy_negotiate_body(device, asproxy_client_version));
}

int asproxy_cmd_adaptor::on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) {
    // The chain stays the socket's: it is read here, never released.
    if (closed()) return 0;
    if (!chain) return asproxy_no_block;
    if (kpl::msg_db_t::length(chain) == 0) return asproxy_empty_block;
    std::vector<uint8_t> body;
    if (!read_body(chain, body)) return 0;  // too long, or does not open: dropped
    const auto command = asproxy_parse_command(body.data(), body.size());
    // The opened body can carry the offered password, so its bytes are wiped once parsed, also
    // when parsing failed.
    OPENSSL_cleanse(body.data(), body.size());
    if (!command) return 0;
    // The server may let go of its reference during these calls; this one keeps the object alive
    // until the switch is done.
    kpl::ref_auto_ptr<asproxy_cmd_adaptor> self(this);
    switch (command->word) {
    case asproxy_command_word::negotiate:
        on_negotiate(*command);
        break;
    case asproxy_command_word::authenticate:
        on_authenticate(*command);
        break;
    case asproxy_command_word::message:
        server_->report_message(this, command->message.data(), command->message.size());
        break;
    case asproxy_command_word::bye:
        server_->say_goodbye(this, asproxy_reason_echo, false);
        break;
    }
    return 0;
}

void asproxy_cmd_adaptor::on_negotiate(const asproxy_peer_command& c) {
    share_audio_ = c.share_audio == 1;
    as_profile_ = c.as_profile;
    ext_version_ = c.ext_version;
    // The optional device fields overwrite a value only when the peer sent them; otherwise the
    // former one stays.
    if (c.cpu_num) device_.cpu_num = *c.cpu_num;
    if (c.cpu_freqx100) device_.cpu_freqx100 = *c.cpu_freqx100;
    if (c.hw_info_type) device_.hw_info_type = *c.hw_info_type;
    // Checked before the password, so a peer that fails the codec check is sent goodbye without
    // being asked for one.
    if (!asproxy_codec_check(share_audio_, c.audio_codec)) {
        server_->say_goodbye(this, asproxy_reason_codec, false);
        return;
    }
    // A repeated negotiate replaces the copy, so the old bytes are wiped first. on_authenticate
    // compares with this copy: a password changed on the server counts for this peer from its next
    // negotiate.
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
    password_ = server_->password();
    if (!password_.empty()) {
        send_body(asproxy_authenticate_body());
        return;
    }
    server_->admit(this);
}

void asproxy_cmd_adaptor::on_authenticate(const asproxy_peer_command& c) {
    // Before a negotiate (no password copy) or without a password, no offer
    // matches: an empty offer must not admit a peer that never negotiated.
    if (!password_.empty() && c.password && asproxy_password_matches(*c.password, password_)) {
        password_failures_ = 0;
        server_->admit(this);
        return;
    }
    // Counted before the comparison: with the limit at 5, wrong offers 1 to 4 are answered with a
    // reauthenticate and the fifth with goodbye. A right offer sets the count back to 0.
    if (++password_failures_ >= asproxy_max_password_failures) {
        server_->say_goodbye(this, asproxy_reason_password, false);
        return;
    }
    send_body(asproxy_reauthenticate_body());
}

void asproxy_cmd_adaptor::on_close(int, kpl::async_socket_it*) {
    kpl::ref_auto_ptr<asproxy_cmd_adaptor> self(this);
    server_->on_command_closed(this);
}

int asproxy_cmd_adaptor::send_welcome() {
    asproxy_welcome_info w;
    // Stored before sending, so bind_token() gives the same token the welcome carries.
    bind_token_ = server_->next_bind_token();
    w.bind_token = bind_token_;
    w.peer_as_profile = as_profile_;
    server_->screen_size(w.screen_width, w.screen_height);
    w.welcome_data = server_->welcome_data();
    return send_body(asproxy_welcome_body(w));
}

int asproxy_cmd_adaptor::send_bye(std::string_view reason, bool with_permit) {
    // A null permit leaves it out; the permit text is fetched from the server only when it is to
    // be sent.
    if (!with_permit) return send_body(asproxy_bye_body(reason, nullptr));
    const std::string permit = server_->permit_text();
    return send_body(asproxy_bye_body(reason, &permit));
}

int asproxy_cmd_adaptor::send_monitor(uint32_t cpu_percent) { return send_body(asproxy_monitor_body(cpu_percent)); }

int asproxy_cmd_adaptor::send_message(const uint8_t* data, size_t length) {
    return send_body(asproxy_message_body(data, length));
}

int asproxy_cmd_adaptor::send_body(const std::string& body) {
    return send_packet(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}
