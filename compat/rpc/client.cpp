// A connection has no thread of its own: a call waiting for its answer reads
// the socket itself while no other call does, and hands each answer it reads
// to the call waiting for it; once its own answer has come it passes the
// reading on to a call still waiting. A lone call thus sleeps in its own
// read until its answer arrives. When the connection breaks, every waiting
// call fails with status_call_failed and the next call connects again (a
// connection that the server closed while no call was waiting is found so
// before a call uses it).
#include "compat/rpc/client.h"

#include "compat/kernel/unique_fd.h"
#include "compat/rpc/endpoint_path.h"
#include "compat/rpc/marshal.h"
#include "compat/rpc/wire.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>

namespace compat::rpc {

namespace {

uint32_t answer_status(const wire::frame& f) {
    marshal_reader r(f.body);
    return r.get_u32();  // both answers start with the status
}

// A call's answer slot, from its sending until its caller takes the answer.
// The slots are the connection's (`calls`, under its lock), so the analysis
// sees each one reached with the lock held.
struct answer_slot {
    bool done = false;  // the answer came, or the call failed
    wire::frame answer;
    uint32_t status = status_ok;  // of the transport
    // The caller's: its answer came, or the reading is its turn.
    std::condition_variable_any* woken = nullptr;
};

}  // namespace

struct client_binding::connection {
    unique_fd fd;
    uint32_t max_frame = default_max_frame;
    compat::critical_section write_lock;
    compat::critical_section bind_lock;  // one bind at a time

    compat::critical_section lock;
    bool broken VANTOR_GUARDED_BY(lock) = false;
    bool reading VANTOR_GUARDED_BY(lock) = false;  // a waiting call reads the socket
    uint32_t next_call VANTOR_GUARDED_BY(lock) = 1;
    std::map<uint32_t, answer_slot> calls VANTOR_GUARDED_BY(lock);
    uint32_t waiting VANTOR_GUARDED_BY(lock) = 0;                                  // calls whose answer has not come
    std::vector<std::pair<interface_id, uint32_t>> bound VANTOR_GUARDED_BY(lock);  // interface, binding index

    ~connection() { ::shutdown(fd.get(), SHUT_RDWR); }

    // Under the lock.
    void fail_all_locked() VANTOR_REQUIRES(lock) {
        broken = true;
        for (auto& [id, slot] : calls) {
            if (slot.done) continue;
            slot.status = status_call_failed;
            slot.done = true;
            slot.woken->notify_one();
        }
        waiting = 0;
    }

    // Whether the connection still serves: the server closed it, or sent
    // bytes nobody asked for, while no call waited. Under the lock.
    bool usable_locked() VANTOR_REQUIRES(lock) {
        if (broken) return false;
        if (waiting != 0) return true;  // a call is waiting: its reader finds a break
        uint8_t byte;
        const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        broken = true;
        ::shutdown(fd.get(), SHUT_RDWR);
        return false;
    }

    // Reads one answer and hands it to its call. False when the connection
    // broke (every waiting call has failed then). Called without the lock
    // by the call that reads; takes it to hand the answer over.
    bool read_one() VANTOR_EXCLUDES(lock) {
        wire::frame f;
        const bool framed = wire::read_frame(fd.get(), max_frame, f) == status_ok &&
                            (f.type == wire::frame_type::bind_ack || f.type == wire::frame_type::response);
        compat::section_guard guard(lock);
        auto it = framed ? calls.find(f.call_id) : calls.end();
        if (it == calls.end() || it->second.done) {
            // The connection ended, or an answer to a call nobody made came:
            // the server's framing is lost. (A failed call's answer may come
            // late only after every call failed.)
            ::shutdown(fd.get(), SHUT_RDWR);
            fail_all_locked();
            return false;
        }
        // The server drops a connection whose framing it refused; it is
        // marked broken with the answer, so the next call connects again.
        const bool refused = answer_status(f) == status_protocol_error;
        answer_slot& slot = it->second;
        slot.answer = std::move(f);
        slot.done = true;
        --waiting;
        slot.woken->notify_one();
        if (refused) {
            ::shutdown(fd.get(), SHUT_RDWR);
            fail_all_locked();
            return false;
        }
        return true;
    }

