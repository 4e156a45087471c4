// Reference counting and interface query of the base runtime.
//
// Every object shared between owners, threads or subsystems is reference
// counted and answers interface queries by a 64-bit id. Interfaces derive
// virtually from ref_count_it, so an object with several interfaces has one
// count that every interface reaches; the count lives in one ref_count_t part.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kpl {

// Answered with the object's primary interface (its identity).
inline constexpr uint64_t iid_identity = 0xd2714ae1ull;
// Answered with the object's ref_count_it part.
inline constexpr uint64_t iid_ref_count = 0x17034d58dull;

class queriable_it {
public:
    // The interface with the given id, or null.
    virtual void* query(uint64_t iid) = 0;

protected:
    virtual ~queriable_it() = default;
};

class ref_count_it : public virtual queriable_it {
public:
    virtual uint32_t add_ref() = 0;
    // Returns the count after the decrement; 0 means the object is gone.
    virtual uint32_t release() = 0;
    virtual uint32_t ref_count() = 0;
    // Deletes the object; called by release on the transition from 1 to 0.
    virtual void on_final_release() { delete this; }
    ~ref_count_it() override = default;
};

// Count policies of ref_count_t:
//   null_lock          interlocked count: retain and release from any thread
//                      (no lock is needed around it);
//   null_lock_checker  plain count, used only on the thread that built the
//                      object (checked in debug builds).
struct null_lock {};

// Records the OS thread that constructed the object (its owner). In debug
// builds check_owner() stops the program, naming both threads, when called on
// another thread. An owner that hands the object on for good (its thread ends
// and another tears the object down) calls detach_from_thread(): the next
// thread that checks becomes the owner.
class thread_checker {
public:
    thread_checker();
    virtual ~thread_checker() = default;
    uint32_t owner_thread_id() const { return thread_id_.load(std::memory_order_relaxed); }
    void check_owner() const {
#ifndef NDEBUG
        if (!on_owner_thread()) owner_violation();
#endif
    }
    // True on the owner's thread; binds an object without owner to this thread.
    bool on_owner_thread() const;
    void detach_from_thread() { thread_id_.store(0, std::memory_order_relaxed); }

private:
    [[noreturn]] void owner_violation() const;

    mutable std::atomic<uint32_t> thread_id_;
};

class null_lock_checker : public thread_checker {
public:
    ~null_lock_checker() override = default;
};

// The policies' earlier names, still used by code that has not moved over.
using atomic_count = null_lock;
using single_thread_count = null_lock_checker;

template <class Lock>
class ref_count_t;

// Interlocked count: retain and release from any thread.
template <>
class ref_count_t<null_lock> : public virtual ref_count_it {
public:
    void* query(uint64_t iid) override {
        if (iid == iid_identity || iid == iid_ref_count) return static_cast<ref_count_it*>(this);
        return nullptr;
    }
    uint32_t add_ref() override { return count_.fetch_add(1, std::memory_order_seq_cst) + 1; }
    uint32_t release() override {
        uint32_t n = count_.fetch_sub(1, std::memory_order_seq_cst) - 1;
        if (n == 0) on_final_release();
        return n;
    }
    uint32_t ref_count() override { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> count_{0};
};

// Plain count for objects created, retained and released on one thread only
// (the thread that built them; checked in debug builds).
template <>
class ref_count_t<null_lock_checker> : public virtual ref_count_it, public null_lock_checker {
public:
    void* query(uint64_t iid) override {
        if (iid == iid_identity || iid == iid_ref_count) return static_cast<ref_count_it*>(this);
        return nullptr;
    }
    uint32_t add_ref() override {
        check_owner();
        return ++count_;
    }
    uint32_t release() override {
        check_owner();
        uint32_t n = --count_;
        if (n == 0) on_final_release();
        return n;
    }
    uint32_t ref_count() override { return count_; }

private:
    uint32_t count_ = 0;
};

// Asks any interface of an object for its count part; null when it has none.
inline ref_count_it* query_ref_count(queriable_it* obj) {
    return obj ? static_cast<ref_count_it*>(obj->query(iid_ref_count)) : nullptr;
}

// Intrusive smart pointer over a reference-counted interface.
template <class T>
class ref_auto_ptr {
public:
    ref_auto_ptr() = default;
    ref_auto_ptr(std::nullptr_t) {}
    explicit ref_auto_ptr(T* p) : p_(p) {
        if (p_) p_->add_ref();
    }
    ref_auto_ptr(const ref_auto_ptr& o) : ref_auto_ptr(o.p_) {}
    ref_auto_ptr(ref_auto_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    ref_auto_ptr(const ref_auto_ptr<U>& o) : ref_auto_ptr(static_cast<T*>(o.get())) {}
    ~ref_auto_ptr() { reset(); }

    ref_auto_ptr& operator=(const ref_auto_ptr& o) {
        if (this != &o) reset(o.p_);
        return *this;
    }
    ref_auto_ptr& operator=(ref_auto_ptr&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }

    // Takes over a reference the caller already holds (no add_ref).
    static ref_auto_ptr adopt(T* p) {
        ref_auto_ptr r;
        r.p_ = p;
        return r;
    }
    // Gives up the held reference without releasing it.
    T* detach() { return std::exchange(p_, nullptr); }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->release();
    }
    void reset(T* p) {
        if (p) p->add_ref();
        T* old = std::exchange(p_, p);
        if (old) old->release();
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    friend bool operator==(const ref_auto_ptr& a, const ref_auto_ptr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ref_auto_ptr& a, const T* b) { return a.p_ == b; }

private:
    T* p_ = nullptr;
};

// Creates a counted object and hands out the first reference.
template <class T, class... Args>
ref_auto_ptr<T> make_ref(Args&&... args) {
    return ref_auto_ptr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace kpl
