// Failed password proofs (a PIN pairing proof, or a Digest answer to the
// receiver's password, which is the host's PIN), counted per control
// connection and per peer address: after a few failures from either, further
// tries wait, the wait doubling with each further failure. A wrong guess costs
// the guesser, never the receiver's prompt, so the real sender on another
// connection can still pair.
//
// All addresses together draw on one budget as well, so that many addresses
// (a /8 of loopback, a LAN's spare addresses, IPv6) buy no speed: a burst of
// failures is free, then one more failure is checked per refill interval.
// 10,000 guesses (every 4-digit PIN) take days; a sender that has not failed
// is checked at once as long as the budget has not been drained.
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
    // The budget of all addresses together: failures tried freely in a burst,
    // and the time that earns one more.
    static constexpr uint32_t shared_free_failures = 20;
    static constexpr uint64_t shared_refill_ms = 30 * 1000;

    // True when a proof from this connection and address may be checked now.
    bool may_try(const void* connection, const std::string& address) const;
    // Milliseconds until a proof may be tried (0: now).
    uint64_t wait_ms(const void* connection, const std::string& address) const;
    void failed(const void* connection, const std::string& address);
    // A proof that held: the counts of both start again (the shared budget
    // refills only with time).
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

    uint64_t shared_wait_ms(uint64_t now) const;

    std::map<const void*, record> connections_;
    std::map<std::string, record> addresses_;
    // When the shared budget is whole again (no failure debt after it).
    uint64_t shared_whole_ms_ = 0;
};
