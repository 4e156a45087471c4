// The crash-report module of this system beside the program: child processes
// install it through the host's crash_report_install() and then crash in one
// way or another. Each crash leaves "Tarnweb-crash-<pid>.txt" in the log
// folder with the signal, the backtrace (naming the function that crashed),
// the files the host named and the memory map; the child still ends by the
// signal it got (or in the handler that was there before). A child that ends
// any other way, killed included, leaves the folder empty.
#include "as/vantor/app/crash_report.h"
#include "tests/support/child_role.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The frames the report must name: exported (the test program is linked with
// its symbols in the dynamic table), never inlined.
extern "C" __attribute__((noinline, visibility("default"))) void crash_site_null_write() {
    *reinterpret_cast<volatile int*>(uintptr_t(0x10)) = 1;
}

extern "C" __attribute__((noinline, visibility("default"))) int crash_site_deep(int depth) {
    volatile char pad[512];
    pad[0] = char(depth);
    if (depth == -1) return 0;  // never: the stack runs out first
    return crash_site_deep(depth + 1) + pad[0];
}

// Called through a pointer the compiler cannot see through, so that the call
// is not the function's last instruction and its return address stays inside.
extern "C" __attribute__((noinline, visibility("default"))) void crash_site_abort() {
    void (*volatile end)() = &std::abort;
    end();
}

extern "C" __attribute__((noinline, visibility("default"))) void crash_site_trap() { __builtin_trap(); }

extern "C" __attribute__((noinline, visibility("default"))) void crash_site_raise(int sig) { ::raise(sig); }

extern "C" __attribute__((noinline, visibility("default"))) bool crash_site_generate() {
    return crash_report_generate(true, 1234);
}

namespace {

namespace fs = std::filesystem;

void install_or_die() {
    if (!crash_report_install()) {
        std::fprintf(stderr, "crash_report_install failed\n");
        std::_Exit(90);
    }
    crash_report_add_file("/var/log/vantor-problem.log", "vantor-problem.log", "vantor log file", 3);
}

// A SIGSEGV handler that was there before the crash reporter.
void earlier_handler(int) {
    const char line[] = "earlier handler\n";
    [[maybe_unused]] ssize_t n = ::write(1, line, sizeof line - 1);
    std::_Exit(42);
}

int crash_child(const std::string& kind) {
    if (kind == "earlier") {
        struct sigaction action {};
        action.sa_handler = &earlier_handler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
    }
    install_or_die();
    if (kind == "segv" || kind == "earlier") crash_site_null_write();
    if (kind == "abort") crash_site_abort();
    if (kind == "trap") crash_site_trap();
    if (kind == "bus") crash_site_raise(SIGBUS);
    if (kind == "fpe") crash_site_raise(SIGFPE);
    if (kind == "overflow") return crash_site_deep(0);
    if (kind == "thread") {
        std::thread([] { crash_site_null_write(); }).join();
    }
    if (kind == "generate") {
        if (!crash_site_generate()) return 91;
        crash_report_uninstall();
        return 0;
    }
    if (kind == "clean") {
        crash_report_uninstall();
        return 0;
    }
    if (kind == "killed") {
        test_support::child_ready();
        return test_support::child_wait_forever();
    }
    return 92;
}

const int roles = test_support::dispatch_child_roles({{"crash", crash_child}});

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The children run without the sanitizers' own fatal-signal handlers, so
// that the signal ends them as it ends a plain build.
void without_sanitizer_handlers() {
    const std::string flags = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* old = std::getenv(name);
        const std::string value = old && *old ? std::string(old) + ":" + flags : flags;
        ::setenv(name, value.c_str(), 1);
    }
}

class crash_module : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(roles, 0);
        home_ = fs::path(::testing::TempDir()) / ("crash_module_" + std::to_string(::getpid()));
        fs::create_directories(home_);
        ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
        without_sanitizer_handlers();
        logs_ = home_ / "KTXMeetings" / "logs";
    }
    void TearDown() override { fs::remove_all(home_); }

    std::vector<fs::path> reports() const {
        std::vector<fs::path> out;
        if (!fs::exists(logs_)) return out;
        for (const auto& e : fs::directory_iterator(logs_)) out.push_back(e.path());
        return out;
    }

    fs::path home_, logs_;
};

