// Observers: reference-counted callback objects that are always called on a
// known base-runtime thread. A notifier never calls an observer directly: it
// queues a message to the observer's thread, and the message calls the
// observer unless it was detached meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/msg.h"
#include "common/platform/util/h/ref_count.h"

namespace kpl {

class thread_wrapper_t;

// Kinds of bind / get_bound.
enum : uint32_t {
    observer_bind_source = 0,
    observer_get_source = 1,
    observer_get_home = 2,
    observer_bind_home = 3,
};

class observer_it : public virtual ref_count_it {
public:
    // Binds the home thread to the calling thread's wrapper (none when the
    // caller is no base-runtime thread).
    explicit observer_it(uint32_t type);
    ~observer_it() override;

    virtual void on_notify(const char* context, void* payload, uintptr_t extra) = 0;
    // Kind 0 the source thread, kind 3 the home thread: 0; 2 for a null
    // wrapper or any other kind.
    virtual int bind(uint32_t kind, thread_wrapper_t* wrapper);
    // Kind 1 the source thread, kind 2 the home thread (not retained): 0,
    // 5 not set, 2 null out or another kind.
    virtual int get_bound(uint32_t kind, thread_wrapper_t** out);
    // One-way: messages already queued for the observer are dropped on arrival.
    virtual void mark_detached() { detached_.store(true, std::memory_order_release); }

    uint32_t observer_type() const { return type_; }
    bool is_detached() const { return detached_.load(std::memory_order_acquire); }

protected:
    // For an owner that starts a new operation with the same object (a
    // socket that connects or listens again): results of that operation are
    // wanted again. Nobody else can undo a detach.
    void clear_detached() { detached_.store(false, std::memory_order_release); }

private:
    uint32_t type_;
    std::atomic<bool> detached_{false};
    ref_auto_ptr<thread_wrapper_t> home_;
    ref_auto_ptr<thread_wrapper_t> source_;
};

// A list of observers with their target threads; notify() drains it.
class observer_holder_t : public safe_obj<observer_holder_t, thread_mutex_recursive> {
public:
    // The message that carries one notification.
    class observer_msg_t final : public msg_it {
    public:
        observer_msg_t(observer_it* observer, void* payload, const char* context);
        void on_message() override;

    private:
        observer_it* observer_;
        ref_auto_ptr<ref_count_it> ref_;
        void* payload_;
        const char* context_;
    };

    observer_holder_t() = default;
    ~observer_holder_t() override;

    // 2 null observer, 10 already listed, 12 null thread; else 0.
    int add_observer(observer_it* observer, const char* context, thread_wrapper_t* thread);
    // 5 not listed; else detaches the observer, drops the entry and 0.
    int remove_observer(observer_it* observer);
    // The payload that the next notification of this observer carries.
    int set_payload(observer_it* observer, void* payload);
    // Queues one notification per entry and empties the list: 0, or the first
    // delivery error with that entry and the later ones kept.
    virtual int notify(bool own_queue, bool wait);
    size_t size();

private:
    struct entry_t {
        observer_it* observer;
        ref_auto_ptr<ref_count_it> ref;
        void* payload;
        const char* context;
        ref_auto_ptr<thread_wrapper_t> thread;
    };
    std::vector<entry_t> entries_;
};

}  // namespace kpl
