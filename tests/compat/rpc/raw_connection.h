// Raw frames on a raw connection to an endpoint, to send what our client
// never would (and to leave answers unread).
#pragma once

#include "compat/rpc/endpoint_path.h"
#include "compat/rpc/marshal.h"
#include "compat/rpc/rpc_status.h"
#include "compat/rpc/wire.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace rpc_test_support {

// Owns one blocking stream socket from construction to destruction. Frames go out exactly as
// given, and answers are read only when a caller asks for them, so unread ones pile up on the
// socket.
class raw_connection {
public:
    explicit raw_connection(const std::string& name) {
        std::string path;
        compat::rpc::endpoint_socket_path(name, path);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // A failed connect is only recorded; callers check connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~raw_connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source is left with -1, so the descriptor is closed once. This lets connections be
    // returned by value and kept in vectors.
    raw_connection(raw_connection&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send_raw(const std::vector<uint8_t>& bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into a failed check here, where SIGPIPE
        // would end the test process.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    static std::vector<uint8_t> frame_bytes(uint16_t type, uint32_t call_id, const std::vector<uint8_t>& body,
                                            uint32_t declared) {
        std::vector<uint8_t> bytes;
        compat::rpc::marshal_writer w(bytes);
        w.put_u32(compat::rpc::wire::magic);
        w.put_u16(type);
        w.put_u16(0);
        w.put_u32(call_id);
        // Written as given and not compared with the body: declaring 100 with a body of 4 leaves
        // the peer waiting for 96 bytes.
        w.put_u32(declared);
        w.put_bytes(body);
        return bytes;
    }
    void send_frame(uint16_t type, uint32_t call_id, const std::vector<uint8_t>& body, uint32_t declared) {
        send_raw(frame_bytes(type, call_id, body, declared));
    }
    // The status of the next answer, or -1 when the connection ended.
    int64_t answer_status(uint32_t* call_id = nullptr) {
        compat::rpc::wire::frame f;
        if (compat::rpc::wire::read_frame(fd_, compat::rpc::default_max_frame, f) != 0) return -1;
        if (call_id) *call_id = f.call_id;
        compat::rpc::marshal_reader r(f.body);
        // The status is the first 32-bit field of the body; the wider return type keeps -1
        // distinct from all of them.
        return r.get_u32();
    }
    bool closed_by_peer() {
        char c;
        // Blocks until something arrives; a waiting byte is consumed and gives false.
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    // Whether the peer closes the connection within `ms` (answers that
    // come first are read and skipped).
    bool closed_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            // The time starts anew after each chunk read, so `ms` bounds the silence and not the
            // whole wait.
            if (::poll(&p, 1, ms) <= 0) return false;
            char buf[256];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            // A reset counts as closed too.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace rpc_test_support
