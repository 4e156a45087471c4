// The reference-counted wrapper the host's objects are created as: an
// interlocked count from 0, deleted at 0; query answers the object itself
// (0x10000) and its if_vantor part (0x71000000), each with a reference.
#pragma once

#include "as/vantor/app/if_vantor.h"

#include <atomic>
#include <utility>

template <class T>
class kqr_object final : public T {
public:
    template <class... Args>
    explicit kqr_object(Args&&... args) : T(std::forward<Args>(args)...) {}

    uint32_t add_ref() override { return count_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    uint32_t release() override {
        const uint32_t n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }
    using T::query;  // the object's other queries stay visible beside this one
    uint32_t query(uint32_t iid, void** out) override {
        if (!out) return kqr_no_interface;
        if (iid == iid_kqr_object) {
            *out = static_cast<T*>(this);
        } else if (iid == iid_if_vantor) {
            *out = static_cast<if_vantor*>(this);
        } else {
            return kqr_no_interface;
        }
        add_ref();
        return 0;
    }
    uint32_t count() const { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> count_{0};
};
