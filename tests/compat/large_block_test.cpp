// Large blocks: alignment and sizes, kept blocks handed out again, the
// bound on what is kept, and blocks written ahead.
#include "compat/memory/large_block.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/memory/sanitizers.h"

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

bool aligned(const void* p, std::size_t alignment) { return reinterpret_cast<std::uintptr_t>(p) % alignment == 0; }

TEST(LargeBlock, BlocksWrittenAheadAreKeptForLaterRequests) {
    // First in this program: nothing is kept yet.
    ASSERT_EQ(compat::kept_large_bytes(), 0u);

    compat::warm_large_blocks(3, 6 * MiB);
    compat::warm_large_blocks(5, 6 * MiB);   // once per process and size: no more
    compat::warm_large_blocks(2, 50 * MiB);  // another size (none of the other tests asks for it): these too
    // The writing threads' ends are not observable otherwise; their blocks are.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (compat::kept_large_bytes() < 118 * MiB && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(compat::kept_large_bytes(), 118 * MiB);
    void* a = compat::allocate_large(6 * MiB);
    void* b = compat::allocate_large(5 * MiB);
    EXPECT_EQ(compat::kept_large_bytes(), 106 * MiB);
    void* c = compat::allocate_large(40 * MiB);  // a 50-MiB block
    EXPECT_EQ(compat::kept_large_bytes(), 56 * MiB);
    compat::free_large(a);
    compat::free_large(b);
    compat::free_large(c);
}

struct block_case {
    std::size_t bytes, alignment, expect_alignment;
};

TEST(LargeBlock, BlocksAreAlignedAndWholeWritable) {
    const block_case cases[] = {
        {0, 64, 64},          {24, 16, 16},          {100, 64, 64},     {5000, 4096, 4096},
        {MiB - 1, 64, 64},    {MiB, 64, 2 * MiB},    {3 * MiB + 7, 64, 2 * MiB},
        {3 * MiB, 1, 2 * MiB},
    };
    for (const block_case& c : cases) {
        void* p = compat::allocate_large(c.bytes, c.alignment);
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_TRUE(aligned(p, c.expect_alignment)) << c.bytes << " bytes, alignment " << c.alignment;
        std::memset(p, 0xA5, c.bytes == 0 ? 1 : c.bytes);  // the sanitizers check the size
        compat::free_large(p);
    }
    compat::free_large(nullptr);
}

TEST(LargeBlock, RefusesBadAlignmentsAndOverflow) {
    EXPECT_EQ(compat::allocate_large(100, 48), nullptr);
    EXPECT_EQ(compat::allocate_large(100, 4 * MiB), nullptr);
    EXPECT_EQ(compat::allocate_large(SIZE_MAX - 10), nullptr);
    EXPECT_EQ(compat::allocate_large(SIZE_MAX - 10, 16 * 1024), nullptr);
}

TEST(LargeBlock, ReleasedBlocksAreHandedOutAgainForFittingSizes) {
    // Sizes no other test here uses: 22 MiB blocks.
    void* first = compat::allocate_large(21 * MiB + 5);
    ASSERT_NE(first, nullptr);
    std::memset(first, 1, 21 * MiB + 5);
    const std::size_t kept_before = compat::kept_large_bytes();
    compat::free_large(first);
    EXPECT_EQ(compat::kept_large_bytes(), kept_before + 22 * MiB);
    // Too small a request for it (under half its size): a block of its own.
    void* small = compat::allocate_large(10 * MiB);
    EXPECT_NE(small, first);
    // Half its size: the kept block.
    void* again = compat::allocate_large(11 * MiB);
    EXPECT_EQ(again, first);
    EXPECT_EQ(compat::kept_large_bytes(), kept_before);
    std::memset(again, 2, 11 * MiB);  // what was asked for is the caller's
    compat::free_large(again);
    compat::free_large(small);
    // The same size once more: the same block.
    void* third = compat::allocate_large(22 * MiB);
    EXPECT_EQ(third, first);
    compat::free_large(third);
}

TEST(LargeBlock, WhatIsKeptIsBounded) {
    std::vector<void*> blocks;
    for (std::size_t held = 0; held <= compat::large_block_cache_bytes + 16 * MiB; held += 16 * MiB)
        blocks.push_back(compat::allocate_large(16 * MiB));
    for (void* p : blocks) {
        ASSERT_NE(p, nullptr);
        compat::free_large(p);
    }
    EXPECT_LE(compat::kept_large_bytes(), compat::large_block_cache_bytes);
    EXPECT_GE(compat::kept_large_bytes(), compat::large_block_cache_bytes - 16 * MiB);
}

#if defined(VANTOR_WITH_ASAN)
// A kept block is the store's, not the caller's: touching it after release
// is reported as it would be for freed memory.
TEST(LargeBlockDeathTest, ATouchAfterReleaseIsReported) {
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile unsigned char*>(compat::allocate_large(3 * MiB));
            p[0] = 1;
            compat::free_large(const_cast<unsigned char*>(p));
            p[MiB] = 2;
        },
        "use-after-poison");
}

// A block is the caller's only up to the size asked for, though it is made
// in whole 2 MiB units.
TEST(LargeBlockDeathTest, ATouchPastTheSizeAskedForIsReported) {
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile unsigned char*>(compat::allocate_large(3 * MiB + 5));
            p[3 * MiB + 4] = 1;
            p[3 * MiB + 64] = 2;
        },
        "use-after-poison");
}
#endif

}  // namespace
