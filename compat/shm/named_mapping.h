// Named file mappings on POSIX shared memory.
//
// A name of the system ("Local\\KTXShareVideo") becomes the object
// "/vantor-<uid>-<escaped name>" (see object_name): the namespace prefix
// "Local\\" or "Global\\" is dropped, every byte outside [A-Za-z0-9._-] is
// written as %XX, and the per-user prefix keeps us from ever opening another
// user's objects. Other processes open it as /dev/shm/<object name without
// the leading '/'>.
//
// Opening checks the object with fstat before mapping it: a regular object
// owned by our effective uid, and its REAL size, which is what size() reports
// and what a view may cover. The size a caller asked for is never trusted.
#pragma once

#include "compat/kernel/unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace compat {

enum class map_access { read_only, read_write };

class named_mapping {
public:
    named_mapping() = default;
    ~named_mapping();  // unmaps the view and closes the object (does not unlink)
    named_mapping(named_mapping&&) noexcept;
    named_mapping& operator=(named_mapping&&) noexcept;
    named_mapping(const named_mapping&) = delete;
    named_mapping& operator=(const named_mapping&) = delete;

    // The object name for a system name, or "" when the name is refused
    // (empty, or too long for the system).
    static std::string object_name(std::string_view name);

    // Creates the object with `size` bytes, or opens it when it already
    // exists (created_new() tells which; an existing object keeps its own
    // size and permissions). A new object gets the owner's bits of
    // `permissions` (0600 by default); group and others never get any.
    // Answers 0 or an errno: EBUSY when this object is already open, EINVAL
    // for a refused name or a zero size, EPERM when the existing object is
    // not ours or not a regular object.
    int create_or_open(std::string_view name, std::size_t size, map_access access = map_access::read_write,
                       unsigned permissions = 0600);
    // Opens an existing object only (ENOENT when there is none).
    int open_existing(std::string_view name, map_access access = map_access::read_write);

    // Maps a view of `length` bytes from offset 0 (0: the whole real size).
    // EBUSY when a view exists, EINVAL when `length` exceeds the real size,
    // EBADF when nothing is open.
    int map(std::size_t length = 0);
    void unmap();
    // unmap() and close the object.
    void close();

    // Removes the name (objects already open stay usable). 0 or an errno.
    static int unlink(std::string_view name);

    bool is_open() const { return fd_.valid(); }
    bool created_new() const { return created_new_; }
    // The object's real size, read with fstat when it was opened.
    std::size_t size() const { return size_; }
    void* data() const { return view_; }
    std::size_t mapped_size() const { return mapped_; }
    map_access access() const { return access_; }
    const std::string& name() const { return object_; }

private:
    int open_checked(const std::string& object, std::size_t create_size, bool may_create, map_access access,
                     unsigned permissions);

    unique_fd fd_;
    std::string object_;
    std::size_t size_ = 0;
    void* view_ = nullptr;
    std::size_t mapped_ = 0;
    map_access access_ = map_access::read_write;
    bool created_new_ = false;
};

}  // namespace compat
