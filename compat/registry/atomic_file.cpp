/*
 * Loads and replaces whole files, reporting errno values; errors during a save are gathered in one
 * `rc`, so every later step is skipped and the temporary file is removed.
 */
#include "compat/registry/atomic_file.h"

#include "compat/kernel/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace compat {

int read_whole_file(const std::string& path, std::size_t limit, std::string& out) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return errno;
    struct stat st{};
    // Checks the descriptor already open, so the file tested is the file read.
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (text.size() + static_cast<std::size_t>(n) > limit) return EFBIG;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Assigned only on success; a failed read leaves `out` as it was.
    out = std::move(text);
    return 0;
}

int save_file_atomically(const std::string& path, std::string_view content, mode_t mode) {
    // Same folder as the target, because rename() cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return errno;
    int rc = 0;
    // Unlike a mode given at creation, fchmod() is not cut by the umask.
    if (::fchmod(fd.get(), mode) != 0) rc = errno;
    std::size_t done = 0;
    while (rc == 0 && done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            rc = errno;
        }
    }
    // Flushed before the rename, so the target name does not come to stand for data not yet
    // written out.
    if (rc == 0 && ::fsync(fd.get()) != 0) rc = errno;
    fd.reset();
    if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) ::unlink(temp.c_str());
    return rc;
}

}  // namespace compat
