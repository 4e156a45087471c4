// A listening port of a receiver server on IPv4 and IPv6: every accepted
// socket (TCP) or new datagram peer (UDP) becomes an air_connection of the
// given kind whose reports go to the owner.
//
// Thread: created, listened on and closed on the owner's thread; the socket
// layer calls it there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "as/vantor/server/servers/air_connection.h"
#include "common/platform/util/h/ref_count.h"
#include "tp/h/air_acceptor.h"

class air_listener {
public:
    enum class protocol { tcp, udp };
    // Peers the kernel keeps waiting for their accept: a burst of connects
    // (many peers at once) queues instead of having its handshakes dropped
    // and retried a second later.
    static constexpr int listen_backlog = 128;

    air_listener();
    ~air_listener();
    air_listener(const air_listener&) = delete;
    air_listener& operator=(const air_listener&) = delete;

    // Listens on `port` for each host text that is not empty. True when at
    // least one family could be set up. Binding happens on the socket
    // layer's thread afterwards: `on_failure` (reason) is called, on the
    // owner's thread, when every family failed to listen
    // (kpl::reason_listen_failed) or when a listening socket fails later.
    // With an admission, every new connection takes a place of it (a peer
    // over its caps is closed at once) and keeps its deadlines.
    bool listen(uint16_t port, protocol p, const char* ipv4_host, const char* ipv6_host, air_connection_owner* owner,
                air_connection::kind kind, std::function<void(int)> on_failure = {},
                std::shared_ptr<air_admission> admission = nullptr);
    void close();
    bool listening() const { return v4_.get() || v6_.get(); }

private:
    class sink;
    kpl::ref_auto_ptr<kpl::air_acceptor_t> v4_, v6_;
    kpl::ref_auto_ptr<kpl::ref_count_it> sink_ref_;
    sink* sink_ = nullptr;
};
