// Threads: one acceptor per endpoint ("rpc.accept"), one reader per
// connection ("rpc.conn"), and up to `max_calls` workers per endpoint
// ("rpc.worker") that run the calls (a call of an operation that runs on the
// reader is run by its connection's reader). A connection's socket is non-blocking:
// its reader polls it for requests and, while answers wait in the
// connection's send queue, for room to write them; workers only append to
// that queue (writing at once what the socket takes). Lock order: the run
// time's lock, then an endpoint's, then a connection's, then its send lock;
// the routines and the rundowns run with no lock held.
#include "compat/rpc/server.h"

#include "compat/kernel/critical_section.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/thread_annotations.h"
#include "compat/kernel/unique_fd.h"
#include "compat/process/file_lock.h"
#include "compat/rpc/endpoint_path.h"
#include "compat/rpc/wire.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace compat::rpc {
namespace {

using handle_id = std::array<uint8_t, 16>;

struct registration;
struct endpoint;
void shut_down_endpoint(endpoint& ep);

// The run time of the process: its endpoints and registered interfaces.
struct runtime {
    compat::critical_section lock;
    std::condition_variable_any changed;
    std::map<std::string, std::shared_ptr<endpoint>, std::less<>> endpoints VANTOR_GUARDED_BY(lock);
    // Endpoints being stopped: their connections still end (and run down
    // their contexts) after the name is free again.
    std::vector<std::shared_ptr<endpoint>> stopping VANTOR_GUARDED_BY(lock);
    std::vector<std::shared_ptr<registration>> registrations VANTOR_GUARDED_BY(lock);
    rundown_wait_hook wait_hook VANTOR_GUARDED_BY(lock) = nullptr;

    ~runtime();
};

// The one run time; its lock is named `rt().lock` everywhere (the analysis
// matches locks by how they are named), so that the registrations' counts
// can name it too.
runtime& rt() {
    static runtime instance;
    return instance;
}

struct registration {
    std::shared_ptr<const interface_spec> spec;
    interface_options options;
    bool active VANTOR_GUARDED_BY(rt().lock) = true;
    uint32_t in_flight VANTOR_GUARDED_BY(rt().lock) = 0;
    // Rundowns of its contexts that ended connections run on their own
    // threads, counted from the moment the contexts left their connection.
    uint32_t rundowns VANTOR_GUARDED_BY(rt().lock) = 0;
};

struct context_entry {
    void* value = nullptr;
    std::shared_ptr<registration> owner;
    bool busy = false;  // a call on this handle is running
};

struct connection {
    unique_fd fd;       // non-blocking; invalid for a connection fed from memory
    unique_fd wake_fd;  // wakes the reader when answers wait
    caller_info caller;
    endpoint* ep = nullptr;  // the endpoint outlives its connections; null when fed from memory
    std::thread reader;      // assigned under the endpoint's lock

    compat::critical_section lock;
    std::condition_variable_any changed;
    std::vector<std::shared_ptr<registration>> bindings;  // touched by the reader only
    std::map<handle_id, context_entry> contexts VANTOR_GUARDED_BY(lock);
    uint32_t in_flight VANTOR_GUARDED_BY(lock) = 0;
    uint32_t opening VANTOR_GUARDED_BY(lock) = 0;  // calls running that open the connection's only context

    // Answers not yet taken by the socket, in order, from `out_sent` on.
    compat::critical_section send_lock;
    std::vector<uint8_t> out VANTOR_GUARDED_BY(send_lock);
    std::size_t out_sent VANTOR_GUARDED_BY(send_lock) = 0;
    bool dropped VANTOR_GUARDED_BY(send_lock) = false;  // the queue overflowed or the socket failed

    // Admitted: a call on it passed its interface's caller check (set once,
    // under the endpoint's lock; read by its reader without it).
    std::atomic<bool> admitted{false};
    // Its call refused admission because the endpoint's admitted
    // connections are at their limit: dropped once that answer is queued.
    std::atomic<bool> refused{false};
    std::chrono::steady_clock::time_point accepted_at;  // the reader's
    std::chrono::steady_clock::time_point last_heard;   // the reader's: bytes last came
};

struct endpoint {
    std::string name;
    std::string path;
    ino_t inode = 0;
    uint32_t max_calls = default_endpoint_calls;
    uint32_t max_frame = default_max_frame;
    uint32_t max_connections = default_endpoint_connections;  // admitted ones
    connection_timeouts timeouts;
    unique_fd listen_fd;
    unique_fd wake_fd;
    std::thread acceptor;

