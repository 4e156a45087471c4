// A blocking TCP client on loopback for the server tests.
#pragma once

#include <cstdint>
#include <string>

namespace receiver_test {

class loopback_client {
public:
    explicit loopback_client(uint16_t port);
    ~loopback_client();
    loopback_client(const loopback_client&) = delete;
    loopback_client& operator=(const loopback_client&) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Ends our side of the stream (the peer reads end of file).
    void shutdown_write();
    // Everything until the peer closes (or 10 s pass).
    std::string read_to_end();
    // Until `text` has been read (or the peer closes, or 10 s pass); returns what was read.
    std::string read_until(const std::string& text);
    // The next `n` bytes (fewer when the peer closes, or 10 s pass).
    std::string read_exactly(size_t n);
    void close();

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace receiver_test
