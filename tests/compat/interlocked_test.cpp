/*
 * Checks the atomic helpers on a shared std::atomic: the value returned, the value left behind,
 * wrap-around at the limits, and a total that four threads raise together. The first two tests run
 * once for each of four integer types, signed and unsigned.
 */
#include "compat/kernel/interlocked.h"
#include "compat/kernel/thread.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

template <typename T>
class Interlocked : public ::testing::Test {};
using value_types = ::testing::Types<int32_t, uint32_t, int64_t, uint64_t>;
TYPED_TEST_SUITE(Interlocked, value_types);

TYPED_TEST(Interlocked, AnswersWhatWindowsAnswers) {
    using T = TypeParam;
    std::atomic<T> v{5};
    EXPECT_EQ(compat::interlocked_increment(v), T(6));
    EXPECT_EQ(compat::interlocked_decrement(v), T(5));
    EXPECT_EQ(compat::interlocked_exchange(v, T(9)), T(5));
    EXPECT_EQ(v.load(), T(9));
    // The new value comes before the comparand: 9 is not 8, so 1 is not stored. The old value
    // comes back either way.
    EXPECT_EQ(compat::interlocked_compare_exchange(v, T(1), T(8)), T(9));  // no match
    EXPECT_EQ(v.load(), T(9));
    EXPECT_EQ(compat::interlocked_compare_exchange(v, T(1), T(9)), T(9));  // match
    EXPECT_EQ(v.load(), T(1));
    // This returns the old value, 1, and leaves 11; the add below returns the new value, 11 + 10 =
    // 21.
    EXPECT_EQ(compat::interlocked_exchange_add(v, T(10)), T(1));
    EXPECT_EQ(compat::interlocked_add(v, T(10)), T(21));
}

TYPED_TEST(Interlocked, WrapsAtTheLimits) {
    using T = TypeParam;
    std::atomic<T> top{std::numeric_limits<T>::max()};
    EXPECT_EQ(compat::interlocked_increment(top), std::numeric_limits<T>::min());
    std::atomic<T> bottom{std::numeric_limits<T>::min()};
    EXPECT_EQ(compat::interlocked_decrement(bottom), std::numeric_limits<T>::max());
}

TEST(InterlockedCounts, NoIncrementIsLost) {
    std::atomic<int32_t> count{0};
    std::vector<compat::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 50000; ++n) compat::interlocked_increment(count);
        }, "interlocked");
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count.load(), 200000);
}

}  // namespace
