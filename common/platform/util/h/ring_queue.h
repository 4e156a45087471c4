// Fixed rings of N nodes holding N - 1 values: one reader and one writer
// without a lock (the positions are atomics with acquire/release), or with a
// lock on the side that has several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/result.h"

namespace kpl {

// Positions that one thread writes and another reads sit on lines of their
// own, so that a writer's store does not take the line the reader is using.
inline constexpr size_t ring_line_size = 64;

template <class T>
class ring_queue_t : public no_copy {
public:
    explicit ring_queue_t(uint32_t nodes) : nodes_(nodes < 2 ? 2 : nodes), values_(std::make_unique<T[]>(nodes_)) {}
    ~ring_queue_t() = default;

    // 0, or 3 when full.
    int push(const T& v) {
        const uint32_t w = write_.load(std::memory_order_relaxed);
        const uint32_t next = w + 1 == nodes_ ? 0 : w + 1;
        if (next == read_.load(std::memory_order_acquire)) return rc::full;
        values_[w] = v;
        write_.store(next, std::memory_order_release);
        return 0;
    }
    // push that also tells whether the reader had taken every earlier value
    // when this one was stored: the store and the look at the read position
    // are sequentially consistent, and so is the reader's last look before
    // it sleeps (is_drained), so that either the reader sees this value or
    // this writer sees the queue drained and wakes the reader. 0, or 3.
    int push_checked(const T& v, bool& was_drained) {
        const uint32_t w = write_.load(std::memory_order_relaxed);
        const uint32_t next = w + 1 == nodes_ ? 0 : w + 1;
        if (next == read_.load(std::memory_order_acquire)) {
            was_drained = false;
            return rc::full;
        }
        values_[w] = v;
        write_.store(next, std::memory_order_seq_cst);
        was_drained = read_.load(std::memory_order_seq_cst) == w;
        return 0;
    }
    // The reader's last look before it sleeps: true when nothing is queued.
    // Pairs with push_checked (see there).
    bool is_drained() {
        const uint32_t r = read_.fetch_add(0, std::memory_order_seq_cst);
        return r == write_.load(std::memory_order_seq_cst);
    }
    // 0, or 7 when empty.
    int pop(T& out) {
        const uint32_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return rc::empty;
        out = values_[r];
        read_.store(r + 1 == nodes_ ? 0 : r + 1, std::memory_order_release);
        return 0;
    }
    bool is_empty() const {
        return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
    }
    bool is_full() const {
        const uint32_t w = write_.load(std::memory_order_acquire);
        return (w + 1 == nodes_ ? 0 : w + 1) == read_.load(std::memory_order_acquire);
    }
    uint32_t size() const {
        const uint32_t r = read_.load(std::memory_order_acquire);
        const uint32_t w = write_.load(std::memory_order_acquire);
        return w >= r ? w - r : nodes_ - r + w;
    }
    uint32_t nodes() const { return nodes_; }
    uint32_t capacity() const { return nodes_ - 1; }

private:
    const uint32_t nodes_;
    std::unique_ptr<T[]> values_;
    alignas(ring_line_size) std::atomic<uint32_t> read_{0};
    alignas(ring_line_size) std::atomic<uint32_t> write_{0};
    char after_write_[ring_line_size - sizeof(std::atomic<uint32_t>)] = {};
};

// Many writers (pushes under the lock), one reader (pops without it).
template <class T>
class ring_queue_or_mw_t : public ring_queue_t<T>, public safe_obj<ring_queue_or_mw_t<T>> {
public:
    explicit ring_queue_or_mw_t(uint32_t nodes) : ring_queue_t<T>(nodes) {}
    int push(const T& v) {
        auto_lock_t g(this);
        return ring_queue_t<T>::push(v);
    }
    // Under the lock, so that of two writers only the first sees the queue
    // drained.
    int push_checked(const T& v, bool& was_drained) {
        auto_lock_t g(this);
        return ring_queue_t<T>::push_checked(v, was_drained);
    }
};

// Many readers and many writers: both sides take the lock.
template <class T>
class ring_queue_mr_mw_t : public ring_queue_t<T>, public safe_obj<ring_queue_mr_mw_t<T>> {
public:
    explicit ring_queue_mr_mw_t(uint32_t nodes) : ring_queue_t<T>(nodes) {}
    int push(const T& v) {
        auto_lock_t g(this);
        return ring_queue_t<T>::push(v);
    }
    int pop(T& out) {
        auto_lock_t g(this);
        return ring_queue_t<T>::pop(out);
    }
};

}  // namespace kpl
