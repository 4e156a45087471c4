// The screen-share proxy's sockets and thread for tests and fuzz targets,
// without a test framework: the base runtime and a worker thread like the
// host's, and a connected socket whose peer is the caller (what the proxy
// sends is recorded; what the peer says is handed to the connection's sink
// on the worker thread, the chain released afterwards as the asynchronous
// socket does).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/ref_count.h"
#include "tp/h/async_socket.h"
#include "tp/h/socket_ctx.h"

namespace proxy_test {

// Starts the base runtime once per process; whether it was started.
void ensure_runtime();
bool runtime_started();

// A chain holding a copy of `n` bytes (one empty byte of room for none).
kpl::msg_db_t* chain_of(const uint8_t* data, uint32_t n);

class worker_thread {
public:
    worker_thread();
    ~worker_thread();
    kpl::thread_wrapper_t* get() const { return thread_; }
    // Runs fn on the thread and waits for it (and so for what was posted before).
    void run(const std::function<void()>& fn);

private:
    kpl::thread_wrapper_t* thread_ = nullptr;
};

// A connected socket whose peer is the test.
class fake_socket final : public kpl::async_socket_it, public kpl::ref_count_t<kpl::null_lock> {
public:
    fake_socket(const char* peer_ip, uint16_t peer_port);
    void* query(uint64_t iid) override;
    int connect(kpl::socket_ctx_t*, kpl::async_socket_sink_it*, uint32_t, kpl::proxy_ctx_t*) override { return 999; }
    int listen(kpl::async_socket_sink_it*, int) override { return 999; }
    int send_post(kpl::msg_db_t* chain, kpl::postpone_it* callback, kpl::async_socket_param_t*) override;
    int close(int reason) override;
    int set_opt(int, void*) override { return 0; }
    int get_opt(int id, void* out) override;
    void set_sink(kpl::async_socket_sink_it* sink) override;
    kpl::async_socket_sink_it* get_sink() override;

    std::vector<std::vector<uint8_t>> sent();
    bool is_closed();

private:
    std::mutex m_;
    std::vector<std::vector<uint8_t>> sent_;
    bool closed_ = false;
    kpl::async_socket_sink_it* sink_ = nullptr;
    kpl::ref_auto_ptr<kpl::socket_ctx_t> remote_;
};

// Hands `bytes` to the socket's sink as one received packet, on the worker thread.
void deliver(worker_thread& thread, fake_socket& socket, const std::vector<uint8_t>& bytes);

}  // namespace proxy_test
