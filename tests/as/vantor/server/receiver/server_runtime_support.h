// The base runtime for the server tests: brought up once per program and
// taken down at its end, a server thread like the host's, and a recording
// host sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "as/vantor/server/vn_receiver_services.h"
#include "common/platform/util/h/ref_count.h"

class vn_airtune_server;

namespace kpl {
class thread_wrapper_t;
}

namespace receiver_test {

// A base-runtime thread made as the host makes its server thread.
class server_thread {
public:
    server_thread();
    ~server_thread();
    kpl::thread_wrapper_t* get() const { return thread_; }
    // Runs fn on the thread and waits for it.
    void run(const std::function<void()>& fn);

private:
    kpl::thread_wrapper_t* thread_ = nullptr;
};

struct host_event {
    uint32_t code, type;
};

// Waits until a started server has its port and the port takes a connection
// from 127.0.0.1 (the socket layer binds on its network thread); the probe is
// closed at once. Returns the port, or 0 after a test failure.
uint16_t wait_until_listening(const vn_airtune_server& server);

class recording_host_sink;
// A control server on a free port of `thread`, advertising nothing, reporting
// to `host`, with `password` (null: none), listening when it returns (null
// after a test failure).
kpl::ref_auto_ptr<vn_airtune_server> start_quiet_airtune(server_thread& thread, recording_host_sink& host,
                                                         const char* password);

// Stops a server on its thread and drops it there: the stop runs, then the
// last reference goes with the thread's queue drained.
template <class Server>
void stop_server(server_thread& thread, kpl::ref_auto_ptr<Server>& server) {
    if (!server) return;
    server->stop();
    thread.run([] {});
    server = nullptr;
    thread.run([] {});
}

class recording_host_sink : public vn_server_sink {
public:
    int32_t on_event(uint32_t code, uint32_t type, uint8_t* data, uint32_t length) override;
    std::vector<host_event> events();
    // Waits up to `ms` for an event with the code.
    bool wait_for(uint32_t code, int ms = 10000);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<host_event> events_;
};

}  // namespace receiver_test
