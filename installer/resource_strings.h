// The installer's string table (the texts its window shows).
#pragma once

#include "installer/std_string.h"

#include <cstdint>

namespace installer_string {
inline constexpr uint32_t title_install = 101;
inline constexpr uint32_t title_upgrade = 102;
inline constexpr uint32_t title_uninstall = 103;
inline constexpr uint32_t initialize = 106;
inline constexpr uint32_t installing = 107;
inline constexpr uint32_t updating = 108;
inline constexpr uint32_t complete = 109;
inline constexpr uint32_t installation_failed = 110;
inline constexpr uint32_t uninstalling = 111;
inline constexpr uint32_t title_firewall = 112;
inline constexpr uint32_t retry = 118;
inline constexpr uint32_t get_support = 119;
inline constexpr uint32_t title_add_vantor = 120;  // not in the table: the title falls back
inline constexpr uint32_t disk_full = 121;
inline constexpr uint32_t title_service = 122;
inline constexpr uint32_t uninstallation_failed = 123;
inline constexpr uint32_t close = 208;
inline constexpr uint32_t error_code = 209;
}  // namespace installer_string

// The entry `id` (at most 255 characters), or an empty string when there is none.
CStdString LoadResString(uint32_t id);
// The same text between "<b>" and "</b>", or an empty string.
CStdString LoadResStringBold(uint32_t id);
