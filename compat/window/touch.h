// Touch input as the window system delivers it: WM_TOUCH with a handle to
// touch-input records, the digitizer metric, and the signature that marks
// mouse messages made from touch or pen input. The entry points that read
// the records (GetTouchInputInfo and the others) belong to the run-time OS
// entry table, where they are absent here: no touch input exists, and tests
// install their own table.
#pragma once

#include <cstdint>

namespace compat::win {

inline constexpr uint32_t WM_TOUCH = 0x0240;

// GetSystemMetrics index of the digitizer state, and its "ready" bit.
inline constexpr int SM_DIGITIZER = 94;
inline constexpr int NID_READY = 0x80;

// Touch-input record flags.
inline constexpr uint32_t TOUCHEVENTF_MOVE = 0x0001;
inline constexpr uint32_t TOUCHEVENTF_DOWN = 0x0002;
inline constexpr uint32_t TOUCHEVENTF_UP = 0x0004;
inline constexpr uint32_t TOUCHEVENTF_INRANGE = 0x0008;
inline constexpr uint32_t TOUCHEVENTF_PRIMARY = 0x0010;

// The extra information of a mouse message that the system made from touch or
// pen input: (GetMessageExtraInfo() & mask) == signature.
inline constexpr uint32_t MI_WP_SIGNATURE = 0xFF515700u;
inline constexpr uint32_t SIGNATURE_MASK = 0xFFFFFF00u;

// One touch-input record (the system's layout): position in hundredths of a
// screen pixel, time in milliseconds.
struct touch_input {
    int32_t x = 0;
    int32_t y = 0;
    void* source = nullptr;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t mask = 0;
    uint32_t time = 0;
    std::uintptr_t extra_info = 0;
    uint32_t cx_contact = 0;
    uint32_t cy_contact = 0;
};
static_assert(sizeof(touch_input) == 48);

}  // namespace compat::win