    compat::critical_section lock;
    std::condition_variable_any changed;
    bool closing VANTOR_GUARDED_BY(lock) = false;
    uint32_t active VANTOR_GUARDED_BY(lock) = 0;    // admitted calls, queued or running
    uint32_t admitted VANTOR_GUARDED_BY(lock) = 0;  // connections admitted and still open
    std::list<std::shared_ptr<connection>> connections VANTOR_GUARDED_BY(lock);
    std::vector<std::thread> finished VANTOR_GUARDED_BY(lock);  // readers that ended, to be joined
    std::deque<std::function<void()>> jobs VANTOR_GUARDED_BY(lock);
    std::vector<std::thread> workers VANTOR_GUARDED_BY(lock);
    uint32_t idle_workers VANTOR_GUARDED_BY(lock) = 0;
    // Wakes one idle worker for each job queued (all when closing), so that
    // neither a call's end nor a reader's news wakes every idle worker.
    std::condition_variable_any work;
};

runtime::~runtime() {
    // Endpoints still served at exit are closed, so that no thread of ours
    // outlives the run time.
    std::map<std::string, std::shared_ptr<endpoint>, std::less<>> left;
    {
        compat::section_guard guard(lock);
        left.swap(endpoints);
    }
    for (auto& [name, ep] : left) shut_down_endpoint(*ep);
}

handle_id new_handle_id(const std::map<handle_id, context_entry>& taken) {
    for (;;) {
        handle_id id{};
        std::size_t got = 0;
        while (got < id.size()) {
            const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        if (!context_handle{id}.is_null() && taken.find(id) == taken.end()) return id;
    }
}

std::atomic<log_sink> g_log_sink{nullptr};
compat::critical_section g_timeouts_lock;
connection_timeouts g_timeouts VANTOR_GUARDED_BY(g_timeouts_lock);
std::atomic<uint32_t> g_accept_backoffs{0};

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
    const log_sink sink = g_log_sink.load(std::memory_order_acquire);
    if (!sink) return;
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink(line);
}

void wake(connection& c) {
    if (!c.wake_fd.valid()) return;
    const uint64_t one = 1;
    (void)!::write(c.wake_fd.get(), &one, sizeof one);
}

// Writes what the socket takes of the queue without waiting. Under the send
// lock. False when the socket failed.
bool flush_locked(connection& c) VANTOR_REQUIRES(c.send_lock) {
    while (c.out_sent < c.out.size()) {
        const ssize_t n =
            ::send(c.fd.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.out_sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return false;
        }
    }
    if (c.out_sent == c.out.size()) {
        c.out.clear();
        c.out_sent = 0;
    } else if (c.out_sent >= c.out.size() / 2) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_sent));
        c.out_sent = 0;
    }
    return true;
}

// Drops a connection: its reader sees the socket end. Under the send lock.
void drop_locked(connection& c) VANTOR_REQUIRES(c.send_lock) {
    if (c.dropped) return;
    c.dropped = true;
    c.out.clear();
    c.out.shrink_to_fit();
    c.out_sent = 0;
    if (c.fd.valid()) ::shutdown(c.fd.get(), SHUT_RDWR);
}

// Queues one frame for the peer and writes what the socket takes now; never
// waits. A peer whose unread answers would pass the cap is dropped.
void send_frame(connection& c, wire::frame_type type, uint32_t call_id, std::span<const uint8_t> body) {
    const std::vector<uint8_t> bytes = wire::encode_frame(type, call_id, body);
    bool overflow = false;
    {
        compat::section_guard guard(c.send_lock);
        if (c.dropped) return;
        const std::size_t waiting = c.out.size() - c.out_sent;
        if (waiting > 0 && waiting + bytes.size() > connection_send_cap) {
            overflow = true;
            drop_locked(c);
        } else {
            c.out.insert(c.out.end(), bytes.begin(), bytes.end());
            if (!c.fd.valid()) return;  // fed from memory: the caller takes the bytes
            if (!flush_locked(c)) {
                drop_locked(c);
                return;
            }
            if (c.out.empty()) return;
        }
    }
    if (overflow) {
        log_line("rpc: process %u does not read its answers (%zu bytes waiting); connection closed", c.caller.pid,
                 connection_send_cap);
        return;
    }
    wake(c);
}

