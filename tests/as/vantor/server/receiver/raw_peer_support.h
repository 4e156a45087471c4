// Raw loopback peers for the connection-table tests: many idle sockets from
// chosen source addresses (127.0.0.0/8), each a plain descriptor the test owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace receiver_test {

// One TCP connection from `source` (an address of 127.0.0.0/8) to
// 127.0.0.1:port; -1 when it could not be made. Blocking, close-on-exec.
int connect_from(const std::string& source, uint16_t port);

// Owns a set of descriptors; closes them when it goes.
class raw_peers {
public:
    raw_peers() = default;
    ~raw_peers();
    raw_peers(const raw_peers&) = delete;
    raw_peers& operator=(const raw_peers&) = delete;
    // Connects one more; false when the connect failed.
    bool add(const std::string& source, uint16_t port);
    size_t size() const { return fds_.size(); }
    int fd(size_t i) const { return fds_[i]; }
    void close(size_t i);
    // How many the receiver has closed within `ms` (end of stream or reset
    // seen on each); those still open are left untouched.
    size_t closed_by_receiver(int ms);

private:
    std::vector<int> fds_;
};

// Whether the receiver closed `fd` within `ms`: end of stream or a reset.
bool closed_by_receiver(int fd, int ms);

// Sends GET /info on `fd` and reads the answer's status line (empty when
// none came within `ms`, or the connection closed first).
std::string info_status(int fd, int ms);

// Raises this process's soft descriptor limit to the hard one.
void raise_descriptor_limit();

}  // namespace receiver_test
