// Test inputs that end right before a page the process may neither read nor
// write (PROT_NONE): a kernel form that reads or writes one element past the
// end faults in every build, also an optimised one without the address
// sanitizer and under qemu-user. Under the address sanitizer the slack in
// front of the elements is poisoned as well, so reads before the start are
// caught there too.
#pragma once

#include <cstddef>
#include <utility>

namespace checkdsp {

// `bytes` bytes whose last one is the last before a PROT_NONE page.
class guarded_bytes {
public:
    guarded_bytes() = default;
    explicit guarded_bytes(std::size_t bytes);
    ~guarded_bytes();
    guarded_bytes(guarded_bytes&& o) noexcept { swap(o); }
    guarded_bytes& operator=(guarded_bytes&& o) noexcept {
        guarded_bytes(std::move(o)).swap(*this);
        return *this;
    }
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;

    void* data() const { return data_; }

private:
    void swap(guarded_bytes& o) noexcept {
        std::swap(map_, o.map_);
        std::swap(map_bytes_, o.map_bytes_);
        std::swap(data_, o.data_);
    }
    void* map_ = nullptr;
    std::size_t map_bytes_ = 0;
    void* data_ = nullptr;
};

// `count` elements of T ending right before a PROT_NONE page (uninitialised
// in the sense that the test must fill them; the pages start zeroed).
template <class T>
class guarded_array {
public:
    guarded_array() = default;
    explicit guarded_array(std::size_t count) : bytes_(count * sizeof(T)) {}
    void reset(std::size_t count) { bytes_ = guarded_bytes(count * sizeof(T)); }
    T* get() const { return static_cast<T*>(bytes_.data()); }
    T& operator[](std::size_t i) const { return get()[i]; }

private:
    guarded_bytes bytes_;
};

// Whether a child process that reads the element past a guarded block dies
// of it instead of finishing (the checker's own check of the guard).
bool guard_faults();

}  // namespace checkdsp