void respond(connection& c, uint32_t call_id, uint32_t status, const context_handle& ctx,
             std::span<const uint8_t> payload) {
    const auto body = wire::encode_response(status, ctx, payload);
    send_frame(c, wire::frame_type::response, call_id, body);
}

// Admits the connection of a call that passed its caller check; false (the
// connection is then dropped) when the endpoint's admitted connections are
// at their limit.
bool admit(connection& c) {
    if (c.admitted.load(std::memory_order_acquire)) return true;
    if (c.ep == nullptr) {  // fed from memory
        c.admitted.store(true, std::memory_order_release);
        return true;
    }
    endpoint& ep = *c.ep;
    compat::section_guard guard(ep.lock);
    if (c.admitted.load(std::memory_order_acquire)) return true;
    if (ep.admitted >= ep.max_connections) {
        log_line("rpc: %s: %u connections admitted; one more from process %u closed", ep.name.c_str(), ep.admitted,
                 c.caller.pid);
        c.refused.store(true, std::memory_order_release);
        return false;
    }
    ++ep.admitted;
    c.admitted.store(true, std::memory_order_release);
    return true;
}

// Runs one admitted call on a worker thread.
void run_call(const std::shared_ptr<connection>& c, const std::shared_ptr<registration>& reg, uint32_t call_id,
              const wire::frame& f) {
    wire::request_view req;
    wire::decode_request(f.body, req);  // checked by the reader already
    uint32_t status = status_ok;
    {
        compat::section_guard guard(rt().lock);
        if (reg->active) {
            ++reg->in_flight;
        } else {
            status = status_unknown_interface;
        }
    }
    const bool counted = status == status_ok;
    context_handle out_ctx;
    std::vector<uint8_t> reply;
    if (status == status_ok) {
        const interface_spec& spec = *reg->spec;
        const bool has_handle = !req.context.is_null();
        void* value = nullptr;
        bool opening = false;
        if (req.operation >= spec.operations.size() || !spec.operations[req.operation].run) {
            status = status_procnum_out_of_range;
        } else if (reg->options.security && reg->options.security(spec.id, c->caller) != 0) {
            status = status_access_denied;
        } else if (!admit(*c)) {
            status = status_out_of_resources;
        } else if (!has_handle && spec.operations[req.operation].needs_context) {
            status = status_null_context;
        } else if (!has_handle && spec.operations[req.operation].opens_only_context) {
            compat::section_guard guard(c->lock);
            const bool holds = std::any_of(c->contexts.begin(), c->contexts.end(),
                                           [&](const auto& entry) { return entry.second.owner == reg; });
            if (holds || c->opening > 0) {
                status = status_already_exists;
            } else {
                ++c->opening;
                opening = true;
            }
        } else if (has_handle) {
            compat::section_guard guard(c->lock);
            for (;;) {
                auto it = c->contexts.find(req.context.id);
                if (it == c->contexts.end() || it->second.owner != reg) {
                    status = status_invalid_handle;
                    break;
                }
                if (!it->second.busy) {
                    it->second.busy = true;
                    value = it->second.value;
                    break;
                }
                c->changed.wait(c->lock);
            }
        }
        if (status == status_ok) {
            server_call call(req.operation, c->caller, req.payload, value);
            status = spec.operations[req.operation].run(call);
            reply = std::move(call.reply());
            compat::section_guard guard(c->lock);
            if (has_handle) {
                auto it = c->contexts.find(req.context.id);
                if (it != c->contexts.end()) {
                    it->second.busy = false;
                    if (call.context_set() && call.context() == nullptr) {
                        c->contexts.erase(it);
                    } else {
                        if (call.context_set()) it->second.value = call.context();
                        out_ctx = req.context;
                    }
                }
                c->changed.notify_all();
            } else if (call.context_set() && call.context() != nullptr) {
                const handle_id id = new_handle_id(c->contexts);
                c->contexts.emplace(id, context_entry{call.context(), reg, false});
                out_ctx.id = id;
            }
            if (opening) --c->opening;
        }
    }
    if (counted) {
        compat::section_guard guard(rt().lock);
        --reg->in_flight;
        rt().changed.notify_all();
    }
    if (status != status_ok) reply.clear();
    respond(*c, call_id, status, out_ctx, reply);
    if (c->refused.load(std::memory_order_acquire)) {
        compat::section_guard guard(c->send_lock);
        if (!c->dropped) flush_locked(*c);
        drop_locked(*c);
    }
    {
        compat::section_guard guard(c->lock);
        --c->in_flight;
        c->changed.notify_all();
    }
    if (c->ep == nullptr) return;  // fed from memory: no endpoint counts the call
    endpoint& ep = *c->ep;
    compat::section_guard guard(ep.lock);
    --ep.active;
    ep.changed.notify_all();
}

