// The host RPC interface served in this process on its real endpoint, with a
// sink endpoint of our own: connect, the operations, disconnect, the caller
// check, forged and stale context handles, and the rundown of a vanished
// client.
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/host_rpc_interface.h"
#include "as/vantor/app/host_rpc_teardown.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "as/vantor/app/kqr_rpc_endpoint.h"
#include "compat/kernel/thread.h"
#include "compat/process/session.h"
#include "compat/rpc/marshal.h"
#include "compat/rpc/rpc_status.h"
#include "tests/as/vantor/app/control/host_doubles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <deque>
#include <fstream>

using namespace host_doubles;

namespace {

// The meeting client's sink, served here: records each notification.
struct sink_endpoint {
    static inline std::mutex lock;
    static inline std::vector<notification> seen;
    std::string name;

    sink_endpoint() {
        uint32_t session = 0;
        compat::process_session_id(compat::current_process_id(), session);
        name = host_rpc::sink_endpoint_name(session, compat::current_process_id());
        EXPECT_EQ(compat::rpc::use_endpoint(name), 0u);
        auto spec = std::make_shared<compat::rpc::interface_spec>();
        spec->id = host_rpc::sink_interface();
        spec->operations = {{[](compat::rpc::server_call& call) -> uint32_t {
                                 compat::rpc::marshal_writer(call.reply()).put_i32(0);
                                 return 0;
                             }},
                            {[](compat::rpc::server_call& call) -> uint32_t {
                                 compat::rpc::marshal_reader r(call.request());
                                 r.get_u32();
                                 notification n{r.get_u32(), r.get_u32(), {}};
                                 bool present = false;
                                 auto bytes = r.get_unique_bytes(present);
                                 n.data.assign(bytes.begin(), bytes.end());
                                 std::lock_guard<std::mutex> g(lock);
                                 seen.push_back(n);
                                 compat::rpc::marshal_writer(call.reply()).put_i32(0);
                                 return 0;
                             }}};
        EXPECT_EQ(compat::rpc::register_interface(spec), 0u);
    }
    ~sink_endpoint() {
        compat::rpc::unregister_interface(host_rpc::sink_interface(), false);
        compat::rpc::stop_endpoint(name);
    }
    static std::vector<notification> all() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    static bool has(uint32_t code, uint32_t value) {
        for (const auto& n : all())
            if (n.code == code && n.value == value) return true;
        return false;
    }
};

// Sessions the caller check reads, in order (caller first, then the host).
std::mutex g_sessions_lock;
std::deque<uint32_t> g_sessions;
bool scripted_session(uint32_t, uint32_t& session) {
    std::lock_guard<std::mutex> g(g_sessions_lock);
    if (g_sessions.empty()) return false;
    session = g_sessions.front();
    g_sessions.pop_front();
    return true;
}

class host_rpc_served : public ::testing::Test {
protected:
    void SetUp() override {
        install_receivers(true);
        host_set_main_window(&window_);
        sink_endpoint::seen.clear();
        uint32_t session = 0;
        ASSERT_TRUE(compat::process_session_id(compat::current_process_id(), session));
        endpoint_name_ = host_rpc::host_endpoint_name(session, compat::current_process_id());
        auto exit_event = std::make_unique<compat::process_event>();
        ASSERT_EQ(exit_event->create_unnamed(compat::reset_mode::manual, false, false), 0);
        exit_event_ = exit_event.get();
        ipc_exit_event_store(std::move(exit_event));
    }
    void TearDown() override {
        server_.stop();
        host_rpc_teardowns_wait();
        ipc_exit_event_close();
        kqr_rpc_set_session_query(nullptr);
        host_set_main_window(nullptr);
        install_receivers(false);
    }
    void serve(uint32_t allowed_pid) {
        allowed_client_register(&server_, allowed_pid);
        ASSERT_EQ(server_.serve(host_rpc_spec(), endpoint_name_, true), 0u);
        ASSERT_EQ(client_.bind(endpoint_name_), 0u);
    }
    uint32_t call(uint32_t op, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                  compat::rpc::context_handle* context) {
        return client_.call(host_rpc::host_interface(), op, request, reply, context);
    }
    uint32_t connect(compat::rpc::context_handle& context) {
        std::vector<uint8_t> request, reply;
        compat::rpc::marshal_writer(request).put_u64(1);
        return call(host_rpc::op_connect, request, reply, &context);
    }
    uint32_t call_bool(uint32_t op, const std::vector<uint8_t>& request, compat::rpc::context_handle& context,
                       bool& result) {
        std::vector<uint8_t> reply;
        const uint32_t status = call(op, request, reply, &context);
        result = status == 0 && reply.size() == 1 && reply[0] != 0;
        return status;
    }
    std::vector<uint8_t> u32(uint32_t v) {
        std::vector<uint8_t> b;
        compat::rpc::marshal_writer(b).put_u32(v);
        return b;
    }
    std::vector<uint8_t> param(uint32_t key, const void* data, uint32_t length) {
        std::vector<uint8_t> b;
        compat::rpc::marshal_writer w(b);
        w.put_u32(key);
        w.put_unique_bytes(static_cast<const uint8_t*>(data), length);
        w.put_u32(length);
        return b;
    }

