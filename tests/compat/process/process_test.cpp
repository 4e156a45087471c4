/*
 * Checks process handles, events shared between processes, and session ids, using real child
 * processes. The test program starts itself in a named role; the child does one small job and
 * answers through its exit code, its output or a ready signal, while the test waits on the same
 * event or on the child's end. Named events are found through files in a common folder, unnamed
 * ones are passed on as inherited descriptors. Tests wait for a child to be ready before they kill
 * it, and reap it afterwards.
 */
#include "compat/process/process_event.h"
#include "compat/process/process_handle.h"
#include "compat/process/session.h"
#include "tests/support/child_role.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

using compat::descriptor_kind;
using compat::process_event;
using compat::process_handle;
using compat::reset_mode;
using compat::wait_infinite;
using compat::wait_object_0;
using compat::wait_timeout;

// The exit code tells the parent which step failed: 10 plus the errno value for opening, 3 for
// setting. A missing event (ENOENT, 2) thus gives 12.
int child_set_named(const std::string& name) {
    process_event e;
    if (const int rc = e.open_named(name); rc != 0) return 10 + rc;
    return e.set() ? 0 : 3;
}

// The descriptor number arrives as decimal text and is valid here because the child inherited it
// under the same number.
int child_set_inherited(const std::string& fd) {
    process_event e;
    if (const int rc = e.adopt_inherited(std::stoi(fd), reset_mode::manual); rc != 0) return 10 + rc;
    return e.set() ? 0 : 3;
}

// The event is created already set, and stays held while the function waits. Ready is reported
// only after creation, so the parent can open the event at once.
int child_hold_named_set(const std::string& name) {
    process_event e;
    if (e.create_named(name, reset_mode::manual, true, false) != 0) return 2;
    test_support::child_ready();
    return test_support::child_wait_forever();
}

int child_wait_forever(const std::string&) {
    test_support::child_ready();
    return test_support::child_wait_forever();
}

// The id goes to standard output as one line, for the parent to read; exit code 2 means that the
// lookup failed.
int child_report_session(const std::string&) {
    uint32_t session = 0;
    if (!compat::process_session_id(compat::current_process_id(), session)) return 2;
    const std::string line = std::to_string(session) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    return 0;
}

// The initializer runs at program start, ahead of the tests. The names in this table must match
// those given to spawn_role.
const int roles = test_support::dispatch_child_roles({{"set_named", child_set_named},
                                                     {"set_inherited", child_set_inherited},
                                                     {"hold_named_set", child_hold_named_set},
                                                     {"wait_forever", child_wait_forever},
                                                     {"report_session", child_report_session}});

