// Not a test program: the test thread_safety_registry_fault_check parses this
// file with clang's thread-safety analysis and expects it refused. A lambda run
// by the window registry's with_window reads the window table without saying
// that it needs the registry's lock (the lambda's body is checked on its own,
// with only the locks it says it needs); the annotated lambda beside it is
// what the window layer does and must pass.
#include "compat/window/detail/state.h"

namespace {

using compat::win::hwnd;
using compat::win::detail::registry;
using compat::win::detail::registry_mutex;
using compat::win::detail::window_data;

std::size_t children_of(hwnd window) {
    std::size_t n = 0;
    compat::win::detail::with_window(window, [&](registry& r, window_data& w) VANTOR_REQUIRES(registry_mutex()) {
        n = w.children.size() + r.top_level.size();
        return true;
    });
    return n;
}

std::size_t top_level_count(hwnd window) {
    std::size_t n = 0;
    compat::win::detail::with_window(window, [&](registry& r, window_data&) {
        n = r.top_level.size();  // the fault: the table without the registry's lock
        return true;
    });
    return n;
}

}  // namespace

std::size_t thread_safety_registry_fault_use(hwnd window) { return children_of(window) + top_level_count(window); }
