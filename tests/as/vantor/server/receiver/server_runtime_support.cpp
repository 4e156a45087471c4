/*
 * Brings up the base runtime on first use and takes it down after all tests, runs functions on a
 * server thread, and starts a control server that is ready for connections. Creating a server
 * thread is what starts the runtime, so it must come before the server. The host sink gathers
 * events under a mutex and wakes waiting tests through a condition variable.
 */
#include "tests/as/vantor/server/receiver/server_runtime_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "as/vantor/server/servers/vn_airtune_server.h"
#include "tests/as/vantor/server/receiver/raw_peer_support.h"
#include "tp/h/dns_provider.h"

namespace receiver_test {

namespace {

class runtime_env : public ::testing::Environment {
public:
    void TearDown() override {
        // In a program whose tests never made a server thread the runtime didn't start, so there
        // is nothing to take down.
        if (!started) return;
        if (kpl::dns_provider_t::exists()) {
            kpl::dns_provider_t::instance()->stop();
            kpl::dns_provider_t::teardown();
        }
        // Network threads stop before the runtime they run on is taken down.
        if (kpl::thread_mgr_t* mgr = kpl::thread_mgr_t::existing()) mgr->stop_threads_of_type(kpl::thread_type_network);
        kpl::util_uninit();
    }
    bool started = false;
};
// Registered during static initialisation because googletest needs its environments before the
// tests run. It then owns and deletes the object, so this pointer is only borrowed.
runtime_env* g_env = static_cast<runtime_env*>(::testing::AddGlobalTestEnvironment(new runtime_env));

void ensure_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        kpl::util_init();
        g_env->started = true;
    });
}

// Carries a copy of a function to another thread, where handling the message calls it.
class fn_msg final : public kpl::msg_it {
public:
    explicit fn_msg(std::function<void()> fn) : msg_it(100), fn_(std::move(fn)) {}
    void on_message() override { fn_(); }

private:
    std::function<void()> fn_;
};

}  // namespace

server_thread::server_thread() {
    ensure_runtime();
    thread_ = kpl::thread_mgr_t::instance()->create(0x1000002, 8192, kpl::thread_type_worker, true, "air.server",
                                                    kpl::thread_link_all);
}

server_thread::~server_thread() {
    if (thread_) kpl::thread_mgr_t::instance()->stop_thread(thread_->thread_id());
}

void server_thread::run(const std::function<void()>& fn) {
    auto* m = new fn_msg(fn);
    // A nonzero result means the push failed, so the message is released here.
    if (kpl::thread_wrapper_t::push_msg_wait(thread_, m) != 0) m->release();
}

kpl::ref_auto_ptr<vn_airtune_server> start_quiet_airtune(server_thread& thread, recording_host_sink& host,
                                                         const char* password) {
    kpl::ref_auto_ptr<vn_airtune_server> server(new vn_airtune_server(thread.get(), 0));
    vn_server_init init{};
    init.server_sink = &host;
    init.flags = 1;  // advertise nothing
    // The wait runs only if the start succeeded. On either failure stop_server also clears the
    // pointer, so the caller gets null.
    if (!server->start(password, "Meeting Room", &init) || wait_until_listening(*server) == 0) {
        ADD_FAILURE() << "the control server did not start";
        stop_server(thread, server);
    }
    return server;
}

uint16_t wait_until_listening(const vn_airtune_server& server) {
    // Up to 10000 sleeps of 1 ms allow about ten seconds for a port to be chosen.
    for (int i = 0; i < 10000 && server.listen_port() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint16_t port = server.listen_port();
    EXPECT_NE(port, 0) << "the receiver never chose a port";
    if (port == 0) return 0;
    int probe = -1;
    // A known port may not accept connections yet, so refused attempts are repeated: 2000 tries
    // with 2 ms pauses, about four seconds.
    for (int i = 0; i < 2000 && probe < 0; ++i) {
        probe = connect_from("127.0.0.1", port);
        if (probe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(probe, 0) << "the receiver's port never listened";
    if (probe < 0) return 0;
    ::close(probe);
    return port;
}

// Keeps the code and type only. The data pointer and length are ignored.
int32_t recording_host_sink::on_event(uint32_t code, uint32_t type, uint8_t*, uint32_t) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back({code, type});
    cv_.notify_all();
    return 0;
}

std::vector<host_event> recording_host_sink::events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}

bool recording_host_sink::wait_for(uint32_t code, int ms) {
    std::unique_lock<std::mutex> g(m_);
    // The whole history is searched, so an event that came before the call satisfies the wait at
    // once, and so does an old one with the same code. False means the time ran out.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (const auto& e : events_)
            if (e.code == code) return true;
        return false;
    });
}

}  // namespace receiver_test
