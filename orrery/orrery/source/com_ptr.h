// com_ptr<T>: the one owning pointer for the media graph's reference-counted
// objects (anything with AddRef, Release and QueryInterface in the manner of
// Orrery::IKplUnknown). Graph code never pairs AddRef and Release by hand.
//
//   com_ptr<T> p(raw);           retains raw (AddRef)
//   auto p = com_ptr<T>::adopt(raw);
//                                takes over a reference the caller already owns
//   p.attach(raw)                the same on an existing pointer: releases
//                                what it held, takes raw without AddRef
//   T* raw = p.detach()          gives the reference up without Release
//   obj->GetObject(key, p.put()) out-parameter: releases what it held, then
//                                receives a reference the callee made
//   p.query(iid, other)          QueryInterface into another com_ptr
//   p.copy_to(&raw)              hands out a new reference (AddRef)
//
// Copies retain, moves transfer, self-assignment of either kind is harmless.
// Like a raw pointer, one com_ptr is not to be written from two threads at
// once; the objects' own counts are what make sharing across threads safe.
#pragma once

#include "orrery/orrery/source/core/orrery_base.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Orrery {

template <class T>
class com_ptr {
public:
    using element_type = T;

    constexpr com_ptr() noexcept = default;
    constexpr com_ptr(std::nullptr_t) noexcept {}
    // Retains `raw` (null stays null).
    explicit com_ptr(T* raw) noexcept : p_(raw) { retain(); }

    com_ptr(const com_ptr& other) noexcept : p_(other.p_) { retain(); }
    com_ptr(com_ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    com_ptr(const com_ptr<U>& other) noexcept : p_(other.get()) {
        retain();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    com_ptr(com_ptr<U>&& other) noexcept : p_(other.detach()) {}

    ~com_ptr() { reset(); }

    com_ptr& operator=(const com_ptr& other) noexcept {
        // Retain first: assigning a pointer to itself (or to another holder
        // of the last reference) never frees the object on the way.
        com_ptr(other).swap(*this);
        return *this;
    }
    com_ptr& operator=(com_ptr&& other) noexcept {
        com_ptr(std::move(other)).swap(*this);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    com_ptr& operator=(const com_ptr<U>& other) noexcept {
        com_ptr(other).swap(*this);
        return *this;
    }
    com_ptr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // A pointer that owns the reference the caller had (no AddRef).
    [[nodiscard]] static com_ptr adopt(T* raw) noexcept {
        com_ptr p;
        p.p_ = raw;
        return p;
    }
    // Releases what is held and takes `raw` over without AddRef.
    void attach(T* raw) noexcept {
        // Attaching the object already held is fine: the caller's reference
        // keeps it alive while ours goes.
        if (T* old = std::exchange(p_, raw)) old->Release();
    }
    // Gives the reference up without Release; the caller now owns it.
    [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }

    void reset() noexcept {
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }
    void swap(com_ptr& other) noexcept { std::swap(p_, other.p_); }

    // For an out-parameter that receives a new reference: releases what is
    // held and answers the slot.
    [[nodiscard]] T** put() noexcept {
        reset();
        return &p_;
    }
    // The same for QueryInterface-shaped calls that take void**.
    [[nodiscard]] void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    // Hands a new reference to `out` (null when empty); err::invalid_argument for a
    // null `out`.
    ErrorCode copy_to(T** out) const noexcept {
        if (!out) return err::invalid_argument;
        *out = p_;
        if (p_) p_->AddRef();
        return err::ok;
    }

    // QueryInterface for `iid` into `out`. `out` is emptied first; on success
    // it owns the answer. err::no_interface from an empty pointer.
    template <class U>
    ErrorCode query(const IID& iid, com_ptr<U>& out) const noexcept {
        out.reset();
        if (!p_) return err::no_interface;
        void* answer = nullptr;
        const ErrorCode hr = p_->QueryInterface(iid, &answer);
        if (hr < 0) return hr;
        if (!answer) return err::no_interface;
        out.attach(static_cast<U*>(answer));
        return err::ok;
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    friend bool operator==(const com_ptr& a, const com_ptr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const com_ptr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
    friend bool operator==(const com_ptr& a, const T* b) noexcept { return a.p_ == b; }

private:
    void retain() noexcept {
        if (p_) p_->AddRef();
    }

    T* p_ = nullptr;
};

template <class T>
void swap(com_ptr<T>& a, com_ptr<T>& b) noexcept {
    a.swap(b);
}

}  // namespace Orrery
