// The server end of a packet-protocol connection. The acceptor adaptor
// stacks one on every connection accepted on a PKG endpoint; it waits for
// the client's connect request, checks its digest, negotiates version, mode,
// extension mode, endpoint tag, checksum prefix and key agreement, assigns
// or confirms the channel id, answers, and only then reports the connection
// to its owner. In reliable mode it hands the channel to a reliable server
// end and lets a returning client resume its channel on a new transport.
//
// Threads: as pkg_t (one thread, no locks; the channel-id pool locks itself).
#pragma once

#include <cstdint>

#include "tp/h/pkg_socket.h"

namespace kpl {

class channel_slots_t;

class pkg_svr_t : public pkg_t {
public:
    // mode: 2 on RLB endpoints, else 0. `slots` null: the process-wide pool.
    explicit pkg_svr_t(uint32_t mode, thread_wrapper_t* thread = nullptr, channel_slots_t* slots = nullptr);
    ~pkg_svr_t() override;

    int close(int reason) override;
    msg_db_t* camouflage_text() override;
    int on_request(pdu_request_t& request, msg_db_t* rest, msg_db_t* copy) override;

    // The accepted transport (reason 0 with its I/O object).
    void on_connect_ex(int reason, async_socket_it* io, thread_wrapper_t* thread, socket_ctx_t* peer) override;
    void on_close(int reason, async_socket_it* socket) override;
    void timer_work(timer_it* timer) override;

    socket_ctx_t* peer_ctx() const { return m_peer_ctx.get(); }
    // An object that lives as long as the connection (retained; let go on
    // close, on a final close from below and on destruction). The accept
    // path sets none.
    void set_companion(ref_count_it* companion) { m_companion.reset(companion); }
    ref_count_it* companion() const { return m_companion.get(); }

protected:
    int handle_unknown_channel(uint8_t type, msg_db_t* pdu) override;

private:
    int negotiate_v3(pdu_request_V3_t& req, async_socket_it* found, uint32_t& w);
    int respond(pdu_request_t& req, uint32_t version, uint32_t w, async_socket_it* found, bool reconnect);
    // Parts of on_request.
    void merge_mode(const pdu_request_t& req, uint32_t& w);
    uint32_t check_reconnect_channel(const pdu_request_t& req, ref_auto_ptr<async_socket_it>& found);
    uint32_t negotiate_version(const pdu_request_t& req, uint32_t& w);

    channel_slots_t* m_slots;
    uint32_t m_peer_retries = 0xFFFFFFFFu;
    ref_auto_ptr<ref_count_it> m_companion;
};

}  // namespace kpl
