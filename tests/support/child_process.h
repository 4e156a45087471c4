// Child processes for tests: started with posix_spawnp from an argument
// vector (never a shell), standard streams piped, sent to /dev/null or
// inherited, and killed by their pid when the owner goes.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

enum class stream {
    inherit,  // the test program's own
    pipe,     // to or from the parent
    null,     // /dev/null
    to_out,   // standard error only: into standard output
};

struct spawn_options {
    stream in = stream::inherit;
    stream out = stream::pipe;
    stream err = stream::inherit;
    // The child's whole environment ("NAME=value"); unset: this process's.
    std::optional<std::vector<std::string>> env;
    // The child is killed when the thread that started it ends, even when the
    // test dies without running destructors (a sanitizer's report, a crash):
    // for daemons a test starts. Start such a child from the test's main
    // thread. The program runs under util-linux's setpriv, which asks the
    // kernel for the signal and then becomes the program.
    bool end_with_test = false;
};

// One child. Descriptors of the parent without close-on-exec are inherited;
// the pipes of this class never are.
class child_process {
public:
    child_process() = default;
    explicit child_process(const std::vector<std::string>& argv, const spawn_options& options = {});
    ~child_process();  // a child still running is killed (SIGKILL) and reaped
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&& other) noexcept;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes to the child's standard input (stream::pipe); false when it is gone.
    bool write_input(std::string_view data);
    void close_input();

    // The next line of standard output, without its line end. False when the
    // output ended first (`line` then holds what came without a line end) or
    // nothing came for `timeout_ms` (negative: no limit).
    bool read_line(std::string& line, int timeout_ms = -1);
    // Standard output up to its end.
    std::string read_rest();

    // True when the child has ended (then `status` as for wait()); does not block.
    bool try_wait(int* status = nullptr);
    // Waits for the end and closes the pipes: the exit code, 128 + the
    // signal that ended it, or -1 when there was no child.
    int wait();
    // Sends `sig` to the child and waits for its end.
    int stop(int sig = SIGKILL);

private:
    void close_pipes();
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

struct run_options {
    std::string input;         // fed to standard input, which then ends
    bool capture_err = false;  // standard error into run_result::err (else inherited)
    bool err_to_out = false;   // standard error into run_result::out
};

struct run_result {
    int status = -1;  // as child_process::wait(); -1 when it could not be started
    std::string out;
    std::string err;
};

// Runs a program to its end: input fed while the output is read.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

}  // namespace test_support
