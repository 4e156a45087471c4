// The command line of the start-up handshake and the IPC thread: options,
// events by name or by inherited descriptor, serving the endpoint, and the
// guarded exit event.
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/ipc_exit_event.h"
#include "as/vantor/app/ipc_thread.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/wait.h"
#include "compat/process/session.h"
#include "compat/rpc/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(cmdline, values_follow_the_first_exact_match) {
    const std::vector<std::string> argv = {"vantor", "-pid", "42", "-PID", "7", "-pid", "9", "-event"};
    struct row {
        const char* option;
        const char* expected;  // null: no value
    };
    const row rows[] = {{"-pid", "42"}, {"-PID", "7"}, {"-event", nullptr}, {"-evtname", nullptr}, {"pid", nullptr}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.option);
        const std::string* v = cmdline_value(argv, r.option);
        if (r.expected) {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(*v, r.expected);
        } else {
            EXPECT_EQ(v, nullptr);
        }
    }
    EXPECT_EQ(cmdline_decimal(cmdline_value(argv, "-pid")), 42u);
    const std::string odd = "12abc", huge = "99999999999";
    EXPECT_EQ(cmdline_decimal(&odd), 12u);
    EXPECT_EQ(cmdline_decimal(&huge), 0u);
    EXPECT_EQ(cmdline_decimal(nullptr), 0u);
}

std::string unique_name(const char* stem) {
    return std::string(stem) + std::to_string(::getpid()) + "-" + std::to_string(compat::current_thread_id());
}

TEST(cmdline, the_name_wins_and_an_inherited_descriptor_must_be_an_event) {
    compat::process_event named;
    const std::string name = unique_name("vantortest-start-");
    ASSERT_EQ(named.create_named(name, compat::reset_mode::manual, false, false), 0);
    compat::process_event unnamed;
    ASSERT_EQ(unnamed.create_unnamed(compat::reset_mode::manual, false, false), 0);
    const int inherited = ::dup(unnamed.fd());

    // Both given, the named event exists: the name wins, the number is ignored.
    auto a = cmdline_open_event({"vantor", "-event", std::to_string(inherited), "-evtname", name}, "-event", "-evtname");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name(), name);

    // The name names nothing: the inherited descriptor is used.
    auto b = cmdline_open_event({"vantor", "-event", std::to_string(inherited), "-evtname", name + "-gone"}, "-event",
                                "-evtname");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->fd(), inherited);
    b->set();
    EXPECT_TRUE(unnamed.is_set());

    // A descriptor that is not an event is refused and left alone.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(cmdline_open_event({"vantor", "-event", std::to_string(pipe_fds[0])}, "-event", "-evtname"), nullptr);
    EXPECT_NE(::fcntl(pipe_fds[0], F_GETFD), -1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(cmdline_open_event({"vantor", "-event", "99999999999"}, "-event", "-evtname"), nullptr);
    EXPECT_EQ(cmdline_open_event({"vantor"}, "-event", "-evtname"), nullptr);
}

// The command line taken at start-up: the by-name copy of each event is
// kept and the inherited one closed; the process id must be a number.
TEST(cmdline, taking_the_command_line_keeps_one_descriptor_per_event) {
    const std::string start_name = unique_name("vantortest-take-"), exit_name = unique_name("vantortest-leave-");
    compat::process_event start, exit_event;
    ASSERT_EQ(start.create_named(start_name, compat::reset_mode::manual, false, false), 0);
    ASSERT_EQ(exit_event.create_named(exit_name, compat::reset_mode::manual, false, false), 0);
    const int start_copy = ::dup(start.fd()), exit_copy = ::dup(exit_event.fd());
    ipc_launch launch;
    std::string error;
    ASSERT_TRUE(ipc_take_command_line({"vantor", "-event", std::to_string(start_copy), "-evtname", start_name,
                                       "-exitevent", std::to_string(exit_copy), "-exitevtname", exit_name, "-pid",
                                       "4242"},
                                      launch, error))
        << error;
    EXPECT_EQ(launch.start->name(), start_name);
    EXPECT_EQ(launch.exit->name(), exit_name);
    EXPECT_EQ(launch.client_pid, 4242u);
    EXPECT_EQ(::fcntl(start_copy, F_GETFD), -1) << "the inherited start descriptor stayed open";
    EXPECT_EQ(::fcntl(exit_copy, F_GETFD), -1) << "the inherited exit descriptor stayed open";

    EXPECT_FALSE(ipc_take_command_line({"vantor", "-evtname", start_name, "-exitevtname", exit_name, "-pid", "x"},
                                       launch, error));
    EXPECT_EQ(error, "-pid \"x\": not a process id");
    EXPECT_EQ(launch.start, nullptr);
}

