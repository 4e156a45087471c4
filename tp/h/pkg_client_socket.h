// The client end of a packet-protocol connection. The connector adaptor
// stacks one on the connector of every PKG endpoint. When the transport is
// up it sends the connect request (repeating it over UDP at 100, 200, 400,
// 800 ms and then every second), checks the response and its key
// agreement, and reports the outcome. While connected its timer warns once
// after 6 s of silence (on_send 514), drops the link after the alive time
// (on_close 16), and in reliable mode suspends the channel and reconnects
// through the same connector, resuming the channel id.
//
// Threads: as pkg_t (one thread, no locks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tp/h/pkg_socket.h"

namespace kpl {

class pkg_cli_t : public pkg_t {
public:
    static constexpr uint32_t first_handshake_interval_ms = 100;
    static constexpr uint32_t silence_warning_ms = 6000;
    static constexpr uint32_t reconnect_timeout_ms = 4480;

    // Opens a new transport: the connector's connect with its stored
    // arguments; the result arrives as on_connect_ex.
    using opener_fn = std::function<int()>;
    // Stops the connector's attempt with a reason.
    using stopper_fn = std::function<void(int)>;
    // Whether the connector is still authenticating (a proxy's login, for
    // example); the client's timers skip their tick while it is.
    using pending_fn = std::function<bool()>;

    explicit pkg_cli_t(uint32_t mode, thread_wrapper_t* thread = nullptr);
    ~pkg_cli_t() override;

    void set_transport(opener_fn open, stopper_fn stop, pending_fn pending = {}) {
        m_open = std::move(open);
        m_stop = std::move(stop);
        m_authenticating = std::move(pending);
    }
    // The endpoint tag this client offers on a first connect over UDP.
    void set_endpoint_tag(uint8_t byte, const std::string& text) {
        m_offer_tag_byte = byte;
        m_offer_tag_text = text;
    }

    int close(int reason) override;
    msg_db_t* camouflage_text() override;
    int on_response(pdu_response_t& response, msg_db_t* rest, int status) override;

    void on_connect_ex(int reason, async_socket_it* io, thread_wrapper_t* from_thread, socket_ctx_t* remote) override;
    void on_close(int reason, async_socket_it* socket) override;
    void timer_work(timer_it* timer) override;
    // With link statistics on: the handshake's round trip enters the sending
    // history and the report timer starts when idle.
    void record_handshake_statistics(uint32_t rtt);

    // 9 without a transport opener; else the opener's result.
    int reconnect();
    uint32_t handshake_interval() const { return m_shakehands_interval; }

protected:
    int handle_response(msg_db_t* pdu) override;

private:
    int connect_request(msg_db_t* outband_db);
    // The out-of-band bytes of a connect request; `from_timer` names the
    // caller in the record of a first connect that carries stored data.
    msg_db_t* collect_outband(bool from_timer);
    // The text forms of the identifiers for log records.
    std::string uid_text() const;
    std::string app_uid_text() const;
    void lower_close_release(int reason);

    opener_fn m_open;
    stopper_fn m_stop;
    pending_fn m_authenticating;
    uint32_t m_shakehands_interval = first_handshake_interval_ms;
    bool m_warned = false;
    uint32_t m_send_ticks = 0;
    timer_elem_t m_handshake_timer;
    timer_elem_t m_reconnect_timer;
    dh_key_pair_t m_dh;
    bool m_dh_ready = false;
    // The reliable buffers the server granted (its receive buffer bounds our
    // send buffer, its send buffer our receive buffer), once a version-3
    // response in reliable mode was accepted.
    bool m_rlb_granted = false;
    uint16_t m_rlb_granted_snd = 0;
    uint16_t m_rlb_granted_rcv = 0;
    uint8_t m_offer_tag_byte = 0;
    std::string m_offer_tag_text;
};

}  // namespace kpl
