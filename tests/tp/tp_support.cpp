/*
 * Gives the transport tests a runtime, a worker thread to run code on and a sink that records
 * socket callbacks. Creating a worker_t brings the runtime up, and run() wraps a function in a
 * message, queues it and waits. Callbacks append events under a mutex and wake waiters, so a test
 * can act on the worker and wait on its own thread. A gtest environment takes the runtime down
 * after the last test.
 */
#include "tests/tp/tp_support.h"

#include <chrono>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/kernel/thread.h"
#include "tp/h/dns_provider.h"
#include <gtest/gtest.h>

namespace tp_test {

uint32_t current_tid() { return compat::current_thread_id(); }

namespace {
// Takes the runtime down at the end of the program, so that every thread
// and queue goes.
class runtime_env_t : public ::testing::Environment {
public:
    // Runs from the users of the runtime down to its base: DNS provider, network threads, then the
    // runtime itself. A program whose tests never called ensure_runtime() skips it all.
    void TearDown() override {
        if (!started_) return;
        if (kpl::dns_provider_t::exists()) {
            kpl::dns_provider_t::instance()->stop();
            kpl::dns_provider_t::teardown();
        }
        if (kpl::thread_mgr_t* mgr = kpl::thread_mgr_t::existing()) mgr->stop_threads_of_type(kpl::thread_type_network);
        kpl::util_uninit();
    }
    bool started_ = false;
};
// Registered during static initialization, before the tests run. gtest owns the object and deletes
// it, so nothing here may.
runtime_env_t* g_env = static_cast<runtime_env_t*>(::testing::AddGlobalTestEnvironment(new runtime_env_t));
}  // namespace

void ensure_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        kpl::util_init();
        g_env->started_ = true;
    });
}

namespace {
class fn_msg_t final : public kpl::msg_it {
public:
    // Keeps its own copy of the function, but whatever the function captured by reference must
    // outlive the wait in run_on().
    explicit fn_msg_t(std::function<void()> fn) : msg_it(100), fn_(std::move(fn)) {}
    void on_message() override { fn_(); }

private:
    std::function<void()> fn_;
};
}  // namespace

worker_t::worker_t() {
    ensure_runtime();
    thread_ = kpl::thread_mgr_t::instance()->create(0x1000002, 512, kpl::thread_type_worker, true, "tp.worker",
                                                   kpl::thread_link_all);
}

worker_t::~worker_t() {
    if (!thread_) return;
    kpl::thread_mgr_t::instance()->stop_thread(thread_->thread_id());
}

uint32_t worker_t::thread_id() const { return thread_ ? thread_->thread_id() : 0; }

void run_on(kpl::thread_wrapper_t* thread, const std::function<void()>& fn) {
    auto* m = new fn_msg_t(fn);
    // A non-zero result means the message was not taken over, so the reference is released here.
    // The caller isn't told; one that needs to know presets its result, such as rc = -1.
    if (kpl::thread_wrapper_t::push_msg_wait(thread, m) != 0) m->release();
}

void worker_t::run(const std::function<void()>& fn) { run_on(thread_, fn); }

void* recording_sink_t::query(uint64_t iid) {
    // The pointer travels as void*, so the cast to ref_count_it fixes which base it points to;
    // callers must cast back to that same type.
    if (iid == kpl::iid_ref_count || iid == kpl::iid_identity) return static_cast<kpl::ref_count_it*>(this);
    return nullptr;
}

void recording_sink_t::add(sink_event_t e) {
    // Taken here because add() still runs on the thread that made the callback.
    e.thread = current_tid();
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
}

void recording_sink_t::on_connect(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*) {
    if (reason == 0 && socket) {
        // The socket is retained before the event is recorded, so whoever sees the connect event
        // finds the socket already held. The lock must end before add(), which takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> g(m_);
        accepted.emplace_back(socket);
    }
    add({sink_event_t::connect, reason, 0, socket, {}, 0});
}

void recording_sink_t::on_connect_ex(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*,
                                     kpl::socket_ctx_t*) {
    add({sink_event_t::connect_ex, reason, 0, socket, {}, 0});
}

// A chain becomes one event with a copy of its bytes: nodes of 3 and 5 bytes give one event of 8,
// and max_node becomes at least 5.
int recording_sink_t::on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it* socket, kpl::socket_ctx_t*) {
    std::string bytes;
    for (kpl::msg_db_t* n = chain; n; n = n->next) {
        bytes.append(reinterpret_cast<const char*>(n->read_pos), n->readable());
        std::lock_guard<std::mutex> g(m_);
        if (n->readable() > max_node) max_node = n->readable();
    }
    add({sink_event_t::data, 0, 0, socket, std::move(bytes), 0});
    return 0;
}

void recording_sink_t::on_send(int reason, kpl::async_socket_it* socket) { add({sink_event_t::send, reason, 0, socket, {}, 0}); }
void recording_sink_t::on_close(int reason, kpl::async_socket_it* socket) { add({sink_event_t::close, reason, 0, socket, {}, 0}); }
void recording_sink_t::on_error(int sys_err, int user_err, kpl::async_socket_it* socket) {
    add({sink_event_t::error, sys_err, user_err, socket, {}, 0});
}

// The predicate runs with the mutex held, so it must use the list it is given; calling events() or
// count() from it would deadlock. Events recorded earlier count too.
bool recording_sink_t::wait_for(const std::function<bool(const std::vector<sink_event_t>&)>& pred, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(events_); });
}

// Returns a snapshot whose socket pointers hold no reference.
std::vector<sink_event_t> recording_sink_t::events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
}

size_t recording_sink_t::count(sink_event_t::kind_t k, kpl::async_socket_it* s) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto& e : events_) n += e.kind == k && (!s || e.socket == s);
    return n;
}

std::string recording_sink_t::data_of(kpl::async_socket_it* s) {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    for (auto& e : events_)
        if (e.kind == sink_event_t::data && e.socket == s) out += e.bytes;
    return out;
}

void recording_sink_t::close_sockets() {
    std::vector<kpl::ref_auto_ptr<kpl::async_socket_it>> v;
    {
        std::lock_guard<std::mutex> g(m_);
        // Swapping the list out lets close() run without the mutex, which a callback made during
        // the close would need. The references go when v does, after every close.
        v.swap(accepted);
    }
    for (auto& s : v) s->close(0);
}

void recording_sink_t::drop_sockets() {
    std::vector<kpl::ref_auto_ptr<kpl::async_socket_it>> v;
    {
        std::lock_guard<std::mutex> g(m_);
        // v outlives the inner block, so the sockets are released after the mutex is unlocked.
        v.swap(accepted);
    }
}

}  // namespace tp_test
