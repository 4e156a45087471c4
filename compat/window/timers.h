// Window and thread timers. A due timer becomes WM_TIMER when its thread's
// queue is otherwise idle; timers read the process clock (compat/clock), so a
// test clock drives them.
#pragma once

#include <cstdint>

#include "compat/window/types.h"

namespace compat::win {

// With a window (owned by the calling thread): (re)starts timer `id` of that
// window and answers `id`. Without one: a thread timer; answers a new id (or
// replaces the thread timer `id` when it exists). Elapses below
// USER_TIMER_MINIMUM are raised to it. 0 on failure.
std::uintptr_t set_timer(hwnd window, std::uintptr_t id, uint32_t elapse_ms, timerproc proc = nullptr);
bool kill_timer(hwnd window, std::uintptr_t id);

}  // namespace compat::win
