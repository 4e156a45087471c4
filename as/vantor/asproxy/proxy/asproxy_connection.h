// What the command and data connections of the screen-share proxy share:
// the socket they own, their ticks and flags, the peer's address, bounded
// reading of an incoming chain and sealed or plain sending.
//
// Threads: every socket event and every server call runs on the server's
// worker thread; sending may come from other threads too and is serialised
// by the send lock (the sealer's nonce must not advance concurrently).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "as/vantor/asproxy/proxy/payload_sealing.h"
#include "common/platform/util/h/ref_count.h"
#include "tp/h/async_socket.h"

class asproxy_server;

// Returns of on_data_indicate.
inline constexpr int asproxy_no_block = 2;
inline constexpr int asproxy_empty_block = 25;
// A send that could not be sealed.
inline constexpr int asproxy_seal_failed = 999;

class asproxy_connection : public kpl::async_socket_sink_fwd_t, public kpl::ref_count_t<kpl::null_lock> {
public:
    void* query(uint64_t iid) override;
    void on_send(int, kpl::async_socket_it*) override {}

    uint32_t creation_tick() const { return creation_tick_; }
    uint32_t linger_tick() const { return linger_tick_; }
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Told goodbye or dropped: further input is ignored from now.
    void set_lingering(uint32_t now) {
        linger_tick_ = now;
        closed_.store(true, std::memory_order_release);
    }
    // The peer's address (family and host, without the port); false when
    // the socket does not tell it.
    bool peer_address(sockaddr_storage& out) const;
    bool same_peer_host(const asproxy_connection& other) const;
    bool sealed() const { return pair_.sealed(); }

protected:
    explicit asproxy_connection(asproxy_server* server);
    ~asproxy_connection() override;

    // Takes the socket and the sealing pair (none without key material).
    void attach(kpl::async_socket_it* socket, asproxy_channel_kind kind);
    // Reads the chain into `plain`, opened when sealed; false for a chain
    // over the size limit or a body that does not open. The chain stays the
    // socket's (it releases it when the sink returns).
    bool read_body(const kpl::msg_db_t* chain, std::vector<uint8_t>& plain);
    // Seals when the pair exists and sends; the socket's result, or 999.
    int send_packet(const uint8_t* data, size_t length);
    // Forgets the socket's sink, closes it with reason 0 and releases it.
    void close_socket();

    kpl::ref_auto_ptr<asproxy_server> server_;

private:
    kpl::ref_auto_ptr<kpl::async_socket_it> socket_;
    asproxy_sealing_pair pair_;
    std::mutex send_lock_;
    uint32_t creation_tick_;
    uint32_t linger_tick_ = 0;
    std::atomic<bool> closed_{false};
};