    sink_endpoint sink_;
    recording_window window_;
    kqr_rpc_endpoint server_;
    compat::rpc::client_binding client_;
    std::string endpoint_name_;
    compat::process_event* exit_event_ = nullptr;
};

TEST_F(host_rpc_served, connect_drive_and_disconnect) {
    serve(compat::current_process_id());
    compat::rpc::context_handle context;
    ASSERT_EQ(connect(context), 0u);
    ASSERT_FALSE(context.is_null());
    EXPECT_TRUE(sink_endpoint::has(sink_code::host_pid, compat::current_process_id()));
    EXPECT_EQ(host_rpc_connection_count(), 1u);

    const char16_t name[] = u"Board Room";
    bool result = false;
    ASSERT_EQ(call_bool(host_rpc::op_set_param, param('0', name, sizeof name), context, result), 0u);
    EXPECT_TRUE(result);
    ASSERT_EQ(call_bool(host_rpc::op_start_sharing, u32(2), context, result), 0u);
    EXPECT_TRUE(result);
    EXPECT_TRUE(log().contains("airtune.start name=Board Room password=(none) flags=2"));
    EXPECT_TRUE(sink_endpoint::has(sink_code::sharing_started, 0x1234));

    // The window command comes back with the new window's id.
    std::vector<uint8_t> block(36, 0), request, reply;
    block[0] = 1;
    compat::rpc::marshal_writer w(request);
    w.put_counted_bytes(block);
    w.put_u32(36);
    ASSERT_EQ(call(host_rpc::op_window_command, request, reply, &context), 0u);
    compat::rpc::marshal_reader r(reply);
    EXPECT_EQ(r.get_u8(), 1);
    auto back = r.get_counted_bytes();
    ASSERT_EQ(back.size(), 36u);
    EXPECT_EQ(back[32], 7);

    // A block whose stated length disagrees with its array is refused unread.
    std::vector<uint8_t> lying;
    compat::rpc::marshal_writer lw(lying);
    lw.put_u32('2');
    lw.put_unique_bytes(block.data(), 4);
    lw.put_u32(400);
    EXPECT_EQ(call_bool(host_rpc::op_set_param, lying, context, result), compat::rpc::status_bad_stub_data);

    ASSERT_EQ(call_bool(host_rpc::op_stop_sharing, {}, context, result), 0u);
    EXPECT_TRUE(result);
    EXPECT_TRUE(log().contains("airtune.stop"));

    const compat::rpc::context_handle old = context;
    ASSERT_EQ(call_bool(host_rpc::op_disconnect, {}, context, result), 0u);
    EXPECT_TRUE(result);
    EXPECT_TRUE(context.is_null());
    EXPECT_EQ(host_rpc_connection_count(), 0u);
    // An orderly disconnect leaves the host running.
    EXPECT_FALSE(exit_event_->is_set());

    // The cleared handle and the stale one are refused before any routine.
    EXPECT_EQ(call_bool(host_rpc::op_disconnect, {}, context, result), compat::rpc::status_null_context);
    compat::rpc::context_handle stale = old;
    EXPECT_NE(call_bool(host_rpc::op_disconnect, {}, stale, result), 0u);
    EXPECT_FALSE(result);
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// A connection holds one host object: connecting again on it without a
// disconnect is refused before anything is made, so threads and host
// objects stay as they were however often it is tried.
TEST_F(host_rpc_served, connecting_again_on_a_connection_is_refused_and_costs_nothing) {
    serve(compat::current_process_id());
    compat::rpc::context_handle context;
    ASSERT_EQ(connect(context), 0u);
    ASSERT_FALSE(context.is_null());
    const int threads = thread_count();
    const std::size_t notified = sink_endpoint::all().size();
    for (int i = 0; i < 1000; ++i) {
        compat::rpc::context_handle again;
        ASSERT_EQ(connect(again), compat::rpc::status_already_exists) << i;
        ASSERT_TRUE(again.is_null());
    }
    EXPECT_EQ(host_rpc_connection_count(), 1u);
    // The run time may add workers up to its call limit; a thousand host
    // objects would add two thousand threads.
    EXPECT_LE(thread_count(), threads + static_cast<int>(compat::rpc::default_endpoint_calls));
    EXPECT_EQ(sink_endpoint::all().size(), notified);  // no 769 for a refused connect
    bool result = false;
    ASSERT_EQ(call_bool(host_rpc::op_disconnect, {}, context, result), 0u);
    EXPECT_TRUE(result);
    // Disconnected, the connection may connect again.
    ASSERT_EQ(connect(context), 0u);
    ASSERT_EQ(call_bool(host_rpc::op_disconnect, {}, context, result), 0u);
}

// A disconnect is answered before its object is down, but the next connect
// waits for every teardown queued before it: however fast a meeting client
// reconnects, host objects never pile up behind a slow teardown (here one
// held on a gate until the connect had time to overtake it).
TEST_F(host_rpc_served, a_connect_waits_for_the_objects_disconnected_before_it) {
    serve(compat::current_process_id());
    compat::rpc::context_handle context;
    ASSERT_EQ(connect(context), 0u);
    bool result = false;
    ASSERT_EQ(call_bool(host_rpc::op_disconnect, {}, context, result), 0u);
    ASSERT_TRUE(result);

    std::mutex lock;
    std::condition_variable changed;
    bool gate_open = false;
    std::atomic<bool> slow_teardown_done{false};
    host_rpc_teardown_queue([&] {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return gate_open; });
        slow_teardown_done.store(true);
    });
    std::atomic<bool> connected{false}, teardown_done_first{false};
    std::thread reconnect([&] {
        compat::rpc::context_handle again;
        const bool ok = connect(again) == 0 && !again.is_null();
        teardown_done_first.store(slow_teardown_done.load());
        connected.store(ok);
        std::vector<uint8_t> reply;
        if (ok) call(host_rpc::op_disconnect, {}, reply, &again);
    });
    compat::sleep_ms(300);
    EXPECT_FALSE(connected.load()) << "the connect overtook a teardown queued before it";
    {
        std::lock_guard<std::mutex> g(lock);
        gate_open = true;
    }
    changed.notify_all();
    reconnect.join();
    EXPECT_TRUE(connected.load());
    EXPECT_TRUE(teardown_done_first.load());
}

