// The main window's private messages (WM_USER + 10 to + 15); the instruction
// and password windows use the first one too.
#pragma once

#include <cstdint>

#include "compat/window/messages.h"

inline constexpr uint32_t WM_FIT_CONTENT = compat::win::WM_USER + 10;      // 1034
inline constexpr uint32_t WM_CLOSE_AND_QUIT = compat::win::WM_USER + 11;   // 1035
inline constexpr uint32_t WM_REFIT = compat::win::WM_USER + 12;            // 1036
inline constexpr uint32_t WM_APPLY_UI_MODE = compat::win::WM_USER + 13;    // 1037
inline constexpr uint32_t WM_APPLY_SHARE_RECT = compat::win::WM_USER + 14; // 1038
inline constexpr uint32_t WM_HIDE_MAIN = compat::win::WM_USER + 15;        // 1039

// User-interface modes: the desktop card and the meeting-room card.
inline constexpr int ui_mode_desktop = 32;
inline constexpr int ui_mode_room = 33;
