/*
 * Drives the RPC run time through real client bindings and raw frames against endpoints served in
 * this process, and in two tests through child processes that get killed. Routines built by
 * make_spec record what they did in one shared state(), and the tests compare that record with the
 * statuses and replies the client saw. The rpc_test fixture registers the interface once for the
 * suite, while each of its tests resets state() and serves a fresh endpoint; tests outside the
 * fixture register what they need and undo it themselves. Rundowns happen on server threads, so
 * tests wait on state().changed before they judge the result.
 */
#include "compat/rpc/client.h"
#include "compat/rpc/endpoint_path.h"
#include "compat/rpc/marshal.h"
#include "compat/rpc/server.h"
#include "compat/rpc/wire.h"
#include "tests/compat/rpc/raw_connection.h"
#include "tests/support/child_role.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace compat::rpc;
using rpc_test_support::raw_connection;

// The test interface. Contexts are opaque tags (1, 2, ...), never pointers.
enum op : uint32_t { op_echo = 0, op_open = 1, op_use = 2, op_close = 3, op_block = 4, op_where = 5, op_where_quick = 6 };

// The name of the thread a routine runs on, as its reply.
uint32_t reply_thread_name(server_call& call) {
    // Linux limits a thread name to 15 bytes and a terminator, so 16 bytes hold any name.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    call.reply().assign(name, name + std::strlen(name));
    return status_ok;
}

// Version 1.2 matters to the bind test: a client asking for 1.0 is served, one asking for 1.3 or
// 2.2 is not.
const interface_id test_id = *interface_id::parse("6b1f0c7e-3a52-4d8e-9c41-2f7a90d3b615", 1, 2);

// The lock guards the containers, the op_block counters and the gate. The two atomics are also
// touched without it, because routines bump them from several threads at once. A condition
// variable signals both new rundowns and op_block progress, so each waiter must test its own
// predicate.
struct test_server_state {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<int> routines_run{0};
    // Starts at 1 because a null context means closed; the first open after a reset gets tag 1,
    // the second tag 2.
    std::atomic<uintptr_t> next_tag{1};
    std::vector<uintptr_t> rundowns;
    std::set<uint32_t> callers;
    // op_block
    int running = 0;
    int max_running = 0;
    int started = 0;
    bool gate_open = false;
};

// A function-local static is built on first use and its initialization is thread-safe, so server
// threads and the test thread can both call this.
test_server_state& state() {
    static test_server_state s;
    return s;
}

// Each call builds a separate spec, but the routines hold no data of their own: whatever spec they
// belong to, they count into the same state(). The operations vector is indexed by op value, so
// its size must stay one above the largest op.
std::shared_ptr<interface_spec> make_spec() {
    auto spec = std::make_shared<interface_spec>();
    spec->id = test_id;
    spec->operations.resize(7);
    spec->operations[op_where].run = reply_thread_name;
    // The last flag makes the connection's reader thread run the routine instead of a worker.
    spec->operations[op_where_quick] = {reply_thread_name, false, false, true};
    spec->operations[op_echo].run = [](server_call& call) {
        ++state().routines_run;
        {
            std::lock_guard guard(state().lock);
            state().callers.insert(call.caller().pid);
        }
        call.reply().assign(call.request().begin(), call.request().end());
        return status_ok;
    };
    spec->operations[op_open].run = [](server_call& call) {
        ++state().routines_run;
        {
            std::lock_guard guard(state().lock);
            state().callers.insert(call.caller().pid);
        }
        // The post-increment hands out the old value, so concurrent opens still get distinct tags.
        call.set_context(reinterpret_cast<void*>(state().next_tag++));
        return status_ok;
    };
    // Answers with the context's tag as an int32, which lets a test tell which context a handle
    // led to. The trailing true demands a context: a null handle is refused before the routine
    // runs.
    spec->operations[op_use] = {[](server_call& call) {
                                    ++state().routines_run;
                                    marshal_writer(call.reply()).put_i32(
                                        static_cast<int32_t>(reinterpret_cast<uintptr_t>(call.context())));
                                    return status_ok;
                                },
                                true};
    spec->operations[op_close] = {[](server_call& call) {
                                      ++state().routines_run;
                                      // Clearing the context closes it: the client gets a null
                                      // handle back and no rundown follows for that tag.
                                      call.set_context(nullptr);
                                      return status_ok;
                                  },
                                  true};
    // Parks the call until a test opens the gate, so the number of calls inside at one moment can
    // be counted.
    spec->operations[op_block].run = [](server_call&) {
        auto& s = state();
        std::unique_lock guard(s.lock);
        ++s.started;
        // The increment happens while the argument is evaluated, so the peak includes this call:
        // with 9 running, the tenth makes both values 10.
        s.max_running = std::max(s.max_running, ++s.running);
        s.changed.notify_all();
        // Waiting gives up the lock, which lets further calls enter and be counted. A call that
        // arrives after the gate opened passes straight through.
        s.changed.wait(guard, [&] { return s.gate_open; });
        --s.running;
        return status_ok;
    };
    // Runs on whichever thread ends the context, including one that is unregistering the
    // interface, so a test must not hold state().lock while it unregisters.
    spec->rundown = [](void* context) {
        std::lock_guard guard(state().lock);
        state().rundowns.push_back(reinterpret_cast<uintptr_t>(context));
        state().changed.notify_all();
    };
    return spec;
}

