/*
 * Counts the users of each named mapping in one process-wide table. Acquiring looks the name up
 * and either adds a lease to the entry or creates or opens, maps and registers a new one; dropping
 * a lease lowers the count and, at zero, takes the entry out and tears the mapping down. Table and
 * counts change under the registry's lock, while a lease itself is just a raw pointer to an entry
 * that its count keeps alive.
 */
#include "as/vantor/app/kqr_shared_mapping.h"

#include "compat/shm/named_mapping.h"
#include "compat/text/utf16.h"

#include <map>
#include <utility>

struct kqr_mapping_lease::entry {
    std::u16string name;
    kqr_mapping_mode mode = kqr_mapping_mode::create;
    kqr_file_mapping mapping;
    uint8_t* view = nullptr;
    uint32_t size = 0;
    std::size_t leases = 0;
    std::mutex writer;
};

namespace {

struct registry {
    std::mutex lock;
    // The unique_ptr keeps an entry's address fixed, which the raw pointers in leases rely on;
    // std::less<> lets find take a view without building a string.
    std::map<std::u16string, std::unique_ptr<kqr_mapping_lease::entry>, std::less<>> entries;
};

// Never destroyed: leases held by objects that outlive static destruction
// still find it.
registry& the_registry() {
    static registry* r = new registry;
    return *r;
}

}  // namespace

kqr_mapping_lease kqr_acquire_mapping(std::u16string_view name, uint32_t size, kqr_mapping_mode mode) {
    if (name.empty() || size == 0) return {};
    registry& r = the_registry();
    std::lock_guard guard(r.lock);
    auto it = r.entries.find(name);
    if (it != r.entries.end()) {
        // The view is never remapped larger: with 4096 bytes mapped, a request for 1024 shares
        // them and one for 8192 gets an empty lease. The first lease's mode stays in force.
        if (it->second->size < size) return {};
        ++it->second->leases;
        return kqr_mapping_lease(it->second.get());
    }
    auto e = std::make_unique<kqr_mapping_lease::entry>();
    e->name = std::u16string(name);
    e->mode = mode;
    const bool made = mode == kqr_mapping_mode::create ? e->mapping.create(name, size, false) : e->mapping.open(name);
    if (!made) return {};
    if (!e->mapping.map(size)) {
        e->mapping.close();
        if (mode == kqr_mapping_mode::create) compat::named_mapping::unlink(compat::utf16_to_utf8(name));
        return {};
    }
    e->view = static_cast<uint8_t*>(e->mapping.view());
    e->size = e->mapping.mapped_size();
    e->leases = 1;
    kqr_mapping_lease::entry* raw = e.get();
    r.entries.emplace(e->name, std::move(e));
    return kqr_mapping_lease(raw);
}

std::size_t kqr_mapping_leases(std::u16string_view name) {
    registry& r = the_registry();
    std::lock_guard guard(r.lock);
    auto it = r.entries.find(name);
    return it == r.entries.end() ? 0 : it->second->leases;
}

kqr_mapping_lease& kqr_mapping_lease::operator=(kqr_mapping_lease&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

uint8_t* kqr_mapping_lease::view() const { return entry_ ? entry_->view : nullptr; }
uint32_t kqr_mapping_lease::size() const { return entry_ ? entry_->size : 0; }
// Needs a non-empty lease, unlike view() and size(), which answer null and 0 without one.
std::mutex& kqr_mapping_lease::writer_lock() const { return entry_->writer; }

void kqr_mapping_lease::reset() {
    entry* e = std::exchange(entry_, nullptr);
    if (!e) return;
    registry& r = the_registry();
    // Declared outside the locked block, so the entry is freed after the lock is released.
    std::unique_ptr<entry> last;
    {
        std::lock_guard guard(r.lock);
        if (--e->leases != 0) return;
        auto it = r.entries.find(e->name);
        last = std::move(it->second);
        r.entries.erase(it);
        // Removed under the lock: a new lease of the name after this point
        // makes a new mapping, never finds the one going away.
        last->mapping.unmap();
        last->mapping.close();
        if (last->mode == kqr_mapping_mode::create) compat::named_mapping::unlink(compat::utf16_to_utf8(last->name));
    }
}
