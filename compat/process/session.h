// Sessions of processes: what the system calls a process's session id.
//
// The login session of a process is read from /proc/<pid>/sessionid (the
// kernel's audit session, which every process inherits from its login and
// which only a new login changes; 4294967295 where no login set one, for
// every process alike). On a kernel without audit sessions (no
// /proc/self/sessionid) the POSIX session of getsid() stands in, which a
// child shares with its parent unless it starts a session of its own.
#pragma once

#include <cstdint>

namespace compat {

// The calling process's id.
uint32_t current_process_id();

// False when the process does not exist (or its session cannot be read).
bool process_session_id(uint32_t pid, uint32_t& session);

}  // namespace compat
