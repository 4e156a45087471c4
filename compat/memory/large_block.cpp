#include "compat/memory/large_block.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compat/memory/sanitizers.h"

#if defined(VANTOR_WITH_ASAN)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer a kept block is unusable until it is handed out
// again, and a block handed out is usable only up to the size asked for: a
// use after release or past the end is still reported.
#define LARGE_BLOCK_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define LARGE_BLOCK_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#else
#define LARGE_BLOCK_POISON(at, size) ((void)(at), (void)(size))
#define LARGE_BLOCK_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace compat {
namespace {

// The caller's `bytes` of a block of `size` usable, the rest not.
void hand_out(void* block, std::size_t bytes, std::size_t size) {
    LARGE_BLOCK_UNPOISON(block, bytes);
    LARGE_BLOCK_POISON(static_cast<char*>(block) + bytes, size - bytes);
}

struct large_blocks {
    std::mutex lock;
    std::unordered_map<void*, std::size_t> out;  // handed out: block → its size
    std::multimap<std::size_t, void*> kept;      // released, pages written: size → block
    std::size_t kept_bytes = 0;
};

large_blocks& blocks() {
    static large_blocks* all = new large_blocks;  // used until the process ends
    return *all;
}

// A new block of `size` (whole units) handed out for `bytes`.
void* make_block(std::size_t bytes, std::size_t size) {
    void* block = std::aligned_alloc(large_block_unit, size);
    if (block == nullptr) return nullptr;
    // Only advice: without huge pages the block works as well.
    ::madvise(block, size, MADV_HUGEPAGE);
    hand_out(block, bytes, size);
    large_blocks& all = blocks();
    std::lock_guard<std::mutex> hold(all.lock);
    all.out.emplace(block, size);
    return block;
}

}  // namespace

void* allocate_large(std::size_t bytes, std::size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if ((alignment & (alignment - 1)) != 0 || alignment > large_block_unit) return nullptr;
    if (bytes == 0) bytes = 1;
    if (bytes < large_block_bytes) {
        if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
        if (bytes > std::numeric_limits<std::size_t>::max() - (alignment - 1)) return nullptr;
        return std::aligned_alloc(alignment, (bytes + alignment - 1) & ~(alignment - 1));
    }
    if (bytes > std::numeric_limits<std::size_t>::max() - (large_block_unit - 1)) return nullptr;
    const std::size_t size = (bytes + large_block_unit - 1) & ~(large_block_unit - 1);
    large_blocks& all = blocks();
    {
        // A kept block of this size, or one at most twice as large.
        std::lock_guard<std::mutex> hold(all.lock);
        const auto it = all.kept.lower_bound(size);
        if (it != all.kept.end() && it->first / 2 <= size) {
            void* block = it->second;
            const std::size_t kept_size = it->first;
            all.kept_bytes -= kept_size;
            all.out.emplace(block, kept_size);
            all.kept.erase(it);
            hand_out(block, bytes, kept_size);
            return block;
        }
    }
    return make_block(bytes, size);
}

void free_large(void* block) {
    if (block == nullptr) return;
    large_blocks& all = blocks();
    {
        std::lock_guard<std::mutex> hold(all.lock);
        const auto it = all.out.find(block);
        if (it != all.out.end()) {
            const std::size_t size = it->second;
            all.out.erase(it);
            if (all.kept_bytes + size <= large_block_cache_bytes) {
                all.kept.emplace(size, block);
                all.kept_bytes += size;
                LARGE_BLOCK_POISON(block, size);
                return;
            }
            LARGE_BLOCK_UNPOISON(block, size);
        }
    }
    std::free(block);
}

void warm_large_blocks(std::size_t count, std::size_t bytes) {
    // Smaller blocks are never kept.
    if (count == 0 || bytes < large_block_bytes || bytes > std::numeric_limits<std::size_t>::max() / 2) return;
    {
        static std::mutex lock;
        static std::set<std::size_t> warmed;  // block sizes asked for before
        std::lock_guard<std::mutex> hold(lock);
        if (!warmed.insert(bytes).second) return;
    }
    std::thread([count, bytes] {
        ::pthread_setname_np(::pthread_self(), "memory.warm");
        std::vector<void*> made;
        // New blocks, never kept ones: what is kept already stays, and these
        // are added to it.
        const std::size_t size = (bytes + large_block_unit - 1) & ~(large_block_unit - 1);
        for (std::size_t i = 0; i < count; ++i) {
            void* block = make_block(bytes, size);
            if (block == nullptr) break;
            std::memset(block, 0, bytes);
            made.push_back(block);
        }
        for (void* block : made) free_large(block);
    }).detach();
}

std::size_t kept_large_bytes() {
    large_blocks& all = blocks();
    std::lock_guard<std::mutex> hold(all.lock);
    return all.kept_bytes;
}

}  // namespace compat
