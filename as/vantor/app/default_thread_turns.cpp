/*
 * Lets other threads ask one thread to run the base runtime's default loop, by way of a posted
 * thread message. Requests made while one is pending merge into it, and the message filter then
 * serves them together. The object has to be created and destroyed on the default thread, since
 * turns do nothing elsewhere.
 */
#include "as/vantor/app/default_thread_turns.h"

#include "common/platform/util/h/thread_manager.h"
#include "compat/window/queue.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_turn_thread{0};  // 0: nobody serves requests
std::atomic<bool> g_turn_queued{false};  // one request waits at a time
}  // namespace

host_default_turns::host_default_turns(compat::win::message_loop& loop) : loop_(loop) {
    compat::win::ensure_queue();
    loop_.add_message_filter(this);
    // Published last, once the queue and the filter are ready to take a request.
    g_turn_thread.store(compat::win::current_thread_id(), std::memory_order_release);
}

host_default_turns::~host_default_turns() {
    g_turn_thread.store(0, std::memory_order_release);
    loop_.remove_message_filter(this);
    host_default_turn_now();
}

bool host_default_turns::pre_translate_message(compat::win::msg& m) {
    if (m.window != nullptr || m.message != host_default_turn_message) return false;
    // Cleared before the turn, so that work left during it can post a new message.
    g_turn_queued.store(false, std::memory_order_release);
    host_default_turn_now();
    return true;
}

void host_default_turn_wanted() {
    const uint32_t thread = g_turn_thread.load(std::memory_order_acquire);
    if (thread == 0) return;
    if (g_turn_queued.exchange(true, std::memory_order_acq_rel)) return;
    if (!compat::win::post_thread_message(thread, host_default_turn_message, 0, 0)) {
        // Without this, one failed post would block the requests after it.
        g_turn_queued.store(false, std::memory_order_release);
    }
}

void host_default_turn_now() {
    kpl::thread_mgr_t* mgr = kpl::thread_mgr_t::existing();
    if (!mgr) return;
    kpl::thread_wrapper_t* d = mgr->default_wrapper();
    if (!d || !d->on_own_thread()) return;
    // A bounded number of turns: each serves a budget of messages.
    for (int i = 0; i < 64 && d->own_queue() && !d->own_queue()->is_empty(); ++i) kpl::util_run_default();
    kpl::util_run_default();
}
