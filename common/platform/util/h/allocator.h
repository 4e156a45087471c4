// Allocators of the base runtime: a heap allocator at the bottom, a shared
// cache of free blocks in eight size classes (32 to 4096 bytes) above it, and
// the default allocator, which gives each thread a private cache of the same
// classes in front of the shared one. Whoever frees a block names its size.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/ring_queue.h"
#include "common/platform/util/h/tls_table.h"

namespace kpl {

class i8_allocator_it : public safe_class<i8_allocator_it, thread_mutex_recursive> {
public:
    ~i8_allocator_it() override = default;
    // Null on failure.
    virtual void* allocate(uint32_t size) = 0;
    // size: the size asked for, or any size of the same class.
    virtual void free(void* p, uint32_t size) = 0;
};

// Size classes: class c holds blocks of 32 << c bytes; requests of 4096 bytes
// and more are not cached.
inline constexpr uint32_t size_class_count = 8;
inline constexpr uint32_t uncached_size = 4096;
constexpr uint32_t size_class(uint32_t n) { return static_cast<uint32_t>(std::bit_width(n >> 5)); }
constexpr uint32_t class_block_size(uint32_t c) { return 32u << c; }
// Nodes of the ring of class c for a base ring size n.
constexpr uint32_t class_ring_nodes(uint32_t n, uint32_t c) { return (n >> c) > 64 ? (n >> c) : 64; }

// The heap.
class new_i8_allocator_t final : public i8_allocator_it {
public:
    void* allocate(uint32_t size) override;
    void free(void* p, uint32_t size) override;
    // Process-wide, kept for the life of the process.
    static new_i8_allocator_t* instance();
};

// A cache of free blocks per size class over another allocator. With
// ring_queue_mr_mw_t every ring has its own lock (the shared cache); with
// ring_queue_t it serves one thread only.
template <class Ring>
class cached_allocator final : public i8_allocator_it, public no_copy {
public:
    explicit cached_allocator(uint32_t ring_size = 256, i8_allocator_it* below = nullptr)
        : below_(below ? below : new_i8_allocator_t::instance()) {
        for (uint32_t c = 0; c < size_class_count; ++c)
            rings_[c] = std::make_unique<Ring>(class_ring_nodes(ring_size, c));
    }
    ~cached_allocator() override { shutdown(); }

    void* allocate(uint32_t size) override {
        if (size >= uncached_size) return below_->allocate(size);
        const uint32_t c = size_class(size);
        char* p = nullptr;
        if (rings_[c] && rings_[c]->pop(p) == 0 && p) return p;
        return below_->allocate(class_block_size(c));
    }
    void free(void* p, uint32_t size) override {
        if (!p) return;
        if (size < uncached_size) {
            const uint32_t c = size_class(size);
            if (rings_[c] && rings_[c]->push(static_cast<char*>(p)) == 0) return;
            size = class_block_size(c);
        }
        below_->free(p, size);
    }
    // Frees every cached block to the allocator below and drops the rings.
    void shutdown() {
        for (uint32_t c = 0; c < size_class_count; ++c) {
            if (!rings_[c]) continue;
            char* p = nullptr;
            while (rings_[c]->pop(p) == 0) below_->free(p, class_block_size(c));
            rings_[c].reset();
        }
    }
    // Blocks held in the ring of class c (for tests and statistics).
    uint32_t cached(uint32_t c) const { return rings_[c] ? rings_[c]->size() : 0; }

private:
    i8_allocator_it* below_;
    std::unique_ptr<Ring> rings_[size_class_count];
};

using shared_cache_t = cached_allocator<ring_queue_mr_mw_t<char*>>;
using cached_allocator_st = cached_allocator<ring_queue_t<char*>>;

// The process-wide default allocator with per-thread caches.
class kpl_allocator_t final : public i8_allocator_it, public no_copy {
public:
    kpl_allocator_t();
    ~kpl_allocator_t() override;

    void* allocate(uint32_t size) override;
    void free(void* p, uint32_t size) override;

    // Created on first use; destroy_instance() deletes it (library shutdown,
    // after every base-runtime thread has stopped) and a later instance()
    // makes a new one.
    static kpl_allocator_t* instance();
    static void destroy_instance();
    // Frees the calling thread's cache to the heap (a thread detaching).
    static void release_thread_cache();

    shared_cache_t& shared() { return *shared_; }
    // Blocks of class c in the calling thread's cache (0 without one).
    uint32_t thread_cached(uint32_t c);

private:
    struct thread_cache;
    thread_cache* cache(bool create);
    void drop_thread_cache();

    tls_slot_t slot_;
    std::unique_ptr<shared_cache_t> shared_;
};

}  // namespace kpl
