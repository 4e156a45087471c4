// The socket package: several candidate connections to one destination,
// started one after another on their delays; exactly one connected socket,
// or one failure, reaches the owner before an overall deadline. With the
// first-success policy the first to connect wins; with the ordered policy a
// later success waits until every earlier candidate has failed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "common/platform/util/h/ref_count.h"
#include "common/platform/util/h/result.h"
#include "common/platform/util/h/timer.h"
#include "tp/h/async_socket.h"
#include "tp/h/proxy.h"

namespace kpl {

class async_sockets_pk_it {
public:
    virtual void* query(uint64_t iid) = 0;
    virtual void release_or_delete() = 0;
    // 12 once started; else the candidate is appended (references taken).
    virtual int add(async_socket_it* socket, socket_ctx_t* ctx, uint32_t timeout_ms, proxy_ctx_t* proxy,
                    uint32_t delay_ms) = 0;
    // 2 null sink or no candidate, 12 already started.
    virtual int start(async_socket_sink_it* sink, uint32_t total_ms) = 0;
    virtual int stop() = 0;

protected:
    virtual ~async_sockets_pk_it() = default;
};

class async_sockets_pk_t : public async_sockets_pk_it,
                           public async_socket_sink_it,
                           public ref_count_t<null_lock>,
                           public timer_sink_it {
public:
    // A package bound to the calling thread; first_wins 0 selects the
    // ordered policy.
    static async_sockets_pk_t* create(int32_t first_wins);
    ~async_sockets_pk_t() override;

    void* query(uint64_t iid) override;
    void release_or_delete() override {
        if (ref_count() > 0)
            release();
        else
            on_final_release();
    }
    int add(async_socket_it* socket, socket_ctx_t* ctx, uint32_t timeout_ms, proxy_ctx_t* proxy,
            uint32_t delay_ms) override;
    int start(async_socket_sink_it* sink, uint32_t total_ms) override;
    int stop() override;

    void on_connect(int reason, async_socket_it* socket, thread_wrapper_t* from) override;
    int on_data_indicate(msg_db_t*, async_socket_it*, socket_ctx_t*) override { return rc::not_available; }
    void on_send(int, async_socket_it*) override {}
    void on_close(int, async_socket_it*) override {}
    void timer_work(timer_it* timer) override;

    size_t candidate_count() const { return m_candidates.size(); }

private:
    explicit async_sockets_pk_t(int32_t first_wins) : m_first_wins(first_wins) {}

    struct candidate_t {
        ref_auto_ptr<async_socket_it> socket;
        ref_auto_ptr<socket_ctx_t> ctx;
        ref_auto_ptr<proxy_ctx_t> proxy;  // may be null; held while the candidate lives
        uint32_t timeout_ms;
        uint32_t delay_ms;
        std::unique_ptr<timer_elem_t> timer;
        bool ready = false;
    };
    using list_t = std::list<candidate_t>;

    list_t::iterator find(async_socket_it* s);
    void deliver(list_t::iterator it, thread_wrapper_t* from, bool as_ex);
    void fail_all(int code);

    int32_t m_first_wins;
    int32_t m_started = 0;
    thread_wrapper_t* m_owner_thread = nullptr;
    sink_ptr_t m_result_sink;
    timer_elem_t m_deadline_timer;
    uint32_t m_total_ms = 0;
    list_t m_candidates;
    int32_t m_fail_code = 500;
};

}  // namespace kpl
