// The pacing set's counter, tick mapping and node stack, row by row.
#include <gtest/gtest.h>

#include <vector>

#include "as/vantor/asproxy/media/pacing_counters.h"

namespace {

using namespace Orrery;

TEST(PacingCounters, CounterNextRisesStrictlyAndFollowsValuesAhead) {
    CounterState s;
    struct Step {
        uint32_t value, want;
    };
    const Step steps[] = {
        {100, 100},                 // restart flag set: the value itself
        {90, 101},                  // behind: stored + 1
        {101, 102},                 // equal to the stored value: + 1
        {500, 500},                 // ahead: the value
        {0xFFFFFFF0u, 501},         // 500 - 0xFFFFFFF0 = 0x210 as signed: behind
        {0x70000000u, 0x70000000u}, // 501 - value is negative as signed: ahead
        {0xF0000001u, 0x70000001u}, // 0x70000000 - value is 0x7FFFFFFF: behind
        {0xF0000001u, 0xF0000001u}, // 0x70000001 - value is 0x80000000, negative: ahead
        {0x10, 0x10},               // 0xF0000001 - 0x10 is negative: ahead, past the wrap
    };
    for (const Step& st : steps) EXPECT_EQ(counter_next(&s, st.value), st.want) << st.value;
    s.restart = true;
    EXPECT_EQ(counter_next(&s, 3), 3u);
    EXPECT_FALSE(s.restart);
    EXPECT_EQ(counter_next(&s, 3), 4u);
}

TEST(PacingCounters, ClockMsToTicksRows) {
    ClockTicksState s;
    uint32_t out = 7;
    EXPECT_FALSE(clock_ms_to_ticks(&s, &out, 1000));
    EXPECT_EQ(out, 7u);
    s.Set(1000, 5000, 90000);
    struct Row {
        uint32_t t, want;
    };
    const Row rows[] = {
        {5000, 1000},
        {5001, 1090},
        {6000, 91000},
        {4999, 1000u - 90},                                          // a millisecond before: wraps
        {5000 + 47722, static_cast<uint32_t>(1000 + 47722u * 90u)},  // past 2^32 ticks: modulo
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(clock_ms_to_ticks(&s, &out, r.t));
        EXPECT_EQ(out, r.want) << r.t;
    }
    s.Reset();
    EXPECT_EQ(s.rate, 1000u);
    EXPECT_FALSE(clock_ms_to_ticks(&s, &out, 1));
}

TEST(PacingCounters, NodeStackPushPopRemove) {
    NodeStack stack;
    StackNode n[4];
    EXPECT_EQ(node_stack_pop(&stack), nullptr);
    for (StackNode& x : n) node_stack_push(&stack, &x);
    EXPECT_EQ(stack.count, 4u);
    EXPECT_TRUE(node_stack_remove(&stack, &n[1]));   // from the middle
    EXPECT_FALSE(node_stack_remove(&stack, &n[1]));  // no longer there
    EXPECT_TRUE(node_stack_remove(&stack, &n[3]));   // the head
    EXPECT_EQ(stack.count, 2u);
    std::vector<StackNode*> order;
    while (StackNode* x = node_stack_pop(&stack)) order.push_back(x);
    EXPECT_EQ(order, (std::vector<StackNode*>{&n[2], &n[0]}));
    EXPECT_EQ(stack.count, 0u);
    EXPECT_EQ(stack.head, nullptr);
}

}  // namespace