void worker_loop(endpoint& ep) {
    set_current_thread_name("rpc.worker");
    compat::section_guard guard(ep.lock);
    for (;;) {
        ++ep.idle_workers;
        while (ep.jobs.empty() && !ep.closing) ep.work.wait(ep.lock);
        --ep.idle_workers;
        if (ep.jobs.empty()) return;  // closing, nothing left to run
        auto job = std::move(ep.jobs.front());
        ep.jobs.pop_front();
        ep.lock.unlock();
        job();
        ep.lock.lock();
    }
}

// Binds the interface a client asks for: the status and the binding index.
std::pair<uint32_t, uint32_t> bind_interface(connection& c, const wire::frame& f) {
    interface_id wanted;
    if (!wire::decode_bind(f.body, wanted)) return {status_bad_stub_data, 0};
    std::shared_ptr<registration> found;
    {
        compat::section_guard guard(rt().lock);
        for (const auto& reg : rt().registrations) {
            if (reg->active && reg->spec->id.accepts(wanted)) found = reg;
        }
    }
    if (!found) return {status_unknown_interface, 0};
    for (std::size_t i = 0; i < c.bindings.size(); ++i) {
        if (c.bindings[i] == found) return {status_ok, static_cast<uint32_t>(i)};
    }
    if (c.bindings.size() >= 16) return {status_out_of_resources, 0};
    c.bindings.push_back(found);
    return {status_ok, static_cast<uint32_t>(c.bindings.size() - 1)};
}

void run_down(std::map<handle_id, context_entry>& contexts) {
    for (auto& [id, entry] : contexts) {
        if (entry.owner->spec->rundown) entry.owner->spec->rundown(entry.value);
    }
    contexts.clear();
}

// Whether the reader runs a call of `operation` itself (an operation out of
// range is refused at once, there too).
bool on_reader(const registration& reg, uint32_t operation) {
    const auto& operations = reg.spec->operations;
    return operation >= operations.size() || operations[operation].runs_on_reader;
}

// Handles one frame that arrived on `c`. False when the connection is to end.
bool handle_frame(const std::shared_ptr<connection>& c, wire::frame& f) {
    if (f.type == wire::frame_type::bind) {
        const auto [status, index] = bind_interface(*c, f);
        const auto body = wire::encode_bind_ack(status, index);
        send_frame(*c, wire::frame_type::bind_ack, f.call_id, body);
        return true;
    }
    if (f.type != wire::frame_type::request) {
        respond(*c, f.call_id, status_protocol_error, {}, {});
        return false;
    }
    wire::request_view req;
    if (!wire::decode_request(f.body, req)) {
        respond(*c, f.call_id, status_bad_stub_data, {}, {});
        return true;
    }
    if (req.binding >= c->bindings.size()) {
        respond(*c, f.call_id, status_unknown_interface, {}, {});
        return true;
    }
    auto reg = c->bindings[req.binding];
    const uint32_t call_id = f.call_id;
    {
        compat::section_guard cguard(c->lock);
        ++c->in_flight;
    }
    if (c->ep == nullptr) {
        run_call(c, reg, call_id, f);  // fed from memory: in order, at once
        return true;
    }
    endpoint& ep = *c->ep;
    {
        compat::section_guard guard(ep.lock);
        while (ep.active >= ep.max_calls && !ep.closing) ep.changed.wait(ep.lock);
        if (ep.closing) {
            compat::section_guard cguard(c->lock);
            --c->in_flight;
            c->changed.notify_all();
            return false;
        }
        ++ep.active;
        if (!on_reader(*reg, req.operation)) {
            auto shared = std::make_shared<wire::frame>(std::move(f));
            ep.jobs.emplace_back([c, reg, call_id, shared] { run_call(c, reg, call_id, *shared); });
            if (ep.idle_workers == 0 && ep.workers.size() < ep.max_calls) {
                ep.workers.emplace_back(worker_loop, std::ref(ep));
            }
            ep.work.notify_one();
            return true;
        }
    }
    // Answered from here: one thread wakes for the request, none for the
    // answer (run_call gives the endpoint's slot back).
    run_call(c, reg, call_id, f);
    return true;
}

