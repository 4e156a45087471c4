/*
 * Gives each thread its own value for a shared slot index, with an optional cleanup callback per
 * value. Indices are handed out process-wide under a lock, while the values sit in a page table
 * that hangs off one native thread-local entry, so reading and writing them takes no lock. The
 * table is built on a thread's first set() and torn down by thread_exit(), which runs the
 * remaining cleanups. The free functions at the end forward to the singleton.
 */
#include "common/platform/util/h/tls_table.h"
#include "common/platform/util/h/result.h"

#include <memory>
#include <new>
#include <vector>

#include "common/platform/util/h/platform_util.h"

namespace kpl {

namespace {

struct slot_t {
    tls_cleanup_fn cleanup = nullptr;
    void* value = nullptr;
};

struct page_t {
    slot_t slots[tls_slots_allocator_t::slots_per_page] = {};
};

using table_singleton = lazy_singleton_t<tls_slots_allocator_t>;

}  // namespace

struct tls_slots_allocator_t::thread_pages {
    // Pages are held by pointer, so a slot keeps its address when the vector grows.
    std::vector<std::unique_ptr<page_t>> pages;
    thread_pages() { pages.reserve(16); }
};

tls_slots_allocator_t::tls_slots_allocator_t() = default;

tls_slots_allocator_t::~tls_slots_allocator_t() {
    if (tls_.valid()) thread_exit();
    free_indices_.clear();
    if (tls_.cleanup && tls_.get()) tls_.cleanup(tls_.get());
    tls_.set(nullptr);
}

tls_slots_allocator_t::thread_pages* tls_slots_allocator_t::pages(bool create) {
    auto* p = static_cast<thread_pages*>(tls_.get());
    if (p || !create) return p;
    auto fresh = std::unique_ptr<thread_pages>(new (std::nothrow) thread_pages());
    // The unique_ptr keeps ownership until the thread-local entry has accepted the pointer, so a
    // failed set() frees the new table.
    if (!fresh || !tls_.set(fresh.get())) return nullptr;
    return fresh.release();
}

int tls_slots_allocator_t::alloc(uint32_t& index) {
    auto_lock_t g(this);
    if (!free_indices_.empty()) {
        index = free_indices_.front();
        free_indices_.pop_front();
        return 0;
    }
    const uint32_t next = next_index_.load(std::memory_order_relaxed);
    // The top value is refused, so next + 1 can't wrap to 0 and hand out used indices again.
    if (next == 0xFFFFFFFF) return rc::exhausted;
    index = next;
    // Pairs with the acquire loads in set() and get(), which check the bound without the lock.
    next_index_.store(next + 1, std::memory_order_release);
    return 0;
}

void tls_slots_allocator_t::free(uint32_t index) {
    {
        // The lock ends before set() runs, so the cleanup callback is called without it.
        auto_lock_t g(this);
        free_indices_.push_back(index);
    }
    set(index, nullptr, nullptr);
}

int tls_slots_allocator_t::set(uint32_t index, void* value, tls_cleanup_fn cleanup) {
    if (index > next_index_.load(std::memory_order_acquire)) return rc::exhausted;
    thread_pages* tp = pages(true);
    if (!tp) return 1;
    const size_t page = index / slots_per_page;
    // Fills every page up to the wanted one: on a new thread, index slots_per_page maps to page 1,
    // slot 0, and creates pages 0 and 1.
    while (tp->pages.size() <= page) {
        auto p = std::unique_ptr<page_t>(new (std::nothrow) page_t());
        if (!p) return rc::exhausted;
        tp->pages.push_back(std::move(p));
    }
    slot_t& s = tp->pages[page]->slots[index % slots_per_page];
    // The old value goes to its own cleanup, not the new one, before being overwritten.
    if (s.cleanup && s.value) s.cleanup(s.value);
    s.value = value;
    s.cleanup = cleanup;
    return 0;
}

int tls_slots_allocator_t::get(uint32_t index, void*& value) {
    if (index > next_index_.load(std::memory_order_acquire)) return rc::exhausted;
    thread_pages* tp = pages(false);
    if (!tp) return rc::not_available;
    const size_t page = index / slots_per_page;
    if (page >= tp->pages.size()) return rc::exhausted;
    value = tp->pages[page]->slots[index % slots_per_page].value;
    // A stored null reads the same as a slot never set: both return 5.
    return value ? 0 : 5;
}

void tls_slots_allocator_t::thread_exit() {
    std::unique_ptr<thread_pages> tp(pages(false));
    if (!tp) return;
    for (auto& page : tp->pages) {
        for (slot_t& s : page->slots) {
            if (s.cleanup && s.value) s.cleanup(s.value);
            s = slot_t{};
        }
    }
    tls_.set(nullptr);
}

tls_slots_allocator_t* tls_slots_allocator_t::instance() { return table_singleton::instance(); }
bool tls_slots_allocator_t::exists() { return table_singleton::exists(); }
void tls_slots_allocator_t::teardown() { table_singleton::teardown(); }

int tls_slot_alloc(uint32_t& index) {
    auto* t = tls_slots_allocator_t::instance();
    return t ? t->alloc(index) : 9;
}

int tls_slot_free(uint32_t index) {
    auto* t = tls_slots_allocator_t::instance();
    if (!t) return rc::not_available;
    t->free(index);
    return 0;
}

int tls_slot_set(uint32_t index, void* value, tls_cleanup_fn cleanup) {
    auto* t = tls_slots_allocator_t::instance();
    return t ? t->set(index, value, cleanup) : 9;
}

int tls_slot_get(uint32_t index, void*& value) {
    auto* t = tls_slots_allocator_t::instance();
    return t ? t->get(index, value) : 9;
}

void tls_slots_thread_exit() {
    if (tls_slots_allocator_t::exists()) {
        if (auto* t = tls_slots_allocator_t::instance()) t->thread_exit();
    }
}

}  // namespace kpl
