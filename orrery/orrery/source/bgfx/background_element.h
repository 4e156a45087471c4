// The skeleton every background-effect element shares: the reference count,
// the three video pins (input, its one-upstream guard, output) and delivery
// to the connected input under the output lock.
//
// Threads: frames arrive on the upstream's delivery thread, settings on the
// callers' threads. An element keeps its own state under its element lock
// and never holds that lock while it delivers (the output lock); composites
// take their chain lock before the output lock.
#pragma once

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

// The output helper with a delivery operation: the connected input's Receive
// runs under the output lock and its result is ignored.
class CBackgroundOutput : public CVideoOutput {
public:
    // True when an input was connected and received the frame.
    bool Deliver(IContainer* frame);
    bool HasInput();
};

// Base of the standard video elements (element interface, IVideoInput,
// IVideoInputGuard, IVideoOutput) and of the pin-only ones. A derived
// element answers its own interface in QueryInterface and passes every other
// id to AnswerVideoPins; it overrides OnConnected / OnDisconnected (the
// guard's hooks) where it drops state on a new upstream.
class CBackgroundVideoElement : public CKplUnknown,
                                public IVideoInput,
                                public IVideoInputGuard,
                                public IVideoOutput,
                                protected CVideoInputGuard,
                                protected CBackgroundOutput {
public:
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // Pin-only elements: the three video pins and IKplUnknown.
    ErrorCode QueryInterface(const IID& iid, void** out) override { return AnswerVideoPins(iid, out); }

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CBackgroundOutput::Connect(input); }
    ErrorCode Disconnect() override { return CBackgroundOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CBackgroundOutput::GetConnectedInput(out); }

    // The element's output helper (for an inner chain bound to it).
    CBackgroundOutput& Output() { return *this; }

protected:
    CBackgroundVideoElement() = default;
    ~CBackgroundVideoElement() override;

    // Null out: 0x80000006. The video pins and IKplUnknown; any other id
    // clears *out and answers 0x80000005.
    ErrorCode AnswerVideoPins(const IID& iid, void** out);
    // The answer for the element's own interface.
    template <class Interface>
    ErrorCode AnswerOwn(Interface* part, void** out) {
        return Answer(part, out);
    }
    // Delivers under the output lock; the caller holds no element lock.
    bool DeliverVideo(IContainer* frame) { return CBackgroundOutput::Deliver(frame); }
};

}  // namespace Orrery
