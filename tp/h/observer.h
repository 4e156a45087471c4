// Observer base used by the sockets, the DNS provider and the network-change
// notifier: a counted callback object called on a known base-runtime thread
// through messages; once detached, messages still in flight are dropped.
//
// WORK-AROUND: the base runtime has no observer header yet. This is the
// smallest form the transport library needs; it lives in its own namespace
// (aliased into kpl) so that a later base-runtime observer_it clashes at
// compile time instead of silently, and can replace it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/platform/util/h/ref_count.h"

namespace kpl {
class thread_wrapper_t;

namespace tp_shim {

class observer_it : public virtual ref_count_it {
public:
    explicit observer_it(uint32_t type);
    ~observer_it() override;

    // context names the notifier ("dns_provider", ...); payload is its value.
    virtual void on_notify(const char* context, void* payload, uintptr_t extra) = 0;
    // kind 0 the source thread, 3 the home thread; 2 otherwise.
    virtual int bind(int kind, thread_wrapper_t* wrapper);
    // kind 1 the source thread, 2 the home thread; 5 when not set.
    virtual int get_bound(int kind, thread_wrapper_t** out);
    virtual void mark_detached() { detached_.store(true, std::memory_order_release); }

    void clear_detached() { detached_.store(false, std::memory_order_release); }
    bool is_detached() const { return detached_.load(std::memory_order_acquire); }
    uint32_t observer_type() const { return type_; }

private:
    uint32_t type_;
    std::atomic<bool> detached_{false};
    ref_auto_ptr<thread_wrapper_t> home_;
    ref_auto_ptr<thread_wrapper_t> source_;
};

}  // namespace tp_shim

using observer_it = tp_shim::observer_it;

}  // namespace kpl
