/*
 * Implements reference counting and root-interface lookup for the plain and the aggatable object
 * base, plus atomic helpers for claiming and clearing flags. An object starts uncounted, gains a
 * reference with each successful query, and deletes itself in the release that brings its count
 * back to 0.
 */
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

ErrorCode CKplUnknown::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

uint32_t CKplUnknown::AddRef() {
    return static_cast<uint32_t>(ref_count_.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t CKplUnknown::Release() {
    // The release half publishes this thread's writes to the object; the acquire half lets the
    // last holder see everyone's writes before it destroys the object.
    const int32_t count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count != 0) return static_cast<uint32_t>(count);
    ref_count_.store(1, std::memory_order_relaxed);
    FinalRelease();
    delete this;
    return 0;
}

// The owner is stored without AddRef, since counting it from inside would form a cycle that keeps
// both alive.
CKplUnknown2::CKplUnknown2(IKplUnknown* outer) : outer_(outer != nullptr ? outer : &self_unknown_) {
    LiveObjects::Add();
}

CKplUnknown2::~CKplUnknown2() { LiveObjects::Remove(); }

ErrorCode CKplUnknown2::NonDelegatingQueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IKplUnknown) {
        *out = static_cast<IKplUnknown*>(&self_unknown_);
        // Counted here, not on the owner, because Release through self_unknown_ lowers this same
        // count.
        NonDelegatingAddRef();
        return err::ok;
    }
    *out = nullptr;
    return err::no_interface;
}

uint32_t CKplUnknown2::NonDelegatingAddRef() {
    return static_cast<uint32_t>(ref_count_.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t CKplUnknown2::NonDelegatingRelease() {
    const int32_t count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count != 0) return static_cast<uint32_t>(count);
    ref_count_.store(1, std::memory_order_relaxed);
    FinalRelease();
    delete this;
    return 0;
}

// When several threads race on a 0 flag, exactly one gets true.
bool TryClaimFlag(int32_t* flag) {
    int32_t expected = 0;
    return std::atomic_ref<int32_t>(*flag).compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void ClearFlag(int32_t* flag) { std::atomic_ref<int32_t>(*flag).store(0, std::memory_order_release); }

void ClearByte(uint8_t* flag) { std::atomic_ref<uint8_t>(*flag).store(0, std::memory_order_release); }

}  // namespace Orrery
