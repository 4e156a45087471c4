/*
 * Keeps a rising counter, maps milliseconds to media clock ticks and links caller-owned nodes into
 * a stack, allocating nothing.
 */
#include "as/vantor/asproxy/media/pacing_counters.h"

namespace Orrery {

uint32_t counter_next(CounterState* state, uint32_t value) {
    uint32_t next = value;
    if (state->restart)
        state->restart = false;
    else if (static_cast<int32_t>(state->value - value) >= 0)
        next = state->value + 1;
    state->value = next;
    return next;
}

bool clock_ms_to_ticks(const ClockTicksState* state, uint32_t* out, uint32_t t) {
    if (state == nullptr || out == nullptr || !state->set) return false;
    *out = state->reference_ticks + (t - state->reference_ms) * (state->rate / 1000);
    return true;
}

// The node must not already be on a stack, since its link is overwritten.
void node_stack_push(NodeStack* stack, StackNode* node) {
    node->next = stack->head;
    stack->head = node;
    ++stack->count;
}

StackNode* node_stack_pop(NodeStack* stack) {
    StackNode* node = stack->head;
    if (node == nullptr) return nullptr;
    stack->head = node->next;
    node->next = nullptr;
    --stack->count;
    return node;
}

bool node_stack_remove(NodeStack* stack, StackNode* node) {
    // Walking the links themselves lets the head be unlinked like any other node.
    for (StackNode** at = &stack->head; *at != nullptr; at = &(*at)->next) {
        if (*at != node) continue;
        *at = node->next;
        node->next = nullptr;
        --stack->count;
        return true;
    }
    return false;
}

}  // namespace Orrery
