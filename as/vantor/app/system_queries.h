// Queries of the system for the host's windows and the host object: the
// wireless network name, display sizes, the DNS-SD service, a writable cache
// folder, keeping the display awake, and a few small helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compat/window/types.h"

// The SSID of the connected wireless network into a buffer of at least 33
// bytes; false when there is none. This platform has no WLAN client here, so
// the answer is always false and the buffer is left alone.
bool get_wifi_ssid(char* buffer, std::size_t capacity);
// The primary screen's size.
void get_screen_size(int& width, int& height);
// The largest width or height among the displays (0 x 0 when none).
void get_largest_display_mode(int& width, int& height);
// The DNS-SD service runs (the Avahi daemon's socket answers) and the DNS-SD
// client library loads.
bool is_bonjour_available();
// A writable cache folder, with a trailing '/', into a buffer of 260 UTF-16
// characters; see the implementation for the folders tried.
bool get_cache_folder(char16_t* buffer, std::size_t capacity);
// Resets the display and system idle timers (and the display server's
// screen-saver timer).
void wake_display();
// Keeps the display and the system awake (on) or lets them sleep (off).
bool keep_awake(bool on);

// The logged-on user's name (63 characters at most).
bool get_user_name(char16_t* buffer, std::size_t capacity);
// Width and height of the monitor nearest a window.
bool get_monitor_size(compat::win::hwnd window, int& width, int& height);
// The program's folder, '/' and `name`.
bool get_module_relative_path(const char16_t* name, char16_t* buffer, std::size_t capacity);
// Ends (SIGKILL, then up to 5000 ms each for the end) every process of this
// user, this one excepted, whose program file is named `name` ignoring case
// (a ".exe" ending also matches the program without it) and that runs in the
// audit session `session_id` (any session when negative or unreadable). The
// walk stops at the first match that cannot be opened. False for a missing,
// empty or over-long name, one with a '/', or when the process list cannot be
// read; else true.
bool kill_processes_by_name(const char* name, long session_id);
// "KTX".
const char16_t* get_brand_word();

// Folders get_cache_folder tries; tests redirect them.
void set_cache_folder_roots(const char* app_data, const char* temp);
