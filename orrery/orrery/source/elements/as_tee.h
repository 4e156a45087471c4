// CASTee: the screen-share fan-out. One input, any number of AS targets; each
// cursor update and each frame goes to every target in the order they were
// added, on the caller's thread. It answers the upstream's size-limit question
// for all targets (the tightest limit of those that tell).
//
// Thread: any. The tee lock guards the target list and is held across each
// delivery, so a target must not add or remove tee targets from its Receive.
#pragma once

#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/tee_targets.h"

namespace Orrery {

class CASTee final : public CKplUnknown,
                     public IASTeeOutput,
                     public IASInput,
                     public IASInputQuery,
                     public IASInputGuard,
                     private CASInputGuard {
public:
    // A new tee's IKplUnknown with one reference.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0 added (or null), 1 already a target, the target guard's refusal.
    ErrorCode AddTarget(IASInput* input) override;
    // 0 whether or not it was a target.
    ErrorCode RemoveTarget(IASInput* input) override;
    // 1 past the end (out untouched); 0x80000003 null out.
    ErrorCode GetTarget(uint32_t index, IASInput** out) override;
    // 0 present, 1 absent, 0x80000003 null.
    ErrorCode HasTarget(IASInput* input) override;

    // Both hand the same container to every target and answer 0; the
    // targets' answers are ignored.
    ErrorCode ReceiveCursorData(IContainer* cursor) override;
    ErrorCode ReceiveASData(IContainer* frame) override;
    ErrorCode QueryLimits(uint32_t limits[2]) override;

    ErrorCode OnConnect() override { return CASInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CASInputGuard::OnDisconnect(); }

private:
    CTeeTargets<ASPins> targets_;
};

}  // namespace Orrery