// Feeds received bytes to the connection's parser and handles what they
// complete. False when the connection is to end.
bool take_bytes(const std::shared_ptr<connection>& c, wire::frame_parser& parser, std::span<const uint8_t> bytes) {
    std::vector<wire::frame> frames;
    const uint32_t rc = parser.feed(bytes, frames);
    for (auto& f : frames) {
        if (!handle_frame(c, f)) return false;
    }
    if (rc != status_ok) {
        // The framing is lost: tell the caller why, then drop the connection.
        respond(*c, parser.refused_call_id(), status_protocol_error, {}, {});
        return false;
    }
    return true;
}

// Waits for the connection's calls, then runs down its contexts. No call
// starts on it any more (its frames are no longer read).
void finish_connection(connection& c) {
    {
        compat::section_guard guard(c.lock);
        while (c.in_flight != 0) c.changed.wait(c.lock);
    }
    // The contexts leave the connection and are counted as running rundowns
    // in one step: unregistering their interface either finds them still on
    // the connection or waits for their rundowns here.
    std::map<handle_id, context_entry> left;
    {
        compat::section_guard rguard(rt().lock);
        compat::section_guard guard(c.lock);
        left.swap(c.contexts);
        for (const auto& [id, entry] : left) ++entry.owner->rundowns;
    }
    for (auto& [id, entry] : left) {
        if (entry.owner->spec->rundown) entry.owner->spec->rundown(entry.value);
        compat::section_guard rguard(rt().lock);
        --entry.owner->rundowns;
        rt().changed.notify_all();
    }
}

// How long the reader may sleep before the connection's time is up: until
// the end of the handshake while it is not admitted, until the end of the
// idle time while it is admitted, holds no context and runs no call;
// otherwise for ever (-1). 0: its time is up.
int time_left_ms(connection& c, const endpoint& ep) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    steady_clock::time_point deadline;
    if (!c.admitted.load(std::memory_order_acquire)) {
        deadline = c.accepted_at + milliseconds(ep.timeouts.handshake_ms);
    } else {
        compat::section_guard guard(c.lock);
        if (!c.contexts.empty() || c.in_flight > 0 || ep.timeouts.idle_ms == 0) return -1;
        deadline = c.last_heard + milliseconds(ep.timeouts.idle_ms);
    }
    if (deadline <= now) return 0;
    // Rounded up, so that a wake-up never comes before the deadline.
    return static_cast<int>(std::min<int64_t>(duration_cast<milliseconds>(deadline - now).count() + 1, INT32_MAX));
}

