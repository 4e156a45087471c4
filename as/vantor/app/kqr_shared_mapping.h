// One process-wide mapping per name, shared by every user of that name.
//
// Several host objects (one per meeting-client connection) use the same
// mapping names ("vantorasshm<pid>", "vantoraudioshm<pid>"). Each takes a
// lease: the first lease of a name creates (or opens) the mapping and maps
// it; later leases share that view; the last lease to go unmaps it, closes
// it and, for a mapping we created, removes the name. So one connection
// closing never takes the name away from another that still writes to it.
//
// Leases may be taken and dropped from any thread; the registry's lock
// serialises that. A lease's view stays valid for the lease's lifetime.
// Writers that must not interleave in the shared view (two handlers each
// writing a frame record at offset 0) take writer_lock(); a frame record's
// writer holds it until the meeting client has answered the record's
// announcement.
#pragma once

#include "as/vantor/app/kqr_file_mapping.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

enum class kqr_mapping_mode {
    create,         // our own name: created when missing, removed by the last lease
    open_existing,  // somebody else's name: opened, never removed by us
};

class kqr_mapping_lease {
public:
    struct entry;

    kqr_mapping_lease() = default;
    ~kqr_mapping_lease() { reset(); }
    kqr_mapping_lease(kqr_mapping_lease&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
    kqr_mapping_lease& operator=(kqr_mapping_lease&& other) noexcept;
    kqr_mapping_lease(const kqr_mapping_lease&) = delete;
    kqr_mapping_lease& operator=(const kqr_mapping_lease&) = delete;

    explicit operator bool() const { return entry_ != nullptr; }
    uint8_t* view() const;
    uint32_t size() const;
    // Serialises writers of the shared view across leases.
    std::mutex& writer_lock() const;
    // Drops the lease (the last one closes the mapping).
    void reset();

private:
    friend kqr_mapping_lease kqr_acquire_mapping(std::u16string_view, uint32_t, kqr_mapping_mode);
    explicit kqr_mapping_lease(entry* e) : entry_(e) {}
    entry* entry_ = nullptr;
};

// A lease on the mapping `name` with a view of `size` bytes; empty when the
// mapping cannot be created, opened or mapped at that size (a name already
// leased with a smaller view, too).
[[nodiscard]] kqr_mapping_lease kqr_acquire_mapping(std::u16string_view name, uint32_t size, kqr_mapping_mode mode);

// How many leases the name has now (0: not mapped by this process).
std::size_t kqr_mapping_leases(std::u16string_view name);
