// Threads: one acceptor per endpoint, one reader per connection, and up to
// `max_calls` workers per endpoint that run the calls. Lock order: the run
// time's lock, then an endpoint's, then a connection's; the routines and the
// rundowns run with no lock held.
#include "compat/rpc/server.h"

#include "compat/kernel/unique_fd.h"
#include "compat/process/file_lock.h"
#include "compat/rpc/endpoint_path.h"
#include "compat/rpc/wire.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

struct registration {
    std::shared_ptr<const interface_spec> spec;
    interface_options options;
    bool active = true;    // under the run time's lock
    uint32_t in_flight = 0;  // under the run time's lock
};

struct context_entry {
    void* value = nullptr;
    std::shared_ptr<registration> owner;
    bool busy = false;  // a call on this handle is running
};

struct endpoint;

struct connection {
    unique_fd fd;
    caller_info caller;
    endpoint* ep = nullptr;  // the endpoint outlives its connections
    std::thread reader;      // assigned under the endpoint's lock
    std::mutex write_lock;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<registration>> bindings;  // touched by the reader only
    std::map<handle_id, context_entry> contexts;
    uint32_t in_flight = 0;
};

struct endpoint {
    std::string name;
    std::string path;
    ino_t inode = 0;
    uint32_t max_calls = default_endpoint_calls;
    uint32_t max_frame = default_max_frame;
    unique_fd listen_fd;
    unique_fd wake_fd;
    std::thread acceptor;

    std::mutex lock;
    std::condition_variable changed;
    bool closing = false;
    uint32_t active = 0;  // admitted calls, queued or running
    std::list<std::shared_ptr<connection>> connections;
    std::vector<std::thread> finished;  // readers that ended, to be joined
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> workers;
    uint32_t idle_workers = 0;
};

void shut_down_endpoint(endpoint& ep);

struct runtime {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<endpoint>, std::less<>> endpoints;
    std::vector<std::shared_ptr<registration>> registrations;

    ~runtime() {
        // Endpoints still served at exit are closed, so that no thread of
        // ours outlives the run time.
        std::map<std::string, std::shared_ptr<endpoint>, std::less<>> left;
        {
            std::lock_guard guard(lock);
            left.swap(endpoints);
        }
        for (auto& [name, ep] : left) shut_down_endpoint(*ep);
    }
};

runtime& rt() {
    static runtime instance;
    return instance;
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

void respond(connection& c, uint32_t call_id, uint32_t status, const context_handle& ctx,
             std::span<const uint8_t> payload) {
    const auto body = wire::encode_response(status, ctx, payload);
    std::lock_guard guard(c.write_lock);
    wire::write_frame(c.fd.get(), wire::frame_type::response, call_id, body);
}

// Runs one admitted call on a worker thread.
void run_call(const std::shared_ptr<connection>& c, const std::shared_ptr<registration>& reg, uint32_t call_id,
              const wire::frame& f) {
    wire::request_view req;
    wire::decode_request(f.body, req);  // checked by the reader already
    runtime& r = rt();
    uint32_t status = status_ok;
    {
        std::lock_guard guard(r.lock);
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
        if (req.operation >= spec.operations.size() || !spec.operations[req.operation].run) {
            status = status_procnum_out_of_range;
        } else if (reg->options.security && reg->options.security(spec.id, c->caller) != 0) {
            status = status_access_denied;
        } else if (!has_handle && spec.operations[req.operation].needs_context) {
            status = status_null_context;
        } else if (has_handle) {
            std::unique_lock guard(c->lock);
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
                c->changed.wait(guard);
            }
        }
        if (status == status_ok) {
            server_call call(req.operation, c->caller, req.payload, value);
            status = spec.operations[req.operation].run(call);
            reply = std::move(call.reply());
            std::lock_guard guard(c->lock);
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
        }
    }
    if (counted) {
        std::lock_guard guard(r.lock);
        --reg->in_flight;
        r.changed.notify_all();
    }
    if (status != status_ok) reply.clear();
    respond(*c, call_id, status, out_ctx, reply);
    {
        std::lock_guard guard(c->lock);
        --c->in_flight;
        c->changed.notify_all();
    }
    endpoint& ep = *c->ep;
    std::lock_guard guard(ep.lock);
    --ep.active;
    ep.changed.notify_all();
}

