#include "tests/as/vantor/server/receiver/raw_peer_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace receiver_test {

int connect_from(const std::string& source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The source port stays zero, so bind fixes the address only and the system picks a free port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

raw_peers::~raw_peers() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

bool raw_peers::add(const std::string& source, uint16_t port) {
    const int fd = connect_from(source, port);
    if (fd < 0) return false;
    fds_.push_back(fd);
    return true;
}

// The slot is kept and marked -1, so later indexes don't shift, a second close does nothing, and
// the destructor can't close a number the system has since reused.
void raw_peers::close(size_t i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
}

// With three open peers of which two hang up together, the first round counts 2 and the next polls
// the one left for the remaining time. Counted descriptors stay open and in the set, so a later
// call counts them again.
size_t raw_peers::closed_by_receiver(int ms) {
    // One wait for all of them, then a look at each that woke.
    std::vector<pollfd> p;
    for (int fd : fds_)
        if (fd >= 0) p.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t closed = 0;
    while (!p.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait forever, so a deadline 3 ms past becomes 0, a
        // last look without waiting.
        const int r = ::poll(p.data(), p.size(), int(std::max<int64_t>(left.count(), 0)));
        if (r <= 0) break;
        std::vector<pollfd> still;
        for (const auto& q : p) {
            if (q.revents && receiver_test::closed_by_receiver(q.fd, 0))
                ++closed;
            else
                still.push_back(pollfd{q.fd, POLLIN | POLLRDHUP, 0});
        }
        // The peek left those bytes unread, so another poll would return at once and the loop
        // would spin until the deadline.
        if (still.size() == p.size()) break;  // woke for data, not a close
        p = std::move(still);
    }
    return closed;
}

bool closed_by_receiver(int fd, int ms) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    // Zero bytes means end of stream. A byte still waiting counts as open, even if the end of
    // stream is queued behind it.
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

std::string info_status(int fd, int ms) {
    static const char request[] = "GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The size minus 1 leaves out the terminating NUL, and MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would kill the test program.
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != ssize_t(sizeof request - 1)) return {};
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The line may arrive in pieces, so they are gathered until the first CRLF, all under one
    // deadline. Bytes read beyond it are dropped, so the socket can't be read from the start of
    // the headers afterwards.
    while (got.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return {};
        got.append(buf, size_t(n));
    }
    return got.substr(0, got.find("\r\n"));
}

void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace receiver_test
