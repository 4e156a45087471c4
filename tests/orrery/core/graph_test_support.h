// Small graph elements for tests: a pass-through element with a video, AS and
// audio input and output (each input optionally guarded), and a video fan-out.
#pragma once

#include <atomic>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/pins.h"

namespace graph_test {

using namespace Orrery;

// A chain element of every kind. Frames received are counted.
class Element : public CKplUnknown,
                public IVideoOutput,
                public IVideoInput,
                public IInputGuard,
                public IASOutput,
                public IASInput,
                public IAudioOutput,
                public IAudioInput {
public:
    // A guarded element lets one upstream in at a time (of each kind it shares
    // one guard, enough for tests).
    explicit Element(bool guarded = true) : guarded_(guarded) {}

    static com_ptr<Element> Make(bool guarded = true) { return com_ptr<Element>(new Element(guarded)); }

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // IVideoOutput / IASOutput / IAudioOutput share names: disambiguated by
    // the interface the caller holds, forwarded to the kind's helper.
    ErrorCode Connect(IVideoInput* input) override { return video_.Connect(input); }
    ErrorCode Connect(IASInput* input) override { return as_.Connect(input); }
    ErrorCode Connect(IAudioInput* input) override { return audio_.Connect(input); }
    ErrorCode Disconnect() override;
    ErrorCode GetConnectedInput(IVideoInput** out) override { return video_.GetConnectedInput(out); }
    ErrorCode GetConnectedInput(IASInput** out) override { return as_.GetConnectedInput(out); }
    ErrorCode GetConnectedInput(IAudioInput** out) override { return audio_.GetConnectedInput(out); }

    ErrorCode Receive(IContainer*) override {
        ++received;
        return err::ok;
    }
    ErrorCode ReceiveCursorData(IContainer*) override {
        ++received;
        return err::ok;
    }
    ErrorCode ReceiveASData(IContainer*) override {
        ++received;
        return err::ok;
    }
    ErrorCode OnConnect() override { return guard_.OnConnect(); }
    ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }

    bool GuardTaken() const { return guard_.IsConnected(); }
    CVideoOutput& video() { return video_; }
    CASOutput& as() { return as_; }

    std::atomic<int> received{0};

private:
    bool guarded_;
    CVideoOutput video_;
    CASOutput as_;
    CAudioOutput audio_;
    CInputGuardHelper guard_;
};

// A video fan-out: targets in the order added, each asked through its guard.
class VideoTee : public CKplUnknown, public IVideoTeeOutput {
public:
    static com_ptr<VideoTee> Make() { return com_ptr<VideoTee>(new VideoTee()); }
    ~VideoTee() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode AddTarget(IVideoInput* input) override;
    ErrorCode RemoveTarget(IVideoInput* input) override;
    ErrorCode GetTarget(uint32_t index, IVideoInput** out) override;
    ErrorCode HasTarget(IVideoInput* input) override;

private:
    std::vector<IVideoInput*> targets_;
};

// Reference count of an object, read by a balanced AddRef/Release.
inline uint32_t RefCount(IKplUnknown* object) {
    object->AddRef();
    return object->Release();
}

}  // namespace graph_test