    // Sends a frame and waits for its answer.
    uint32_t exchange(wire::frame_type type, std::span<const uint8_t> body, wire::frame& answer) {
        std::condition_variable_any woken;
        uint32_t id;
        {
            compat::section_guard guard(lock);
            if (broken) return status_call_failed;
            id = next_call++;
            if (id == 0) id = next_call++;
            answer_slot& slot = calls[id];
            slot = answer_slot{};
            slot.woken = &woken;
            ++waiting;
        }
        bool sent;
        {
            compat::section_guard guard(write_lock);
            sent = wire::write_frame(fd.get(), type, id, body);
        }
        compat::section_guard guard(lock);
        if (!sent) {
            if (!calls.at(id).done) --waiting;
            calls.erase(id);
            ::shutdown(fd.get(), SHUT_RDWR);
            fail_all_locked();
            return status_call_failed;
        }
        while (!calls.at(id).done) {
            if (reading) {
                woken.wait(lock);
                continue;
            }
            reading = true;
            lock.unlock();
            read_one();
            lock.lock();
            reading = false;
        }
        const auto own = calls.find(id);
        answer_slot done = std::move(own->second);
        calls.erase(own);
        // Another call still waits for its answer: the reading is its turn.
        for (auto& [other, slot] : calls) {
            if (slot.done) continue;
            slot.woken->notify_one();
            break;
        }
        if (done.status != status_ok) return done.status;
        answer = std::move(done.answer);
        return status_ok;
    }

    uint32_t binding_for(const interface_id& iface, uint32_t& index) {
        compat::section_guard one(bind_lock);
        {
            compat::section_guard guard(lock);
            for (const auto& [id, i] : bound) {
                if (id == iface) {
                    index = i;
                    return status_ok;
                }
            }
        }
        wire::frame answer;
        const auto body = wire::encode_bind(iface);
        if (const uint32_t rc = exchange(wire::frame_type::bind, body, answer); rc != status_ok) return rc;
        uint32_t status = 0;
        if (answer.type != wire::frame_type::bind_ack || !wire::decode_bind_ack(answer.body, status, index)) {
            return status_protocol_error;
        }
        if (status != status_ok) return status;
        compat::section_guard guard(lock);
        bound.emplace_back(iface, index);
        return status_ok;
    }
};

client_binding::~client_binding() { unbind(); }

uint32_t client_binding::bind(std::string_view name, uint32_t max_frame) {
    std::string path;
    if (const uint32_t rc = endpoint_socket_path(name, path); rc != status_ok) return rc;
    std::shared_ptr<connection> old;
    compat::section_guard guard(lock_);
    old.swap(connection_);
    name_ = std::string(name);
    path_ = std::move(path);
    max_frame_ = max_frame;
    return status_ok;
}

void client_binding::unbind() {
    std::shared_ptr<connection> old;
    {
        compat::section_guard guard(lock_);
        old.swap(connection_);
        name_.clear();
        path_.clear();
    }
    // The last holder of the connection (this, or a call still running)
    // closes it.
    if (old) ::shutdown(old->fd.get(), SHUT_RDWR);
}

bool client_binding::is_bound() const {
    compat::section_guard guard(lock_);
    return !path_.empty();
}

std::string client_binding::endpoint_name() const {
    compat::section_guard guard(lock_);
    return name_;
}

std::shared_ptr<client_binding::connection> client_binding::connect_locked(uint32_t& status) {
    if (connection_) {
        compat::section_guard guard(connection_->lock);
        if (connection_->usable_locked()) return connection_;
    }
    connection_.reset();
    if (path_.empty()) {
        status = status_server_unavailable;
        return nullptr;
    }
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        status = status_server_unavailable;
        return nullptr;
    }
    // The server must be a process of our own user.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        status = status_server_unavailable;
        return nullptr;
    }
    auto c = std::make_shared<connection>();
    c->fd = std::move(fd);
    c->max_frame = max_frame_;
    connection_ = c;
    status = status_ok;
    return c;
}

uint32_t client_binding::call(const interface_id& iface, uint32_t operation, std::span<const uint8_t> request,
                              std::vector<uint8_t>& reply, context_handle* context) {
    reply.clear();
    uint32_t status = status_ok;
    std::shared_ptr<connection> c;
    {
        compat::section_guard guard(lock_);
        c = connect_locked(status);
    }
    if (!c) return status;
    uint32_t index = 0;
    if (const uint32_t rc = c->binding_for(iface, index); rc != status_ok) return rc;
    const auto body = wire::encode_request(index, operation, context ? *context : context_handle{}, request);
    wire::frame answer;
    if (const uint32_t rc = c->exchange(wire::frame_type::request, body, answer); rc != status_ok) return rc;
    wire::response_view res;
    if (answer.type != wire::frame_type::response || !wire::decode_response(answer.body, res)) {
        return status_protocol_error;
    }
    if (res.status != status_ok) return res.status;
    reply.assign(res.payload.begin(), res.payload.end());
    if (context != nullptr) *context = res.context;
    return status_ok;
}

int32_t call_int32(client_binding& binding, const interface_id& iface, uint32_t operation,
                   std::span<const uint8_t> request, context_handle* context) {
    std::vector<uint8_t> reply;
    if (binding.call(iface, operation, request, reply, context) != status_ok) return guarded_call_failed;
    marshal_reader r(reply);
    const int32_t value = r.get_i32();
    return r.finished() ? value : guarded_call_failed;
}

}  // namespace compat::rpc
