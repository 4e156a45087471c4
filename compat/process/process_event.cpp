/*
 * Keeps an event's state in an eventfd counter or in the unread bytes of a FIFO, so that set,
 * reset and take are plain writes and reads on a non-blocking descriptor. Creating, opening,
 * closing and sweeping named events first take an exclusive lock on the events folder, then probe
 * the FIFO to learn whether anybody holds it, and only then open, replace or remove it. That lock
 * makes probe and action one step for other processes; setting and taking an event do without it.
 */
#include "compat/process/process_event.h"

#include "compat/paths/paths.h"
#include "compat/process/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace compat {
namespace {

// Both prefixes must stay two bytes long: the code below cuts and compares file names at offset 2.
constexpr std::string_view manual_prefix = "m.";
constexpr std::string_view automatic_prefix = "a.";

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

std::string link_target(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // A result that fills the buffer may have been cut off, so it counts as no answer.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool is_our_fifo(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid();
}

enum class probe_result { absent, stale, live, foreign };

// Whether anybody holds the FIFO at `path` open (every holder is a reader).
probe_result probe(const std::string& path) {
    // Opening a FIFO for writing only, without blocking, fails with ENXIO when it has no reader.
    // The probe is no reader itself, so it never makes a dead event look live to another probe.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const bool ours = is_our_fifo(fd);
        ::close(fd);
        return ours ? probe_result::live : probe_result::foreign;
    }
    if (errno == ENXIO) return probe_result::stale;
    if (errno == ENOENT) return probe_result::absent;
    // Other failures, such as ELOOP for a symlink, count as foreign, so the callers leave the file
    // alone.
    return probe_result::foreign;
}

bool file_name_for(std::string_view name, std::string_view prefix, std::string& path) {
    const std::string folder = named_event_folder();
    // The bare name is checked on its own, since ".." would pass once it had become "m...". The
    // joined name is checked again below: 254 bytes pass here, but make 256 with the prefix and
    // are refused.
    if (folder.empty() || !is_safe_component(name)) return false;
    path = folder;
    return append_component(path, std::string(prefix) + std::string(name));
}

int open_fifo(const std::string& path, bool inheritable, unique_fd& out) {
    // Opening for both directions makes each holder a reader, which is what probe looks for. It
    // also keeps a read on an empty FIFO at EAGAIN instead of end of file, and spares a writer
    // from SIGPIPE.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | (inheritable ? 0 : O_CLOEXEC));
    if (fd < 0) return errno;
    out.reset(fd);
    if (!is_our_fifo(fd)) {
        out.reset();
        return EPERM;
    }
    return 0;
}

}  // namespace

std::string named_event_folder() {
    const std::string runtime = runtime_folder();
    return runtime.empty() ? std::string() : private_folder(runtime, "events");
}

