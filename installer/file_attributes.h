// The DOS attributes of installed files. Read-only is the file's mode (no
// write bits); hidden, system and archive are kept in the file's extended
// attribute "user.vantor.attributes" (a hexadecimal text such as "0x22"), so
// they move with the file through renames and the journal's backups. A file
// system without user attributes keeps read-only only.
#pragma once

#include <cstdint>

namespace file_attribute {
inline constexpr uint32_t read_only = 0x01;
inline constexpr uint32_t hidden = 0x02;
inline constexpr uint32_t system = 0x04;
inline constexpr uint32_t directory = 0x10;
inline constexpr uint32_t archive = 0x20;
inline constexpr uint32_t normal = 0x80;
// What the store keeps beside the mode.
inline constexpr uint32_t stored = hidden | system | archive;
}  // namespace file_attribute

inline constexpr const char* kAttributeStoreName = "user.vantor.attributes";

// Applies `attributes` to the open file: the write bits follow read-only
// (execute bits stay), the others go to the store (removed when none). False
// when the mode or the store cannot be changed.
bool SetFileAttributesFd(int fd, uint32_t attributes);
// The attributes of the open file; 0x80 (normal) when none is set.
uint32_t GetFileAttributesFd(int fd);
// Copies the stored attributes of `from` to `to` (what a file copy keeps).
bool CopyStoredAttributes(int from, int to);
