// Failed PIN proofs, counted per control connection and per peer address:
// after a few failures from either, further tries wait, the wait doubling with
// each further failure. A wrong guess costs the guesser, never the receiver's
// prompt, so the real sender on another connection can still pair.
//
// Thread: the control server's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class pin_attempts {
public:
    // Failures tried freely before the first wait.
    static constexpr uint32_t free_failures = 5;
    static constexpr uint64_t first_wait_ms = 1000;
    static constexpr uint64_t longest_wait_ms = 10 * 60 * 1000;
    // Addresses remembered at once; the oldest is forgotten first.
    static constexpr size_t max_addresses = 256;

    // True when a proof from this connection and address may be checked now.
    bool may_try(const void* connection, const std::string& address) const;
    // Milliseconds until a proof may be tried (0: now).
    uint64_t wait_ms(const void* connection, const std::string& address) const;
    void failed(const void* connection, const std::string& address);
    // A proof that held: the counts of both start again.
    void succeeded(const void* connection, const std::string& address);
    void forget_connection(const void* connection) { connections_.erase(connection); }

private:
    struct record {
        uint32_t failures = 0;
        uint64_t until_ms = 0;  // no proof is checked before this time
        uint64_t last_ms = 0;
    };
    static bool waiting(const record& r, uint64_t now);
    static void count(record& r, uint64_t now);

    std::map<const void*, record> connections_;
    std::map<std::string, record> addresses_;
};
