/*
 * Starts programs with posix_spawnp and moves data through their standard streams. Both users go
 * through spawn: child_process keeps one child and its pipes for a step-by-step exchange, while
 * run_program takes a child to its end in one poll loop. In a child_process, a pid above 0 means a
 * child not yet reaped and a descriptor of -1 means closed. Call close_input before wait when the
 * child reads to the end of its input, because wait closes the pipes only after the child has
 * ended.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace test_support {
namespace {

// Leaves -1 behind, so a second call does nothing and cannot close a number the kernel has since
// given to another file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both ends close-on-exec; the child's end is put in place with dup2, which
// clears the flag there only. Standard input is a socket so that writing to a
// child that has gone answers EPIPE instead of raising SIGPIPE.
bool make_channel(bool for_input, int fds[2]) {
    if (for_input) return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

struct spawned {
    pid_t pid = -1;
    int in = -1;   // parent's end of standard input
    int out = -1;  // parent's end of standard output
    int err = -1;  // parent's end of standard error
};

// When argv is empty, a channel cannot be made or the start fails, the result has pid -1 and no
// open descriptors. A set pipe_err overrides options.err.
spawned spawn(const std::vector<std::string>& argv, const spawn_options& options, bool pipe_err) {
    spawned s;
    if (argv.empty()) return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int child_ends[3] = {-1, -1, -1};
    int* parent_ends[3] = {&s.in, &s.out, &s.err};
    const stream modes[3] = {options.in, options.out, pipe_err ? stream::pipe : options.err};
    bool ok = true;
    for (int fd = 0; fd < 3 && ok; ++fd) {
        switch (modes[fd]) {
        case stream::inherit:
            break;
        case stream::null:
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case stream::to_out:
            // The actions run in order and descriptor 1 was dealt with in the round before, so 2
            // copies the child's final standard output.
            if (fd == 2) posix_spawn_file_actions_adddup2(&actions, 1, 2);
            break;
        case stream::pipe: {
            int fds[2];
            if (!make_channel(fd == 0, fds)) {
                ok = false;
                break;
            }
            child_ends[fd] = fd == 0 ? fds[0] : fds[1];
            *parent_ends[fd] = fd == 0 ? fds[1] : fds[0];
            posix_spawn_file_actions_adddup2(&actions, child_ends[fd], fd);
            break;
        }
        }
    }
    // The "--" ends setpriv's own options, so what follows is taken as the program and its
    // arguments.
    static const std::vector<std::string> end_with_parent = {"setpriv", "--pdeathsig", "KILL", "--"};
    std::vector<char*> args;
    if (options.end_with_test)
        for (const auto& a : end_with_parent) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (options.env) {
        for (const auto& e : *options.env) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
    }
    // With the setpriv prefix, args[0] is setpriv: a missing program then shows as an exit status,
    // not as a failed start.
    if (ok && ::posix_spawnp(&s.pid, args[0], &actions, nullptr, args.data(),
                             options.env ? env.data() : environ) != 0) {
        s.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: with a write end still open here,
    // reading the output would never reach its end.
    for (int& fd : child_ends) close_fd(fd);
    if (s.pid <= 0) {
        close_fd(s.in);
        close_fd(s.out);
        close_fd(s.err);
    }
    return s;
}

// Blocks until the child ends. Exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137, and
// a failing waitpid gives -1.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads what is there; false at the end of the stream.
bool read_some(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        // Takes what one read delivers, so callers loop for more; it blocks while the stream is
        // open but empty.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

child_process::child_process(const std::vector<std::string>& argv, const spawn_options& options) {
    const spawned s = spawn(argv, options, false);
    pid_ = s.pid;
    in_ = s.in;
    out_ = s.out;
}

child_process::~child_process() {
    if (pid_ > 0) stop(SIGKILL);
    close_pipes();
}

child_process::child_process(child_process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

child_process& child_process::operator=(child_process&& other) noexcept {
    if (this != &other) {
        // The child held so far must be killed and reaped before its pid is overwritten.
        if (pid_ > 0) stop(SIGKILL);
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        buffered_ = std::move(other.buffered_);
    }
    return *this;
}

void child_process::close_pipes() {
    close_fd(in_);
    close_fd(out_);
    buffered_.clear();
}

bool child_process::write_input(std::string_view data) {
    while (!data.empty()) {
        if (in_ < 0) return false;
        const ssize_t n = ::send(in_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void child_process::close_input() { close_fd(in_); }

bool child_process::read_line(std::string& line, int timeout_ms) {
    for (;;) {
        // Buffered lines are served before the pipe is read: from "a\nb" the caller gets "a", and
        // "b" stays for the next call.
        const std::size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        if (out_ < 0) break;
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // After a timeout the partial line stays in buffered_, so a later call can still
            // complete it.
            line.clear();
            return false;
        }
        if (!read_some(out_, buffered_)) break;
    }
    line = std::move(buffered_);
    buffered_.clear();
    return false;
}

std::string child_process::read_rest() {
    // Starts with what read_line had read ahead, which would otherwise be missing from the result.
    std::string out = std::move(buffered_);
    buffered_.clear();
    if (out_ >= 0) {
        while (read_some(out_, out)) {
        }
    }
    return out;
}

bool child_process::try_wait(int* status) {
    if (pid_ <= 0) return false;
    int st = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs.
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    close_pipes();
    return true;
}

int child_process::wait() {
    if (pid_ <= 0) return -1;
    const int status = reap(pid_);
    // Once reaped, the pid may be given to another process, so it is forgotten before a later stop
    // could signal it. Closing the pipes also drops unread output.
    pid_ = -1;
    close_pipes();
    return status;
}

int child_process::stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return wait();
}

run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
    spawn_options spawn_opts;
    spawn_opts.in = stream::pipe;
    spawn_opts.err = options.err_to_out ? stream::to_out : stream::inherit;
    spawned s = spawn(argv, spawn_opts, options.capture_err && !options.err_to_out);
    run_result result;
    if (s.pid <= 0) return result;
    // Input, output and errors at once, so that no pipe fills up and stalls the child.
    std::string_view input = options.input;
    if (input.empty()) close_fd(s.in);
    while (s.in >= 0 || s.out >= 0 || s.err >= 0) {
        // Only open descriptors are packed into fds; owners[i] leads back to the field behind
        // entry i, so that closing it sets the field to -1 and leaves it out of the next round.
        pollfd fds[3];
        int* owners[3];
        nfds_t n = 0;
        if (s.in >= 0) fds[n] = {s.in, POLLOUT, 0}, owners[n++] = &s.in;
        if (s.out >= 0) fds[n] = {s.out, POLLIN, 0}, owners[n++] = &s.out;
        if (s.err >= 0) fds[n] = {s.err, POLLIN, 0}, owners[n++] = &s.err;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = *owners[i];
            if (&fd == &s.in) {
                // MSG_DONTWAIT keeps a large input from blocking here while the child waits for
                // its output to be read.
                const ssize_t w = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
                // EINTR and EAGAIN mean another try in the next round. Closing after the last byte
                // is what tells the child its input is over.
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) close_fd(fd);
            } else if (!read_some(fd, &fd == &s.out ? result.out : result.err)) {
                close_fd(fd);
            }
        }
    }
    close_fd(s.in);
    close_fd(s.out);
    close_fd(s.err);
    result.status = reap(s.pid);
    return result;
}

}  // namespace test_support
