// Composites that keep the person mask across a stage which drops it: the
// stage (a fixed mixer or a blur, format 13 in, I420 out) followed by an
// alpha recover in an inner chain. Per frame the composite hands the frame to
// the alpha recover as its alpha source, pushes it through the chain and
// clears the source again, so what leaves is the stage's picture with the
// frame's alpha plane (format 13).
//
// Threads: frames come from one thread at a time (the alpha source is set
// and cleared around each push); the chain lock is held while a frame runs
// through the stages, then the output lock.
#pragma once

#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/bg_alpha_recover.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/com_ptr.h"

namespace Orrery {

class CAlphaKeepingComposite : public CBackgroundVideoElement {
public:
    // 0x80000003 for null or a frame of another format than 13; else 0,
    // whatever the stages did with it.
    ErrorCode Receive(IContainer* frame) override;

protected:
    CAlphaKeepingComposite() = default;
    ~CAlphaKeepingComposite() override;
    // Makes the alpha recover, connects `stage` to it and installs the two
    // as the chain's stages; false when a step fails.
    bool Build(IKplUnknown* stage);

    com_ptr<IKplUnknown> stage_;

private:
    com_ptr<IVideoAlphaRecover> recover_;
    CVideoInnerChain chain_{&Output()};
};

// The blur with the mask kept: pin-only.
class CVideoBackgroundBlur2 final : public CAlphaKeepingComposite {
public:
    // Its IKplUnknown with one reference; 0x80000003 for a null `out`,
    // 0x80000002 without memory, 0x80000001 when its stages cannot be made.
    static ErrorCode Create(IKplUnknown** out);
    CVideoBackgroundBlur2() = default;
    bool Init();
};

// Creates the alpha-keeping blur and answers its IKplUnknown.
ErrorCode CreateVideoBackgroundBlur2(IKplUnknown** out);

}  // namespace Orrery
