/*
 * Gives tests a blocking TCP connection to a server on 127.0.0.1. The constructor connects, with
 * retries, and leaves the descriptor at -1 on failure, which turns the other calls into no-ops or
 * empty results. Both reading methods fill one shared buffer and take only what was asked for, so
 * bytes that arrive early are kept for the next read. Reads and writes therefore have to be issued
 * in the order the protocol expects.
 */
#include "tests/as/vantor/server/receiver/loopback_client_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace receiver_test {

loopback_client::loopback_client(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server binds its port on the socket layer's thread after its start
    // has run: a refused connection is tried again for a while.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
        // Taken before close(), which may overwrite errno. Only a refusal is retried, up to 1000
        // times 5 ms apart, about 5 s in all.
        const bool refused = errno == ECONNREFUSED;
        close();
        if (!refused) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

loopback_client::~loopback_client() { close(); }

void loopback_client::close() {
    // Safe to repeat: the -1 set below keeps the destructor from closing a descriptor number that
    // may since have been reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool loopback_client::send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop; MSG_NOSIGNAL makes a closed peer
        // an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return fd_ >= 0;
}

void loopback_client::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string loopback_client::read_until(const std::string& text) {
    while (fd_ >= 0 && (text.empty() || buffer_.find(text) == std::string::npos)) {
        pollfd p{fd_, POLLIN, 0};
        // The 10 s limit applies to each wait for data, not to the whole read.
        if (poll(&p, 1, 10000) <= 0) break;
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer_.append(chunk, size_t(n));
    }
    std::string out;
    const size_t at = text.empty() ? std::string::npos : buffer_.find(text);
    if (at == std::string::npos) {
        // No match, or a read to the end: everything received is handed over and the buffer is
        // left empty.
        out.swap(buffer_);
    } else {
        out = buffer_.substr(0, at + text.size());
        // Bytes after the match stay: reading "ab\r\ncd" until "\r\n" returns "ab\r\n" and leaves
        // "cd".
        buffer_.erase(0, at + text.size());
    }
    return out;
}

std::string loopback_client::read_exactly(size_t n) {
    while (fd_ >= 0 && buffer_.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char chunk[4096];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer_.append(chunk, size_t(got));
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
}

std::string loopback_client::read_to_end() { return read_until(std::string()); }

}  // namespace receiver_test
