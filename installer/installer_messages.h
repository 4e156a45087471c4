// The installer's window messages (their numbers cross between installer
// processes) and the WM_COPYDATA codes it sends to an owner window.
#pragma once

#include <cstdint>

namespace installer_message {
inline constexpr uint32_t activate = 2024;                // WM_INSTALLER_ACTIVATE
inline constexpr uint32_t add_fw_complete = 2034;         // WM_ADD_FW_COMPLETE
inline constexpr uint32_t install_service_complete = 2044;  // WM_INSTALL_SERVICE_COMPLETE
inline constexpr uint32_t room_child_complete = 2045;     // WM_INSTALL_ROOM_CHILD_COMPLETE
inline constexpr uint32_t prepare_package_complete = 2046;  // WM_INSTALL_PREPAREPKG_COMPLETE
inline constexpr uint32_t uninstall_complete = 2124;      // WM_INSTALLER_UNINSTALL_COMPLETE
inline constexpr uint32_t install_complete = 2125;        // WM_INSTALLER_INSTALL_COMPLETE
inline constexpr uint32_t set_text = 2126;                // WM_INSTALLER_SET_TEXT
inline constexpr uint32_t set_progress = 2128;            // WM_INSTALLER_SET_PROGRESS
inline constexpr uint32_t show_buttons = 2129;            // WM_INSTALLER_SHOW_BUTTONS
inline constexpr uint32_t progress = 2130;                // WM_INSTALLER_PROGRESS
inline constexpr uint32_t client_toolbar_notify = 9916;   // to "QNToolBarParentWndClass"
}  // namespace installer_message

// dwData of the WM_COPYDATA messages to the owner window (ipc_wnd).
namespace owner_copy_data {
inline constexpr uint32_t progress = 10;     // 4 bytes: position 0..100
inline constexpr uint32_t client_path = 15;  // the installed client program's path, no terminator
inline constexpr uint32_t error = 20;        // 4 bytes: the error code
}  // namespace owner_copy_data

inline constexpr const char16_t* kInstallerWindowClass = u"Kestrel Meet Installer Engine by Tarn";
inline constexpr const char16_t* kInstallerMutexName = u"Kestrel Meet Installer Mutex 1.0.0.0 by Tarn";
inline constexpr uint32_t kInstallerTimerId = 1000;
inline constexpr uint32_t kInstallerTimerMs = 100;