std::size_t remove_stale_named_events() {
    const std::string folder = named_event_folder();
    if (folder.empty()) return 0;
    // Held for the whole sweep: a FIFO that create_named has just made but not yet opened has no
    // reader and would look stale.
    file_lock lock(folder, lock_kind::exclusive);
    if (!lock.locked()) return 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view file = e->d_name;
        if (file.size() <= 2 || (file.substr(0, 2) != manual_prefix && file.substr(0, 2) != automatic_prefix)) {
            continue;
        }
        const std::string path = folder + "/" + std::string(file);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (probe(path) == probe_result::stale && ::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

descriptor_kind inspect_descriptor(int fd) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return descriptor_kind::invalid;
    const std::string target = link_target(fd);
    if (target == "anon_inode:[eventfd]") return descriptor_kind::eventfd;
    if (!is_our_fifo(fd)) return descriptor_kind::other;
    // A FIFO of ours: it must be the very file of that name in the folder of
    // named events (not a pipe, nor a FIFO elsewhere).
    const std::string folder = named_event_folder();
    // The slash after the folder is tested too, so that "/run/u/events2/m.x" is not taken for a
    // file in "/run/u/events".
    if (folder.empty() || target.size() <= folder.size() + 1 || target.compare(0, folder.size(), folder) != 0 ||
        target[folder.size()] != '/') {
        return descriptor_kind::other;
    }
    const std::string file = target.substr(folder.size() + 1);
    if (!is_safe_component(file) || file.size() <= 2 ||
        (file.compare(0, 2, manual_prefix) != 0 && file.compare(0, 2, automatic_prefix) != 0)) {
        return descriptor_kind::other;
    }
    struct stat by_fd{}, by_name{};
    // Device and inode together identify a file. If the name has been removed, or now leads to
    // another FIFO, the descriptor is no longer that named event.
    if (::fstat(fd, &by_fd) != 0 || ::lstat(target.c_str(), &by_name) != 0 || by_fd.st_ino != by_name.st_ino ||
        by_fd.st_dev != by_name.st_dev) {
        return descriptor_kind::other;
    }
    return descriptor_kind::named_event;
}

process_event::~process_event() { close(); }

process_event::process_event(process_event&& other) noexcept
    : fd_(std::move(other.fd_)),
      kind_(std::exchange(other.kind_, kind::none)),
      mode_(other.mode_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

process_event& process_event::operator=(process_event&& other) noexcept {
    if (this != &other) {
        // Our own event goes first, while path_ still names its file; this may remove that file.
        close();
        fd_ = std::move(other.fd_);
        kind_ = std::exchange(other.kind_, kind::none);
        mode_ = other.mode_;
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
    }
    return *this;
}

int process_event::create_unnamed(reset_mode mode, bool initially_set, bool inheritable) {
    close();
    const int fd = ::eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | (inheritable ? 0 : EFD_CLOEXEC));
    if (fd < 0) return errno;
    fd_.reset(fd);
    kind_ = kind::counter;
    mode_ = mode;
    return 0;
}

int process_event::create_named(std::string_view name, reset_mode mode, bool initially_set, bool inheritable,
                                bool* existed) {
    // This has to come before the folder lock below. close() takes the same lock for a named
    // event, and flock makes two separate opens wait for each other even within one process, so
    // the other order would hang.
    close();
    if (existed != nullptr) *existed = false;
    std::string manual_path, automatic_path;
    if (!file_name_for(name, manual_prefix, manual_path) || !file_name_for(name, automatic_prefix, automatic_path)) {
        return EINVAL;
    }
    file_lock lock(named_event_folder(), lock_kind::exclusive);
    if (!lock.locked()) return lock.error();
    // Both files are probed whatever mode was asked for, so that one name does not get a live
    // event of each mode. Asking for an automatic "x" while "m.x" is live opens the manual one,
    // with mode_ set to manual.
    for (const auto& [path, m] : {std::pair{manual_path, reset_mode::manual}, {automatic_path, reset_mode::automatic}}) {
        switch (probe(path)) {
        case probe_result::live:
            if (const int rc = open_fifo(path, inheritable, fd_); rc != 0) return rc;
            kind_ = kind::fifo;
            mode_ = m;
            name_ = std::string(name);
            path_ = path;
            if (existed != nullptr) *existed = true;
            return 0;
        case probe_result::stale:
            ::unlink(path.c_str());  // nobody holds it: the old event is gone
            break;
        case probe_result::foreign:
            return EPERM;
        case probe_result::absent:
            break;
        }
    }
    const std::string& path = mode == reset_mode::manual ? manual_path : automatic_path;
    // The lock is held until return, so other processes that take it do not see the FIFO before it
    // is open and has its initial state.
    if (::mkfifo(path.c_str(), 0600) != 0) return errno;
    if (const int rc = open_fifo(path, inheritable, fd_); rc != 0) {
        ::unlink(path.c_str());
        return rc;
    }
    kind_ = kind::fifo;
    mode_ = mode;
    name_ = std::string(name);
    path_ = path;
    if (initially_set) set();
    return 0;
}

int process_event::open_named(std::string_view name) {
    close();
    std::string manual_path, automatic_path;
    if (!file_name_for(name, manual_prefix, manual_path) || !file_name_for(name, automatic_prefix, automatic_path)) {
        return EINVAL;
    }
    file_lock lock(named_event_folder(), lock_kind::exclusive);
    if (!lock.locked()) return lock.error();
    for (const auto& [path, m] : {std::pair{manual_path, reset_mode::manual}, {automatic_path, reset_mode::automatic}}) {
        const probe_result p = probe(path);
        if (p == probe_result::foreign) return EPERM;
        // A stale file is treated like an absent one and left in place; create_named or the sweep
        // removes it.
        if (p != probe_result::live) continue;
        if (const int rc = open_fifo(path, false, fd_); rc != 0) return rc;
        kind_ = kind::fifo;
        mode_ = m;
        name_ = std::string(name);
        path_ = path;
        return 0;
    }
    return ENOENT;
}

int process_event::adopt_inherited(int fd, reset_mode mode) {
    // Checked before close(), so a refused descriptor leaves the event held so far as it was.
    const descriptor_kind k = inspect_descriptor(fd);
    if (k != descriptor_kind::eventfd && k != descriptor_kind::named_event) return EBADF;
    close();
    std::string path;
    if (k == descriptor_kind::named_event) path = link_target(fd);
    // Ours now: not passed on to our own children, and never blocking.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK belongs to the open file description, which is shared with whoever passed the
    // descriptor on, so it takes effect there as well. drain() relies on it to come to an end.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fd_.reset(fd);
    if (k == descriptor_kind::eventfd) {
        kind_ = kind::counter;
        mode_ = mode;
        return 0;
    }
    kind_ = kind::fifo;
    // The file name decides here and the mode argument is ignored: "a.ready" gives automatic reset
    // and the name "ready".
    const std::string file = path.substr(path.rfind('/') + 1);
    mode_ = file.compare(0, 2, manual_prefix) == 0 ? reset_mode::manual : reset_mode::automatic;
    name_ = file.substr(2);
    path_ = path;
    return 0;
}

void process_event::close() {
    if (!fd_.valid()) return;
    if (kind_ == kind::fifo && !path_.empty()) {
        // The last holder removes the file (under the folder lock, so that no
        // one opens it in between), unless it is another event by now.
        file_lock lock(named_event_folder(), lock_kind::exclusive);
        struct stat mine{};
        const bool have = ::fstat(fd_.get(), &mine) == 0;
        // Our descriptor must be closed before the probe, which would otherwise find us as a
        // reader and answer live. The fstat above has to come earlier still, as it needs the open
        // descriptor.
        fd_.reset();
        struct stat now{};
        // If the lock could not be had, the file stays behind for remove_stale_named_events.
        if (have && lock.locked() && probe(path_) == probe_result::stale && ::lstat(path_.c_str(), &now) == 0 &&
            now.st_ino == mine.st_ino && now.st_dev == mine.st_dev) {
            ::unlink(path_.c_str());
        }
    }
    fd_.reset();
    kind_ = kind::none;
    name_.clear();
    path_.clear();
}

bool process_event::set() {
    if (!fd_.valid()) return false;
    // Setting an event twice adds nothing, which keeps the counter or the FIFO from growing. Two
    // processes may both pass this test and both write; that does no harm, as drain() empties
    // everything at once.
    if (readable(fd_.get())) return true;
    if (kind_ == kind::counter) {
        const uint64_t one = 1;
        // EAGAIN means the counter has no room for one more. It is then not zero, so the event is
        // set.
        return ::write(fd_.get(), &one, sizeof one) == sizeof one || errno == EAGAIN;
    }
    const char one = 1;
    return ::write(fd_.get(), &one, 1) == 1 || errno == EAGAIN;  // a full FIFO is set already
}

void process_event::drain() {
    char buf[512];
    if (kind_ == kind::counter) {
        uint64_t value;
        // One read returns the whole counter and sets it to zero, so only an interrupted read is
        // repeated.
        while (::read(fd_.get(), &value, sizeof value) < 0 && errno == EINTR) {
        }
        return;
    }
    // A FIFO gives at most 512 bytes at a time here, so reading goes on until it fails with
    // EAGAIN.
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

bool process_event::reset() {
    if (!fd_.valid()) return false;
    drain();
    return true;
}

bool process_event::is_set() const { return fd_.valid() && readable(fd_.get()); }

waitable::take_result process_event::try_take(uint64_t) {
    if (!fd_.valid()) return take_result::not_ready;
    // A manual event is only looked at, never read, so it stays set for the other waiters.
    if (mode_ == reset_mode::manual) return readable(fd_.get()) ? take_result::taken : take_result::not_ready;
    // Automatic reset: whoever reads the state first takes the event.
    if (kind_ == kind::counter) {
        uint64_t value;
        ssize_t n;
        // The read itself decides who wins: it zeroes the counter in one step, so a second waiter
        // woken by the same set gets EAGAIN and answers not_ready.
        do {
            n = ::read(fd_.get(), &value, sizeof value);
        } while (n < 0 && errno == EINTR);
        return n == sizeof value ? take_result::taken : take_result::not_ready;
    }
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd_.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return take_result::not_ready;
    // Bytes left by further set() calls belong to the same set state; left unread, they would
    // release another waiter.
    drain();
    return take_result::taken;
}

}  // namespace compat
