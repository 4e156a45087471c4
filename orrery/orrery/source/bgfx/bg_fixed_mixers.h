// The fixed mixers: the person over a background picture without placement
// settings. CVideoBackgroundFixedMixer is the background mixer with the
// person covering the whole output and the output size following every
// frame (its rectangle, turned for 90 and 270); CVideoBackgroundFixedMixer2
// chains one with an alpha recover, so that the composed picture keeps the
// person mask as a fourth plane. Both answer IVideoBackgroundFixedMixer.
//
// Threads: as the background mixer; the second form takes frames from one
// thread at a time.
#pragma once

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_alpha_composites.h"
#include "orrery/orrery/source/bgfx/bg_mixer.h"

namespace Orrery {

class IVideoBackgroundFixedMixer : public IKplUnknown {
public:
    // The mixer's SetBackground: a negative result is passed back, any other
    // becomes 0.
    virtual ErrorCode SetBackground(IContainer* frame) = 0;

protected:
    ~IVideoBackgroundFixedMixer() = default;
};

class CVideoBackgroundFixedMixer final : public CVideoBackgroundMixer, public IVideoBackgroundFixedMixer {
public:
    // Its IVideoBackgroundFixedMixer with one reference (0x80000003 null
    // `out`, 0x80000002 no memory, 0x80000001 when it cannot be set up).
    static ErrorCode Create(IKplUnknown** out);
    CVideoBackgroundFixedMixer() = default;
    bool Init();

    // The pins, IVideoBackgroundFixedMixer and IKplUnknown; not the mixer's
    // own interface (the placement cannot be changed from outside).
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode SetBackground(IContainer* frame) override;

    // 0x80000003 for null or an odd or zero rectangle side; 0x80000001 when no
    // frame comes of it; else 0.
    ErrorCode Receive(IContainer* frame) override;
};

class CVideoBackgroundFixedMixer2 final : public CAlphaKeepingComposite, public IVideoBackgroundFixedMixer {
public:
    static ErrorCode Create(IKplUnknown** out);
    CVideoBackgroundFixedMixer2() = default;
    bool Init();

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode SetBackground(IContainer* frame) override;

private:
    com_ptr<IVideoBackgroundFixedMixer> mixer_;
};

// Create the fixed mixer or its alpha-keeping composite and answer
// IVideoBackgroundFixedMixer.
ErrorCode CreateVideoBackgroundFixedMixer(IKplUnknown** out);
ErrorCode CreateVideoBackgroundFixedMixer2(IKplUnknown** out);

}  // namespace Orrery
