// CVideoTee: one input, any number of targets; each frame goes to every
// target in the order they were added, on the caller's thread. It answers
// the upstream's questions (size limits, accelerated frames) for all targets.
//
// Thread: any. The tee lock guards the target list and is held across each
// delivery, so a target must not add or remove tee targets from its Receive.
#pragma once

#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/tee_targets.h"

namespace Orrery {

class CVideoTee final : public CKplUnknown,
                        public IVideoTeeOutput,
                        public IVideoInput,
                        public IVideoInputQuery,
                        public IVideoAccelInput,
                        public IVideoInputGuard,
                        private CVideoInputGuard {
public:
    // A new tee's IKplUnknown with one reference.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0 added (or null), 1 already a target, the target guard's refusal.
    ErrorCode AddTarget(IVideoInput* input) override;
    ErrorCode RemoveTarget(IVideoInput* input) override;
    // 1 past the end; 0x80000003 null out.
    ErrorCode GetTarget(uint32_t index, IVideoInput** out) override;
    // 0 present, 1 absent, 0x80000003 null.
    ErrorCode HasTarget(IVideoInput* input) override;

    ErrorCode Receive(IContainer* frame) override;
    ErrorCode QueryLimits(uint32_t limits[2]) override;
    ErrorCode QueryAccel(int32_t* kind, uint64_t* param) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }

private:
    CTeeTargets<VideoPins> targets_;
};

}  // namespace Orrery
