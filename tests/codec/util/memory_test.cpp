/*
 * Checks three layers of buffer handling: aligned blocks with a tag in front, a pool that hands
 * out and takes back buffers of one size, and an allocator that works on its own pool or on one
 * passed in. The pool tests depend on call order, because each step relies on which buffers are
 * out at that moment.
 */
#include "codec/util/aligned_memory.h"
#include "codec/util/buffer_pool.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstring>

using namespace ns_util;

TEST(CodecAlignedMemory, BlocksAreAlignedAndCarryTheirTag) {
    for (size_t length : {size_t{1}, size_t{100}, size_t{4096}}) {
        void* p = rvcAlignedMalloc(length, rvcTag(238, 7));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
        const auto* raw = static_cast<const unsigned char*>(rvcAlignedRawBlock(p));
        const auto gap = static_cast<const unsigned char*>(p) - raw;
        // At least 16 bytes lie in front of the payload, plus up to 31 to reach a multiple of 32,
        // hence 47 at most.
        EXPECT_GE(gap, 16);
        EXPECT_LE(gap, 47);
        uint64_t tag = 0;
        std::memcpy(&tag, raw, sizeof tag);
        EXPECT_EQ(tag, (uint64_t{238} << 32) | 7);
        std::memset(p, 0xAB, length);  // the whole payload is ours (ASan checks)
        rvcAlignedFree(p);
    }
    auto* z = static_cast<unsigned char*>(rvcAlignedCalloc(64, 0));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
    rvcAlignedFree(z);
    rvcAlignedFree(nullptr);
    // Adding just the 16 bytes in front would wrap this length round to 5, so the request has to
    // fail instead.
    EXPECT_EQ(rvcAlignedMalloc(SIZE_MAX - 10, 0), nullptr);  // no wrap of the length
    // Zero passes as a power of two, so a caller that cannot take zero must test for it
    // separately.
    EXPECT_EQ(rvcIsPow2(0), 1);
    EXPECT_EQ(rvcIsPow2(64), 1);
    EXPECT_EQ(rvcIsPow2(96), 0);
    EXPECT_EQ(rvcAlign32(33), 64u);
}

TEST(CodecBufferPool, LimitsAndReuseFollowTheBatchRules) {
    rvcCNativeCallBack pool;
    pool.SetMaxBuffers(1);
    pool.SetBatch(1);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    int32_t ext = 9;
    ASSERT_EQ(pool.Alloc(&a, &ext, 1000, 32), 0);
    EXPECT_EQ(ext, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 32, 0u);
    // A maximum of 1 still lets a second buffer out; only the third request is refused.
    ASSERT_EQ(pool.Alloc(&b, &ext, 1000, 32), 0);
    EXPECT_NE(a, b);
    // Errors are negated codes: 0xFFAFFFED is minus 0x00500013, with site 0x50 in the upper half
    // and kind 0x13 in the lower.
    EXPECT_EQ(static_cast<uint32_t>(pool.Alloc(&c, &ext, 1000, 32)), 0xFFAFFFEDu);  // site 80, kind 19
    EXPECT_EQ(pool.Release(a), 0);
    ASSERT_EQ(pool.Alloc(&c, &ext, 1000, 32), 0);
    EXPECT_EQ(c, a);
    // Both buffers are out here, yet the error differs from the limit's, so the alignment is
    // checked before the limit.
    EXPECT_EQ(static_cast<uint32_t>(pool.Alloc(&c, &ext, 1000, 16)), 0xFFCDFFBEu);
    EXPECT_EQ(static_cast<uint32_t>(pool.Alloc(&c, &ext, 0, 32)), 0xFFD0FFBDu);
    EXPECT_EQ(pool.Release(b), 0);
    EXPECT_EQ(static_cast<uint32_t>(pool.Release(b)), 0xFF55FFBFu);  // released twice
    EXPECT_EQ(static_cast<uint32_t>(pool.Release(nullptr)), 0xFF69FFBFu);
    EXPECT_EQ(static_cast<uint32_t>(pool.AddRef(nullptr)), 0xFF7EFFBFu);
    int other = 0;
    EXPECT_EQ(static_cast<uint32_t>(pool.AddRef(&other)), 0xFF6FFFBFu);
}

TEST(CodecBufferPool, LargeBuffersGetABlockEachAndASizeChangeStartsAfresh) {
    rvcCNativeCallBack pool;
    pool.SetMaxBuffers(8);
    pool.SetBatch(3);
    void* p = nullptr;
    int32_t ext = 0;
    ASSERT_EQ(pool.Alloc(&p, &ext, 8 << 20, 32), 0);
    EXPECT_EQ(pool.count(), 3);
    EXPECT_EQ(pool.block_count(), 3);
    EXPECT_EQ(pool.free_count(), 2);
    // The first buffer was never given back, but the size change drops it too: the count is 3, not
    // 6, and the old pointer is dead.
    ASSERT_EQ(pool.Alloc(&p, &ext, 1000, 32), 0);  // another size: everything freed first
    EXPECT_EQ(pool.count(), 3);
    EXPECT_EQ(pool.block_count(), 1);
    EXPECT_EQ(pool.buffer_size(), 1000);
}

TEST(CodecAllocator, OwnPoolsGetNoExtraReferences) {
    rvcCAllocator own;
    own.SetMaxBuffers(1);
    own.SetBatch(1);
    int32_t ext = 0;
    void* p = own.Alloc(&ext, 256);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(own.AddRef(p), 0);
    EXPECT_EQ(own.Release(p, 1), 0);  // skipped for the own pool
    // One real release is enough despite the AddRef above, as the next Alloc returning p shows.
    EXPECT_EQ(own.Release(p, 0), 0);
    EXPECT_EQ(own.Alloc(&ext, 256), p);

    rvcCNativeCallBack outside;
    outside.SetMaxBuffers(2);
    outside.SetBatch(1);
    rvcCAllocator shared(&outside);
    EXPECT_FALSE(shared.owns());
    void* q = shared.Alloc(&ext, 64);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(shared.AddRef(q), 0);
    EXPECT_EQ(shared.Release(q, 1), 0);
    // The AddRef counted this time, so the buffer becomes free only at the second release.
    EXPECT_EQ(shared.Release(q, 1), 0);
    EXPECT_EQ(outside.free_count(), 1);
}

TEST(CodecAllocator, CreateOwnsAPoolOnlyWithoutACallback) {
    // Create returns a raw pointer that the caller has to delete.
    std::unique_ptr<rvcCAllocator> own(rvcCAllocator::Create());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->owns());
    EXPECT_NE(dynamic_cast<rvcCNativeCallBack*>(own->callback()), nullptr);
    rvcCNativeCallBack outside;
    std::unique_ptr<rvcCAllocator> shared(rvcCAllocator::Create(&outside));
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(shared->owns());
    EXPECT_EQ(shared->callback(), &outside);
}
