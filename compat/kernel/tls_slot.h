// Thread-local slots on pthread keys, shaped like TlsAlloc / TlsFree /
// TlsSetValue / TlsGetValue: one pointer-sized value per thread per index.
#pragma once

#include <cstdint>

namespace compat {

// The index no allocation ever answers (TLS_OUT_OF_INDEXES).
inline constexpr uint32_t tls_invalid_index = 0xFFFFFFFF;

// A new index whose value is null on every thread, or tls_invalid_index.
uint32_t tls_alloc();
// Frees an index; false for an index that is not allocated.
bool tls_free(uint32_t index);
// Sets the calling thread's value; false for an index that is not allocated.
bool tls_set(uint32_t index, void* value);
// The calling thread's value; null for an index that is not allocated.
void* tls_get(uint32_t index);

// An owned index, freed by the destructor.
class tls_slot {
public:
    tls_slot() : index_(tls_alloc()) {}
    ~tls_slot() {
        if (index_ != tls_invalid_index) tls_free(index_);
    }
    tls_slot(tls_slot&& other) noexcept : index_(other.index_) { other.index_ = tls_invalid_index; }
    tls_slot& operator=(tls_slot&& other) noexcept {
        if (this != &other) {
            if (index_ != tls_invalid_index) tls_free(index_);
            index_ = other.index_;
            other.index_ = tls_invalid_index;
        }
        return *this;
    }
    tls_slot(const tls_slot&) = delete;
    tls_slot& operator=(const tls_slot&) = delete;

    bool valid() const { return index_ != tls_invalid_index; }
    uint32_t index() const { return index_; }
    bool set(void* value) { return tls_set(index_, value); }
    void* get() const { return tls_get(index_); }

private:
    uint32_t index_;
};

}  // namespace compat
