/*
 * Wraps a pidfd owned by fd_: open() fills it, and has_ended() polls it for try_take(), which
 * consumes nothing.
 */
#include "compat/process/process_handle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace compat {

int process_handle::open(uint32_t pid) {
    close();
    // Ids above 0x7FFFFFFF would turn negative as pid_t.
    if (pid == 0 || pid > 0x7FFFFFFFu) return EINVAL;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return errno;
    fd_.reset(static_cast<int>(fd));  // pidfds are close-on-exec
    pid_ = pid;
    return 0;
}

void process_handle::close() {
    fd_.reset();
    pid_ = 0;
}

bool process_handle::has_ended() const {
    if (!fd_.valid()) return false;
    // A pidfd turns readable when its process exits; timeout 0 makes this a check, not a wait.
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

waitable::take_result process_handle::try_take(uint64_t) {
    return has_ended() ? take_result::taken : take_result::not_ready;
}

}  // namespace compat
