/*
 * Keeps one process-wide exit event in a slot guarded by a mutex, which storing, setting, reading
 * and clearing it all take.
 */
#include "as/vantor/app/ipc_exit_event.h"

#include <mutex>

namespace {
std::mutex g_lock;
std::unique_ptr<compat::process_event> g_event;
}  // namespace

void ipc_exit_event_store(std::unique_ptr<compat::process_event> event) {
    // Declared outside the locked block, so the replaced event is destroyed after the lock is
    // released.
    std::unique_ptr<compat::process_event> old;
    {
        std::lock_guard<std::mutex> g(g_lock);
        old = std::exchange(g_event, std::move(event));
    }
}

bool ipc_exit_event_set() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_event && g_event->valid() && g_event->set();
}

compat::process_event* ipc_exit_event_get() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_event.get();
}

void ipc_exit_event_close() {
    ipc_exit_event_store(nullptr);
}
