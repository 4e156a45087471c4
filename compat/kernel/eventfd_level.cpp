#include "compat/kernel/eventfd_level.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace compat::detail {

eventfd_level::eventfd_level(bool up)
    : fd_(::eventfd(up ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)), up_(up && fd_.valid()) {}

void eventfd_level::set(bool up) {
    if (!fd_.valid() || up == up_) return;
    uint64_t value = 1;
    ssize_t n;
    do {
        // Writing adds 1 to a counter of 0; reading takes the counter back to
        // 0. Neither can block: the counter only ever holds 0 or 1.
        n = up ? ::write(fd_.get(), &value, sizeof value) : ::read(fd_.get(), &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    up_ = up;
}

}  // namespace compat::detail
