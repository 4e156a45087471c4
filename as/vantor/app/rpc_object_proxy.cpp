/*
 * Starts a peer program, waits for its start event, and later asks it to leave and collects it. A
 * launch creates two named events, spawns the peer and starts a watch thread, which drops the
 * contexts of the attached objects if a connected peer ends. The full cycle is launch, end,
 * wait_exit: end signals the exit event but keeps the process id, and launch answers EBUSY until
 * wait_exit has collected the child. One mutex guards the state and is released around waits and
 * thread joins, because the watch thread takes it too.
 */
#include "as/vantor/app/rpc_object_proxy.h"

#include "as/vantor/app/kqr_random.h"
#include "compat/kernel/wait.h"
#include "compat/module/module.h"
#include "compat/paths/paths.h"
#include "compat/process/session.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

uint32_t random_u32() {
    uint32_t r = 0;
    if (!kqr_random_below(0x7fffffff, r)) r = static_cast<uint32_t>(::getpid());
    return r;
}

std::string in_program_folder(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    return compat::path_join(compat::program_folder(), program);
}

// The process id and the proxy's address separate proxies alive at the same time; the random
// number separates successive launches of one proxy. With pid 4120 and r 77 the start name begins
// "vantorpeer4120-77-".
std::string format_name(const char* format, uint32_t pid, uint32_t r, const void* self) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, "vantorpeer", static_cast<int>(pid), static_cast<int>(r), self);
    return buffer;
}

}  // namespace

// The zero timeout collects a peer that has already ended; one still running is not waited for.
rpc_object_proxy_base::~rpc_object_proxy_base() {
    end();
    wait_exit(0);
}

