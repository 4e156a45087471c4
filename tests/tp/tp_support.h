// Helpers shared by the transport-library tests: a worker thread that runs
// test code and a recording socket sink. Child processes and Python peers
// come from tests/support.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/util/h/ref_count.h"
#include "tp/h/async_socket.h"

namespace kpl {
class thread_wrapper_t;
}

namespace tp_test {

// Brings the base runtime up once per test program.
void ensure_runtime();

// Runs fn on a base-runtime thread (its own queue) and waits for it.
void run_on(kpl::thread_wrapper_t* thread, const std::function<void()>& fn);

// A base-runtime worker thread (type 1024) that runs test code.
class worker_t {
public:
    worker_t();
    ~worker_t();
    // Runs fn on the worker and waits for it.
    void run(const std::function<void()>& fn);
    kpl::thread_wrapper_t* thread() const { return thread_; }
    uint32_t thread_id() const;

private:
    kpl::thread_wrapper_t* thread_ = nullptr;
};

struct sink_event_t {
    enum kind_t { connect, connect_ex, data, send, close, error } kind;
    int reason = 0;
    int user = 0;
    kpl::async_socket_it* socket = nullptr;
    std::string bytes;
    uint32_t thread = 0;  // OS thread id of the callback
};

// Records every callback; retains sockets reported by on_connect(0).
class recording_sink_t : public kpl::async_socket_sink_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    void* query(uint64_t iid) override;
    void on_connect(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t* thread) override;
    void on_connect_ex(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t* thread,
                       kpl::socket_ctx_t* remote) override;
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it* socket, kpl::socket_ctx_t* remote) override;
    void on_send(int reason, kpl::async_socket_it* socket) override;
    void on_close(int reason, kpl::async_socket_it* socket) override;
    void on_error(int sys_err, int user_err, kpl::async_socket_it* socket) override;

    // Waits (up to `ms`) until pred holds over the events.
    bool wait_for(const std::function<bool(const std::vector<sink_event_t>&)>& pred, int ms = 10000);
    std::vector<sink_event_t> events();
    size_t count(sink_event_t::kind_t k, kpl::async_socket_it* s = nullptr);
    std::string data_of(kpl::async_socket_it* s);
    uint32_t max_node = 0;
    // Sockets reported connected, retained until the sink goes (release them
    // on their owner thread with drop_sockets()).
    std::vector<kpl::ref_auto_ptr<kpl::async_socket_it>> accepted;
    void drop_sockets();
    // Closes every retained socket, then drops them (on their owner thread).
    void close_sockets();

private:
    void add(sink_event_t e);
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<sink_event_t> events_;
};

uint32_t current_tid();

}  // namespace tp_test
