/*
 * Forwards screen-share frames and cursor updates to the list kept in targets_, which also does
 * the work behind the target methods and the limits query. Both Receive methods run their loop
 * inside WithTargets and drop what the targets return, so a target that fails does not keep the
 * later ones from being served.
 */
#include "orrery/orrery/source/elements/as_tee.h"

#include <new>

namespace Orrery {

ErrorCode CASTee::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* tee = new (std::nothrow) CASTee();
    if (tee == nullptr) return err::out_of_memory;
    // This is the one reference the caller receives. It is taken before out is written, and out
    // stays untouched when the allocation fails.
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

ErrorCode CASTee::AddTarget(IASInput* input) { return targets_.Add(input); }

ErrorCode CASTee::RemoveTarget(IASInput* input) { return targets_.Remove(input); }

ErrorCode CASTee::GetTarget(uint32_t index, IASInput** out) { return targets_.Get(index, out); }

ErrorCode CASTee::HasTarget(IASInput* input) { return targets_.Has(input); }

ErrorCode CASTee::ReceiveCursorData(IContainer* cursor) {
    targets_.WithTargets([&](const auto& targets) {
        for (IASInput* t : targets) t->ReceiveCursorData(cursor);
    });
    return err::ok;
}

ErrorCode CASTee::ReceiveASData(IContainer* frame) {
    targets_.WithTargets([&](const auto& targets) {
        for (IASInput* t : targets) t->ReceiveASData(frame);
    });
    return err::ok;
}

ErrorCode CASTee::QueryLimits(uint32_t limits[2]) { return targets_.QueryLimits(limits); }

}  // namespace Orrery
