// Thread-local slot table: any number of thread-local variables on top of one
// operating-system TLS index. Each thread holds, per slot index, a value and
// the function that cleans it up; the thread's exit path frees them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/platform/util/h/lock.h"
#include "compat/kernel/tls_slot.h"

namespace kpl {

using tls_cleanup_fn = void (*)(void* value);

// One operating-system TLS index with a clean-up callback for its value
// (never set by the runtime itself).
struct tls_slot_t {
    compat::tls_slot slot;
    tls_cleanup_fn cleanup = nullptr;

    bool valid() const { return slot.valid(); }
    void* get() const { return slot.get(); }
    bool set(void* value) { return slot.set(value); }
};

class tls_slots_allocator_t : public safe_obj<tls_slots_allocator_t, thread_mutex_recursive> {
public:
    static constexpr uint32_t slots_per_page = 256;

    tls_slots_allocator_t();
    ~tls_slots_allocator_t() override;

    // 0 and an index (the oldest returned one first), or 8 when exhausted.
    int alloc(uint32_t& index);
    // Returns the index to the free queue and clears the calling thread's slot.
    void free(uint32_t index);
    // 8 index out of range or no page, 1 out of memory; runs the old
    // clean-up on a replaced value; 0.
    int set(uint32_t index, void* value, tls_cleanup_fn cleanup);
    // 0 value stored, 5 value null, 8 out of range, 9 the thread has no pages.
    int get(uint32_t index, void*& value);
    // Cleans up and frees every slot of the calling thread.
    void thread_exit();

    // The process-wide table, created on first use; null after tear-down.
    static tls_slots_allocator_t* instance();
    static bool exists();
    static void teardown();

private:
    struct thread_pages;
    thread_pages* pages(bool create);

    tls_slot_t tls_;
    // Written by alloc under the lock; read by set and get, which take
    // none (they touch only the calling thread's pages).
    std::atomic<uint32_t> next_index_{0};
    std::deque<uint32_t> free_indices_;
};

// Module-level forms on the process-wide table (9 when there is none).
int tls_slot_alloc(uint32_t& index);
int tls_slot_free(uint32_t index);
int tls_slot_set(uint32_t index, void* value, tls_cleanup_fn cleanup);
int tls_slot_get(uint32_t index, void*& value);
// Runs the calling thread's clean-up while the table exists.
void tls_slots_thread_exit();

}  // namespace kpl
