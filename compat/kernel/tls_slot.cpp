// Indices are pthread keys. pthread_getspecific on a key that was never
// created (or was deleted) is undefined, so a table of the live keys guards
// every call; the table is only touched by alloc/free, get/set read it.
#include "compat/kernel/tls_slot.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

namespace compat {
namespace {

constexpr uint32_t key_limit = PTHREAD_KEYS_MAX;

std::atomic<bool> g_live[key_limit];
std::mutex g_alloc_lock;

bool live(uint32_t index) { return index < key_limit && g_live[index].load(std::memory_order_acquire); }

}  // namespace

uint32_t tls_alloc() {
    std::lock_guard guard(g_alloc_lock);
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) return tls_invalid_index;
    if (key >= key_limit) {  // cannot happen with glibc; keep the table sound anyway
        pthread_key_delete(key);
        return tls_invalid_index;
    }
    g_live[key].store(true, std::memory_order_release);
    return static_cast<uint32_t>(key);
}

bool tls_free(uint32_t index) {
    std::lock_guard guard(g_alloc_lock);
    if (!live(index)) return false;
    g_live[index].store(false, std::memory_order_release);
    return pthread_key_delete(static_cast<pthread_key_t>(index)) == 0;
}

bool tls_set(uint32_t index, void* value) {
    if (!live(index)) return false;
    return pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0;
}

void* tls_get(uint32_t index) {
    if (!live(index)) return nullptr;
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

}  // namespace compat
