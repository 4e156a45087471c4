/*
 * Replaces the owned descriptor, closing the old one.
 */
#include "compat/kernel/unique_fd.h"

#include <unistd.h>

namespace compat {

void unique_fd::reset(int fd) {
    // Closing an equal `fd` would leave fd_ dangling.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace compat
