// How many connections a receiver server keeps, and for how long it waits on
// a peer that holds one without using it. Every accepted socket and new
// datagram peer of the server's listeners (its media ports included) takes a
// place; a peer over the caps is closed at once, never left waiting, so a
// crowd of idle peers can neither block nor starve the others.
//
// Thread: the server's thread (the one its listeners and connections run on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

struct air_connection_limits {
    // A request begun and not complete after this long closes its connection
    // (a slow header, half a request line).
    uint32_t request_ms = 10'000;
    // A connection that holds no session and sends nothing for this long is
    // closed.
    uint32_t idle_ms = 60'000;
    // Connections at once from one peer address, and in all.
    uint32_t per_address = 16;
    uint32_t total = 256;
};

class air_admission {
public:
    explicit air_admission(air_connection_limits limits = {}) : limits_(limits) {}

    // Takes a place for a connection from `address`; false when a cap is
    // reached (the connection is then to be closed).
    bool admit(const std::string& address);
    // Gives back a place taken by admit.
    void release(const std::string& address);

    const air_connection_limits& limits() const { return limits_; }
    size_t total() const { return total_; }
    size_t from(const std::string& address) const;

private:
    air_connection_limits limits_;
    std::unordered_map<std::string, uint32_t> per_address_;
    size_t total_ = 0;
};