void reader_loop(const std::shared_ptr<connection>& c) {
    set_current_thread_name("rpc.conn");
    endpoint& ep = *c->ep;
    wire::frame_parser parser(ep.max_frame);
    std::vector<uint8_t> chunk(64 * 1024);
    c->accepted_at = c->last_heard = std::chrono::steady_clock::now();
    for (;;) {
        bool want_out;
        {
            compat::section_guard guard(c->send_lock);
            if (c->dropped) break;
            want_out = c->out_sent < c->out.size();
        }
        const int wait_ms = time_left_ms(*c, ep);
        if (wait_ms == 0) {
            log_line(c->admitted.load(std::memory_order_acquire)
                         ? "rpc: %s: a connection of process %u idle too long; closed"
                         : "rpc: %s: a connection of process %u not admitted in time; closed",
                     ep.name.c_str(), c->caller.pid);
            break;
        }
        pollfd fds[2] = {{c->fd.get(), static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                         {c->wake_fd.get(), POLLIN, 0}};
        if (::poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) {
            uint64_t count;
            (void)!::read(c->wake_fd.get(), &count, sizeof count);
        }
        if ((fds[0].revents & POLLOUT) != 0) {
            compat::section_guard guard(c->send_lock);
            if (!flush_locked(*c)) drop_locked(*c);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(c->fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        c->last_heard = std::chrono::steady_clock::now();
        if (!take_bytes(c, parser, {chunk.data(), static_cast<std::size_t>(n)})) {
            // Last answers (the refusal, say) go out if the socket takes them now.
            compat::section_guard guard(c->send_lock);
            if (!c->dropped) flush_locked(*c);
            break;
        }
    }

    ::shutdown(c->fd.get(), SHUT_RDWR);
    {
        compat::section_guard guard(c->send_lock);
        drop_locked(*c);
    }
    finish_connection(*c);

    compat::section_guard guard(ep.lock);
    if (c->admitted.load(std::memory_order_acquire)) --ep.admitted;
    ep.finished.push_back(std::move(c->reader));
    ep.connections.remove(c);
    ep.changed.notify_all();
}

void join_finished(endpoint& ep) {
    std::vector<std::thread> done;
    {
        compat::section_guard guard(ep.lock);
        done.swap(ep.finished);
    }
    for (auto& t : done) t.join();
}

// Pauses after the process or the system ran out of descriptors: 50 ms,
// doubling to 1 s while accepting keeps failing; false when the endpoint is
// closing meanwhile.
bool back_off(endpoint& ep, uint32_t& pause_ms) {
    pause_ms = pause_ms == 0 ? 50 : std::min<uint32_t>(pause_ms * 2, 1000);
    g_accept_backoffs.fetch_add(1, std::memory_order_relaxed);
    pollfd wake{ep.wake_fd.get(), POLLIN, 0};
    return ::poll(&wake, 1, static_cast<int>(pause_ms)) == 0 || (wake.revents == 0);
}

void accept_loop(endpoint& ep) {
    set_current_thread_name("rpc.accept");
    uint32_t pause_ms = 0;
    for (;;) {
        pollfd fds[2] = {{ep.listen_fd.get(), POLLIN, 0}, {ep.wake_fd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        join_finished(ep);
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(ep.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (pause_ms == 0) log_line("rpc: %s: out of descriptors; accepting pauses", ep.name.c_str());
                if (!back_off(ep, pause_ms)) return;
            }
            continue;
        }
        pause_ms = 0;
        unique_fd owned(fd);
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only processes of our own user get a connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
            cred.uid != ::geteuid()) {
            continue;
        }
        auto c = std::make_shared<connection>();
        c->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!c->wake_fd.valid()) {
            if (!back_off(ep, pause_ms)) return;
            continue;
        }
        c->fd = std::move(owned);
        c->caller = caller_info{static_cast<uint32_t>(cred.pid), cred.uid, cred.gid};
        c->ep = &ep;
        compat::section_guard guard(ep.lock);
        if (ep.closing) return;
        // Connections not admitted yet have a place of their own, as many as
        // admitted ones may: when those are taken, the oldest gives its
        // place to the newcomer (a peer that never completes its handshake
        // cannot keep the meeting client out).
        if (ep.connections.size() - ep.admitted >= ep.max_connections) {
            for (auto& old : ep.connections) {
                if (old->admitted.load(std::memory_order_acquire)) continue;
                log_line("rpc: %s: %zu connections open, %u admitted; the oldest not admitted (process %u) closed",
                         ep.name.c_str(), ep.connections.size(), ep.admitted, old->caller.pid);
                compat::section_guard send_guard(old->send_lock);
                drop_locked(*old);
                break;
            }
        }
        ep.connections.push_back(c);
        c->reader = std::thread(reader_loop, c);
    }
}

void shut_down_endpoint(endpoint& ep) {
    {
        compat::section_guard guard(ep.lock);
        ep.closing = true;
        ep.changed.notify_all();
        ep.work.notify_all();
    }
    const uint64_t one = 1;
    (void)!::write(ep.wake_fd.get(), &one, sizeof one);
    if (ep.acceptor.joinable()) ep.acceptor.join();
    // Remove our socket file, unless somebody else's has replaced it since.
    struct stat st{};
    if (::lstat(ep.path.c_str(), &st) == 0 && st.st_ino == ep.inode) ::unlink(ep.path.c_str());
    ep.listen_fd.reset();
    {
        compat::section_guard guard(ep.lock);
        for (auto& c : ep.connections) ::shutdown(c->fd.get(), SHUT_RDWR);
        while (!ep.connections.empty()) ep.changed.wait(ep.lock);
    }
    join_finished(ep);
    std::vector<std::thread> workers;
    {
        compat::section_guard guard(ep.lock);
        workers.swap(ep.workers);
        ep.work.notify_all();
    }
    for (auto& t : workers) t.join();
}

// Whether a server listens on the socket file at `path`. The probe never
// waits: a server whose backlog is full counts as alive too.
bool server_alive(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return true;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return true;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    return errno != ECONNREFUSED;
}

// Binds the listening socket at `path`, taking over a stale socket file.
uint32_t bind_listener(const std::string& path, unique_fd& out, ino_t& inode) {
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return status_out_of_resources;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    if (::bind(fd.get(), sa, sizeof addr) != 0) {
        if (errno != EADDRINUSE) return status_cant_create_endpoint;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            return status_cant_create_endpoint;  // not a socket of ours: never touched
        }
        if (server_alive(path)) return status_cant_create_endpoint;
        ::unlink(path.c_str());  // stale: its server is gone
        if (::bind(fd.get(), sa, sizeof addr) != 0) return status_cant_create_endpoint;
    }
    ::chmod(path.c_str(), 0600);
    struct stat st{};
    if (::listen(fd.get(), 64) != 0 || ::lstat(path.c_str(), &st) != 0) {
        ::unlink(path.c_str());
        return status_cant_create_endpoint;
    }
    inode = st.st_ino;
    out = std::move(fd);
    return status_ok;
}

// Runs down, on this thread, every context of `reg` still open on a
// connection of `endpoints`.
void run_down_on_connections(const std::vector<std::shared_ptr<endpoint>>& endpoints,
                             const std::shared_ptr<registration>& reg) {
    for (const auto& ep : endpoints) {
        std::vector<std::shared_ptr<connection>> connections;
        {
            compat::section_guard guard(ep->lock);
            connections.assign(ep->connections.begin(), ep->connections.end());
        }
        for (const auto& c : connections) {
            std::map<handle_id, context_entry> owned;
            {
                compat::section_guard guard(c->lock);
                for (auto it = c->contexts.begin(); it != c->contexts.end();) {
                    if (it->second.owner == reg) {
                        owned.insert(c->contexts.extract(it++));
                    } else {
                        ++it;
                    }
                }
            }
            run_down(owned);
        }
    }
}

}  // namespace

