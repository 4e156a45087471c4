// Checked starts of files, folders, links and programs by launch kind. The
// shell's "execute" has these stand-ins here:
//   - a URL, a folder or a document goes to the desktop's opener (xdg-open)
//     as its one argument; an executable file is started itself with the
//     parameters split like a command line, in `folder` when one is given;
//   - the verb "runas" starts the program as the elevated copy is started
//     (VANTOR_INSTALL_ELEVATED=1 in its environment), refused when the
//     setting VANTOR_INSTALL_DENY_ELEVATION=1 is there;
//   - "through the desktop shell" and "as the desktop user" start without the
//     elevation marker; the desktop shell is missing when the opener is.
// Results as the shell gives them: above 32 started, 11 for a target the kind
// refuses, 2 for a file that is not there, 5 for a refused elevation, 0 for a
// start that failed otherwise. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace shell_kind {
inline constexpr uint32_t http_url = 1;            // desktop shell first, then the plain start
inline constexpr uint32_t existing_folder = 2;
inline constexpr uint32_t existing_file = 3;       // or a relative path
inline constexpr uint32_t parameters_file = 4;     // the parameters name an existing file or are relative
inline constexpr uint32_t mailto_url = 5;
inline constexpr uint32_t elevated = 6;            // with the verb "runas"
inline constexpr uint32_t as_shell_user = 7;
inline constexpr uint32_t plain = 8;
inline constexpr uint32_t http_url_shell_only = 9;
}  // namespace shell_kind

namespace shell_result {
inline constexpr int32_t failed = 0;
inline constexpr int32_t file_not_found = 2;
inline constexpr int32_t access_denied = 5;
inline constexpr int32_t refused = 11;
inline constexpr int32_t started = 33;
}  // namespace shell_result

// What a start uses: the desktop's opener, and where the started pid goes.
struct ShellStartContext {
    std::string opener = "/usr/bin/xdg-open";
    uint32_t* startedPid = nullptr;
};

int32_t ShellExecuteSafe(uint32_t kind, std::string_view verb, const std::string& file, const std::string& parameters,
                         const std::string& folder, int showCmd, const ShellStartContext& context = {});

// As the desktop user: a process that is not elevated opens the file with
// the verb "open"; an elevated one starts it with the taskbar's token, or,
// where no taskbar is published, with this process's own environment less
// the elevation marker (the desktop user's rights). False without file and
// parameters or when nothing started.
bool RunAsShellUser(const std::string& file, const std::string& parameters, const std::string& folder, int showCmd,
                    const ShellStartContext& context = {});

// Through the desktop shell: the desktop's opener, started without the
// elevation marker and, where the session's desktop shell runs, with its
// environment. False when the opener is missing or nothing started.
bool ShellExecuteViaExplorer(std::string_view verb, const std::string& file, const std::string& parameters,
                             const std::string& folder, int showCmd, const ShellStartContext& context = {});

// Whether `text` begins with `scheme` (e.g. "http:"), letters compared without case.
bool BeginsWithScheme(std::string_view text, std::string_view scheme);
