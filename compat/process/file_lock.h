// An advisory lock between processes (flock) on a file or a folder, held for
// the lifetime of the object. Every reader and writer of a shared file of the
// system (registry store, ini file, runtime-folder names) takes one, so a
// read-modify-write of one process never interleaves with another's.
#pragma once

#include "compat/kernel/unique_fd.h"

#include <string>

namespace compat {

enum class lock_kind { shared, exclusive };

class file_lock {
public:
    file_lock() = default;
    // Opens `path` (a folder, or a file that is created with mode 0600 when
    // missing) without following a final symlink, and waits for the lock.
    // locked() tells whether it worked.
    file_lock(const std::string& path, lock_kind kind);
    // Locks the folder `path` itself; a missing folder is never created (nor
    // a file made in its place): locked() is false with ENOENT then.
    static file_lock folder(const std::string& path, lock_kind kind);
    ~file_lock() = default;  // closing the descriptor releases the lock
    file_lock(file_lock&&) noexcept = default;
    file_lock& operator=(file_lock&&) noexcept = default;

    bool locked() const { return fd_.valid(); }
    // The errno of the failure (0 when locked).
    int error() const { return error_; }

private:
    void lock(int fd, lock_kind kind);

    unique_fd fd_;
    int error_ = 0;
};

}  // namespace compat