uint32_t use_endpoint(std::string_view name, uint32_t max_calls, uint32_t max_frame, uint32_t max_connections) {
    std::string path;
    if (const uint32_t rc = endpoint_socket_path(name, path); rc != status_ok) return rc;
    compat::section_guard guard(rt().lock);
    if (rt().endpoints.find(name) != rt().endpoints.end()) return status_duplicate_endpoint;
    // Other processes check and take names under the same folder lock.
    file_lock folder(endpoint_folder(), lock_kind::exclusive);
    if (!folder.locked()) return status_cant_create_endpoint;
    auto ep = std::make_shared<endpoint>();
    ep->name = std::string(name);
    ep->path = path;
    ep->max_calls = max_calls == 0 ? default_endpoint_calls : max_calls;
    ep->max_frame = max_frame;
    ep->max_connections = max_connections == 0 ? default_endpoint_connections : max_connections;
    {
        compat::section_guard timeouts_guard(g_timeouts_lock);
        ep->timeouts = g_timeouts;
    }
    ep->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ep->wake_fd.valid()) return status_out_of_resources;
    if (const uint32_t rc = bind_listener(path, ep->listen_fd, ep->inode); rc != status_ok) return rc;
    ep->acceptor = std::thread(accept_loop, std::ref(*ep));
    rt().endpoints.emplace(ep->name, ep);
    return status_ok;
}

