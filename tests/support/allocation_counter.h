// Counting the global operator new of one test program, for the checks that a
// steady state allocates nothing (or nothing picture-sized).
//
// Include this header in exactly ONE source file of a test program: it
// defines the program's replacement operator new/delete (replacement
// functions cannot be inline), which count while an AllocationCount is open.
// Blocks taken straight from malloc (the pools' raw pixel blocks) are not
// seen; the objects and containers around them are. Allocations on every
// thread are counted. Under clang's ThreadSanitizer such a program is linked
// without the sanitizer's own operator new/delete (cmake/vantor_test.cmake
// finds this header's include), so that this replacement is the program's only
// one in every tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_support {

inline std::atomic<bool> g_allocation_counting{false};
inline std::atomic<long> g_allocation_count{0};
inline std::atomic<std::size_t> g_allocation_largest{0};

inline void NoteAllocation(std::size_t size) {
    if (!g_allocation_counting.load(std::memory_order_relaxed)) return;
    g_allocation_count.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = g_allocation_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_allocation_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

// Counts the allocations made while it is open (one open at a time).
class AllocationCount {
public:
    AllocationCount() {
        g_allocation_count = 0;
        g_allocation_largest = 0;
        g_allocation_counting = true;
    }
    ~AllocationCount() { g_allocation_counting = false; }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // Stops counting; the figures stay readable.
    void stop() { g_allocation_counting = false; }
    long count() const { return g_allocation_count.load(); }
    std::size_t largest() const { return g_allocation_largest.load(); }
};

}  // namespace test_support

void* operator new(std::size_t size) {
    test_support::NoteAllocation(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    test_support::NoteAllocation(size);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
