// Not a test program: the test thread_safety_window_fault_check parses this
// file with clang's thread-safety analysis and expects it refused. A window's
// own field is read through the pointer found in the registry after the
// registry's lock is left (the windows' fields are guarded by that lock,
// named `registry_mutex()`); the read beside it, made with the lock held, is
// what the window layer does and must pass.
#include "compat/window/detail/state.h"

namespace {

using compat::win::hwnd;
using compat::win::detail::reg;
using compat::win::detail::registry_mutex;
using compat::win::detail::window_data;

uint32_t style_locked(hwnd window) {
    compat::section_guard lk(registry_mutex());
    const window_data* w = reg().find(window);
    return w ? w->style : 0;
}

uint32_t style_after_unlock(hwnd window) {
    const window_data* w = nullptr;
    {
        compat::section_guard lk(registry_mutex());
        w = reg().find(window);
    }
    return w ? w->style : 0;  // the fault: the window's field without the registry's lock
}

}  // namespace

uint32_t thread_safety_window_fault_use(hwnd window) { return style_locked(window) + style_after_unlock(window); }