std::size_t remove_stale_endpoints() {
    const std::string folder = endpoint_folder();
    if (folder.empty()) return 0;
    // Names are checked and taken under the same lock (see use_endpoint).
    file_lock lock(folder, lock_kind::exclusive);
    if (!lock.locked()) return 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = folder + "/" + e->d_name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (!server_alive(path) && ::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

uint32_t stop_endpoint(std::string_view name) {
    std::shared_ptr<endpoint> ep;
    {
        compat::section_guard guard(rt().lock);
        auto it = rt().endpoints.find(name);
        if (it == rt().endpoints.end()) return status_no_endpoint_found;
        ep = it->second;
        rt().endpoints.erase(it);
        rt().stopping.push_back(ep);
    }
    shut_down_endpoint(*ep);
    compat::section_guard guard(rt().lock);
    std::erase(rt().stopping, ep);
    return status_ok;
}

bool is_serving(std::string_view name) {
    compat::section_guard guard(rt().lock);
    return rt().endpoints.find(name) != rt().endpoints.end();
}

uint32_t register_interface(std::shared_ptr<const interface_spec> spec, interface_options options) {
    if (!spec) return status_invalid_parameter;
    compat::section_guard guard(rt().lock);
    for (const auto& reg : rt().registrations) {
        if (reg->spec->id.uuid == spec->id.uuid && reg->spec->id.major == spec->id.major) {
            return reg->spec == spec ? status_ok : status_already_registered;
        }
    }
    auto reg = std::make_shared<registration>();
    reg->spec = std::move(spec);
    reg->options = std::move(options);
    rt().registrations.push_back(std::move(reg));
    return status_ok;
}

uint32_t unregister_interface(const interface_id& id, bool rundown_contexts) {
    std::shared_ptr<registration> reg;
    std::vector<std::shared_ptr<endpoint>> endpoints;
    {
        compat::section_guard guard(rt().lock);
        auto it = std::find_if(rt().registrations.begin(), rt().registrations.end(), [&](const auto& x) {
            return x->spec->id.uuid == id.uuid && x->spec->id.major == id.major;
        });
        if (it == rt().registrations.end()) return status_unknown_interface;
        reg = *it;
        rt().registrations.erase(it);
        reg->active = false;
        while (reg->in_flight != 0) rt().changed.wait(rt().lock);
        for (const auto& [name, ep] : rt().endpoints) endpoints.push_back(ep);
        endpoints.insert(endpoints.end(), rt().stopping.begin(), rt().stopping.end());
    }
    if (rundown_contexts) run_down_on_connections(endpoints, reg);
    // Rundowns that ended connections started before are waited for too:
    // once this returns, nothing of the interface runs any more.
    compat::section_guard guard(rt().lock);
    if (reg->rundowns > 0 && rt().wait_hook) rt().wait_hook();
    while (reg->rundowns != 0) rt().changed.wait(rt().lock);
    return status_ok;
}

void set_rundown_wait_hook(rundown_wait_hook hook) {
    compat::section_guard guard(rt().lock);
    rt().wait_hook = hook;
}

void set_connection_timeouts(const connection_timeouts& timeouts) {
    compat::section_guard guard(g_timeouts_lock);
    g_timeouts = timeouts;
}

connection_timeouts current_connection_timeouts() {
    compat::section_guard guard(g_timeouts_lock);
    return g_timeouts;
}

void set_log_sink(log_sink sink) { g_log_sink.store(sink, std::memory_order_release); }

uint32_t accept_backoffs() { return g_accept_backoffs.load(std::memory_order_relaxed); }

std::vector<uint8_t> serve_bytes(std::span<const uint8_t> input, const caller_info& caller, uint32_t max_frame) {
    auto c = std::make_shared<connection>();
    c->caller = caller;
    wire::frame_parser parser(max_frame);
    take_bytes(c, parser, input);
    finish_connection(*c);
    compat::section_guard guard(c->send_lock);
    return std::move(c->out);
}

}  // namespace compat::rpc
