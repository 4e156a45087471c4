// An eventfd used as a level: readable while "up". The owners keep the level
// in step with their own state under their own lock, so the descriptor never
// counts above 1 and never has to be read blindly.
#pragma once

#include "compat/kernel/unique_fd.h"

namespace compat::detail {

class eventfd_level {
public:
    // Creates the non-blocking, close-on-exec eventfd (valid() false on failure).
    explicit eventfd_level(bool up);
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    bool up() const { return up_; }
    // Raises or lowers the level; no system call when it already is there.
    void set(bool up);

private:
    unique_fd fd_;
    bool up_ = false;
};

}  // namespace compat::detail