// The process id keeps test processes running side by side apart, and the counter separates names
// within one process: "ep" in process 4242 gives "ep4242-0", and the next call ends in "-1".
std::string unique_name(const char* what) {
    static std::atomic<int> counter{0};
    return std::string(what) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Waits (bounded) for a condition the server reaches on its own threads.
template <class Pred>
bool wait_for_state(Pred pred) {
    // The predicate runs with state().lock held, so it may read the guarded fields directly but
    // must not take the lock itself. The result is false if the condition still fails after 20
    // seconds.
    std::unique_lock guard(state().lock);
    return state().changed.wait_for(guard, std::chrono::seconds(20), pred);
}

// ---------------------------------------------------------------- children

// Binds, opens three contexts, then waits to be killed.
int child_open_three(const std::string& endpoint) {
    // The binding must outlive the wait at the end, since its connection is what keeps the three
    // contexts open. Handles going out of scope in the loop do not close them. Exit codes 2 and 3
    // tell a failed bind from a failed open.
    client_binding b;
    if (b.bind(endpoint) != 0) return 2;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> reply;
        context_handle h;
        if (b.call(test_id, op_open, {}, reply, &h) != 0 || h.is_null()) return 3;
    }
    test_support::child_ready();
    return test_support::child_wait_forever();
}

// Serves an endpoint (no interface), then waits to be killed.
int child_serve(const std::string& endpoint) {
    if (use_endpoint(endpoint) != 0) return 2;
    test_support::child_ready();
    return test_support::child_wait_forever();
}

// The initializer runs during static initialization. It has to stay below test_id, which is
// initialized earlier in the same file and which the open_three role uses.
const int roles = test_support::dispatch_child_roles({{"open_three", child_open_three}, {"serve", child_serve}});

// ---------------------------------------------------------------- fixture

class rpc_test : public ::testing::Test {
protected:
    // Registration lasts for the whole suite, so a test that unregisters test_id has to register
    // it again before it ends.
    static void SetUpTestSuite() { ASSERT_EQ(register_interface(make_spec()), status_ok); }
    static void TearDownTestSuite() { unregister_interface(test_id, true); }

    void SetUp() override {
        auto& s = state();
        std::lock_guard guard(s.lock);
        // Later assertions use absolute values, such as tags 1, 2, 3 or zero routines run, so
        // everything an earlier test left must be cleared before the new endpoint accepts calls.
        s.routines_run = 0;
        s.next_tag = 1;
        s.rundowns.clear();
        s.callers.clear();
        s.running = s.max_running = s.started = 0;
        s.gate_open = false;
        name_ = unique_name("ep");
        ASSERT_EQ(use_endpoint(name_), status_ok);
    }
    void TearDown() override { stop_endpoint(name_); }

    std::string name_;
};

