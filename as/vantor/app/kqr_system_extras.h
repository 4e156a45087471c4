// The rest of the host's utility library: functions the host's own flows do
// not call (yet). Where the system has nothing to ask, the answer is the
// "none" of each function (false, 0, empty), never an invented value.
//
// Names from callers (module, export, file and process names) are bounded
// (kqr_max_name) and used as they are: no shell, no search beyond what the
// caller named (a module name without '/' is found as dlopen finds it).
#pragma once

#include "as/vantor/app/kqr_system_utils.h"
#include "compat/window/region.h"
#include "compat/window/types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t kqr_max_name = 4096;

// ---- calling an export by name (kqr_call_export's other forms) ----
// int32_t(uint32_t, void*, uint32_t).
bool kqr_call_export(const char* module, const char* name, uint32_t a, void* b, uint32_t c, int32_t& result);
// uint8_t(void*, uint32_t* in/out, void*, void*).
bool kqr_call_export(const char* module, const char* name, void* a, uint32_t* length, void* c, void* d,
                     uint8_t& result);
// int32_t(void*, uint32_t, uint32_t, void*, void*); the module stays loaded
// and its handle comes back in `module_handle` (free it with kqr_free_module);
// on false nothing stays loaded.
bool kqr_call_export(const char* module, const char* name, void* a, uint32_t b, uint32_t c, void* d, void* e,
                     int32_t& result, void*& module_handle);
void kqr_free_module(void* module_handle);

// ---- system ----
// Servers have a product type of their own; this system reports none: false.
bool kqr_is_server_os();
// The release id of the system's version key: none here, 0.
uint32_t kqr_windows_release_id();
bool kqr_release_after_1802();
// The caller's processes of a program: see kill_processes_by_name.
bool kqr_terminate_processes(const char* name, long session_id);
// The parent of a process (0: this one); 0 when unknown.
uint32_t kqr_parent_process_id(uint32_t pid = 0);
// The program file of a process; empty when it cannot be read.
std::string kqr_process_image_path(uint32_t pid);

// ---- files ----
// Mode 0: exists; 2 write, 4 read, 6 read and write, any other mode both:
// the existing file (or folder, for reading) opens that way. False otherwise.
bool kqr_file_access(const char* path, int mode);
// Version of a file: the side file "<path>.version" of our own (this system's
// programs carry no version resource) with lines "FileVersion=a.b.c.d",
// "FileDescription=..." and "OriginalVer=..." (at most 64 KiB, values of at
// most 255 bytes). False when there is no side file or no such entry.
bool kqr_file_version(const char* path, uint16_t version[4]);
// "%d.%d.%d.%04d" of the file version.
bool kqr_file_version_text(const char* path, std::string& text);
// "FileDescription" or "OriginalVer" (any key of the side file).
bool kqr_file_version_info(const char* path, std::string_view key, std::string& value);
// -1, 0 or 1: dotted texts compared number by number (a missing part is 0;
// the digits at the start of each part count, at most 9 of them).
int kqr_compare_versions(std::string_view a, std::string_view b);

// ---- memory ----
// A block aligned to 64 bytes (the first allocation's address kept in the 8
// bytes before the result); null when size overflows or memory runs out.
void* kqr_aligned_alloc(std::size_t size);
void kqr_aligned_free(void* block);

// ---- rectangles and regions ----
kqr_rect_t kqr_rect_from_xywh(int32_t x, int32_t y, int32_t width, int32_t height);
void kqr_xywh_from_rect(const kqr_rect_t& r, int32_t& x, int32_t& y, int32_t& width, int32_t& height);
// The union of the rectangles (empty ones add nothing).
compat::win::region kqr_region_from_rects(const kqr_rect_t* rects, std::size_t count);
// The larger of a / c and b / d; a zero divisor's ratio counts as 0.
double kqr_fit_scale(double a, double b, double c, double d);

