/*
 * Tests the memory layer from single blocks through buffers to recycling pools. Blocks are checked
 * for padding, reuse and overflow; buffers for the limits on their data pointer and length. The
 * pool tests then take and return buffers in a chosen order, because a returned buffer goes to the
 * front of the free list and that order decides which one is handed out next. A clock set by hand
 * drives the trimming of idle buffers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace {

using namespace Orrery;

TEST(MemoryBlock, AlignedBlockIsPaddedAndReusedWhileItFits) {
    CHeapMem block(64);
    ASSERT_TRUE(block.Alloc(100));
    // 100 is rounded up to 128, and another 64 bytes leave room to move the start to an aligned
    // address.
    EXPECT_EQ(block.RawSize(), 192u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.Data()) % 64, 0u);
    EXPECT_EQ(block.Size(), 100u);
    uint8_t* first = block.Data();
    // A mark in the last used byte shows whether Resize kept the contents.
    first[99] = 0x5A;

    ASSERT_TRUE(block.Resize(120));  // padded 192: the same block
    EXPECT_EQ(block.Data(), first);
    EXPECT_EQ(block.Data()[99], 0x5A);
    EXPECT_EQ(block.Size(), 120u);

    // 200 rounds up to 256, plus 64 gives 320, which no longer fits in the 192 bytes held.
    ASSERT_TRUE(block.Resize(200));  // padded 320: a new block
    EXPECT_EQ(block.RawSize(), 320u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.Data()) % 64, 0u);
}

TEST(MemoryBlock, NoAlignmentMeansTheExactSize) {
    for (uint32_t alignment : {0u, 1u}) {
        CHeapMem block(alignment);
        ASSERT_TRUE(block.Alloc(77));
        EXPECT_EQ(block.RawSize(), 77u);
        EXPECT_EQ(block.Size(), 77u);
    }
}

TEST(MemoryBlock, OverflowingRequestFails) {
    CHeapMem block(64);
    // Rounding this size up to a multiple of 64 would wrap past zero and look like a small
    // request.
    const uint64_t huge = std::numeric_limits<uint64_t>::max() - 10;
    EXPECT_FALSE(block.Alloc(huge));
    uint64_t difference = 0;
    // Compare reports the block as too small and caps the difference at the largest value, so a
    // caller can't mistake the request for a near fit.
    EXPECT_EQ(block.Compare(huge, &difference), -1);
    EXPECT_EQ(difference, std::numeric_limits<uint64_t>::max());
}

// A resizable block whose size is all it holds: enough to measure requests.
class SizeOnlyMem final : public CReallocatableMem {
public:
    void Free() override { size_ = 0; }
    bool Alloc(uint64_t size) override {
        size_ = size;
        return true;
    }
    // Compare is inherited and works from the size alone, so no memory is needed even for a
    // request of the largest 64-bit value.
    bool Resize(uint64_t size) override { return Alloc(size); }
};

TEST(MemoryBlock, ResizableBlockComparesRequestsWithItsSize) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t held, request;
        int expected;
        uint64_t difference;
    };
    // The result is the sign of held minus request and the difference is its size without sign:
    // 100 against 160 gives -1 and 60. The rows with kMax would not fit in a signed 64-bit
    // difference.
    const Case cases[] = {
        {100, 100, 0, 0}, {100, 40, 1, 60},   {100, 160, -1, 60},
        {0, 0, 0, 0},     {kMax, 0, 1, kMax}, {0, kMax, -1, kMax},
    };
    for (const Case& c : cases) {
        SizeOnlyMem block;
        ASSERT_TRUE(block.Resize(c.held));
        // The odd start value shows that difference is written even when the sizes are equal.
        uint64_t difference = 12345;
        EXPECT_EQ(block.Compare(c.request, &difference), c.expected) << c.held << " vs " << c.request;
        EXPECT_EQ(difference, c.difference) << c.held << " vs " << c.request;
    }
}

TEST(MemoryBuffer, DataStaysInsideTheBlockAndLengthWithinCapacity) {
    com_ptr<IMemoryBuffer> plain;
    ASSERT_EQ(CMemoryBuffer::Create(100, 64, plain.put()), err::ok);
    com_ptr<IMemoryBufferAllocator> pool_allocator;
    ASSERT_EQ(CRecyclableMemoryBufferAllocator::Create("test", 64, pool_allocator.put()), err::ok);
    com_ptr<IMemoryBuffer> pooled;
    ASSERT_EQ(pool_allocator->Alloc(100, pooled.put()), err::ok);

    for (IMemoryBuffer* buffer : {plain.get(), pooled.get()}) {
        uint8_t* base = nullptr;
        uint32_t capacity = 0, length = 0;
        ASSERT_EQ(buffer->GetBase(&base), err::ok);
        ASSERT_EQ(buffer->GetCapacity(&capacity), err::ok);
        ASSERT_EQ(buffer->GetLength(&length), err::ok);
        EXPECT_EQ(capacity, 100u);
        EXPECT_EQ(length, 100u);
        // The position one past the last byte is allowed, as for an empty rest; one further is
        // refused.
        EXPECT_EQ(buffer->SetData(base + capacity), err::ok);
        EXPECT_EQ(buffer->SetData(base + capacity + 1), err::invalid_argument);
        EXPECT_EQ(buffer->SetData(nullptr), err::invalid_argument);
    }
    // Both kinds answer SetLength alike and keep the length above the capacity.
    for (IMemoryBuffer* buffer : {plain.get(), pooled.get()}) {
        EXPECT_EQ(buffer->SetLength(101), err::invalid_argument);
        EXPECT_EQ(buffer->SetLength(50), err::ok);
    }
    uint32_t length = 0;
    plain->GetLength(&length);
    // The refused 101 left no trace, and 50 is what remains.
    EXPECT_EQ(length, 50u);

    // A pooled buffer's compatible allocator is its own pool.
    com_ptr<IMemoryBufferAllocator> same;
    ASSERT_EQ(pooled->CreateCompatibleAllocator(same.put()), err::ok);
    EXPECT_EQ(same.get(), pool_allocator.get());
    com_ptr<IMemoryBufferAllocator> compatible;
    // A plain buffer has no pool to offer, so it makes an allocator that carries on its alignment
    // of 64.
    ASSERT_EQ(plain->CreateCompatibleAllocator(compatible.put()), err::ok);
    uint32_t alignment = 0;
    compatible->GetAlignment(&alignment);
    EXPECT_EQ(alignment, 64u);
}

// A pool of plain buffers whose free list order the tests set up.
class Pool : public CSimpleBufferPoolMostSharing {
public:
    Pool() : CSimpleBufferPoolMostSharing("test", 1) {}
};

TEST(BufferPool, MostSharingTakesExactThenBestLargerThenSmallest) {
    Pool pool;
    CSimpleBuffer* b64 = pool.GetBuffer(64);
    CSimpleBuffer* b256 = pool.GetBuffer(256);
    CSimpleBuffer* b1k = pool.GetBuffer(1024);
    ASSERT_TRUE(b64 && b256 && b1k);
    // Returned to the front: the list reads 64, 256, 1024.
    b1k->ReleaseRecyclable();
    b256->ReleaseRecyclable();
    b64->ReleaseRecyclable();
    EXPECT_EQ(pool.InUse(), 0);

    // 256 and 1024 both hold 200 bytes; 256 wastes less.
    CSimpleBuffer* fit = pool.GetBuffer(200);
    EXPECT_EQ(fit, b256) << "the best larger block";
    // Only 64 and 1024 are free now and neither holds 2048. Regrowing the smallest keeps the 1024
    // block for later, and the count of created buffers stays at 3.
    CSimpleBuffer* regrown = pool.GetBuffer(2048);
    EXPECT_EQ(regrown, b64) << "no larger block: the smallest is regrown";
    EXPECT_EQ(regrown->Size(), 2048u);
    EXPECT_EQ(pool.Created(), 3);
    fit->ReleaseRecyclable();
    regrown->ReleaseRecyclable();
}

TEST(BufferPool, EqualSmallerBlocksTakeTheFirstInList) {
    Pool pool;
    CSimpleBuffer* a = pool.GetBuffer(64);
    CSimpleBuffer* b = pool.GetBuffer(64);
    b->ReleaseRecyclable();
    // The last one returned is the first in the list, which settles the tie between two blocks of
    // 64.
    a->ReleaseRecyclable();  // list: a, b
    CSimpleBuffer* taken = pool.GetBuffer(100);
    EXPECT_EQ(taken, a);
    taken->ReleaseRecyclable();
}

TEST(BufferPool, ReleaseAfterZeroIsIgnored) {
    Pool pool;
    CSimpleBuffer* buffer = pool.GetBuffer(16);
    EXPECT_EQ(buffer->ReleaseRecyclable(), 0u);
    EXPECT_EQ(pool.FreeCount(), 1u);
    // The extra release answers with all bits set and doesn't list the buffer again. A second
    // entry would let the pool hand one buffer to two users.
    EXPECT_EQ(buffer->ReleaseRecyclable(), 0xFFFFFFFFu);
    EXPECT_EQ(pool.FreeCount(), 1u);
    EXPECT_EQ(pool.InUse(), 0);
}

// The list release gives back one reference of each buffer (a buffer held
// twice stays out) and empties the list.
TEST(BufferPool, ReleasingAListGivesEachBufferBackOnce) {
    Pool pool;
    CSimpleBuffer* a = pool.GetBuffer(16);
    CSimpleBuffer* b = pool.GetBuffer(32);
    CSimpleBuffer* shared = pool.GetBuffer(48);
    // The second reference keeps this buffer out of the free list when the list gives back one.
    shared->AddRefRecyclable();
    std::vector<CSimpleBuffer*> list = {a, b, shared};
    ReleaseSimpleBuffers(&list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(pool.FreeCount(), 2u);
    EXPECT_EQ(pool.InUse(), 1);
    EXPECT_EQ(shared->ReleaseRecyclable(), 0u);
    EXPECT_EQ(pool.InUse(), 0);
    ReleaseSimpleBuffers(&list);  // an empty list does nothing
    EXPECT_EQ(pool.FreeCount(), 3u);
}

TEST(PooledAllocator, SteadyTrafficReusesOneBuffer) {
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CRecyclableMemoryBufferAllocator::Create("frames", 64, allocator.put()), err::ok);
    // The counters belong to the class and not to the interface, hence the cast.
    auto* pool = static_cast<CRecyclableMemoryBufferAllocator*>(allocator.get());
    for (int i = 0; i < 1000; ++i) {
        com_ptr<IMemoryBuffer> frame;
        // Each frame goes back to the pool at the end of its round, before the next request of the
        // same size.
        ASSERT_EQ(allocator->Alloc(1920 * 1080 * 3 / 2, frame.put()), err::ok);
    }
    EXPECT_EQ(pool->Created(), 1);
    EXPECT_EQ(pool->InUse(), 0);
}

TEST(PooledAllocator, LivesUntilItsLastBufferReturns) {
    // Objects left by other tests may be alive, so only the change from this number is checked.
    const int32_t live_before = CKplUnknown::GetLiveObjectCount();
    com_ptr<IMemoryBuffer> buffer;
    {
        com_ptr<IMemoryBufferAllocator> allocator;
        ASSERT_EQ(CRecyclableMemoryBufferAllocator::Create("frames", 64, allocator.put()), err::ok);
        ASSERT_EQ(allocator->Alloc(64, buffer.put()), err::ok);
    }
    // The test's own reference to the allocator ended with the scope above; it goes away only when
    // the buffer is returned.
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live_before + 1) << "held by the outstanding buffer";
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    data[63] = 1;  // still valid memory
    buffer.reset();
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live_before);
}

TEST(PooledAllocator, IdleBuffersAreTrimmedOnlyAfterTenSecondsOfUse) {
    compat::manual_clock clock(1000);
    // Installed before the pool exists so that its time stamps come from the manual clock. Being
    // declared after the clock, it is also removed before the clock is destroyed.
    compat::scoped_clock_source installed(clock);
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CRecyclableMemoryBufferAllocator::Create("frames", 0, allocator.put()), err::ok);
    auto* pool = static_cast<CRecyclableMemoryBufferAllocator*>(allocator.get());

    com_ptr<IMemoryBuffer> idle, busy;
    ASSERT_EQ(allocator->Alloc(4096, idle.put()), err::ok);
    ASSERT_EQ(allocator->Alloc(100, busy.put()), err::ok);
    idle.reset();  // returned at t = 1000
    EXPECT_EQ(pool->FreeCount(), 1u);

    // A quiet period of 15 s: the next return restamps and deletes nothing.
    clock.advance_ms(15000);
    // This return comes at t = 16000, 15 s after the first one, yet the idle time of the 4096
    // buffer counts afresh from here.
    busy.reset();
    EXPECT_EQ(pool->FreeCount(), 2u);

    // Returns every 3 s: the buffer that stays free is deleted once it has
    // been idle for more than 10 s, at the first sweep after that.
    int deleted_at = -1;
    // Each round takes the 100-byte buffer and returns it, so the 4096 one is never used. Rounds
    // fall 3, 6, 9 and 12 s after the restamp, which makes the fourth the first that can find it
    // idle for more than 10 s.
    for (int step = 1; step <= 6 && deleted_at < 0; ++step) {
        clock.advance_ms(3000);
        com_ptr<IMemoryBuffer> traffic;
        ASSERT_EQ(allocator->Alloc(100, traffic.put()), err::ok);
        traffic.reset();
        if (pool->FreeCount() == 1u) deleted_at = step * 3000;
    }
    // If nothing is deleted, deleted_at is still -1 and this check fails.
    EXPECT_GT(deleted_at, 10000);
    EXPECT_LE(deleted_at, 21000);
}

}  // namespace
