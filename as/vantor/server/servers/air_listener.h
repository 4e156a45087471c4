// A listening port of a receiver server on IPv4 and IPv6: every accepted
// socket (TCP) or new datagram peer (UDP) becomes an air_connection of the
// given kind whose reports go to the owner.
//
// Thread: created, listened on and closed on the owner's thread; the socket
// layer calls it there. listen() blocks the owner's thread for the bind (a
// round trip to the network thread, which never waits for the owner).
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

    // Outcomes of listen().
    enum listen_result : int {
        listen_ok = 0,         // at least one family is bound and listening
        listen_refused = 1,    // no family could bind (a port taken, no host given)
        listen_no_answer = 2,  // the socket layer's thread did not report the bind in time
    };
    // The longest listen() waits for the socket layer's thread to bind.
    static constexpr uint32_t bind_wait_ms = 5000;

    // Listens on `port` for each host text that is not empty. The socket
    // layer binds on its network thread; listen() waits (at most
    // bind_wait_ms) until it has, so that the answer is the real bind's:
    // a port another socket holds is refused here, before anyone is told
    // the port. A family that failed also reports it, later, through
    // `on_failure` (reason, on the owner's thread) when every family failed
    // to listen (kpl::reason_listen_failed); so does a listening socket that
    // fails later. close() drops reports still to come. With an admission,
    // every new connection takes a place of it (a peer over its caps is
    // closed at once) and keeps its deadlines.
    int listen(uint16_t port, protocol p, const char* ipv4_host, const char* ipv6_host, air_connection_owner* owner,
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
