/*
 * Opens a file or folder and waits in flock on its descriptor, which then carries the lock until
 * the object lets go of it.
 */
#include "compat/process/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace compat {

file_lock::file_lock(const std::string& path, lock_kind kind) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_CREAT is left to a second open because it fails on an existing folder, which the first
    // open accepts.
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    lock(fd, kind);
}

file_lock file_lock::folder(const std::string& path, lock_kind kind) {
    file_lock out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        out.error_ = errno;
        return out;
    }
    out.lock(fd, kind);
    return out;
}

void file_lock::lock(int fd, lock_kind kind) {
    // Owned from the start, so a failed flock still closes the descriptor.
    unique_fd owned(fd);
    int rc;
    do {
        rc = ::flock(fd, kind == lock_kind::shared ? LOCK_SH : LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error_ = errno;
        return;
    }
    fd_ = std::move(owned);
}

}  // namespace compat
