// Small state helpers of the pacing set beside the rules the receive channel
// runs: a strictly rising 32-bit counter, the millisecond-to-tick mapping of
// a media clock, and an intrusive stack of nodes with a count. No locks: the
// owner guards the state.
#pragma once

#include <cstdint>

namespace Orrery {

// Answers (and stores) the stored value + 1 while the stored value - `value`,
// taken as signed 32 bits, is at least 0, else `value`; a set restart flag
// (the state's initial form) takes `value` and is cleared.
struct CounterState {
    uint32_t value = 0;
    bool restart = true;
};
uint32_t counter_next(CounterState* state, uint32_t value);

// reference ticks + (t - reference milliseconds) x (rate / 1000), the
// difference and the result modulo 2^32 (RTP time stamps); false (out
// untouched) while the reference is not set.
struct ClockTicksState {
    bool set = false;
    uint32_t reference_ticks = 0;
    uint32_t rate = 1000;
    uint32_t reference_ms = 0;

    void Reset() { *this = ClockTicksState{}; }
    void Set(uint32_t ticks, uint32_t ms, uint32_t clock_rate) {
        set = true;
        reference_ticks = ticks;
        reference_ms = ms;
        rate = clock_rate;
    }
};
bool clock_ms_to_ticks(const ClockTicksState* state, uint32_t* out, uint32_t t);

// An intrusive singly linked stack: push and pop at the head; remove unlinks
// a given node wherever it is (false when it is not on the stack).
struct StackNode {
    StackNode* next = nullptr;
};
struct NodeStack {
    StackNode* head = nullptr;
    uint32_t count = 0;
};
void node_stack_push(NodeStack* stack, StackNode* node);
StackNode* node_stack_pop(NodeStack* stack);
bool node_stack_remove(NodeStack* stack, StackNode* node);

}  // namespace Orrery