int rpc_object_proxy_base::launch(const std::string& peer_program, const std::vector<std::string>& extra_args,
                                  uint32_t timeout_ms) {
    const std::string program = in_program_folder(peer_program);
    std::unique_lock<std::mutex> g(lock_);
    if (peer_pid_ != 0) return EBUSY;
    connected_ = false;
    const uint32_t own = compat::current_process_id();
    const uint32_t r = random_u32();
    const std::string start_name = format_name("%s%d-%d-%p", own, r, this);
    const std::string exit_name = format_name("%s%d_rpcexit-%d-%p", own, r, this);
    if (int e = start_event_.create_named(start_name, compat::reset_mode::manual, false, true)) return e;
    if (int e = exit_event_.create_named(exit_name, compat::reset_mode::manual, false, true)) {
        start_event_.close();
        return e;
    }
    argv_ = {program,
             "-event",
             std::to_string(start_event_.fd()),
             "-pid",
             std::to_string(own),
             "-evtname",
             start_name,
             "-exitevent",
             std::to_string(exit_event_.fd()),
             "-exitevtname",
             exit_name};
    argv_.insert(argv_.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> args;
    // The pointers refer into the strings of argv_, so they are gathered after the last insertion;
    // growing the vector later could move the strings before the spawn reads them.
    for (std::string& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    int e = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ);
    // The children get the descriptors; ours need not leak into later spawns.
    ::fcntl(start_event_.fd(), F_SETFD, FD_CLOEXEC);
    ::fcntl(exit_event_.fd(), F_SETFD, FD_CLOEXEC);
    if (e != 0) {
        start_event_.close();
        exit_event_.close();
        return e;
    }
    // Recorded before the handle is opened: wait_exit goes by this id, so the child can still be
    // collected when open fails.
    peer_pid_ = static_cast<uint32_t>(pid);
    reaped_ = false;
    if (int oe = peer_.open(peer_pid_)) {
        start_event_.close();
        return oe;
    }
    // The peer's end is watched from now on; before it connects, its end
    // forgets nothing.
    watch_stop_.reset();
    watch_ = compat::thread([this] { watch_peer(); }, "vantor.peer-watch");
    // The order decides the answer: index 0, the start event, means success, index 1 means the
    // peer ended first, and other results count as a timeout. The lock is dropped for the wait so
    // that other methods can proceed.
    compat::waitable* objects[] = {&start_event_, &peer_};
    g.unlock();
    const uint32_t w = compat::wait_any(objects, timeout_ms);
    g.lock();
    start_event_.close();
    if (w == compat::wait_object_0) {
        connected_ = true;
        return 0;
    }
    return w == compat::wait_object_0 + 1 ? ECHILD : ETIMEDOUT;
}

void rpc_object_proxy_base::watch_peer() {
    compat::waitable* objects[] = {&peer_, &watch_stop_};
    if (compat::wait_any(objects, compat::wait_infinite) != compat::wait_object_0) return;
    std::lock_guard<std::mutex> g(lock_);
    if (!connected_) return;
    for (rpc_object* object : attached_) object->destroy_context();
}

// Must be called without lock_ held: watch_peer may need it to finish, and the join would then
// deadlock. Clearing watch_ turns a repeated call into a no-op.
void rpc_object_proxy_base::stop_watch() {
    if (!watch_.valid()) return;
    watch_stop_.set();
    watch_.join();
    watch_ = compat::thread();
}

void rpc_object_proxy_base::attach(rpc_object* object) {
    std::lock_guard<std::mutex> g(lock_);
    if (std::find(attached_.begin(), attached_.end(), object) == attached_.end()) attached_.push_back(object);
}

void rpc_object_proxy_base::detach(rpc_object* object) {
    std::lock_guard<std::mutex> g(lock_);
    attached_.erase(std::remove(attached_.begin(), attached_.end(), object), attached_.end());
}

void rpc_object_proxy_base::end() {
    // A peer-end step that is running finishes first.
    stop_watch();
    std::lock_guard<std::mutex> g(lock_);
    if (exit_event_.valid()) {
        // The watch is already stopped, so a peer that leaves on this signal no longer clears the
        // attached contexts.
        exit_event_.set();
        exit_event_.close();
    }
    connected_ = false;
}

bool rpc_object_proxy_base::wait_exit(uint32_t timeout_ms, int* status) {
    std::unique_lock<std::mutex> g(lock_);
    if (reaped_ || peer_pid_ == 0) return true;
    if (peer_.valid()) {
        g.unlock();
        const uint32_t w = compat::wait_one(peer_, timeout_ms);
        g.lock();
        if (w != compat::wait_object_0) return false;
    }
    // The watch sees the end before it is told to stop (the peer comes
    // first in its wait).
    g.unlock();
    stop_watch();
    g.lock();
    // Tested again because the lock was free meanwhile and another caller may have collected the
    // child; status is then left unwritten.
    if (reaped_ || peer_pid_ == 0) return true;
    int st = 0;
    // The stored word is waitpid's encoding, not the exit code: on Linux exit code 3 arrives as
    // 0x300. A failed waitpid reports 0.
    if (::waitpid(static_cast<pid_t>(peer_pid_), &st, 0) < 0) st = 0;
    if (status) *status = st;
    reaped_ = true;
    peer_.close();
    peer_pid_ = 0;
    return true;
}

bool rpc_object_proxy_base::connected() const {
    std::lock_guard<std::mutex> g(lock_);
    return connected_;
}

uint32_t rpc_object_proxy_base::peer_pid() const {
    std::lock_guard<std::mutex> g(lock_);
    return peer_pid_;
}

std::vector<std::string> rpc_object_proxy_base::command_line() const {
    std::lock_guard<std::mutex> g(lock_);
    return argv_;
}

int rpc_launch_sibling(const std::string& folder, const std::string& file_name, bool with_pid, uint32_t& pid) {
    pid = 0;
    const std::string program = compat::path_join(folder.empty() ? compat::program_folder() : folder, file_name);
    char parameter[16] = "255.0.0.0";
    // Process id 4660 becomes "00001234", nine characters with the terminator.
    if (with_pid) std::snprintf(parameter, sizeof parameter, "%08X", compat::current_process_id());
    std::string arg0 = program;
    char* args[] = {arg0.data(), parameter, nullptr};
    pid_t child = 0;
    if (const int e = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, args, environ)) return e;
    pid = static_cast<uint32_t>(child);
    return 0;
}