TEST_F(rpc_test, echo_round_trip_and_caller_pid) {
    client_binding b;
    ASSERT_EQ(b.bind(name_), status_ok);
    const std::vector<uint8_t> request = {1, 2, 3, 250};
    std::vector<uint8_t> reply;
    EXPECT_EQ(b.call(test_id, op_echo, request, reply), status_ok);
    EXPECT_EQ(reply, request);
    std::lock_guard guard(state().lock);
    // Client and server share this process, so the caller's pid reported by the server is our own.
    EXPECT_EQ(state().callers, std::set<uint32_t>{static_cast<uint32_t>(::getpid())});
}

TEST_F(rpc_test, bind_checks_interface_id_and_version) {
    struct row {
        const char* uuid;
        uint16_t major, minor;
        uint32_t expected;
    } rows[] = {
        {"6b1f0c7e-3a52-4d8e-9c41-2f7a90d3b615", 1, 2, status_ok},
        {"6b1f0c7e-3a52-4d8e-9c41-2f7a90d3b615", 1, 0, status_ok},  // older minor is served
        {"6b1f0c7e-3a52-4d8e-9c41-2f7a90d3b615", 1, 3, status_unknown_interface},
        {"6b1f0c7e-3a52-4d8e-9c41-2f7a90d3b615", 2, 2, status_unknown_interface},
        {"6b1f0c7e-3a52-4d8e-9c41-2f7a90d3b614", 1, 2, status_unknown_interface},
    };
    for (const auto& r : rows) {
        // A new binding for each row keeps the outcome of one interface check from influencing the
        // next.
        client_binding b;
        ASSERT_EQ(b.bind(name_), status_ok);
        std::vector<uint8_t> reply;
        EXPECT_EQ(b.call(*interface_id::parse(r.uuid, r.major, r.minor), op_echo, {}, reply), r.expected)
            << r.uuid << " " << r.major << "." << r.minor;
    }
    // Only the two accepted rows reached the routine; the three refused ones were stopped before
    // it.
    EXPECT_EQ(state().routines_run, 2);
}