TEST_F(host_rpc_served, a_second_disconnect_of_the_same_object_answers_false) {
    if_vantor* host = host_rpc_connect(0, 0);  // unbound sink: 769 answers 1, the connect goes on
    ASSERT_NE(host, nullptr);
    if_vantor* copy = host;
    EXPECT_TRUE(host_rpc_disconnect(host));
    EXPECT_EQ(host, nullptr);
    EXPECT_FALSE(host_rpc_disconnect(copy));
    if_vantor* none = nullptr;
    EXPECT_FALSE(host_rpc_disconnect(none));
}

TEST_F(host_rpc_served, a_forged_context_is_refused) {
    serve(compat::current_process_id());
    compat::rpc::context_handle context;
    ASSERT_EQ(connect(context), 0u);
    compat::rpc::context_handle forged = context;
    forged.id[0] ^= 0x5a;
    bool result = true;
    EXPECT_EQ(call_bool(host_rpc::op_start_sharing, u32(0), forged, result), compat::rpc::status_invalid_handle);
    EXPECT_EQ(log().count("airtune.start"), 0u);
}

TEST_F(host_rpc_served, an_unregistered_process_is_refused_before_any_routine) {
    serve(1);  // only process 1 may call
    compat::rpc::context_handle context;
    EXPECT_EQ(connect(context), compat::rpc::status_access_denied);
    EXPECT_TRUE(context.is_null());
    EXPECT_TRUE(sink_endpoint::all().empty());
    EXPECT_EQ(host_rpc_connection_count(), 0u);
}

