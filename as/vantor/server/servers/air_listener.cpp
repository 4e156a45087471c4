#include "as/vantor/server/servers/air_listener.h"

#include "common/platform/util/h/log.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"
#include "tp/h/socket_options.h"

class air_listener::sink : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::atomic_count> {
public:
    sink(air_connection_owner* owner, air_connection::kind kind, std::function<void(int)> on_failure,
         std::shared_ptr<air_admission> admission)
        : owner_(owner), kind_(kind), on_failure_(std::move(on_failure)), admission_(std::move(admission)) {}
    void* query(uint64_t iid) override {
        if (iid == kpl::iid_ref_count || iid == kpl::iid_identity) return static_cast<kpl::ref_count_it*>(this);
        return nullptr;
    }
    void on_connect(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*) override {
        if (reason != 0) {
            // One family that cannot bind is no failure while another listens.
            if (reason == kpl::reason_listen_failed && ++bind_failures_ < families_) return;
            if (on_failure_ && owner_) on_failure_(reason);
            return;
        }
        if (!socket) return;
        // A peer that arrived while the listener was closing: nobody takes
        // it, so it is closed here (left alone, its stack on the network
        // thread and this socket would hold each other for good).
        if (!owner_) {
            socket->close(0);
            return;
        }
        std::string address;
        if (admission_) {
            address = peer_address(socket);
            // Over a cap: closed at once, the others go on as before.
            if (!admission_->admit(address)) {
                KPL_LOG_INFO("air_listener: connection refused, too many open" << kpl::kv("address", kpl::pii(address))
                                                                               << kpl::kv("total", admission_->total()));
                socket->close(0);
                return;
            }
        }
        kpl::ref_auto_ptr<air_connection> c(new air_connection(owner_, kind_));
        socket->set_sink(c.get());
        if (admission_) c->hold_place(admission_, std::move(address));
        c->attach(socket);
    }
    int on_data_indicate(kpl::msg_db_t*, kpl::async_socket_it*, kpl::socket_ctx_t*) override { return 0; }
    void on_send(int, kpl::async_socket_it*) override {}
    void on_close(int, kpl::async_socket_it*) override {}
    // The listener is closed: no more reports.
    void forget() { owner_ = nullptr; }
    int families_ = 0;  // acceptors that were asked to listen

private:
    ~sink() override = default;
    static std::string peer_address(kpl::async_socket_it* socket) {
        kpl::socket_ctx_t* ctx = nullptr;
        if (socket->get_opt(3, &ctx) != 0 || !ctx) return {};
        return ctx->m_host;
    }
    air_connection_owner* owner_;
    air_connection::kind kind_;
    std::function<void(int)> on_failure_;
    int bind_failures_ = 0;
    std::shared_ptr<air_admission> admission_;
};

air_listener::air_listener() = default;

air_listener::~air_listener() { close(); }

int air_listener::listen(uint16_t port, protocol p, const char* ipv4_host, const char* ipv6_host,
                         air_connection_owner* owner, air_connection::kind kind, std::function<void(int)> on_failure,
                         std::shared_ptr<air_admission> admission) {
    close();
    sink_ = new sink(owner, kind, std::move(on_failure), std::move(admission));
    sink_ref_.reset(static_cast<kpl::ref_count_t<kpl::atomic_count>*>(sink_));
    const uint32_t type = p == protocol::tcp ? uint32_t(kpl::ctx_tcp) : 0u;
    auto open = [&](const char* host, kpl::ref_auto_ptr<kpl::air_acceptor_t>& slot) {
        if (!host || !*host) return;
        kpl::ref_auto_ptr<kpl::air_acceptor_t> a(kpl::air_acceptor_t::create(port, type, host));
        if (!a) return;
        ++sink_->families_;
        if (a->listen(sink_, listen_backlog) != 0) {
            --sink_->families_;
            a->close(0);
            return;
        }
        slot = std::move(a);
    };
    open(ipv4_host, v4_);
    open(ipv6_host, v6_);
    // The bind itself happens on the network thread: its outcome is fetched
    // so that a taken port is known before the caller announces it.
    bool bound = false, unanswered = false;
    for (kpl::air_acceptor_t* a : {v4_.get(), v6_.get()}) {
        if (!a) continue;
        kpl::listen_outcome_t outcome;
        outcome.wait_ms = bind_wait_ms;
        const int rc = a->get_opt(kpl::sock_opt::listen_outcome, &outcome);
        if (rc == 0 && outcome.result == 0) {
            bound = true;
        } else if (rc == 0) {
            KPL_LOG_INFO("air_listener: port taken" << kpl::kv("port", port) << kpl::kv("result", outcome.result));
        } else {
            unanswered = true;
            KPL_LOG_WARNING("air_listener: no bind outcome" << kpl::kv("port", port) << kpl::kv("rc", rc));
        }
    }
    if (bound) return listen_ok;
    return unanswered ? listen_no_answer : listen_refused;
}

void air_listener::close() {
    if (sink_) sink_->forget();
    if (v4_) v4_->close(0);
    if (v6_) v6_->close(0);
    v4_.reset();
    v6_.reset();
    sink_ = nullptr;
    sink_ref_.reset();
}