TEST(rpc_names, endpoint_names_from_outside_never_change_the_path) {
    client_binding b;
    for (const char* bad : {"", "..", "a/b", "../x", "a\\b", "new\nline"}) {
        EXPECT_EQ(b.bind(bad), status_invalid_endpoint_format) << bad;
        EXPECT_EQ(use_endpoint(bad), status_invalid_endpoint_format) << bad;
    }
    EXPECT_EQ(b.bind(std::string(64, 'x')), status_invalid_endpoint_format);
    // The boundary from the accepted side: 63 characters pass where 64 were refused. Nothing
    // serves this name, and bind succeeds all the same because it does not connect.
    EXPECT_EQ(b.bind(std::string(63, 'x')), status_ok);
    struct stat st{};
    ASSERT_EQ(::stat(endpoint_folder().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the owner has full access, group
    // and others have none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(rpc_test, frames_whose_lengths_disagree_are_refused) {
    raw_connection c(name_);
    ASSERT_TRUE(c.connected());
    const auto bind = wire::encode_bind(test_id);
    // The arguments are frame type, call id, body and announced length. Passing the length
    // separately from the body lets later frames announce a size they do not have. The id comes
    // back in the answer, which ties each answer to its frame.
    c.send_frame(1, 1, bind, static_cast<uint32_t>(bind.size()));
    uint32_t id = 0;
    ASSERT_EQ(c.answer_status(&id), 0);
    EXPECT_EQ(id, 1u);

    // A request whose payload length claims more, or fewer, bytes than it carries.
    for (int32_t delta : {+1, -1, +1000000}) {
        std::vector<uint8_t> body;
        marshal_writer w(body);
        w.put_u32(0);
        w.put_u32(op_echo);
        w.put_bytes(std::vector<uint8_t>(16, 0));
        // Four payload bytes follow, but the field says 5, 3 or 1000004. The outer frame length
        // stays correct, so only this inner length is wrong.
        w.put_u32(static_cast<uint32_t>(4 + delta));
        w.put_bytes(std::vector<uint8_t>{9, 9, 9, 9});
        c.send_frame(3, 7, body, static_cast<uint32_t>(body.size()));
        EXPECT_EQ(c.answer_status(&id), status_bad_stub_data) << delta;
        EXPECT_EQ(id, 7u);
    }
    // A body shorter than the fixed part of a request.
    c.send_frame(3, 8, {1, 2, 3}, 3);
    EXPECT_EQ(c.answer_status(), status_bad_stub_data);
    // A bind body of the wrong size.
    c.send_frame(1, 9, {1, 2, 3}, 3);
    EXPECT_EQ(c.answer_status(), status_bad_stub_data);
    // All the malformed bodies above were answered on one connection: a bad body costs only its
    // own call, and none reached a routine.
    EXPECT_EQ(state().routines_run, 0);

    // A frame longer than the endpoint's cap ends the connection.
    c.send_frame(3, 10, {}, default_max_frame + 1);
    // No body was sent, so the answer shows that the announced length alone is enough for refusal;
    // the server does not wait for the bytes.
    EXPECT_EQ(c.answer_status(), status_protocol_error);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(state().routines_run, 0);
}

TEST(rpc_frames, cap_is_per_endpoint_and_bad_magic_ends_the_connection) {
    // Outside the fixture there is no registration to rely on: gtest tears one suite down before
    // it starts the next.
    ASSERT_EQ(register_interface(make_spec()), status_ok);
    const std::string name = unique_name("cap");
    // The last argument is this endpoint's frame cap. A payload of 4000 bytes leaves 96 for the
    // rest of the frame and fits, while 5000 cannot.
    ASSERT_EQ(use_endpoint(name, 10, 4096), status_ok);
    client_binding b;
    ASSERT_EQ(b.bind(name), status_ok);
    std::vector<uint8_t> reply;
    EXPECT_EQ(b.call(test_id, op_echo, std::vector<uint8_t>(4000, 1), reply), status_ok);
    // Refused: the server answers 1728 and drops the connection (which the
    // client may notice first).
    const uint32_t over = b.call(test_id, op_echo, std::vector<uint8_t>(5000, 1), reply);
    EXPECT_TRUE(over == status_protocol_error || over == status_call_failed) << over;
    EXPECT_EQ(b.call(test_id, op_echo, std::vector<uint8_t>(10, 1), reply), status_ok);  // connects again
    {
        raw_connection c(name);
        // Sixteen equal bytes do not form a valid frame start. The stream has no later point to
        // pick up from, so the connection ends instead of just the call.
        c.send_raw(std::vector<uint8_t>(16, 0x41));
        EXPECT_EQ(c.answer_status(), status_protocol_error);
        EXPECT_TRUE(c.closed_by_peer());
    }
    stop_endpoint(name);
    unregister_interface(test_id, true);
}

TEST(rpc_security, refusal_reaches_the_client_as_5_before_any_routine) {
    const auto secured_id = *interface_id::parse("0f3e0e52-8c1d-4c4a-9a53-61c5dbe8e0a1", 1, 0);
    // A copy of the usual spec under another id, so its routines still count into state().
    auto spec = std::make_shared<interface_spec>(*make_spec());
    spec->id = secured_id;
    std::atomic<int> asked{0};
    std::atomic<uint32_t> allowed_pid{0};
    interface_options options;
    // The callback refers to local variables, so the interface must be unregistered before this
    // test returns. It refuses everyone at first, because allowed_pid is 0 and does not match our
    // pid.
    options.security = [&](const interface_id& id, const caller_info& caller) -> uint32_t {
        ++asked;
        EXPECT_EQ(id, secured_id);
        return caller.pid == allowed_pid ? 0u : 5u;
    };
    ASSERT_EQ(register_interface(spec, options), status_ok);
    const std::string name = unique_name("sec");
    ASSERT_EQ(use_endpoint(name), status_ok);
    // The fixture does not reset state() for this test, so counts are compared with this starting
    // value.
    const int before = state().routines_run;
    client_binding b;
    ASSERT_EQ(b.bind(name), status_ok);
    std::vector<uint8_t> reply;
    context_handle h;
    EXPECT_EQ(b.call(secured_id, op_open, {}, reply, &h), status_access_denied);
    EXPECT_TRUE(h.is_null());
    // call_int32 has no separate status to return, so a refusal shows up as guarded_call_failed.
    EXPECT_EQ(call_int32(b, secured_id, op_echo, {}), guarded_call_failed);
    EXPECT_EQ(state().routines_run, before);
    // One question for each of the two refused calls: a refusal is not remembered, which is why
    // the same binding can succeed once the pid is allowed.
    EXPECT_EQ(asked, 2);

    allowed_pid = static_cast<uint32_t>(::getpid());
    EXPECT_EQ(b.call(secured_id, op_echo, {}, reply), status_ok);
    EXPECT_EQ(state().routines_run, before + 1);
    stop_endpoint(name);
    unregister_interface(secured_id, true);
}

TEST_F(rpc_test, at_most_ten_calls_of_an_endpoint_run_at_once) {
    // Two connections to one endpoint show that the limit belongs to the endpoint. Calls 0, 3, 6,
    // 9 and 12 use the second one and the other ten use the first.
    client_binding shared, other;
    ASSERT_EQ(shared.bind(name_), status_ok);
    ASSERT_EQ(other.bind(name_), status_ok);
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 15; ++i) {
        callers.emplace_back([&, i] {
            std::vector<uint8_t> reply;
            if ((i % 3 == 0 ? other : shared).call(test_id, op_block, {}, reply) == status_ok) ++ok;
        });
    }
    ASSERT_TRUE(wait_for_state([] { return state().running == 10; }));
    // Give any eleventh call the chance to start (it must not).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard guard(state().lock);
        EXPECT_EQ(state().started, 10);
        // Opening the gate under the lock means a waiter cannot miss the change between testing
        // the predicate and going to sleep.
        state().gate_open = true;
        state().changed.notify_all();
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok, 15);
    // All 15 calls finished, yet the peak stayed at 10: the five left over started only as earlier
    // ones returned.
    EXPECT_EQ(state().max_running, 10);
    EXPECT_EQ(state().started, 15);
}

