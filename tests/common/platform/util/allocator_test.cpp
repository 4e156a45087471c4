/*
 * Tests an allocator that sorts small blocks into size classes and keeps freed ones for reuse,
 * first in a ring of the calling thread, then in a shared ring. The caller passes the size to both
 * allocate and free, and it must fall in the same class both times. The fixture destroys the
 * singleton after each test, which lets the tests expect exact cache counts. The last test uses
 * the single-threaded cache on its own, without the singleton.
 */
#include "common/platform/util/h/allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SizeClass, ClassesFrom32To4096) {
    // A block is strictly larger than the size asked for: 31 fits class 0 with 32 bytes, but 32
    // already needs class 1 with 64. Each class doubles the block, up to 4096 for sizes to 4095.
    struct {
        uint32_t n, cls, block;
    } cases[] = {{0, 0, 32},     {31, 0, 32},     {32, 1, 64},     {63, 1, 64},     {64, 2, 128},
                 {255, 3, 256},  {256, 4, 512},   {1023, 5, 1024}, {1024, 6, 2048}, {2048, 7, 4096},
                 {4095, 7, 4096}};
    for (const auto& c : cases) {
        EXPECT_EQ(kpl::size_class(c.n), c.cls) << c.n;
        EXPECT_EQ(kpl::class_block_size(kpl::size_class(c.n)), c.block) << c.n;
    }
}

// Fills whole blocks so that ASan catches a block shorter than its class.
void touch(void* p, uint32_t size) { std::memset(p, 0xA5, kpl::class_block_size(kpl::size_class(size))); }

class Allocator : public ::testing::Test {
protected:
    void TearDown() override { kpl::kpl_allocator_t::destroy_instance(); }
    kpl::kpl_allocator_t* a = kpl::kpl_allocator_t::instance();
};

TEST_F(Allocator, EveryClassServesWholeBlocksAndReusesThem) {
    // For 100 the class is 2 with blocks of 128, so the second request below asks for 127 and must
    // get the same block.
    for (uint32_t size : {1u, 32u, 100u, 200u, 300u, 700u, 1500u, 3000u, 4095u}) {
        void* p = a->allocate(size);
        ASSERT_NE(p, nullptr);
        touch(p, size);
        a->free(p, size);
        // Any size of the same class gets the cached block back.
        const uint32_t same_class = kpl::class_block_size(kpl::size_class(size)) - 1;
        void* q = a->allocate(same_class);
        EXPECT_EQ(q, p) << size;
        a->free(q, same_class);
    }
}

TEST_F(Allocator, LargeBlocksBypassTheCaches) {
    void* p = a->allocate(5000);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 5000);
    a->free(p, 5000);
    // 7 is the class with the largest blocks, the one where an oversized block would turn up if it
    // were cached by mistake.
    EXPECT_EQ(a->thread_cached(7), 0u);
    EXPECT_EQ(a->shared().cached(7), 0u);
}

TEST_F(Allocator, OverflowOfTheThreadRingGoesToTheSharedRing) {
    std::vector<void*> blocks;
    // All blocks are taken before any is freed; freeing in the same loop would reuse one block and
    // never fill the ring. Of the 300 freed, 255 stay with the thread and 45 move on.
    for (int i = 0; i < 300; ++i) blocks.push_back(a->allocate(16));
    for (void* p : blocks) a->free(p, 16);
    EXPECT_EQ(a->thread_cached(0), 255u);
    EXPECT_EQ(a->shared().cached(0), 45u);
    kpl::kpl_allocator_t::release_thread_cache();
    EXPECT_EQ(a->thread_cached(0), 0u);  // the next use makes a new empty record
}

TEST_F(Allocator, BlockFreedOnAnotherThreadJoinsThatThreadsCache) {
    void* p = a->allocate(48);
    touch(p, 48);
    void* again = nullptr;
    std::thread([&] {
        a->free(p, 48);
        again = a->allocate(40);  // the same class, served from this thread's cache
        touch(again, 40);
        a->free(again, 40);
        // The thread ends without detaching: its cache goes back to the heap.
    }).join();
    EXPECT_EQ(again, p);
    EXPECT_EQ(a->thread_cached(1), 0u);
}

TEST_F(Allocator, ManyThreadsTradingBlocksLoseNothing) {
    constexpr int per_thread = 2000;
    std::vector<std::vector<void*>> made(4);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const uint32_t size = 32u << (i % 7);
                void* p = a->allocate(size);
                touch(p, size);
                // Each thread appends only to its own vector, so no lock is needed.
                made[t].push_back(p);
            }
        });
    for (auto& t : ts) t.join();
    ts.clear();
    // Nothing has been freed yet, so all 8000 addresses must differ.
    std::set<void*> distinct;
    for (auto& v : made) distinct.insert(v.begin(), v.end());
    EXPECT_EQ(distinct.size(), 4u * per_thread);  // no block handed out twice
    // Each thread frees another thread's blocks.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            auto& v = made[(t + 1) % 4];
            // The size is worked out again from the index, so this formula has to match the one
            // used when allocating.
            for (int i = 0; i < per_thread; ++i) a->free(v[i], 32u << (i % 7));
        });
    for (auto& t : ts) t.join();
}

TEST(AllocatorSt, SingleThreadCacheOverTheHeap) {
    kpl::cached_allocator_st cache(64);
    void* p = cache.allocate(100);
    cache.free(p, 100);
    EXPECT_EQ(cache.cached(2), 1u);
    EXPECT_EQ(cache.allocate(127), p);
    cache.free(p, 127);
}

}  // namespace
