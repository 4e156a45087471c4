/*
 * Gives named shared memory in the Windows style on top of POSIX shared memory objects. A name is
 * translated into a per-user object name, both ways of opening go through open_checked, and map
 * then makes the contents visible. Members are set only after every check has passed, so a failed
 * open leaves the mapping closed. Failures come back as errno values, with 0 for success. Closing
 * releases this process's descriptor and view but leaves the object under its name until unlink.
 */
#include "compat/shm/named_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace compat {
namespace {

constexpr std::size_t name_limit = 255;  // NAME_MAX of /dev/shm

// The percent sign is not plain, so escaped names cannot collide: "a/b" becomes "a%2Fb", while a
// literal "a%2Fb" becomes "a%252Fb".
bool plain_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

// One leading namespace prefix is dropped, so "Local\x", "Global\x" and "x" all name the same
// object; a further backslash is escaped as %5C. The effective user id in the result keeps users'
// names apart. An empty result means the name is unusable, and callers turn it into EINVAL.
std::string named_mapping::object_name(std::string_view name) {
    for (std::string_view ns : {std::string_view("Local\\"), std::string_view("Global\\")}) {
        if (name.substr(0, ns.size()) == ns) {
            name.remove_prefix(ns.size());
            break;
        }
    }
    if (name.empty()) return {};
    std::string out = "/vantor-" + std::to_string(::geteuid()) + "-";
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain_byte(c)) {
            out.push_back(ch);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out.append(hex);
        }
    }
    // The leading slash is not part of the file name, hence the minus one. A name that is too long
    // is refused, not cut, since cutting could make two names meet.
    if (out.size() - 1 > name_limit) return {};
    return out;
}

named_mapping::~named_mapping() { close(); }

// The source's view is set to null so that its destructor does not unmap memory that now belongs
// to this object. The view's address does not change.
named_mapping::named_mapping(named_mapping&& other) noexcept
    : fd_(std::move(other.fd_)),
      object_(std::move(other.object_)),
      size_(std::exchange(other.size_, 0)),
      view_(std::exchange(other.view_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      access_(other.access_),
      created_new_(std::exchange(other.created_new_, false)) {}

named_mapping& named_mapping::operator=(named_mapping&& other) noexcept {
    // Without this check, a self-assignment would close the very mapping it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        object_ = std::move(other.object_);
        size_ = std::exchange(other.size_, 0);
        view_ = std::exchange(other.view_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        access_ = other.access_;
        created_new_ = std::exchange(other.created_new_, false);
    }
    return *this;
}

// The size matters only when the object is created; an existing one keeps its own. Masking with
// 0600 drops any group or other permissions.
int named_mapping::create_or_open(std::string_view name, std::size_t size, map_access access,
                                  unsigned permissions) {
    if (size == 0) return EINVAL;
    return open_checked(object_name(name), size, true, access, permissions & 0600);
}

int named_mapping::open_existing(std::string_view name, map_access access) {
    return open_checked(object_name(name), 0, false, access, 0);
}

int named_mapping::open_checked(const std::string& object, std::size_t create_size, bool may_create,
                                map_access access, unsigned permissions) {
    if (fd_.valid()) return EBUSY;
    if (object.empty()) return EINVAL;
    const int rw = access == map_access::read_write ? O_RDWR : O_RDONLY;
    bool created = false;
    // glibc opens /dev/shm/<name> with O_NOFOLLOW and O_CLOEXEC.
    unique_fd fd;
    if (may_create) {
        // O_EXCL lets exactly one opener create the object, and only that one sets its size.
        // EEXIST falls through to the plain open below.
        fd.reset(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(permissions)));
        if (fd.valid()) {
            created = true;
            if (::ftruncate(fd.get(), static_cast<off_t>(create_size)) != 0) {
                // errno is saved first because shm_unlink may overwrite it. Unlinking keeps an
                // unsized object from staying behind under the name.
                const int err = errno;
                ::shm_unlink(object.c_str());
                return err;
            }
            // A creator asked only for reading still had to size the object:
            // reopen it with the access that was asked for.
            if (access == map_access::read_only) {
                unique_fd ro(::shm_open(object.c_str(), O_RDONLY, 0));
                if (!ro.valid()) return errno;
                fd = std::move(ro);
            }
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    if (!fd.valid()) {
        fd.reset(::shm_open(object.c_str(), rw, 0));
        if (!fd.valid()) return errno;
    }
    // The object must be a regular one of ours; its real size is what counts.
    struct stat st{};
    // The checks look at the open descriptor, not the name, so they apply to the very object that
    // will be mapped.
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return EPERM;
    // A creator in another process sizes the object right after creating it;
    // give it a moment before calling the object unusable.
    for (int tries = 0; st.st_size <= 0 && tries < 50; ++tries) {
        // 50 tries of 1 ms make a wait of roughly 50 ms before ENODATA.
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
        if (::fstat(fd.get(), &st) != 0) return errno;
    }
    if (st.st_size <= 0) return ENODATA;

    fd_ = std::move(fd);
    object_ = object;
    size_ = static_cast<std::size_t>(st.st_size);
    access_ = access;
    created_new_ = created;
    return 0;
}

int named_mapping::map(std::size_t length) {
    if (!fd_.valid()) return EBADF;
    if (view_ != nullptr) return EBUSY;
    if (length == 0) length = size_;
    // Touching pages beyond the object's end would raise SIGBUS, so a longer view is refused. A
    // length of 0 has already become the whole size.
    if (length > size_) return EINVAL;
    const int prot = access_ == map_access::read_write ? PROT_READ | PROT_WRITE : PROT_READ;
    void* view = ::mmap(nullptr, length, prot, MAP_SHARED, fd_.get(), 0);
    if (view == MAP_FAILED) return errno;
    view_ = view;
    mapped_ = length;
    return 0;
}

// Uses the mapped length, which may be shorter than the object. Calling it again does nothing, but
// pointers into the view are invalid afterwards.
void named_mapping::unmap() {
    if (view_ != nullptr) ::munmap(view_, mapped_);
    view_ = nullptr;
    mapped_ = 0;
}

void named_mapping::close() {
    unmap();
    fd_.reset();
    object_.clear();
    size_ = 0;
    created_new_ = false;
}

// Removes only the name: existing mappings stay usable, and a later create under that name makes a
// separate object.
int named_mapping::unlink(std::string_view name) {
    const std::string object = object_name(name);
    if (object.empty()) return EINVAL;
    return ::shm_unlink(object.c_str()) == 0 ? 0 : errno;
}

}  // namespace compat
