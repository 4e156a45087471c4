// One command connection of the screen-share proxy: the socket sink for a
// peer of the command listener and the XML command protocol over it. The
// proxy speaks first (negotiate); the peer's negotiate is checked (audio
// codecs), then its password, and admission is the server's decision.
//
// Threads: every operation runs on the server's worker thread.
#pragma once

#include <string>

#include "as/vantor/asproxy/proxy/asproxy_connection.h"
#include "as/vantor/asproxy/proxy/command_protocol.h"

// Wrong passwords a connection may offer; the next one ends it.
inline constexpr uint32_t asproxy_max_password_failures = 5;

class asproxy_cmd_adaptor final : public asproxy_connection {
public:
    explicit asproxy_cmd_adaptor(asproxy_server* server) : asproxy_connection(server) {}

    void on_connect_ex(int result, kpl::async_socket_it* socket, kpl::thread_wrapper_t*, kpl::socket_ctx_t*) override;
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) override;
    void on_close(int, kpl::async_socket_it*) override;

    // Takes a new bind token and sends the welcome.
    int send_welcome();
    int send_bye(std::string_view reason, bool with_permit);
    int send_monitor(uint32_t cpu_percent);
    int send_message(const uint8_t* data, size_t length);
    // Closes the socket with reason 0; later calls do nothing.
    void close() { close_socket(); }

    bool admitted() const { return admitted_; }
    void set_admitted() { admitted_ = true; }
    const std::string& bind_token() const { return bind_token_; }
    bool share_audio() const { return share_audio_; }
    uint32_t ext_version() const { return ext_version_; }
    uint32_t as_profile() const { return as_profile_; }
    const asproxy_device_info& peer_device() const { return device_; }

private:
    ~asproxy_cmd_adaptor() override = default;
    int send_body(const std::string& body);
    void on_negotiate(const asproxy_peer_command& c);
    void on_authenticate(const asproxy_peer_command& c);

    std::string bind_token_;
    std::string password_;
    bool share_audio_ = false;
    bool admitted_ = false;
    uint32_t as_profile_ = 0;
    uint32_t ext_version_ = 0;
    uint32_t password_failures_ = 0;
    asproxy_device_info device_;
};
