// The picture path's converter from the receive channel's AS output to video
// frames while the graph's AS-to-video frame converter is not built into the
// program: decoded pictures pass unchanged (they already carry the picture
// buffer, its format and its rectangles) to the connected video input;
// cursor shapes are counted and dropped, since nothing blends them in.
//
// Threads: ReceiveASData and ReceiveCursorData come from the receive channel's
// video and cursor threads; Connect and Disconnect from the data
// connection's worker thread. The output helper's lock covers the delivery.
#pragma once

#include <atomic>
#include <cstdint>

#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"

class asproxy_picture_bridge final : public Orrery::CKplUnknown,
                                     public Orrery::IASInput,
                                     public Orrery::IVideoOutput,
                                     private Orrery::CVideoOutput {
public:
    asproxy_picture_bridge() = default;

    Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    Orrery::ErrorCode ReceiveCursorData(Orrery::IContainer* cursor) override;
    Orrery::ErrorCode ReceiveASData(Orrery::IContainer* frame) override;

    Orrery::ErrorCode Connect(Orrery::IVideoInput* input) override { return CVideoOutput::Connect(input); }
    Orrery::ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    Orrery::ErrorCode GetConnectedInput(Orrery::IVideoInput** out) override {
        return CVideoOutput::GetConnectedInput(out);
    }

    uint32_t frames() const { return frames_.load(); }
    uint32_t cursors() const { return cursors_.load(); }

private:
    ~asproxy_picture_bridge() override = default;
    std::atomic<uint32_t> frames_{0};
    std::atomic<uint32_t> cursors_{0};
};
