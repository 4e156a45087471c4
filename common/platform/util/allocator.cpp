/*
 * Serves memory through three layers: rings private to each thread, a shared set of locked rings,
 * and malloc at the bottom. Requests below 4096 bytes try the thread's own ring first and fall to
 * the shared cache when it is empty; frees do the same when it is full. Each thread finds its
 * rings through a slot in the global instance.
 */
#include "common/platform/util/h/allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kpl {

// ------------------------------------------------------------------ heap

void* new_i8_allocator_t::allocate(uint32_t size) { return std::malloc(size ? size : 1); }
void new_i8_allocator_t::free(void* p, uint32_t) { std::free(p); }

new_i8_allocator_t* new_i8_allocator_t::instance() {
    static new_i8_allocator_t heap;
    return &heap;
}

// ------------------------------------------------------- kpl_allocator_t

namespace {

thread_mutex_recursive& instance_lock() {
    static thread_mutex_recursive l;
    return l;
}
std::atomic<kpl_allocator_t*> g_instance{nullptr};

// Frees the cache of a thread that ends without detaching from the runtime.
struct thread_cache_reaper {
    bool armed = false;
    ~thread_cache_reaper() {
        if (armed) kpl_allocator_t::release_thread_cache();
    }
};
thread_local thread_cache_reaper t_reaper;

}  // namespace

// A thread's own rings: touched by that thread only.
struct kpl_allocator_t::thread_cache {
    std::unique_ptr<ring_queue_t<char*>> rings[size_class_count];
    thread_cache() {
        for (uint32_t c = 0; c < size_class_count; ++c)
            rings[c] = std::make_unique<ring_queue_t<char*>>(class_ring_nodes(256, c));
    }
    // Every block back to the heap.
    ~thread_cache() {
        // These blocks skip the shared cache and go straight to the heap, whose free() ignores the
        // size.
        for (uint32_t c = 0; c < size_class_count; ++c) {
            char* p = nullptr;
            while (rings[c]->pop(p) == 0) new_i8_allocator_t::instance()->free(p, class_block_size(c));
        }
    }
};

kpl_allocator_t::kpl_allocator_t() : shared_(std::make_unique<shared_cache_t>(256, new_i8_allocator_t::instance())) {}

kpl_allocator_t::~kpl_allocator_t() {
    // The destroying thread's own cache goes first; caches still held by
    // other threads are not visited (they must have detached by now).
    drop_thread_cache();
    shared_.reset();
}

kpl_allocator_t* kpl_allocator_t::instance() {
    if (auto* a = g_instance.load(std::memory_order_acquire)) return a;
    std::lock_guard<thread_mutex_recursive> g(instance_lock());
    // Second look under the lock: another thread may have made the instance since the unlocked
    // load.
    auto* a = g_instance.load(std::memory_order_acquire);
    if (!a) {
        a = new kpl_allocator_t();
        g_instance.store(a, std::memory_order_release);
    }
    return a;
}

void kpl_allocator_t::destroy_instance() {
    std::lock_guard<thread_mutex_recursive> g(instance_lock());
    // The pointer is cleared before the destructor runs, so a thread that ends while there is no
    // instance finds null in release_thread_cache().
    delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
}

void kpl_allocator_t::release_thread_cache() {
    if (auto* a = g_instance.load(std::memory_order_acquire)) a->drop_thread_cache();
}

kpl_allocator_t::thread_cache* kpl_allocator_t::cache(bool create) {
    auto* tc = static_cast<thread_cache*>(slot_.get());
    // Null makes allocate() and free() fall back to the shared cache.
    if (tc || !create || !slot_.valid()) return tc;
    auto fresh = std::unique_ptr<thread_cache>(new (std::nothrow) thread_cache());
    // If set() fails, fresh still owns the cache and deletes it on return.
    if (!fresh || !slot_.set(fresh.get())) return nullptr;
    t_reaper.armed = true;
    return fresh.release();
}

void kpl_allocator_t::drop_thread_cache() {
    // tc takes ownership, and the slot is emptied before the rings are destroyed at the end of the
    // scope.
    std::unique_ptr<thread_cache> tc(cache(false));
    if (tc) slot_.set(nullptr);
}

void* kpl_allocator_t::allocate(uint32_t size) {
    if (size < uncached_size) {
        if (thread_cache* tc = cache(true)) {
            char* p = nullptr;
            // For 100 bytes, 100 >> 5 is 3, which is class 2 with blocks of 128 bytes.
            if (tc->rings[size_class(size)]->pop(p) == 0) return p;  // only the ring of the class
        }
    }
    return shared_->allocate(size);
}

void kpl_allocator_t::free(void* p, uint32_t size) {
    if (!p) return;
    // A wrong size does harm here: a block requested as 40 bytes (64 in fact) but freed as 100
    // would later be handed out as 128.
    if (size < uncached_size) {
        thread_cache* tc = cache(true);
        if (tc && tc->rings[size_class(size)]->push(static_cast<char*>(p)) == 0) return;
    }
    shared_->free(p, size);
}

uint32_t kpl_allocator_t::thread_cached(uint32_t c) {
    thread_cache* tc = cache(false);
    return tc ? tc->rings[c]->size() : 0;
}

}  // namespace kpl
