// An impaired link between two network namespaces that the test makes:
// each namespace gets a TUN device with one address (198.18.0.1 on side 0,
// 198.18.0.2 on side 1; the benchmarking range, reachable only between the
// two), and a relay thread of ours carries every IPv4 packet from one TUN
// device to the other after applying a seeded script: Bernoulli loss, a
// fixed delay with jitter, and a bandwidth cap with a bounded queue.
// Scripts may be changed while traffic flows. The namespaces are removed by
// the destructor.
//
// Threads: the relay thread owns the TUN descriptors and the queues; the
// scripts and counters are shared under a mutex. UDP sockets are made in a
// namespace by the calling thread, which enters it for the call only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace packet_test {

struct link_script_t {
    double loss = 0.0;          // probability that a packet is dropped
    uint32_t delay_ms = 0;      // added to every packet
    uint32_t jitter_ms = 0;     // plus a uniform 0 .. jitter
    uint32_t rate_kbps = 0;     // 0: no cap; else packets leave at this rate
    uint32_t queue_ms = 300;    // with a cap: a packet that would wait longer is dropped
};

struct link_counts_t {
    uint64_t carried = 0;
    uint64_t dropped = 0;  // by the loss script
    uint64_t overflow = 0; // by the cap's queue
};

class impaired_link_t {
public:
    static constexpr const char* address[2] = {"198.18.0.1", "198.18.0.2"};

    // Makes the namespaces, devices and relay; ok() tells whether that worked
    // (not as root, or no TUN device: why() says what failed).
    explicit impaired_link_t(uint32_t seed);
    ~impaired_link_t();
    impaired_link_t(const impaired_link_t&) = delete;
    impaired_link_t& operator=(const impaired_link_t&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    // The script for packets leaving `side` (0 or 1).
    void set_script(int side, const link_script_t& script);
    link_counts_t counts(int side);

    // A non-blocking UDP socket bound to the side's address and `port` inside
    // that side's namespace; -1 on failure.
    int open_udp(int side, uint16_t port);

    // Enters the side's namespace on the calling thread; the descriptor of
    // the one it left, or -1. A thread that makes sockets for one side (a
    // network thread of the socket stack) enters once and leaves before the
    // link goes.
    int enter(int side);
    static void leave(int previous);

private:
    bool setup();
    void relay();

    std::string names_[2];
    int tun_[2] = {-1, -1};
    int wake_ = -1;
    bool ok_ = false;
    std::string why_;
    std::mutex lock_;
    link_script_t script_[2];
    link_counts_t counts_[2];
    std::mt19937 rng_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace packet_test
