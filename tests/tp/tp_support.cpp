#include "tests/tp/tp_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstring>

#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/thread_manager.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "compat/kernel/thread.h"
#include "tp/h/dns_provider.h"
#include <gtest/gtest.h>

extern char** environ;

namespace tp_test {

uint32_t current_tid() { return compat::current_thread_id(); }

namespace {
// Takes the runtime down at the end of the program, so that every thread
// and queue goes.
class runtime_env_t : public ::testing::Environment {
public:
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
    if (kpl::thread_wrapper_t::push_msg_wait(thread, m) != 0) m->release();
}

void worker_t::run(const std::function<void()>& fn) { run_on(thread_, fn); }

void* recording_sink_t::query(uint64_t iid) {
    if (iid == kpl::iid_ref_count || iid == kpl::iid_identity) return static_cast<kpl::ref_count_it*>(this);
    return nullptr;
}

void recording_sink_t::add(sink_event_t e) {
    e.thread = current_tid();
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
}

void recording_sink_t::on_connect(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*) {
    if (reason == 0 && socket) {
        std::lock_guard<std::mutex> g(m_);
        accepted.emplace_back(socket);
    }
    add({sink_event_t::connect, reason, 0, socket, {}, 0});
}

void recording_sink_t::on_connect_ex(int reason, kpl::async_socket_it* socket, kpl::thread_wrapper_t*,
                                     kpl::socket_ctx_t*) {
    add({sink_event_t::connect_ex, reason, 0, socket, {}, 0});
}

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

bool recording_sink_t::wait_for(const std::function<bool(const std::vector<sink_event_t>&)>& pred, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(events_); });
}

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
        v.swap(accepted);
    }
    for (auto& s : v) s->close(0);
}

void recording_sink_t::drop_sockets() {
    std::vector<kpl::ref_auto_ptr<kpl::async_socket_it>> v;
    {
        std::lock_guard<std::mutex> g(m_);
        v.swap(accepted);
    }
}

namespace {
std::string python_path() {
    const char* p = std::getenv("VANTOR_PYTHON");
    return p && *p ? p : "/usr/bin/python3";
}

pid_t spawn_with_output(const std::vector<std::string>& argv, int* out_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *out_fd = fds[0];
    return pid;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

int wait_pid(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

python_t::python_t(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{python_path(), "-u", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn_with_output(argv, &out_fd_);
}

python_t::~python_t() {
    if (pid_ > 0) wait();
}

std::string python_t::read_line() {
    for (;;) {
        const size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        char buf[512];
        const ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) {
            std::string rest;
            rest.swap(buffered_);
            return rest;
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

int python_t::wait(std::string* out) {
    if (pid_ <= 0) return -1;
    std::string rest = buffered_ + read_all(out_fd_);
    buffered_.clear();
    close(out_fd_);
    out_fd_ = -1;
    const int st = wait_pid(pid_);
    pid_ = -1;
    if (out) *out = rest;
    return st;
}

int run_program(const std::vector<std::string>& argv, std::string* out) {
    int fd = -1;
    const pid_t pid = spawn_with_output(argv, &fd);
    if (pid < 0) return -1;
    std::string o = read_all(fd);
    close(fd);
    if (out) *out = o;
    return wait_pid(pid);
}

}  // namespace tp_test