TEST_F(rpc_test, calls_from_many_threads_share_one_connection) {
    client_binding b;
    ASSERT_EQ(b.bind(name_), status_ok);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Sizes run from 1 to 400 without repeating: thread 0 sends 1 to 50 bytes, thread
                // 7 sends 351 to 400. A reply delivered to the wrong caller therefore differs in
                // length and is not counted.
                std::vector<uint8_t> request(static_cast<std::size_t>(t * 50 + i + 1), static_cast<uint8_t>(t));
                std::vector<uint8_t> reply;
                if (b.call(test_id, op_echo, request, reply) == status_ok && reply == request) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 400);
}

// A routine runs on a worker unless its operation runs on the reader: then
// its connection's reader runs it and answers, and calls of both kinds
// from many threads on one connection each get their own answer.
TEST_F(rpc_test, quick_operations_run_on_their_connections_reader) {
    client_binding b;
    ASSERT_EQ(b.bind(name_), status_ok);
    const std::pair<uint32_t, std::string> rows[] = {{op_where, "rpc.worker"}, {op_where_quick, "rpc.conn"}};
    for (const auto& [operation, thread] : rows) {
        std::vector<uint8_t> reply;
        ASSERT_EQ(b.call(test_id, operation, {}, reply), status_ok);
        EXPECT_EQ(std::string(reply.begin(), reply.end()), thread) << operation;
    }
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread alternates between the two operations, and neighbouring threads
                // begin with different ones, so worker and reader answers mix on the connection.
                const auto& [operation, thread] = rows[(t + i) % 2];
                std::vector<uint8_t> reply;
                if (b.call(test_id, operation, {}, reply) == status_ok && std::string(reply.begin(), reply.end()) == thread) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 400);
}

// A client's connection that the server closed while no call waited (its
// endpoint was stopped and served again) is found closed before the next
// call, which connects again and is answered.
TEST_F(rpc_test, a_connection_closed_while_idle_is_made_again_at_the_next_call) {
    client_binding b;
    ASSERT_EQ(b.bind(name_), status_ok);
    std::vector<uint8_t> reply;
    ASSERT_EQ(b.call(test_id, op_echo, std::vector<uint8_t>{1}, reply), status_ok);
    ASSERT_EQ(stop_endpoint(name_), status_ok);
    ASSERT_EQ(use_endpoint(name_), status_ok);
    // There was no second bind: the binding still knows the endpoint name and reconnects by
    // itself.
    EXPECT_EQ(b.call(test_id, op_echo, std::vector<uint8_t>{2}, reply), status_ok);
    EXPECT_EQ(reply, std::vector<uint8_t>{2});
}

