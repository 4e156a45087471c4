// Audio grabbers: CAudioFrameGrabber calls the caller's callback for every
// audio frame and then passes it on; CAudioDataGrabber wraps one
// (aggregated, itself the owner) and hands its sink the samples and the
// frame's numbers.
//
// Threads: no lock and no thread of their own; callbacks run on the
// upstream's delivering thread before the delivery.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

class IAudioFrameCB_RealTime {
public:
    virtual uint32_t OnAudioFrameCB(IContainer* frame) = 0;

protected:
    ~IAudioFrameCB_RealTime() = default;
};

class IAudioDataGrabberSink {
public:
    // params: channel count, sample rate, bits per sample, sample kind;
    // value: the time stamp.
    virtual int32_t OnAudioData(const void* data, uint32_t length, const int32_t params[4], int32_t value) = 0;

protected:
    ~IAudioDataGrabberSink() = default;
};

class CAudioFrameGrabber final : public CKplUnknown2,
                                 public IAudioInput,
                                 public IAudioInputGuard,
                                 public IAudioOutput,
                                 private CAudioInputGuard,
                                 private CAudioOutput {
public:
    // A grabber inside `outer` (null: on its own): its non-delegating
    // IKplUnknown with one reference. 0x80000001 for a null callback,
    // 0x80000006 for a null `out`.
    static ErrorCode Create(IAudioFrameCB_RealTime* callback, IKplUnknown* outer, IKplUnknown** out);

    ErrorCode NonDelegatingQueryInterface(const IID& iid, void** out) override;
    ErrorCode QueryInterface(const IID& iid, void** out) override { return Outer()->QueryInterface(iid, out); }
    uint32_t AddRef() override { return Outer()->AddRef(); }
    uint32_t Release() override { return Outer()->Release(); }

    // 0; the frame always passes, after the callback.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CAudioInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CAudioInputGuard::OnDisconnect(); }
    ErrorCode Connect(IAudioInput* input) override { return CAudioOutput::Connect(input); }
    ErrorCode Disconnect() override { return CAudioOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IAudioInput** out) override { return CAudioOutput::GetConnectedInput(out); }

private:
    CAudioFrameGrabber(IAudioFrameCB_RealTime* callback, IKplUnknown* outer);
    ~CAudioFrameGrabber() override;

    IAudioFrameCB_RealTime* callback_;
};

class CAudioDataGrabber final : public CKplUnknown, private IAudioFrameCB_RealTime {
public:
    // 0x80000003 for a null `out`; 0x80000001 for a null sink.
    static ErrorCode Create(IAudioDataGrabberSink* sink, IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

private:
    explicit CAudioDataGrabber(IAudioDataGrabberSink* sink) : sink_(sink) {}
    ~CAudioDataGrabber() override;
    uint32_t OnAudioFrameCB(IContainer* frame) override;

    IAudioDataGrabberSink* sink_;
    IKplUnknown* inner_ = nullptr;  // the inner grabber's own unknown, one reference
};

}  // namespace Orrery
