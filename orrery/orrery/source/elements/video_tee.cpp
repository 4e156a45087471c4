/*
 * Hands each frame to a list of targets and folds their answers into one reply for the upstream.
 * The list lives in targets_; Receive and QueryAccel walk it inside WithTargets, while the other
 * list calls and QueryLimits go straight to targets_. Receive ignores what the targets return, so
 * one target's failure neither stops the rest nor reaches the upstream.
 */
#include "orrery/orrery/source/elements/video_tee.h"

#include <new>

namespace Orrery {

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

ErrorCode CVideoTee::AddTarget(IVideoInput* input) { return targets_.Add(input); }

ErrorCode CVideoTee::RemoveTarget(IVideoInput* input) { return targets_.Remove(input); }

ErrorCode CVideoTee::GetTarget(uint32_t index, IVideoInput** out) { return targets_.Get(index, out); }

ErrorCode CVideoTee::HasTarget(IVideoInput* input) { return targets_.Has(input); }

ErrorCode CVideoTee::Receive(IContainer* frame) {
    targets_.WithTargets([&](const auto& targets) {
        for (IVideoInput* t : targets) t->Receive(frame);
    });
    return err::ok;
}

ErrorCode CVideoTee::QueryLimits(uint32_t limits[2]) { return targets_.QueryLimits(limits); }

// Starts from the first target's answer and narrows it. Accepted sets no condition, so the answers
// accepted, (K, 5), accepted give (K, 5); a further (K, 6) gives not_accepted, since one frame has
// to suit every target.
ErrorCode CVideoTee::QueryAccel(int32_t* kind, uint64_t* param) {
    if (kind == nullptr || param == nullptr) return err::invalid_argument;
    // False both for a target without the accelerated interface and for a failed query, so either
    // one refuses for the whole tee.
    auto ask = [](IVideoInput* t, int32_t* k, uint64_t* p) {
        IVideoAccelInput* accel = nullptr;
        if (t->QueryInterface(IID_IVideoAccelInput, reinterpret_cast<void**>(&accel)) != err::ok || !accel)
            return false;
        const ErrorCode r = accel->QueryAccel(k, p);
        accel->Release();
        return r == err::ok;
    };
    targets_.WithTargets([&](const auto& targets) {
        // With no targets nothing can object; param is left as the caller set it.
        if (targets.empty()) {
            *kind = accel::accepted;
            return;
        }
        if (!ask(targets[0], kind, param)) *kind = accel::not_accepted;
        for (size_t i = 1; i < targets.size() && *kind != accel::not_accepted; ++i) {
            int32_t k = 0;
            uint64_t p = 0;
            if (!ask(targets[i], &k, &p)) {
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
    });
    return err::ok;
}

}  // namespace Orrery
