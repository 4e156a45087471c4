/*
 * Holds one process-wide window pointer, not owned, that threads read or replace without a lock.
 */
#include "as/vantor/app/host_main_window.h"

#include <atomic>

namespace {
std::atomic<if_main_window*> g_window{nullptr};
}

if_main_window* host_main_window() { return g_window.load(std::memory_order_acquire); }
void host_set_main_window(if_main_window* window) { g_window.store(window, std::memory_order_release); }
