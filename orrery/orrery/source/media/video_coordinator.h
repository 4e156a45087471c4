// The video coordinator: a pass-through element that fits memory I420/YV12
// frames to the largest picture its downstream input takes, by cropping to
// the valid rectangle when that fits, else by scaling with the proportions
// kept. Hardware frames and other formats pass unchanged.
//
// Threads: Receive runs on the upstream element's thread; connect, disconnect
// and delivery share the output's lock, so a connect waits for the frame in
// flight.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/vproc/video_process_element.h"

namespace Orrery {

class CVideoCoordinator final : public CKplUnknown,
                                public IVideoInput,
                                public IInputGuard,
                                public IVideoOutput,
                                public IVideoAccelInput,
                                public CVideoProcessElement {
public:
    // Constructs, attaches the shared frame allocator and answers IKplUnknown:
    // 0x80000003 for a null out, 0x80000001 without a frame allocator.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Receive(IContainer* frame) override;
    ErrorCode OnConnect() override { return guard_.OnConnect(); }
    ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return output_.Connect(input); }
    ErrorCode Disconnect() override { return output_.Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return output_.GetConnectedInput(out); }
    ErrorCode QueryAccel(int32_t* kind, uint64_t* param) override;

    // The connected input's maximum width and height, or no limit.
    void GetDownstreamLimits(uint32_t limits[2]);

private:
    CVideoCoordinator() = default;

    // The output helper with its lock and input open to the element.
    class Output : public CVideoOutput {
    public:
        using CVideoOutput::input_;
        using CVideoOutput::lock_;
    };

    // Under the output's lock with an input connected: the fitted copy of
    // `frame`, or null when the frame passes as it is.
    IContainer* Fit(IContainer* frame, const uint32_t limits[2]);
    void LimitsLocked(uint32_t limits[2]);

    Output output_;
    CInputGuardHelper guard_;
};

void RegisterVideoCoordinatorCreator();

}  // namespace Orrery