// The process id separates parallel runs and the counter separates calls within one run, as in
// "start1234-0".
std::string unique_name(const char* what) {
    static std::atomic<int> counter{0};
    return std::string(what) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool file_exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(session, a_child_shares_our_session_and_a_missing_process_has_none) {
    uint32_t mine = 0;
    ASSERT_TRUE(compat::process_session_id(compat::current_process_id(), mine));
    auto child = test_support::spawn_role("report_session");
    ASSERT_GT(child.pid(), 0);
    std::string line;
    child.read_line(line);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(line, std::to_string(mine));
    uint32_t none = 0;
    EXPECT_FALSE(compat::process_session_id(0, none));
    // This number lies above the largest process id Linux gives out, so no process can have it.
    EXPECT_FALSE(compat::process_session_id(0x7FFFFFF0u, none));
}

TEST(process_handle_test, signalled_once_the_process_ends) {
    auto child = test_support::spawn_role("wait_forever");
    ASSERT_TRUE(test_support::wait_ready(child));
    process_handle h;
    ASSERT_EQ(h.open(static_cast<uint32_t>(child.pid())), 0);
    // A timeout of 0 only asks for the state and returns at once.
    EXPECT_EQ(compat::wait_one(h, 0), wait_timeout);
    EXPECT_FALSE(h.has_ended());
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    EXPECT_EQ(compat::wait_one(h, wait_infinite), wait_object_0);
    EXPECT_EQ(compat::wait_one(h, 0), wait_object_0);  // stays signalled
    EXPECT_TRUE(h.has_ended());
    // Until it is reaped, the killed child remains as a zombie and its id still exists. Only after
    // the wait below does opening that id give ESRCH.
    const uint32_t pid = static_cast<uint32_t>(child.pid());
    child.wait();
    process_handle gone;
    EXPECT_EQ(gone.open(pid), ESRCH);
    EXPECT_EQ(gone.open(0), EINVAL);
    EXPECT_EQ(compat::wait_one(gone, 0), compat::wait_failed);
}

TEST(named_event, set_in_another_process_releases_our_wait) {
    const std::string name = unique_name("start");
    process_event e;
    // Starts as the opposite of the expected answer, so the check also shows that the call wrote
    // it.
    bool existed = true;
    ASSERT_EQ(e.create_named(name, reset_mode::manual, false, false, &existed), 0);
    EXPECT_FALSE(existed);
    EXPECT_EQ(compat::wait_one(e, 0), wait_timeout);
    auto child = test_support::spawn_role("set_named", name);
    EXPECT_EQ(compat::wait_one(e, wait_infinite), wait_object_0);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(e.is_set());  // manual reset: stays set
    EXPECT_EQ(compat::wait_one(e, 0), wait_object_0);
    ASSERT_TRUE(e.reset());
    EXPECT_EQ(compat::wait_one(e, 0), wait_timeout);
}

TEST(named_event, automatic_reset_releases_one_wait) {
    const std::string name = unique_name("auto");
    process_event a, b;
    ASSERT_EQ(a.create_named(name, reset_mode::automatic, true, false), 0);
    bool existed = false;
    // This asks for a manual, unset event but joins the existing one: both its mode and its set
    // state win over the arguments.
    ASSERT_EQ(b.create_named(name, reset_mode::manual, false, false, &existed), 0);
    EXPECT_TRUE(existed);
    EXPECT_EQ(b.mode(), reset_mode::automatic);  // the existing event keeps its own mode
    EXPECT_EQ(compat::wait_one(b, 0), wait_object_0);
    EXPECT_EQ(compat::wait_one(a, 0), wait_timeout);  // taken by the first wait
    a.set();
    a.set();  // setting a set event changes nothing
    process_event* both[] = {&a, &b};
    compat::waitable* objects[] = {both[0], both[1]};
    // Both entries stand for the same event, so the first call takes its one signal, through index
    // 0, and the second finds nothing.
    EXPECT_EQ(compat::wait_any(objects, 0), wait_object_0);
    EXPECT_EQ(compat::wait_any(objects, 0), wait_timeout);
}

TEST(named_event, names_are_checked_and_missing_or_stale_events_are_absent) {
    process_event e;
    for (const char* bad : {"", "..", "a/b", "../../etc/x"}) {
        EXPECT_EQ(e.open_named(bad), EINVAL) << bad;
        EXPECT_EQ(e.create_named(bad, reset_mode::manual, false, false), EINVAL) << bad;
    }
    EXPECT_EQ(e.open_named(unique_name("nobody")), ENOENT);

    // An event whose every holder is gone no longer exists, even though its
    // holder was killed before it could remove the file.
    const std::string name = unique_name("stale");
    auto child = test_support::spawn_role("hold_named_set", name);
    ASSERT_TRUE(test_support::wait_ready(child));
    process_event seen;
    ASSERT_EQ(seen.open_named(name), 0);
    EXPECT_TRUE(seen.is_set());
    // Our own hold must go as well, or the event would outlive the killed child.
    seen.close();
    ::kill(child.pid(), SIGKILL);
    child.wait();
    const std::string file = compat::named_event_folder() + "/m." + name;
    EXPECT_TRUE(file_exists(file));
    // The file alone does not make an event: with no holder left, opening fails although the file
    // is still there.
    EXPECT_EQ(e.open_named(name), ENOENT);
    bool existed = true;
    ASSERT_EQ(e.create_named(name, reset_mode::manual, false, false, &existed), 0);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(e.is_set());  // a new event, not the dead one's state
    e.close();
    EXPECT_FALSE(file_exists(file));  // the last holder removes it

    struct stat st{};
    ASSERT_EQ(::stat(compat::named_event_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(inherited_event, a_child_sets_the_event_it_inherited) {
    struct row {
        const char* what;
        bool named;
    } rows[] = {{"eventfd", false}, {"named", true}};
    for (const auto& r : rows) {
        process_event e;
        if (r.named) {
            ASSERT_EQ(e.create_named(unique_name("inh"), reset_mode::manual, false, true), 0);
        } else {
            ASSERT_EQ(e.create_unnamed(reset_mode::manual, false, true), 0);
        }
        // The descriptor was created as inheritable (the last argument above), so its number alone
        // is enough for the child.
        auto child = test_support::spawn_role("set_inherited", std::to_string(e.fd()));
        EXPECT_EQ(child.wait(), 0) << r.what;
        // The child has already ended, so its signal must be there without waiting.
        EXPECT_EQ(compat::wait_one(e, 0), wait_object_0) << r.what;
    }
}

TEST(inherited_event, descriptors_that_are_not_events_are_refused) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    char tmpl[] = "/tmp/vantor-fifo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The file name has the "m." prefix of a real event's file; the folder is what differs.
    const std::string fifo = std::string(tmpl) + "/m.elsewhere";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for both reading and writing does not block on Linux, though no other end is
    // open.
    const int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const int file_fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    struct row {
        const char* what;
        int fd;
        descriptor_kind kind;
    } rows[] = {
        {"pipe", pipe_fds[0], descriptor_kind::other},
        {"fifo outside the event folder", fifo_fd, descriptor_kind::other},
        {"regular file", file_fd, descriptor_kind::other},
        {"not open", 999, descriptor_kind::invalid},
        {"negative", -1, descriptor_kind::invalid},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(compat::inspect_descriptor(r.fd), r.kind) << r.what;
        process_event e;
        // Both kinds, other and invalid, get the same error. A refused descriptor still belongs to
        // the caller, which is why the test closes them itself at the end.
        EXPECT_EQ(e.adopt_inherited(r.fd, reset_mode::manual), EBADF) << r.what;
        if (r.fd >= 0 && r.fd != 999) {
            EXPECT_GE(::fcntl(r.fd, F_GETFD), 0) << r.what;  // left open
        }
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(fifo_fd);
    ::close(file_fd);
    ::unlink(fifo.c_str());
    ::rmdir(tmpl);
}

TEST(process_wait, waits_on_an_event_and_a_process_together) {
    auto child = test_support::spawn_role("wait_forever");
    ASSERT_TRUE(test_support::wait_ready(child));
    process_handle h;
    ASSERT_EQ(h.open(static_cast<uint32_t>(child.pid())), 0);
    process_event exit_event;
    ASSERT_EQ(exit_event.create_unnamed(reset_mode::manual, false, false), 0);
    // The order decides the result: the event answers as index 0, the process as index 1. With
    // only the process ended, the answer is wait_object_0 + 1.
    compat::waitable* objects[] = {&exit_event, &h};
    EXPECT_EQ(compat::wait_any(objects, 0), wait_timeout);
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(compat::wait_any(objects, wait_infinite), wait_object_0 + 1);
    exit_event.set();
    EXPECT_EQ(compat::wait_any(objects, wait_infinite), wait_object_0);  // lowest ready index
    child.wait();
}

}  // namespace