// ---- windows ----
compat::win::hwnd kqr_root_window(compat::win::hwnd window);
// Restores a minimised root window and brings it to the front.
bool kqr_activate_window(compat::win::hwnd window);
// The window's frame as the compositor sees it: here the window rectangle
// (the window layer draws no frame of its own). False for no window.
bool kqr_dwm_frame_bounds(compat::win::hwnd window, kqr_rect_t& out);
// 1, 2, 3 for the system magnifier's fullscreen, lens and docked windows
// (by class name, in a process whose program is "Magnify.exe"), else 0.
int kqr_magnifier_window_kind(compat::win::hwnd window);

// ---- more window and region tests ----
bool kqr_strings_equal_nocase(std::u16string_view a, std::u16string_view b);  // ASCII letters fold
bool kqr_same_window_thread(compat::win::hwnd a, compat::win::hwnd b);
bool kqr_is_window(compat::win::hwnd window);
bool kqr_is_child_window(compat::win::hwnd window);        // style bit 30
bool kqr_is_popup_window(compat::win::hwnd window);        // style bit 31
bool kqr_is_layered_window(compat::win::hwnd window);      // extended bit 19
bool kqr_is_transparent_window(compat::win::hwnd window);  // extended bit 5
bool kqr_has_drop_shadow(compat::win::hwnd window);        // class style bit 16
bool kqr_is_menu_window(compat::win::hwnd window);         // class "#32768"
bool kqr_is_taskbar_window(compat::win::hwnd window);      // "Shell_TrayWnd", "Shell_SecondaryTrayWnd"
// Visible with a non-empty window rectangle.
bool kqr_window_visible_nonempty(compat::win::hwnd window);
// Minimised and parked off-screen, where minimised windows are kept (left
// and top at -32000).
bool kqr_minimised_parked(compat::win::hwnd window);
bool kqr_region_is_empty(const compat::win::region& r);
// A simple region whose left is below -69999.
bool kqr_region_is_parked(const compat::win::region& r);
bool kqr_rect_in_region(const compat::win::region& r, const kqr_rect_t& rect);  // any pixel of it
bool kqr_region_contains(const compat::win::region& outer, const compat::win::region& inner);

// ---- the compositor: this system offers no compositor interface ----
bool kqr_dwm_load();  // false: nothing to load
void kqr_dwm_unload();
bool kqr_dwm_composition_enabled();
// By the version code: a current system (as this one reports itself) keeps
// composition on by itself, so true here.
bool kqr_dwm_composition_active();
bool kqr_is_vista_or_7_composited();
bool kqr_window_cloaked(compat::win::hwnd window);
bool kqr_dwm_enable_composition(bool on);  // true on later systems, this one too
// No compositor process: false.
bool kqr_find_dwm_process(uint32_t& pid);

// ---- sessions and desktops ----
bool kqr_is_virtual_desktop_session();  // no such product here: false
bool kqr_is_remote_session();           // no remote-session service here: false
std::string kqr_input_desktop_name();   // "Default", the one desktop
// A file in the system's program folders (/usr/bin, /usr/lib): a plain name only.
bool kqr_system_file_exists(const char* name);

// ---- bitmap dumps ----
// A 32-bit top-down BMP ("BM", 14 + 40 header bytes, then the rows).
bool kqr_write_bmp(const char* path, const uint32_t* pixels, int32_t width, int32_t height);
// "<dump folder>/<program>-<tag>-<pid>-(l, t, r, b).bmp" when the utility
// library's settings name a dump folder (nothing sets one, so nothing is
// written): false then.
bool kqr_save_bitmap_dump(const char* tag, const uint32_t* pixels, int32_t width, int32_t height,
                          const kqr_rect_t& where);

// ---- small remaining ones ----
// The version code of kqr_os_name_and_version (cached).
uint32_t kqr_os_version_code();
// Every window of the window layer belongs to this process.
uint32_t kqr_window_process_id(compat::win::hwnd window);  // 0 for no window
std::string kqr_window_process_image_path(compat::win::hwnd window);
// There is no task bar to hide here: false.
bool kqr_taskbar_autohide();
