// The host object the main window drives itself in standalone mode.
#include <atomic>

#include "as/vantor/app/if_vantor_impl.h"
#include "as/vantor/app/kqr_object.h"
#include "as/vantor/app/main_window.h"

namespace {

if_vantor* make_own_host() {
    auto* host = new kqr_object<if_vantor_impl>();  // deleted by its last release
    host->add_ref();
    host->set_standalone(true);
    return host;
}

std::atomic<main_window_host_factory> g_factory{&make_own_host};

}  // namespace

void set_main_window_host_factory(main_window_host_factory factory) {
    g_factory.store(factory ? factory : &make_own_host, std::memory_order_release);
}

if_vantor* make_main_window_host() { return g_factory.load(std::memory_order_acquire)(); }
