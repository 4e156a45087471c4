// The one path helper: the system's backslash paths become '/' paths, names
// are joined to folders, and the per-user folders come from the XDG variables
// (so tests redirect them with environment variables).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace compat {

// Replaces every '\\' by '/'. Nothing else changes (no "C:" handling, no
// collapsing of "..": callers that take names from outside check them with
// is_safe_component).
std::string to_posix_path(std::string_view path);

// `folder` + '/' + `rest`, both converted with to_posix_path, with exactly one
// separator between them. An empty side answers the other one.
std::string path_join(std::string_view folder, std::string_view rest);

// True for a name that is exactly one path component: not empty, not "." or
// "..", no '/', '\\' or NUL, at most 255 bytes.
bool is_safe_component(std::string_view name);

// Joins a single component: false (and `folder` unchanged) when `name` is not
// a safe component.
bool append_component(std::string& folder, std::string_view name);

// The per-user folders. Each answers an absolute path without a trailing
// '/', or "" when it cannot be found. A variable that is not an absolute path
// is ignored, as the XDG rules say.
//   application data: $XDG_DATA_HOME, else $HOME/.local/share
//   configuration:    $XDG_CONFIG_HOME, else $HOME/.config
//   state (logs):     $XDG_STATE_HOME, else $HOME/.local/state
//   runtime:          $XDG_RUNTIME_DIR when it is a directory owned by us and
//                     not open to others (mode & 077 == 0), else the private
//                     folder "vantor-<uid>" under /tmp (see private_folder).
// The data, configuration and state folders are not created here.
std::string app_data_folder();
std::string config_folder();
std::string state_folder();
std::string runtime_folder();

// Creates (mode 0700) or checks the folder `parent`/`name` so that only we can
// use it: it must be a real directory (not a symlink), owned by our effective
// uid, with no access for group or others. Answers its path, or "" when any
// check fails (nothing is changed on a folder that is not ours).
std::string private_folder(std::string_view parent, std::string_view name);

// Creates every missing folder of `path` with `mode` (like mkdir -p). Answers
// 0, or the errno of the failure (ENOTDIR when a component is not a folder).
int create_folder_chain(std::string_view path, mode_t mode = 0700);

}  // namespace compat
