/*
 * Links a stage and an alpha recover into one inner chain and feeds frames through it, which needs
 * a successful Build first because Receive uses recover_ without a null test.
 */
#include "orrery/orrery/source/bgfx/bg_alpha_composites.h"

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_blur.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/wiring.h"

namespace Orrery {

CAlphaKeepingComposite::~CAlphaKeepingComposite() {
    stage_ = nullptr;
    recover_ = nullptr;
    chain_.ClearStages();
}

bool CAlphaKeepingComposite::Build(IKplUnknown* stage) {
    com_ptr<IKplUnknown> recover;
    // The steps run left to right and stop at the first failure; recover_ may already be set by
    // then, but stage_ is assigned only after all of them succeed.
    if (stage == nullptr || CreateVideoAlphaRecover(recover.put()) != err::ok || !recover ||
        Failed(recover->QueryInterface(IID_IVideoAlphaRecover, recover_.put_void())) ||
        !Wiring<VideoPins>::Connect(stage, recover.get()) || !chain_.SetStages(stage, recover.get())) {
        return false;
    }
    stage_ = com_ptr<IKplUnknown>(stage);
    return true;
}

ErrorCode CAlphaKeepingComposite::Receive(IContainer* frame) {
    if (frame == nullptr || GetFrameFormatValue(frame) != kFormatI420A) return err::invalid_argument;
    recover_->SetAlphaFrame(frame);
    chain_.Push(frame);
    // Clearing the source keeps the recover from holding this frame and its buffer until the next
    // push.
    recover_->SetAlphaFrame(nullptr);
    return err::ok;
}

ErrorCode CVideoBackgroundBlur2::Create(IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundBlur2>(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

bool CVideoBackgroundBlur2::Init() {
    com_ptr<IKplUnknown> blur;
    return CreateVideoBackgroundBlur(blur.put()) == err::ok && Build(blur.get());
}

ErrorCode CreateVideoBackgroundBlur2(IKplUnknown** out) { return CVideoBackgroundBlur2::Create(out); }

}  // namespace Orrery
