// Child processes for tests that need a second process: the test program
// starts itself again (posix_spawn of /proc/self/exe, no shell) with the
// environment variable VANTOR_TEST_ROLE naming what the child is to do and
// VANTOR_TEST_ARG its argument. Each test file lists its roles with
// dispatch_child_roles in a namespace-scope initialiser, which runs the role
// and ends the child before the tests would start.
//
// In the parent, the same call points XDG_RUNTIME_DIR at a fresh private
// folder, so that the tests' endpoints and named events never meet anybody
// else's (children inherit it).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace compat_test {

struct child_role {
    const char* name;
    int (*run)(const std::string& arg);
};

inline int dispatch_child_roles(std::initializer_list<child_role> roles) {
    const char* role = std::getenv("VANTOR_TEST_ROLE");
    if (role == nullptr) {
        // Removed again when the test program ends (its children are gone by then).
        struct private_runtime {
            std::string folder;
            ~private_runtime() {
                std::error_code ec;
                if (!folder.empty()) std::filesystem::remove_all(folder, ec);
            }
        };
        static private_runtime runtime;
        char folder[] = "/tmp/vantor-test-run-XXXXXX";
        if (::mkdtemp(folder) != nullptr) {
            runtime.folder = folder;
            ::setenv("XDG_RUNTIME_DIR", folder, 1);
        }
        return 0;
    }
    const char* arg = std::getenv("VANTOR_TEST_ARG");
    for (const auto& r : roles) {
        if (std::strcmp(r.name, role) == 0) _exit(r.run(arg != nullptr ? arg : ""));
    }
    _exit(99);
}

// Tells the parent the child is ready (one line on standard output).
inline void child_ready() { (void)!::write(STDOUT_FILENO, "ready\n", 6); }

// Blocks until killed.
inline int child_wait_forever() {
    for (;;) ::pause();
}

struct child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output

    // Reads until a line was received; false when the child ended first.
    bool wait_ready() {
        std::string line;
        char c;
        for (;;) {
            const ssize_t n = ::read(out, &c, 1);
            if (n == 1) {
                if (c == '\n') return line == "ready";
                line.push_back(c);
            } else if (n == 0 || errno != EINTR) {
                return false;
            }
        }
    }
    // Waits for the end: the exit code, or 128 + the signal.
    int wait_exit() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (out >= 0) ::close(out);
        out = -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Starts this program as a child in `role`. Descriptors without close-on-exec
// are inherited.
inline child spawn_role(const std::string& role, const std::string& arg = {}) {
    child c;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return c;
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VANTOR_TEST_", 12) != 0) env_store.emplace_back(*e);
    }
    env_store.push_back("VANTOR_TEST_ROLE=" + role);
    env_store.push_back("VANTOR_TEST_ARG=" + arg);
    std::vector<char*> env;
    for (auto& s : env_store) env.push_back(s.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return c;
    }
    c.pid = pid;
    c.out = pipe_fds[0];
    return c;
}

}  // namespace compat_test