TEST_F(host_rpc_served, a_caller_of_another_session_is_refused) {
    {
        std::lock_guard<std::mutex> g(g_sessions_lock);
        g_sessions = {5, 6};  // the caller in session 5, the host in session 6
    }
    kqr_rpc_set_session_query(scripted_session);
    serve(compat::current_process_id());
    compat::rpc::context_handle context;
    EXPECT_EQ(connect(context), compat::rpc::status_access_denied);
    EXPECT_TRUE(sink_endpoint::all().empty());

    // The same session is admitted, and from then on without asking again.
    {
        std::lock_guard<std::mutex> g(g_sessions_lock);
        g_sessions = {6, 6};
    }
    ASSERT_EQ(connect(context), 0u);
    bool result = false;
    EXPECT_EQ(call_bool(host_rpc::op_post_flag, u32(2), context, result), 0u);
    EXPECT_TRUE(result);
    std::vector<uint8_t> reply;
    EXPECT_EQ(call(host_rpc::op_disconnect, {}, reply, &context), 0u);
}

TEST_F(host_rpc_served, a_vanished_client_is_run_down_and_the_last_one_sets_the_exit_event) {
    serve(compat::current_process_id());
    compat::rpc::context_handle first, second;
    ASSERT_EQ(connect(first), 0u);
    bool result = false;
    ASSERT_EQ(call_bool(host_rpc::op_start_sharing, u32(0), first, result), 0u);
    ASSERT_TRUE(result);

    compat::rpc::client_binding other;
    ASSERT_EQ(other.bind(endpoint_name_), 0u);
    std::vector<uint8_t> request, reply;
    compat::rpc::marshal_writer(request).put_u64(2);
    ASSERT_EQ(other.call(host_rpc::host_interface(), host_rpc::op_connect, request, reply, &second), 0u);
    EXPECT_EQ(host_rpc_connection_count(), 2u);

    // One connection goes: its context is run down, the host keeps running.
    other.unbind();
    for (int i = 0; i < 500 && host_rpc_connection_count() != 1; ++i) compat::sleep_ms(10);
    EXPECT_EQ(host_rpc_connection_count(), 1u);
    EXPECT_FALSE(exit_event_->is_set());

    // The last one goes while sharing: stopped, torn down, exit event set.
    client_.unbind();
    EXPECT_EQ(compat::wait_one(*exit_event_, 5000), compat::wait_object_0);
    EXPECT_EQ(host_rpc_connection_count(), 0u);
    EXPECT_TRUE(log().contains("airtune.stop"));
}

}  // namespace
