// Keeping the display and the system awake (SetThreadExecutionState) and the
// screen-saver state. The state is kept per process; with a display server,
// a display requirement also resets its screen saver.
#pragma once

#include <cstdint>

namespace compat::win {

inline constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr uint32_t ES_CONTINUOUS = 0x80000000;

// With ES_CONTINUOUS the flags stay until the next continuous call; without
// it they only reset the idle timers once. Answers the previous continuous state.
uint32_t set_thread_execution_state(uint32_t flags);
// The continuous state now in force (ES_CONTINUOUS plus its flags, or 0).
uint32_t execution_state();
// How many times the idle timers were reset (a display or system requirement).
uint64_t idle_resets();
// Whether a screen saver is running; this layer has no way to tell, so false.
bool screen_saver_running();

}  // namespace compat::win
