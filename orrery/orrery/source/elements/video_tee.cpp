#include "orrery/orrery/source/elements/video_tee.h"

#include <algorithm>
#include <new>

namespace Orrery {

CVideoTee::CVideoTee() { lock_.Init(0); }

CVideoTee::~CVideoTee() {
    CAutoLock hold(lock_);
    for (IVideoInput* t : targets_) {
        TellGuardDisconnect(t, IID_IVideoInputGuard);
        t->Release();
    }
    targets_.clear();
}

ErrorCode CVideoTee::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* tee = new (std::nothrow) CVideoTee();
    if (tee == nullptr) return err::out_of_memory;
    tee->AddRef();
    *out = static_cast<CKplUnknown*>(tee);
    return err::ok;
}

ErrorCode CVideoTee::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoTeeOutput) return Answer(static_cast<IVideoTeeOutput*>(this), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputQuery) return Answer(static_cast<IVideoInputQuery*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoAccelInput) return Answer(static_cast<IVideoAccelInput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVideoTee::AddTarget(IVideoInput* input) {
    if (input == nullptr) return err::ok;
    CAutoLock hold(lock_);
    if (std::find(targets_.begin(), targets_.end(), input) != targets_.end()) return err::nothing;
    const ErrorCode guard = AskGuardConnect(input, IID_IVideoInputGuard);
    if (guard != err::ok) return guard;
    targets_.push_back(input);
    input->AddRef();
    return err::ok;
}

ErrorCode CVideoTee::RemoveTarget(IVideoInput* input) {
    CAutoLock hold(lock_);
    const auto it = std::find(targets_.begin(), targets_.end(), input);
    if (it == targets_.end() || input == nullptr) return err::ok;
    targets_.erase(it);
    TellGuardDisconnect(input, IID_IVideoInputGuard);
    input->Release();
    return err::ok;
}

ErrorCode CVideoTee::GetTarget(uint32_t index, IVideoInput** out) {
    if (out == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (index >= targets_.size()) return err::nothing;
    *out = targets_[index];
    (*out)->AddRef();
    return err::ok;
}

ErrorCode CVideoTee::HasTarget(IVideoInput* input) {
    if (input == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    return std::find(targets_.begin(), targets_.end(), input) != targets_.end() ? err::ok : err::nothing;
}

ErrorCode CVideoTee::Receive(IContainer* frame) {
    CAutoLock hold(lock_);
    for (IVideoInput* t : targets_) t->Receive(frame);
    return err::ok;
}

ErrorCode CVideoTee::QueryLimits(uint32_t limits[2]) {
    if (limits == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    limits[0] = limits[1] = kNoLimit;
    for (IVideoInput* t : targets_) {
        IVideoInputQuery* query = nullptr;
        if (t->QueryInterface(IID_IVideoInputQuery, reinterpret_cast<void**>(&query)) != err::ok || !query) continue;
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

ErrorCode CVideoTee::QueryAccel(int32_t* kind, uint64_t* param) {
    if (kind == nullptr || param == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    auto ask = [](IVideoInput* t, int32_t* k, uint64_t* p) {
        IVideoAccelInput* accel = nullptr;
        if (t->QueryInterface(IID_IVideoAccelInput, reinterpret_cast<void**>(&accel)) != err::ok || !accel)
            return false;
        const ErrorCode r = accel->QueryAccel(k, p);
        accel->Release();
        return r == err::ok;
    };
    if (targets_.empty()) {
        *kind = accel::accepted;
        return err::ok;
    }
    if (!ask(targets_[0], kind, param)) *kind = accel::not_accepted;
    for (size_t i = 1; i < targets_.size() && *kind != accel::not_accepted; ++i) {
        int32_t k = 0;
        uint64_t p = 0;
        if (!ask(targets_[i], &k, &p)) {
            *kind = accel::not_accepted;
            break;
        }
        if (*kind == accel::accepted) {
            *kind = k;
            *param = p;
        } else if (!(k == accel::accepted || (k == *kind && p == *param))) {
            *kind = accel::not_accepted;
            break;
        }
    }
    return err::ok;
}

}  // namespace Orrery
