// An owning holder for one reference to a device object (anything with
// AddRef and Release): released when the holder is reset or destroyed.
// Threads: like a raw pointer, one holder is not written from two threads.
#pragma once

#include <utility>

namespace ns_codec {

template <class T>
class rvcComRef {
public:
    rvcComRef() = default;
    ~rvcComRef() { reset(); }
    rvcComRef(const rvcComRef&) = delete;
    rvcComRef& operator=(const rvcComRef&) = delete;
    rvcComRef(rvcComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    rvcComRef& operator=(rvcComRef&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }

    // Releases the reference held; a release that throws is ignored.
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) {
            try {
                p->Release();
            } catch (...) {
            }
        }
    }
    // Out-parameter: releases what is held and receives a new reference.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace ns_codec
