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
    // Enough other failing addresses push the oldest out; the connection's
    // own count still holds it back.
    for (size_t i = 0; i < pin_attempts::max_addresses; ++i) {
        clock.advance_ms(1);
        attempts.failed(&c, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    EXPECT_TRUE(attempts.may_try(&b, "10.0.0.5")) << "forgotten address";
    EXPECT_FALSE(attempts.may_try(&a, "10.0.0.5"));
}

}  // namespace
