#include "as/vantor/server/servers/pin_attempts.h"

#include <gtest/gtest.h>

#include "compat/clock/clock.h"

namespace {

class PinAttempts : public ::testing::Test {
protected:
    compat::manual_clock clock{1000};
    compat::scoped_clock_source installed{clock};
    pin_attempts attempts;
    const int a = 0, b = 0, c = 0;  // three connections (their addresses)
};

TEST_F(PinAttempts, FiveFreeFailuresThenDoublingWaits) {
    // failure number → the wait that follows it (ms)
    const struct {
        uint32_t failure;
        uint64_t wait;
    } steps[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1000}, {6, 2000}, {7, 4000}, {8, 8000}, {9, 16000}};
    for (const auto& s : steps) {
        ASSERT_TRUE(attempts.may_try(&a, "10.0.0.5")) << s.failure;
        attempts.failed(&a, "10.0.0.5");
        EXPECT_EQ(attempts.wait_ms(&a, "10.0.0.5"), s.wait) << s.failure;
        if (s.wait == 0) continue;
        EXPECT_FALSE(attempts.may_try(&a, "10.0.0.5"));
        clock.advance_ms(s.wait - 1);
        EXPECT_FALSE(attempts.may_try(&a, "10.0.0.5")) << "one millisecond early";
        clock.advance_ms(1);
    }
    // The wait stops growing at its ceiling.
    for (int i = 0; i < 40; ++i) {
        attempts.failed(&a, "10.0.0.5");
        EXPECT_LE(attempts.wait_ms(&a, "10.0.0.5"), pin_attempts::longest_wait_ms);
        clock.advance_ms(pin_attempts::longest_wait_ms);
    }
    attempts.failed(&a, "10.0.0.5");
    EXPECT_EQ(attempts.wait_ms(&a, "10.0.0.5"), pin_attempts::longest_wait_ms);
}

TEST_F(PinAttempts, TheConnectionAndTheAddressEachCount) {
    for (int i = 0; i < 5; ++i) attempts.failed(&a, "10.0.0.5");
    // Another connection from the same address waits as well …
    EXPECT_FALSE(attempts.may_try(&b, "10.0.0.5"));
    // … a sender elsewhere does not: the prompt stays usable for it.
    EXPECT_TRUE(attempts.may_try(&b, "10.0.0.6"));
    // A new address does not free the failing connection.
    EXPECT_FALSE(attempts.may_try(&a, "10.0.0.7"));
    // Forgetting the connection leaves the address's count.
    attempts.forget_connection(&a);
    EXPECT_FALSE(attempts.may_try(&a, "10.0.0.5"));
    EXPECT_TRUE(attempts.may_try(&a, "10.0.0.7"));
}

TEST_F(PinAttempts, ASuccessStartsBothCountsAgain) {
    for (int i = 0; i < 4; ++i) attempts.failed(&a, "10.0.0.5");
    attempts.succeeded(&a, "10.0.0.5");
    attempts.failed(&a, "10.0.0.5");
    EXPECT_TRUE(attempts.may_try(&a, "10.0.0.5")) << "one failure after a success";
}

TEST_F(PinAttempts, AddressesAreBounded) {
    for (int i = 0; i < 5; ++i) attempts.failed(&a, "10.0.0.5");
    // Enough other failing addresses push the oldest out (paced so that the
    // shared budget never runs dry); the connection's own count still holds
    // it back.
    for (size_t i = 0; i < pin_attempts::max_addresses; ++i) {
        clock.advance_ms(pin_attempts::shared_refill_ms);
        attempts.failed(&c, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    attempts.failed(&a, "10.0.0.5");
    EXPECT_TRUE(attempts.may_try(&b, "10.0.0.5")) << "forgotten address";
    EXPECT_FALSE(attempts.may_try(&a, "10.0.0.5"));
}

TEST_F(PinAttempts, AllAddressesShareOneBudget) {
    // Each guess from a fresh connection and address: only the shared budget
    // holds them back. A burst is free, then one guess per refill interval.
    int connections[pin_attempts::shared_free_failures + 2];
    for (uint32_t i = 0; i < pin_attempts::shared_free_failures; ++i) {
        const std::string address = "10.2.0." + std::to_string(i);
        ASSERT_TRUE(attempts.may_try(&connections[i], address)) << i;
        attempts.failed(&connections[i], address);
    }
    const std::string fresh = "10.3.0.1";
    EXPECT_EQ(attempts.wait_ms(&connections[20], fresh), pin_attempts::shared_refill_ms)
        << "a drained budget holds back even an address that never failed";
    clock.advance_ms(pin_attempts::shared_refill_ms - 1);
    EXPECT_FALSE(attempts.may_try(&connections[20], fresh));
    clock.advance_ms(1);
    ASSERT_TRUE(attempts.may_try(&connections[20], fresh));
    attempts.failed(&connections[20], fresh);
    EXPECT_EQ(attempts.wait_ms(&connections[21], "10.3.0.2"), pin_attempts::shared_refill_ms);
    // A success frees the address and the connection, not the shared budget.
    attempts.succeeded(&connections[20], fresh);
    EXPECT_FALSE(attempts.may_try(&connections[21], fresh));
    // Time refills the whole budget.
    clock.advance_ms(pin_attempts::shared_free_failures * pin_attempts::shared_refill_ms);
    for (uint32_t i = 0; i < pin_attempts::shared_free_failures; ++i) {
        ASSERT_TRUE(attempts.may_try(&connections[21], "10.4.0." + std::to_string(i))) << i;
        attempts.failed(&connections[21], "10.4.0." + std::to_string(i));
        attempts.forget_connection(&connections[21]);
    }
    EXPECT_FALSE(attempts.may_try(&connections[21], "10.4.1.0"));
}

// A guesser that tries every 4-digit PIN as fast as it is let, on a fresh
// connection per guess, from one address or taking turns over many (more than
// are remembered): the simulated time it needs.
TEST_F(PinAttempts, TenThousandGuessesTakeDays) {
    constexpr uint64_t day_ms = 24ull * 3600 * 1000;
    for (const size_t addresses : {size_t(1), size_t(300), pin_attempts::max_addresses * 4}) {
        pin_attempts fresh;
        const uint64_t start = compat::monotonic_ms();
        int connection = 0;
        for (int guess = 0; guess < 10000; ++guess) {
            // The addresses take turns (each then waits longest between its own tries).
            const size_t n = size_t(guess) % addresses;
            const std::string chosen = "10.5." + std::to_string(n / 256) + "." + std::to_string(n % 256);
            const uint64_t soonest = fresh.wait_ms(&connection, chosen);
            clock.advance_ms(soonest);
            ASSERT_TRUE(fresh.may_try(&connection, chosen));
            fresh.failed(&connection, chosen);
            fresh.forget_connection(&connection);
        }
        const uint64_t took = compat::monotonic_ms() - start;
        EXPECT_GT(took, 3 * day_ms) << addresses << " addresses: " << took / 3600000 << " h";
    }
}

}  // namespace