TEST(ipc_thread, without_events_it_fails_at_once) {
    EXPECT_EQ(ipc_thread_proc(nullptr, {"vantor"}), ipc_e_fail);
    EXPECT_EQ(ipc_thread_proc(nullptr, {"vantor", "-evtname", unique_name("vantortest-none-")}), ipc_e_fail);
    EXPECT_FALSE(ipc_exit_event_set());
}

TEST(ipc_thread, serves_the_endpoint_until_the_exit_event_is_set) {
    const std::string start_name = unique_name("vantortest-go-"), exit_name = unique_name("vantortest-exit-");
    compat::process_event start, exit_event;
    ASSERT_EQ(start.create_named(start_name, compat::reset_mode::manual, false, false), 0);
    ASSERT_EQ(exit_event.create_named(exit_name, compat::reset_mode::manual, false, false), 0);
    const std::vector<std::string> argv = {"vantor", "-evtname", start_name, "-exitevtname", exit_name, "-pid",
                                           std::to_string(compat::current_process_id())};
    uint32_t result = 1;
    compat::thread ipc([&] { result = ipc_thread_proc(nullptr, argv); }, "test.ipc");
    ASSERT_EQ(compat::wait_one(start, 10000), compat::wait_object_0);

    uint32_t session = 0;
    ASSERT_TRUE(compat::process_session_id(compat::current_process_id(), session));
    const std::string endpoint = host_rpc::host_endpoint_name(session, compat::current_process_id());
    EXPECT_TRUE(compat::rpc::is_serving(endpoint));

    ASSERT_TRUE(exit_event.set());
    ASSERT_EQ(ipc.join(10000), compat::wait_object_0);
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(compat::rpc::is_serving(endpoint));
    // The thread closed the shared handle: nothing is signalled any more.
    EXPECT_FALSE(ipc_exit_event_set());
}

// The program shares the exit event before the IPC thread starts. A shutdown
// asked for before the thread ran (a main window that could not be created)
// must still end it at once, after it served and told the launcher.
TEST(ipc_thread, an_exit_asked_for_before_the_thread_ran_ends_it_at_once) {
    const std::string start_name = unique_name("vantortest-early-"), exit_name = unique_name("vantortest-early-exit-");
    compat::process_event start, exit_event;
    ASSERT_EQ(start.create_named(start_name, compat::reset_mode::manual, false, false), 0);
    ASSERT_EQ(exit_event.create_named(exit_name, compat::reset_mode::manual, false, false), 0);
    ipc_launch launch;
    std::string error;
    ASSERT_TRUE(ipc_take_command_line({"vantor", "-evtname", start_name, "-exitevtname", exit_name}, launch, error))
        << error;
    ipc_exit_event_store(std::move(launch.exit));
    ASSERT_TRUE(ipc_exit_event_set());  // before the thread exists

    uint32_t result = 1;
    compat::thread ipc([&] { result = ipc_thread_proc(nullptr, std::move(launch)); }, "test.ipc");
    ASSERT_EQ(ipc.join(10000), compat::wait_object_0) << "the early exit request was lost";
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(start.is_set());
    EXPECT_TRUE(exit_event.is_set());
    EXPECT_FALSE(ipc_exit_event_set()) << "the thread left the shared exit event open";
}

// A session that cannot be read ends the thread before it serves: the
// shared exit event it was handed is closed all the same (it owns it).
TEST(ipc_thread, a_thread_without_a_start_event_closes_the_shared_exit_event) {
    compat::process_event exit_event;
    ASSERT_EQ(exit_event.create_unnamed(compat::reset_mode::manual, false, false), 0);
    auto held = std::make_unique<compat::process_event>();
    ASSERT_EQ(held->adopt_inherited(::dup(exit_event.fd()), compat::reset_mode::manual), 0);
    ipc_exit_event_store(std::move(held));
    EXPECT_EQ(ipc_thread_proc(nullptr, ipc_launch{}), ipc_e_fail);
    EXPECT_FALSE(ipc_exit_event_set());
    EXPECT_FALSE(exit_event.is_set());
}

}  // namespace
