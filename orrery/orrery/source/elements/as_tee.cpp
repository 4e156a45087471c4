#include "orrery/orrery/source/elements/as_tee.h"

#include <algorithm>
#include <new>

namespace Orrery {

CASTee::CASTee() { lock_.Init(0); }

CASTee::~CASTee() {
    CAutoLock hold(lock_);
    for (IASInput* t : targets_) {
        TellGuardDisconnect(t, IID_IASInputGuard);
        t->Release();
    }
    targets_.clear();
}

ErrorCode CASTee::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* tee = new (std::nothrow) CASTee();
    if (tee == nullptr) return err::out_of_memory;
    tee->AddRef();
    *out = static_cast<CKplUnknown*>(tee);
    return err::ok;
}

ErrorCode CASTee::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IASTeeOutput) return Answer(static_cast<IASTeeOutput*>(this), out);
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IASInputQuery) return Answer(static_cast<IASInputQuery*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CASTee::AddTarget(IASInput* input) {
    if (input == nullptr) return err::ok;
    CAutoLock hold(lock_);
    if (std::find(targets_.begin(), targets_.end(), input) != targets_.end()) return err::nothing;
    const ErrorCode guard = AskGuardConnect(input, IID_IASInputGuard);
    if (guard != err::ok) return guard;
    targets_.push_back(input);
    input->AddRef();
    return err::ok;
}

ErrorCode CASTee::RemoveTarget(IASInput* input) {
    CAutoLock hold(lock_);
    const auto it = std::find(targets_.begin(), targets_.end(), input);
    if (it == targets_.end() || input == nullptr) return err::ok;
    targets_.erase(it);
    TellGuardDisconnect(input, IID_IASInputGuard);
    input->Release();
    return err::ok;
}

ErrorCode CASTee::GetTarget(uint32_t index, IASInput** out) {
    if (out == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (index >= targets_.size()) return err::nothing;
    *out = targets_[index];
    (*out)->AddRef();
    return err::ok;
}

ErrorCode CASTee::HasTarget(IASInput* input) {
    if (input == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    return std::find(targets_.begin(), targets_.end(), input) != targets_.end() ? err::ok : err::nothing;
}

ErrorCode CASTee::ReceiveCursor(IContainer* cursor) {
    CAutoLock hold(lock_);
    for (IASInput* t : targets_) t->ReceiveCursor(cursor);
    return err::ok;
}

ErrorCode CASTee::ReceiveFrame(IContainer* frame) {
    CAutoLock hold(lock_);
    for (IASInput* t : targets_) t->ReceiveFrame(frame);
    return err::ok;
}

ErrorCode CASTee::QueryLimits(uint32_t limits[2]) {
    if (limits == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    limits[0] = limits[1] = kNoLimit;
    for (IASInput* t : targets_) {
        IASInputQuery* query = nullptr;
        if (t->QueryInterface(IID_IASInputQuery, reinterpret_cast<void**>(&query)) != err::ok || !query) continue;
        uint32_t theirs[2] = {kNoLimit, kNoLimit};
        const ErrorCode r = query->QueryLimits(theirs);
        query->Release();
        if (Failed(r)) continue;
        for (int i = 0; i < 2; ++i) {
            const uint32_t v = theirs[i] == 0 ? kNoLimit : theirs[i];
            limits[i] = std::min(limits[i], v);
        }
    }
    return err::ok;
}

}  // namespace Orrery
