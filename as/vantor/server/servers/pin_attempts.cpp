/*
 * Slows down repeated failures by counting them per connection, per address and for all callers
 * together. failed records in all three, may_try and wait_ms answer from them, and succeeded
 * clears the caller's own two records. No timer is involved: a wait ends when the clock passes it.
 */
#include "as/vantor/server/servers/pin_attempts.h"

#include <algorithm>

#include "compat/clock/clock.h"

bool pin_attempts::waiting(const record& r, uint64_t now) { return r.failures >= free_failures && now < r.until_ms; }

void pin_attempts::count(record& r, uint64_t now) {
    ++r.failures;
    r.last_ms = now;
    if (r.failures < free_failures) return;
    // The failure that reaches free_failures waits first_wait_ms, the next ones twice and four
    // times that, up to longest_wait_ms; the 20 bounds the shift however many follow.
    const uint32_t doublings = std::min<uint32_t>(r.failures - free_failures, 20);
    r.until_ms = now + std::min(longest_wait_ms, first_wait_ms << doublings);
}

bool pin_attempts::may_try(const void* connection, const std::string& address) const {
    return wait_ms(connection, address) == 0;
}

uint64_t pin_attempts::shared_wait_ms(uint64_t now) const {
    // Each failure adds one refill interval of debt; a proof is checked while
    // the debt leaves room for one more failure.
    const uint64_t debt = shared_whole_ms_ > now ? shared_whole_ms_ - now : 0;
    const uint64_t room = (shared_free_failures - 1) * shared_refill_ms;
    // With N free failures and a refill of R, N failures at once make a debt of N*R against a room
    // of (N-1)*R, so the wait is R.
    return debt > room ? debt - room : 0;
}

uint64_t pin_attempts::wait_ms(const void* connection, const std::string& address) const {
    const uint64_t now = compat::monotonic_ms();
    uint64_t wait = shared_wait_ms(now);
    if (const auto c = connections_.find(connection); c != connections_.end() && waiting(c->second, now))
        wait = c->second.until_ms - now;
    if (const auto a = addresses_.find(address); a != addresses_.end() && waiting(a->second, now))
        wait = std::max(wait, a->second.until_ms - now);
    return wait;
}

void pin_attempts::failed(const void* connection, const std::string& address) {
    const uint64_t now = compat::monotonic_ms();
    count(connections_[connection], now);
    if (!addresses_.count(address) && addresses_.size() >= max_addresses) {
        const auto oldest = std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
            return a.second.last_ms < b.second.last_ms;
        });
        addresses_.erase(oldest);
    }
    count(addresses_[address], now);
    // A time already past is raised to now, so a quiet period earns no credit for later failures.
    shared_whole_ms_ = std::max(shared_whole_ms_, now) + shared_refill_ms;
}

// The shared debt stays; only time pays it off.
void pin_attempts::succeeded(const void* connection, const std::string& address) {
    connections_.erase(connection);
    addresses_.erase(address);
}
