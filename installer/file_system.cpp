/*
 * Deletes, walks, copies and moves folder trees, mostly through open folder descriptors, so that a
 * step down is relative to a folder already held and refuses a symbolic link. The recursive
 * helpers take over the descriptor they walk, because closedir closes the one given to fdopendir;
 * CopyTreeAt leaves its target descriptor to the caller. MoveDirectory tries a rename and falls
 * back on CopyTreeAt followed by RemoveDirTree. The tree walks carry on past an entry that fails,
 * and the routines differ in whether they report it.
 */
#include "installer/file_system.h"

#include "installer/std_string.h"

#include "compat/kernel/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// The names in an open folder, without "." and "..".
std::vector<std::string> EntryNames(DIR* dir) {
    // The names are gathered before the callers change anything, since what readdir returns for
    // entries added or removed during a scan is unspecified.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

// Removes everything inside the open folder `dirFd` (which it closes).
bool EmptyFolderAt(int dirFd) {
    DIR* dir = fdopendir(dirFd);
    // When fdopendir fails it has not taken the descriptor, so it must be closed here to keep the
    // promise made to the caller.
    if (dir == nullptr) {
        close(dirFd);
        return false;
    }
    bool ok = true;
    const std::vector<std::string> names = EntryNames(dir);
    const int fd = dirfd(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is as good as removed. Other errors are
            // remembered while the loop goes on, so that as much as possible is deleted.
            if (errno != ENOENT) ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The child is emptied first because AT_REMOVEDIR takes only empty folders. O_NOFOLLOW
            // makes the open fail if the name was turned into a link after the fstatat above.
            const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !EmptyFolderAt(child) || unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

// WalkAndDelete inside the open folder `dirFd` (which it closes), whose path is `path`.
void WalkAt(int dirFd, const std::string& path, const std::function<void(const std::string&)>& fileCallback) {
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return;
    }
    const std::vector<std::string> names = EntryNames(dir);
    const int fd = dirfd(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The path is never empty here, as WalkAndDelete refuses an empty name, so back() is
        // valid. A root of "/" gives "/name", not "//name".
        const std::string full = path + (path.back() == '/' ? "" : "/") + name;
        if (S_ISDIR(st.st_mode)) {
            const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) WalkAt(child, full, fileCallback);
            // This succeeds only if the callback really deleted the files it was given; otherwise
            // the folder stays and the walk continues.
            unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else if (fileCallback) {
            fileCallback(full);
        }
    }
    closedir(dir);
}

// Merges one open folder into another: folders already there are kept, while files and links of
// the same name are replaced. It closes `fromFd` but not `toFd`. One failed entry makes the result
// false without stopping the others.
bool CopyTreeAt(int fromFd, int toFd) {
    DIR* dir = fdopendir(fromFd);
    if (dir == nullptr) {
        close(fromFd);
        return false;
    }
    bool ok = true;
    const std::vector<std::string> names = EntryNames(dir);
    const int fd = dirfd(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // An existing name is accepted so that trees can merge. If it is a file or a link
            // rather than a folder, the openat of the target below fails and the entry counts as
            // failed.
            if (mkdirat(toFd, name.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
                ok = false;
                continue;
            }
            const int from = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            compat::unique_fd to(openat(toFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // CopyTreeAt closes `from`, but it is not called when the target folder could not be
            // opened.
            if (from >= 0 && !to.valid()) close(from);
            if (from < 0 || !to.valid() || !CopyTreeAt(from, to.get())) ok = false;
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t n = readlinkat(fd, name.c_str(), target.data(), target.size());
            if (n < 0) {
                ok = false;
                continue;
            }
            // readlinkat writes no terminator and returns the length, so the buffer is cut to
            // exactly that.
            target.resize(static_cast<std::size_t>(n));
            // symlinkat does not replace an existing name, so the old entry has to go first.
            unlinkat(toFd, name.c_str(), 0);
            if (symlinkat(target.c_str(), toFd, name.c_str()) != 0) ok = false;
        } else if (S_ISREG(st.st_mode)) {
            compat::unique_fd in(openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            // Replace, never write through, whatever the target holds.
            unlinkat(toFd, name.c_str(), 0);
            compat::unique_fd out(
                openat(toFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
            if (!in.valid() || !out.valid()) {
                ok = false;
                continue;
            }
            char buffer[65536];
            for (;;) {
                const ssize_t n = read(in.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (n < 0) ok = false;
                    break;
                }
                // A write may take less than it was offered: with 65536 bytes read and 40000
                // written, the next round starts at offset 40000 with 25536 left.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        ok = false;
                        break;
                    }
                    done += w;
                }
            }
            // MoveDirectory deletes the source after a successful copy, so a flush that fails must
            // make the copy fail.
            if (fsync(out.get()) != 0) ok = false;
        }
    }
    closedir(dir);
    return ok;
}

}  // namespace

bool IsRealFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRealFile(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFileOrOnReboot(const std::string& path) {
    // An empty path names nothing to delete and counts as success, unlike in the folder routines,
    // which answer EINVAL.
    if (path.empty()) return true;
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool RemoveDirTree(const std::string& folder) {
    if (folder.empty()) {
        errno = EINVAL;
        return false;
    }
    // With a trailing slash lstat would follow a link, and the refusal of links below would miss
    // it. A lone "/" is kept.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool emptied = EmptyFolderAt(fd);
    // rmdir is tried even after an incomplete emptying; the result is true only when both steps
    // worked.
    return rmdir(path.c_str()) == 0 && emptied;
}

bool WalkAndDelete(const std::string& folder, const std::function<void(const std::string& path)>& fileCallback) {
    if (folder.empty()) {
        errno = EINVAL;
        return false;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that is missing, or is itself a link, is not walked and the answer is still true.
    // The folder itself is left in place; only what lies inside is removed.
    if (fd >= 0) WalkAt(fd, folder, fileCallback);
    return true;
}

bool IsJunction(const std::string& path) {
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    struct stat link {};
    struct stat target {};
    // lstat looks at the link and stat at what it points to; a dangling link fails at the second.
    return lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(path.c_str(), &target) == 0 &&
           S_ISDIR(target.st_mode);
}

bool RemoveDirTreeByList(const std::string& folder) {
    if (folder.empty()) {
        errno = EINVAL;
        return false;
    }
    // A folder waiting to be visited, with the device and inode seen when it was found. The pair
    // shows later whether the path still leads to the same folder.
    struct Pending {
        std::string path;
        dev_t device;
        ino_t inode;
    };
    std::string start = folder;
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    struct stat st {};
    // A start that is missing, a link or a plain file leaves no folder to enter, and the answer is
    // true.
    if (lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    std::deque<Pending> pending{{start, st.st_dev, st.st_ino}};
    std::vector<std::string> visited;
    while (!pending.empty()) {
        const Pending next = std::move(pending.front());
        pending.pop_front();
        compat::unique_fd fd(open(next.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        // Between queueing and opening, another folder may have taken this path; it is then
        // neither emptied nor listed for removal.
        if (!fd.valid() || fstat(fd.get(), &opened) != 0 || opened.st_dev != next.device ||
            opened.st_ino != next.inode) {
            continue;
        }
        // Listed before the folder is read, so its removal is attempted even if fdopendir fails.
        visited.push_back(next.path);
        DIR* dir = fdopendir(fd.get());
        if (dir == nullptr) continue;
        // From here closedir closes the descriptor, so `fd` must let go of it or it would be
        // closed twice. Releasing only after fdopendir succeeded lets `fd` still close it on the
        // failure path.
        fd.release();
        const std::vector<std::string> names = EntryNames(dir);
        for (const std::string& name : names) {
            struct stat entry {};
            if (fstatat(dirfd(dir), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::string full = (next.path == "/" ? "" : next.path) + "/" + name;
            if (S_ISDIR(entry.st_mode)) {
                pending.push_back({full, entry.st_dev, entry.st_ino});
            } else {
                // Deleted beneath the folder that was opened, never by its
                // path again (a file in use is deleted all the same here).
                unlinkat(dirfd(dir), name.c_str(), 0);
            }
        }
        closedir(dir);
    }
    // Parents are visited before their children, so going backwards empties them in time: a, a/b,
    // a/c, a/b/d is removed as a/b/d, a/c, a/b, a.
    for (auto it = visited.rbegin(); it != visited.rend(); ++it) rmdir(it->c_str());
    return true;
}

bool RemoveFilesUnderPath(const CStdString& folder) { return RemoveDirTree(ToUtf8(folder.View())); }

bool MoveDirectory(const std::string& source, const std::string& target) {
    if (source.empty() || target.empty() || !IsRealFolder(source)) return false;
    struct stat st {};
    // A missing target is fine; a file or a link in its place is refused before anything changes.
    if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
    rmdir(target.c_str());  // only an empty folder goes
    if (rename(source.c_str(), target.c_str()) == 0) return true;
    // Only a non-empty target or another file system leads to the copy; any other rename error
    // ends the move with the source in place.
    if (errno != ENOTEMPTY && errno != EEXIST && errno != EXDEV) return false;
    if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // `from` is a bare descriptor because CopyTreeAt closes it; `to` keeps its owner because
    // CopyTreeAt does not.
    const int from = open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    compat::unique_fd to(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from < 0 || !to.valid()) {
        if (from >= 0) close(from);
        return false;
    }
    // The source is removed only after a complete copy. After a failed one it stays whole, while
    // the target may hold part of the content.
    if (!CopyTreeAt(from, to.get())) return false;
    return RemoveDirTree(source);
}