TEST_F(crash_module, a_fatal_signal_leaves_a_report_and_still_ends_the_process) {
    struct row {
        const char* kind;
        int signal;
        const char* name;
        const char* frame;    // a function the backtrace names (or null)
        const char* address;  // the fault address line (or null)
    };
    const row rows[] = {
        {"segv", SIGSEGV, "SIGSEGV", "crash_site_null_write", "address: 0x10\n"},
        {"abort", SIGABRT, "SIGABRT", "crash_site_abort", nullptr},
        {"trap", SIGILL, "SIGILL", "crash_site_trap", nullptr},
        {"bus", SIGBUS, "SIGBUS", "crash_site_raise", nullptr},
        {"fpe", SIGFPE, "SIGFPE", "crash_site_raise", nullptr},
        {"overflow", SIGSEGV, "SIGSEGV", "crash_site_deep", nullptr},
        {"thread", SIGSEGV, "SIGSEGV", "crash_site_null_write", "address: 0x10\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        fs::remove_all(logs_);
        auto child = test_support::spawn_role("crash", r.kind);
        ASSERT_TRUE(child.started());
        const pid_t pid = child.pid();
        EXPECT_EQ(child.wait(), 128 + r.signal);
        const auto files = reports();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].filename().string(), "Tarnweb-crash-" + std::to_string(pid) + ".txt");
        EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        const std::string text = read_all(files[0]);
        EXPECT_EQ(text.rfind("=== Tarnweb 0.9.2: fatal signal\npid: " + std::to_string(pid) + "\n", 0), 0u) << text.substr(0, 3000);
        EXPECT_NE(text.find("signal: " + std::to_string(r.signal) + " (" + r.name + ")\n"), std::string::npos);
        if (r.address) {
            EXPECT_NE(text.find(r.address), std::string::npos);
        }
        EXPECT_NE(text.find("backtrace ("), std::string::npos);
        if (r.frame) {
            EXPECT_NE(text.find(std::string("(") + r.frame + "+"), std::string::npos) << text.substr(0, 3000);
        }
        EXPECT_NE(text.find("file: /var/log/vantor-problem.log (vantor-problem.log)\n"), std::string::npos);
        EXPECT_NE(text.find("memory map:\n"), std::string::npos);
        EXPECT_NE(text.find("libfaultcatch64.so"), std::string::npos) << "the map lists the module";
        EXPECT_EQ(text.size() >= 8 ? text.substr(text.size() - 8) : text, "=== end\n");
    }
}

TEST_F(crash_module, the_handler_that_was_there_before_runs_after_the_report) {
    auto child = test_support::spawn_role("crash", "earlier");
    ASSERT_TRUE(child.started());
    std::string line;
    EXPECT_TRUE(child.read_line(line, 20000));
    EXPECT_EQ(line, "earlier handler");
    EXPECT_EQ(child.wait(), 42);
    const auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(read_all(files[0]).find("crash_site_null_write"), std::string::npos);
}

TEST_F(crash_module, a_report_asked_for_by_hand_keeps_the_process) {
    auto child = test_support::spawn_role("crash", "generate");
    ASSERT_TRUE(child.started());
    const pid_t pid = child.pid();
    EXPECT_EQ(child.wait(), 0);
    const auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string(), "Tarnweb-crash-" + std::to_string(pid) + ".txt");
    const std::string text = read_all(files[0]);
    EXPECT_EQ(text.rfind("=== Tarnweb 0.9.2: report requested by hand\n", 0), 0u) << text.substr(0, 3000);
    EXPECT_NE(text.find("value: 1234\n"), std::string::npos);
    EXPECT_NE(text.find("(crash_site_generate+"), std::string::npos) << text.substr(0, 3000);
}

TEST_F(crash_module, a_process_that_ends_otherwise_leaves_no_report) {
    {
        auto child = test_support::spawn_role("crash", "clean");
        EXPECT_EQ(child.wait(), 0);
        ASSERT_TRUE(fs::is_directory(logs_)) << "the install made the log folder";
        EXPECT_TRUE(reports().empty());
    }
    // Killed: where the file system has unnamed files the report never got
    // a name; elsewhere an empty named file is all that is left.
    auto child = test_support::spawn_role("crash", "killed");
    ASSERT_TRUE(test_support::wait_ready(child));
    EXPECT_EQ(child.stop(SIGKILL), 128 + SIGKILL);
    const int probe = ::open(logs_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) {
        ::close(probe);
        EXPECT_TRUE(reports().empty());
    } else {
        for (const auto& f : reports()) EXPECT_EQ(fs::file_size(f), 0u) << f;
    }
}

}  // namespace
