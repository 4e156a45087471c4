// The two pins a background element owns by value:
// - CVideoInnerInput, a second input (the background picture input of the
//   extractor and the replacers) whose count and frames go to its owner;
// - CVideoInnerChain, the entry and exit of a composite's list of stages:
//   frames pushed into it run through the stages and leave through the
//   owner's output.
// Neither has a count of its own: the inner input forwards AddRef/Release to
// the owner (so a reference to it keeps the owner alive), the chain answers 1
// (the owner's lifetime covers it).
//
// Threads: the inner input's flag changes atomically; the chain's stage list
// is guarded by the chain lock, which is held while a pushed frame runs
// through the stages (lock order: chain lock, then the owner's output lock).
#pragma once

#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

class CVideoInnerInput final : public IVideoInput, public IVideoInputGuard {
public:
    // What the owner implements.
    class CCallback {
    public:
        virtual uint32_t AddRef() = 0;
        virtual uint32_t Release() = 0;
        virtual ErrorCode OnInnerReceive(IContainer* frame) = 0;

    protected:
        ~CCallback() = default;
    };

    explicit CVideoInnerInput(CCallback* owner) : owner_(owner) {}
    CVideoInnerInput(const CVideoInnerInput&) = delete;
    CVideoInnerInput& operator=(const CVideoInnerInput&) = delete;
    ~CVideoInnerInput() = default;

    // IVideoInput, IVideoInputGuard, IKplUnknown (the pin itself).
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return owner_->AddRef(); }
    uint32_t Release() override { return owner_->Release(); }
    ErrorCode Receive(IContainer* frame) override { return owner_->OnInnerReceive(frame); }
    ErrorCode OnConnect() override { return guard_.OnConnect(); }
    ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }
    bool IsConnected() const { return guard_.IsConnected(); }

private:
    CCallback* owner_;
    CVideoInputGuard guard_;
};

class CVideoInnerChain final : public IVideoInput, public IVideoInputGuard {
public:
    explicit CVideoInnerChain(CBackgroundOutput* owner_output);
    CVideoInnerChain(const CVideoInnerChain&) = delete;
    CVideoInnerChain& operator=(const CVideoInnerChain&) = delete;
    ~CVideoInnerChain();

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    // The chain's exit: the frame goes to the owner's connected input; 0.
    ErrorCode Receive(IContainer* frame) override;
    ErrorCode OnConnect() override { return guard_.OnConnect(); }
    ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }

    // Installs the stages from `head` (must answer IVideoInput) to `tail`
    // (connected to the chain's exit). False, nothing changed, when either fails.
    bool SetStages(IKplUnknown* head, IKplUnknown* tail);
    void ClearStages();
    // Runs the frame through the stages; nothing happens without stages.
    void Push(IContainer* frame);
    bool HasStages();

private:
    CBackgroundOutput* owner_output_;
    CVideoInputGuard guard_;
    CCriticalSection lock_;
    com_ptr<IVideoInput> head_;
    com_ptr<IKplUnknown> tail_;
};

}  // namespace Orrery
