// A named shared-memory mapping with one view, as the host hands frames and
// audio to the meeting client. Names are the system's UTF-16 names
// ("Local\\..."), mapped to POSIX shared memory by compat::named_mapping,
// which checks owner and real size before any view is made. Every operation
// holds the object's lock; the content of the view is not guarded.
#pragma once

#include "compat/kernel/critical_section.h"
#include "compat/shm/named_mapping.h"

#include <cstdint>
#include <string>
#include <string_view>

class kqr_file_mapping {
public:
    kqr_file_mapping() = default;
    ~kqr_file_mapping() { close(); }
    kqr_file_mapping(const kqr_file_mapping&) = delete;
    kqr_file_mapping& operator=(const kqr_file_mapping&) = delete;

    // Creates the mapping (or takes the existing one of that name) when none
    // is held; tries a view of size / 2 bytes and drops it again. The mapping
    // is always private to our user (mode 0600); `restricted` takes its
    // rights from kqr_security_attributes(6), read and write for our user.
    bool create(std::u16string_view name, uint32_t size, bool restricted);
    // Opens an existing mapping when none is held.
    bool open(std::u16string_view name);
    // Maps `size` bytes from offset 0 when no view is held (0: the whole
    // mapping) and touches the bytes at size / 2 and size - 1. False when the
    // mapping is smaller than `size`.
    bool map(uint32_t size);
    bool unmap();
    bool close();
    // Handing the mapping to another process by handle does not exist here:
    // the other process opens it by name. Always -1.
    int duplicate_for(uint32_t process_id);
    void flush(uint32_t count);
    // Copies `count` bytes from or to the start of the view when the view
    // holds that many; false otherwise.
    bool read(void* destination, uint32_t count);
    bool write(const void* source, uint32_t count);

    void* view();
    uint32_t max_size();
    uint32_t mapped_size();
    std::u16string name();
    // The object other processes open (/dev/shm/<object without '/'>).
    std::string object_name();

private:
    compat::critical_section lock_{4000};
    compat::named_mapping mapping_;
    uint32_t max_size_ = 0;
    std::u16string name_;
};

// The process-wide instance per name that the sharing data handlers share is
// kqr_acquire_mapping (kqr_shared_mapping.h).
