// The one path policy of the installer. Every name that comes from outside
// (package entries, job files, next-cabinet names, command-line folders) and
// becomes a path below one of the installer's roots goes through it:
//
//   1. SplitRelativePath checks the text: it is split on both separators, and
//      refused when it is empty, starts with a separator (absolute or UNC),
//      names a drive or holds ':' anywhere, holds NUL, has a component that is
//      empty, "." or "..", or is too long. Separators at the end are dropped
//      (folder entries are written "dir/").
//   2. The file system is then reached only through OpenBeneath and its
//      siblings: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS from the
//      root's descriptor, so neither ".." nor a symlink planted below the root
//      leads out of it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

enum class PathVerdict : int {
    ok = 0,
    empty = 1,              // "" (or only separators)
    leading_separator = 2,  // "/abs", "\x", "\\srv\share" (UNC)
    drive_or_colon = 3,     // "C:\x", "a:b", "x::$DATA"
    nul = 4,                // a NUL unit
    empty_component = 5,    // "a//b"
    dot_component = 6,      // "a/./b", "."
    dotdot_component = 7,   // "..\x", "a/../../x"
    too_long = 8,           // longer than kMaxRelativePathUnits, or a component over 255 bytes
    bad_text = 9,           // not valid UTF-16 (an unpaired surrogate)
};

// A path text of MAX_PATH (260) units or more is refused, never truncated.
inline constexpr std::size_t kMaxRelativePathUnits = 259;

std::string_view PathVerdictName(PathVerdict verdict);

// Splits `text` into UTF-8 components. On a refusal `components` is empty.
PathVerdict SplitRelativePath(std::u16string_view text, std::vector<std::string>& components);
PathVerdict SplitRelativePath(std::string_view utf8Text, std::vector<std::string>& components);

// The components joined with '/'.
std::string JoinComponents(const std::vector<std::string>& components);

// openat2(rootFd, components, flags | O_CLOEXEC, mode) with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS. Answers the descriptor, or -errno (ELOOP or EXDEV for a
// symlink or an escape, EINVAL for no components, ENOSYS when the kernel lacks
// openat2).
int OpenBeneath(int rootFd, const std::vector<std::string>& components, int flags, mode_t mode = 0);

// The folder holding the last component, opened beneath the root
// (O_PATH | O_DIRECTORY); `leaf` receives the last component. -errno on failure.
int OpenParentBeneath(int rootFd, const std::vector<std::string>& components, std::string& leaf);

// Creates every missing folder of `components` beneath the root (mode `mode`),
// never following a symlink. 0 or -errno.
int CreateFoldersBeneath(int rootFd, const std::vector<std::string>& components, mode_t mode = 0755);