TEST_F(rpc_test, context_handles_are_random_and_belong_to_their_connection) {
    client_binding a, b;
    ASSERT_EQ(a.bind(name_), status_ok);
    ASSERT_EQ(b.bind(name_), status_ok);
    std::vector<uint8_t> reply;
    context_handle h1, h2;
    ASSERT_EQ(a.call(test_id, op_open, {}, reply, &h1), status_ok);
    ASSERT_EQ(a.call(test_id, op_open, {}, reply, &h2), status_ok);
    ASSERT_FALSE(h1.is_null());
    ASSERT_FALSE(h2.is_null());
    int differing = 0;
    // Two random bytes agree about once in 256 times, so nearly all positions should differ,
    // whereas neighbouring counter values would usually differ in a single byte.
    for (std::size_t i = 0; i < h1.id.size(); ++i) differing += h1.id[i] != h2.id[i];
    EXPECT_GE(differing, 8);  // random ids, not a counter

    EXPECT_EQ(call_int32(a, test_id, op_use, {}, &h1), 1);
    EXPECT_EQ(call_int32(a, test_id, op_use, {}, &h2), 2);

    struct row {
        const char* what;
        client_binding& binding;
        context_handle handle;
        uint32_t expected;
    };
    context_handle forged = h1;
    // XOR with a nonzero value changes the byte whatever it held, so the forged id can't equal h1.
    forged.id[0] ^= 0x5a;
    const row rows[] = {
        {"other connection", b, h1, status_invalid_handle},
        {"forged", a, forged, status_invalid_handle},
        {"null on an operation that needs one", a, context_handle{}, status_null_context},
    };
    const int before = state().routines_run;
    for (const auto& r : rows) {
        // The call takes the handle by pointer and may write to it, so each row passes a copy.
        context_handle h = r.handle;
        EXPECT_EQ(r.binding.call(test_id, op_use, {}, reply, &h), r.expected) << r.what;
    }
    EXPECT_EQ(state().routines_run, before);

    // Closing gives a null handle back, and the old one is refused afterwards.
    context_handle closing = h1;
    ASSERT_EQ(a.call(test_id, op_close, {}, reply, &closing), status_ok);
    EXPECT_TRUE(closing.is_null());
    // A copy of the id from before the close; the call above nulled only its own copy.
    context_handle stale = h1;
    EXPECT_EQ(a.call(test_id, op_use, {}, reply, &stale), status_invalid_handle);

    // Ending a connection runs down what is still open on it: h2 only.
    a.unbind();
    // The server notices the ended connection on its own thread, so the rundown may come after
    // unbind has returned.
    ASSERT_TRUE(wait_for_state([] { return state().rundowns.size() == 1; }));
    EXPECT_EQ(state().rundowns, std::vector<uintptr_t>{2});
}

