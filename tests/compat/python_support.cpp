/*
 * Spawns a Python interpreter on a script held in memory and collects its standard output through
 * a pipe, and turns bytes into hex text and back. The order in the runner matters: spawn, drop the
 * write end, read to the end, then reap the child.
 */
#include "tests/compat/python_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace compat_test {

std::string run_python(const std::string& script, int* status) {
    *status = -1;
    const char* python = std::getenv("VANTOR_PYTHON");
    // A variable that is set but empty counts as unset.
    const std::string interpreter = python && *python ? python : "/usr/bin/python3";
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    // The child's standard output is already a duplicate by now, so both original ends can go.
    posix_spawn_file_actions_addclose(&actions, out_pipe[1]);
    // An argument vector, no shell in between.
    char* argv[] = {const_cast<char*>(interpreter.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, interpreter.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent still held a write end, the read loop below would never see end of file.
    close(out_pipe[1]);
    std::string out;
    if (rc == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        int wstatus = 0;
        // An exit by signal is reported as -1, like a failed spawn.
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    close(out_pipe[0]);
    return out;
}

std::string to_hex(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    // Two digits make one byte, "0aff" giving 0x0a and 0xff; a lone last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace compat_test