void worker_loop(endpoint& ep) {
    std::unique_lock guard(ep.lock);
    for (;;) {
        ++ep.idle_workers;
        ep.changed.wait(guard, [&] { return !ep.jobs.empty() || ep.closing; });
        --ep.idle_workers;
        if (ep.jobs.empty()) return;  // closing, nothing left to run
        auto job = std::move(ep.jobs.front());
        ep.jobs.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
}

// Binds the interface a client asks for: the status and the binding index.
std::pair<uint32_t, uint32_t> bind_interface(connection& c, const wire::frame& f) {
    interface_id wanted;
    if (!wire::decode_bind(f.body, wanted)) return {status_bad_stub_data, 0};
    std::shared_ptr<registration> found;
    {
        runtime& r = rt();
        std::lock_guard guard(r.lock);
        for (const auto& reg : r.registrations) {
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

void reader_loop(const std::shared_ptr<connection>& c) {
    endpoint& ep = *c->ep;
    for (;;) {
        auto f = std::make_shared<wire::frame>();
        const uint32_t rc = wire::read_frame(c->fd.get(), ep.max_frame, *f);
        if (rc == status_protocol_error) {
            // The framing is lost: tell the caller why, then drop the connection.
            respond(*c, f->call_id, status_protocol_error, {}, {});
            break;
        }
        if (rc != status_ok) break;
        if (f->type == wire::frame_type::bind) {
            const auto [status, index] = bind_interface(*c, *f);
            const auto body = wire::encode_bind_ack(status, index);
            std::lock_guard guard(c->write_lock);
            if (!wire::write_frame(c->fd.get(), wire::frame_type::bind_ack, f->call_id, body)) break;
            continue;
        }
        if (f->type != wire::frame_type::request) {
            respond(*c, f->call_id, status_protocol_error, {}, {});
            break;
        }
        wire::request_view req;
        if (!wire::decode_request(f->body, req)) {
            respond(*c, f->call_id, status_bad_stub_data, {}, {});
            continue;
        }
        if (req.binding >= c->bindings.size()) {
            respond(*c, f->call_id, status_unknown_interface, {}, {});
            continue;
        }
        auto reg = c->bindings[req.binding];
        std::unique_lock guard(ep.lock);
        ep.changed.wait(guard, [&] { return ep.active < ep.max_calls || ep.closing; });
        if (ep.closing) break;
        ++ep.active;
        {
            std::lock_guard cguard(c->lock);
            ++c->in_flight;
        }
        const uint32_t call_id = f->call_id;
        ep.jobs.emplace_back([c, reg, call_id, f] { run_call(c, reg, call_id, *f); });
        if (ep.idle_workers == 0 && ep.workers.size() < ep.max_calls) {
            ep.workers.emplace_back(worker_loop, std::ref(ep));
        }
        ep.changed.notify_all();
    }

    ::shutdown(c->fd.get(), SHUT_RDWR);
    std::map<handle_id, context_entry> left;
    {
        std::unique_lock guard(c->lock);
        c->changed.wait(guard, [&] { return c->in_flight == 0; });
        left.swap(c->contexts);
    }
    run_down(left);

    std::lock_guard guard(ep.lock);
    ep.finished.push_back(std::move(c->reader));
    ep.connections.remove(c);
    ep.changed.notify_all();
}

void join_finished(endpoint& ep) {
    std::vector<std::thread> done;
    {
        std::lock_guard guard(ep.lock);
        done.swap(ep.finished);
    }
    for (auto& t : done) t.join();
}

void accept_loop(endpoint& ep) {
    for (;;) {
        pollfd fds[2] = {{ep.listen_fd.get(), POLLIN, 0}, {ep.wake_fd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        join_finished(ep);
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(ep.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        unique_fd owned(fd);
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only processes of our own user get a connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
            cred.uid != ::geteuid()) {
            continue;
        }
        auto c = std::make_shared<connection>();
        c->fd = std::move(owned);
        c->caller = caller_info{static_cast<uint32_t>(cred.pid), cred.uid, cred.gid};
        c->ep = &ep;
        std::lock_guard guard(ep.lock);
        if (ep.closing) return;
        ep.connections.push_back(c);
        c->reader = std::thread(reader_loop, c);
    }
}

void shut_down_endpoint(endpoint& ep) {
    {
        std::lock_guard guard(ep.lock);
        ep.closing = true;
        ep.changed.notify_all();
    }
    const uint64_t one = 1;
    (void)!::write(ep.wake_fd.get(), &one, sizeof one);
    if (ep.acceptor.joinable()) ep.acceptor.join();
    // Remove our socket file, unless somebody else's has replaced it since.
    struct stat st{};
    if (::lstat(ep.path.c_str(), &st) == 0 && st.st_ino == ep.inode) ::unlink(ep.path.c_str());
    ep.listen_fd.reset();
    {
        std::unique_lock guard(ep.lock);
        for (auto& c : ep.connections) ::shutdown(c->fd.get(), SHUT_RDWR);
        ep.changed.wait(guard, [&] { return ep.connections.empty(); });
    }
    join_finished(ep);
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(ep.lock);
        workers.swap(ep.workers);
        ep.changed.notify_all();
    }
    for (auto& t : workers) t.join();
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
        // Is its server alive? The probe never waits: a server whose backlog
        // is full counts as alive too.
        unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!probe.valid()) return status_out_of_resources;
        if (::connect(probe.get(), sa, sizeof addr) == 0) return status_cant_create_endpoint;  // alive
        if (errno != ECONNREFUSED) return status_cant_create_endpoint;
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

}  // namespace

uint32_t use_endpoint(std::string_view name, uint32_t max_calls, uint32_t max_frame) {
    std::string path;
    if (const uint32_t rc = endpoint_socket_path(name, path); rc != status_ok) return rc;
    runtime& r = rt();
    std::lock_guard guard(r.lock);
    if (r.endpoints.find(name) != r.endpoints.end()) return status_duplicate_endpoint;
    // Other processes check and take names under the same folder lock.
    file_lock folder(endpoint_folder(), lock_kind::exclusive);
    if (!folder.locked()) return status_cant_create_endpoint;
    auto ep = std::make_shared<endpoint>();
    ep->name = std::string(name);
    ep->path = path;
    ep->max_calls = max_calls == 0 ? default_endpoint_calls : max_calls;
    ep->max_frame = max_frame;
    ep->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ep->wake_fd.valid()) return status_out_of_resources;
    if (const uint32_t rc = bind_listener(path, ep->listen_fd, ep->inode); rc != status_ok) return rc;
    ep->acceptor = std::thread(accept_loop, std::ref(*ep));
    r.endpoints.emplace(ep->name, ep);
    return status_ok;
}

uint32_t stop_endpoint(std::string_view name) {
    std::shared_ptr<endpoint> ep;
    {
        runtime& r = rt();
        std::lock_guard guard(r.lock);
        auto it = r.endpoints.find(name);
        if (it == r.endpoints.end()) return status_no_endpoint_found;
        ep = it->second;
        r.endpoints.erase(it);
    }
    shut_down_endpoint(*ep);
    return status_ok;
}

bool is_serving(std::string_view name) {
    runtime& r = rt();
    std::lock_guard guard(r.lock);
    return r.endpoints.find(name) != r.endpoints.end();
}

uint32_t register_interface(std::shared_ptr<const interface_spec> spec, interface_options options) {
    if (!spec) return status_invalid_parameter;
    runtime& r = rt();
    std::lock_guard guard(r.lock);
    for (const auto& reg : r.registrations) {
        if (reg->spec->id.uuid == spec->id.uuid && reg->spec->id.major == spec->id.major) {
            return reg->spec == spec ? status_ok : status_already_registered;
        }
    }
    auto reg = std::make_shared<registration>();
    reg->spec = std::move(spec);
    reg->options = std::move(options);
    r.registrations.push_back(std::move(reg));
    return status_ok;
}

uint32_t unregister_interface(const interface_id& id, bool rundown_contexts) {
    runtime& r = rt();
    std::shared_ptr<registration> reg;
    std::vector<std::shared_ptr<endpoint>> endpoints;
    {
        std::unique_lock guard(r.lock);
        auto it = std::find_if(r.registrations.begin(), r.registrations.end(), [&](const auto& x) {
            return x->spec->id.uuid == id.uuid && x->spec->id.major == id.major;
        });
        if (it == r.registrations.end()) return status_unknown_interface;
        reg = *it;
        r.registrations.erase(it);
        reg->active = false;
        r.changed.wait(guard, [&] { return reg->in_flight == 0; });
        for (const auto& [name, ep] : r.endpoints) endpoints.push_back(ep);
    }
    if (!rundown_contexts) return status_ok;
    for (const auto& ep : endpoints) {
        std::vector<std::shared_ptr<connection>> connections;
        {
            std::lock_guard guard(ep->lock);
            connections.assign(ep->connections.begin(), ep->connections.end());
        }
        for (const auto& c : connections) {
            std::map<handle_id, context_entry> owned;
            {
                std::lock_guard guard(c->lock);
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
    return status_ok;
}

}  // namespace compat::rpc