TEST_F(rpc_test, killed_client_process_gets_each_context_run_down_once) {
    auto child = test_support::spawn_role("open_three", name_);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(test_support::wait_ready(child));
    {
        std::lock_guard guard(state().lock);
        EXPECT_EQ(state().callers, std::set<uint32_t>{static_cast<uint32_t>(child.pid())});
        EXPECT_TRUE(state().rundowns.empty());
    }
    // SIGKILL leaves the child no chance to unbind or close its contexts, so the server has to act
    // on the lost connection alone.
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    // Waiting for at least three, not exactly three, lets a surplus rundown through to the
    // comparison below, where it fails the test.
    ASSERT_TRUE(wait_for_state([] { return state().rundowns.size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second rundown would show now
    std::lock_guard guard(state().lock);
    // A multiset ignores the order of the rundowns but keeps duplicates, which a plain set would
    // hide.
    std::multiset<uintptr_t> tags(state().rundowns.begin(), state().rundowns.end());
    EXPECT_EQ(tags, (std::multiset<uintptr_t>{1, 2, 3}));
}

TEST_F(rpc_test, unregistering_with_rundown_runs_down_open_contexts) {
    client_binding a;
    ASSERT_EQ(a.bind(name_), status_ok);
    std::vector<uint8_t> reply;
    context_handle h;
    ASSERT_EQ(a.call(test_id, op_open, {}, reply, &h), status_ok);
    // The check that follows does not wait: the rundown must be complete when unregistering
    // returns.
    ASSERT_EQ(unregister_interface(test_id, true), status_ok);
    {
        std::lock_guard guard(state().lock);
        EXPECT_EQ(state().rundowns, std::vector<uintptr_t>{1});
    }
    EXPECT_EQ(a.call(test_id, op_use, {}, reply, &h), status_unknown_interface);
    EXPECT_EQ(unregister_interface(test_id, true), status_unknown_interface);
    // Ending the connection is a second occasion on which the same context could be run down; the
    // final count shows that it was not.
    a.unbind();
    // Puts back the suite's registration, which later tests depend on.
    ASSERT_EQ(register_interface(make_spec()), status_ok);
    std::lock_guard guard(state().lock);
    EXPECT_EQ(state().rundowns.size(), 1u);  // nothing ran down twice
}

// A rundown that an ended connection runs on its own thread, held at a latch.
struct held_rundown {
    std::mutex lock;
    std::condition_variable changed;
    // The flags turn true in this order: the rundown sets started, the hook sets released, and the
    // rundown then sets finished.
    bool started = false, released = false, finished = false;
    bool unregister_waited = false;  // the run time's hook fired
};

// Static storage keeps the latch valid even for a rundown thread that is still using it when the
// test function leaves.
held_rundown& held() {
    static held_rundown h;
    return h;
}

// The connection of a client ends while the rundown of its context is still
// running when the interface is unregistered: unregistering waits for that
// rundown (whose objects its caller frees next) before it returns. The hook
// tells the rundown to finish only once unregistering waits for it, so the
// order is the same on every run.
TEST_F(rpc_test, unregistering_waits_for_a_rundown_already_running) {
    {
        std::lock_guard guard(held().lock);
        // The latch outlives the test, so a repeated run in the same process would otherwise begin
        // with the flags of the last one.
        held().started = held().released = held().finished = held().unregister_waited = false;
    }
    const interface_id slow_id = *interface_id::parse("0d4c7a21-58e6-4f3b-a1c9-7e2b64f0d398", 1, 0);
    auto spec = std::make_shared<interface_spec>();
    spec->id = slow_id;
    spec->operations.resize(1);
    spec->operations[0].run = [](server_call& call) {
        call.set_context(reinterpret_cast<void*>(uintptr_t{7}));
        return status_ok;
    };
    spec->rundown = [](void*) {
        held_rundown& h = held();
        std::unique_lock guard(h.lock);
        h.started = true;
        h.changed.notify_all();
        h.changed.wait(guard, [&] { return h.released; });
        h.finished = true;
        h.changed.notify_all();
    };
    ASSERT_EQ(register_interface(spec), status_ok);
    client_binding a;
    ASSERT_EQ(a.bind(name_), status_ok);
    std::vector<uint8_t> reply;
    context_handle h;
    ASSERT_EQ(a.call(slow_id, 0, {}, reply, &h), status_ok);
    // Ending the client's side makes the server start the rundown on the connection's thread,
    // where it blocks on the latch.
    a.unbind();
    {
        std::unique_lock guard(held().lock);
        // Unregistering must not begin until the rundown is under way, or the test would not cover
        // the overlap it is about.
        ASSERT_TRUE(held().changed.wait_for(guard, std::chrono::seconds(20), [] { return held().started; }));
    }
    // The hook takes the latch's lock, so this thread must have let go of it before unregistering.
    // It also supplies the only release, without which the rundown would stay blocked.
    set_rundown_wait_hook([] {
        held_rundown& w = held();
        std::lock_guard guard(w.lock);
        w.unregister_waited = true;
        w.released = true;
        w.changed.notify_all();
    });
    EXPECT_EQ(unregister_interface(slow_id, true), status_ok);
    // The hook is global to the run time, so it is cleared before other tests unregister anything.
    set_rundown_wait_hook(nullptr);
    std::unique_lock guard(held().lock);
    EXPECT_TRUE(held().unregister_waited);
    EXPECT_TRUE(held().finished) << "unregistering returned while the rundown still ran";
    // Without the wait the rundown is still held: let it end before the test does.
    held().released = true;
    held().changed.notify_all();
    EXPECT_TRUE(held().changed.wait_for(guard, std::chrono::seconds(20), [] { return held().finished; }));
}

TEST_F(rpc_test, serving_a_name_twice_in_one_process_answers_1740) {
    // A name already served by this process gets its own status; one held by another process
    // answers status_cant_create_endpoint instead.
    EXPECT_EQ(use_endpoint(name_), status_duplicate_endpoint);
    client_binding b;
    ASSERT_EQ(b.bind(name_), status_ok);
    std::vector<uint8_t> reply;
    EXPECT_EQ(b.call(test_id, op_echo, {}, reply), status_ok);  // the first one still serves
}

TEST(rpc_endpoints, live_endpoint_of_another_process_is_never_taken_stale_one_is) {
    const std::string name = unique_name("other");
    auto child = test_support::spawn_role("serve", name);
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(test_support::wait_ready(child));
    EXPECT_EQ(use_endpoint(name), status_cant_create_endpoint);
    EXPECT_FALSE(is_serving(name));
    // The child still has its endpoint: a bind reaches it (and finds no interface there).
    client_binding b;
    ASSERT_EQ(b.bind(name), status_ok);
    std::vector<uint8_t> reply;
    EXPECT_EQ(b.call(test_id, op_echo, {}, reply), status_unknown_interface);
    b.unbind();

    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // kill only sends the signal. Waiting for the child makes sure that it is gone and no longer
    // holds the socket.
    child.wait();
    std::string path;
    ASSERT_EQ(endpoint_socket_path(name, path), 0u);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);  // left behind by the killed server
    // The socket file exists but nobody listens behind it, so the name can be taken over.
    EXPECT_EQ(use_endpoint(name), status_ok);
    EXPECT_EQ(stop_endpoint(name), status_ok);
    EXPECT_NE(::lstat(path.c_str(), &st), 0);  // removed when we stopped
}

TEST(rpc_endpoints, a_file_that_is_not_our_socket_is_never_removed) {
    const std::string name = unique_name("file");
    std::string path;
    ASSERT_EQ(endpoint_socket_path(name, path), 0u);
    { std::ofstream(path) << "keep"; }
    EXPECT_EQ(use_endpoint(name), status_cant_create_endpoint);
    std::ifstream in(path);
    std::string content;
    in >> content;
    // The text survives only if the file was neither removed nor truncated by the refused attempt.
    EXPECT_EQ(content, "keep");
    ::unlink(path.c_str());
}

TEST(rpc_client, calls_to_a_dead_server_answer_minus_9999) {
    ASSERT_EQ(register_interface(make_spec()), status_ok);
    const std::string name = unique_name("dead");
    client_binding b;
    ASSERT_EQ(b.bind(name), status_ok);  // binding does not contact anybody
    std::vector<uint8_t> reply;
    EXPECT_EQ(b.call(test_id, op_echo, {}, reply), status_server_unavailable);
    // The same failure through the int32 wrapper, which replaces the status with a fixed value.
    EXPECT_EQ(call_int32(b, test_id, op_echo, {}), guarded_call_failed);

    ASSERT_EQ(use_endpoint(name), status_ok);
    std::vector<uint8_t> four;
    marshal_writer(four).put_i32(-42);
    // Echoing a marshalled int32 yields a valid int32 reply. The binding that failed before now
    // connects without another bind.
    EXPECT_EQ(call_int32(b, test_id, op_echo, four), -42);
    EXPECT_EQ(call_int32(b, test_id, op_echo, std::vector<uint8_t>{1, 2, 3}), guarded_call_failed);  // not an int32 reply
    ASSERT_EQ(stop_endpoint(name), status_ok);
    // The server stopped after a successful call, so this covers losing a connection that had
    // worked.
    EXPECT_EQ(call_int32(b, test_id, op_echo, four), guarded_call_failed);
    unregister_interface(test_id, true);
}

}  // namespace
