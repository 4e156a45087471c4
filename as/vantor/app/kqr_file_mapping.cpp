/*
 * Holds one named shared-memory object and at most one view of it. A create or open comes first,
 * then map; reading, writing and flushing do nothing without a view. Unmapping drops only the
 * view, so the object can be mapped again, while close gives up the object as well.
 */
#include "as/vantor/app/kqr_file_mapping.h"

#include "as/vantor/app/kqr_system_utils.h"
#include "compat/text/utf16.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>

bool kqr_file_mapping::create(std::u16string_view name, uint32_t size, bool restricted) {
    std::lock_guard guard(lock_);
    if (mapping_.is_open()) return false;
    // Restricted: read and write for our own user only (never for everyone);
    // otherwise the default of a new object, which is the same.
    const unsigned permissions = restricted ? kqr_security_attributes(6).mode : 0600;
    if (mapping_.create_or_open(compat::utf16_to_utf8(name), size, compat::map_access::read_write, permissions) != 0)
        return false;
    // This is the size asked for, also when an existing object was taken. open() does not set it,
    // so it stays 0 on an instance that has only opened a mapping.
    max_size_ = size;
    name_ = std::u16string(name);
    // A trial view of half the size, dropped at once; its failure does not
    // fail the creation.
    if (mapping_.map(size >> 1) == 0) mapping_.unmap();
    return true;
}

bool kqr_file_mapping::open(std::u16string_view name) {
    std::lock_guard guard(lock_);
    if (mapping_.is_open()) return false;
    if (mapping_.open_existing(compat::utf16_to_utf8(name)) != 0) return false;
    name_ = std::u16string(name);
    return true;
}

bool kqr_file_mapping::map(uint32_t size) {
    std::lock_guard guard(lock_);
    if (!mapping_.is_open() || mapping_.data() != nullptr) return false;
    if (mapping_.map(size) != 0) return false;
    // Commit the pages at half the size and at the end now.
    const std::size_t length = mapping_.mapped_size();
    if (length > 0) {
        // Each byte is written back with its own value; volatile keeps the compiler from dropping
        // the writes that fault the pages in. A length of 8192 touches bytes 4096 and 8191, a
        // length of 1 touches byte 0 twice.
        volatile uint8_t* bytes = static_cast<uint8_t*>(mapping_.data());
        bytes[length / 2] = bytes[length / 2];
        bytes[length - 1] = bytes[length - 1];
    }
    return true;
}

bool kqr_file_mapping::unmap() {
    std::lock_guard guard(lock_);
    mapping_.unmap();
    return true;
}

bool kqr_file_mapping::close() {
    std::lock_guard guard(lock_);
    mapping_.close();
    return true;
}

int kqr_file_mapping::duplicate_for(uint32_t) { return -1; }

void kqr_file_mapping::flush(uint32_t count) {
    std::lock_guard guard(lock_);
    // A count beyond the view flushes nothing instead of being cut to fit. MS_SYNC blocks until
    // the write-back is done, with the lock held.
    if (mapping_.data() != nullptr && count > 0 && mapping_.mapped_size() >= count) {
        ::msync(mapping_.data(), count, MS_SYNC);
    }
}

bool kqr_file_mapping::read(void* destination, uint32_t count) {
    std::lock_guard guard(lock_);
    if (mapping_.data() == nullptr || mapping_.mapped_size() < count || destination == nullptr) return false;
    std::memcpy(destination, mapping_.data(), count);
    return true;
}

bool kqr_file_mapping::write(const void* source, uint32_t count) {
    std::lock_guard guard(lock_);
    if (mapping_.data() == nullptr || mapping_.mapped_size() < count || source == nullptr) return false;
    std::memcpy(mapping_.data(), source, count);
    return true;
}

void* kqr_file_mapping::view() {
    std::lock_guard guard(lock_);
    // The pointer is used after the lock is gone, so callers must finish with it before unmap() or
    // close() runs.
    return mapping_.data();
}

uint32_t kqr_file_mapping::max_size() {
    std::lock_guard guard(lock_);
    return max_size_;
}

uint32_t kqr_file_mapping::mapped_size() {
    std::lock_guard guard(lock_);
    return static_cast<uint32_t>(mapping_.mapped_size());
}

std::u16string kqr_file_mapping::name() {
    std::lock_guard guard(lock_);
    return name_;
}

std::string kqr_file_mapping::object_name() {
    std::lock_guard guard(lock_);
    return mapping_.name();
}
