// A video input that records what it receives, for the element tests: the
// frames in order, an optional gate that holds each delivery (a slow
// target), a guard, and answers to the limits and accelerated-frame queries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/pins.h"

namespace element_test {

class recording_input final : public Orrery::CKplUnknown,
                              public Orrery::IVideoInput,
                              public Orrery::IVideoInputGuard,
                              public Orrery::IVideoInputQuery,
                              public Orrery::IVideoAccelInput,
                              private Orrery::CVideoInputGuard {
public:
    static Orrery::com_ptr<recording_input> make();

    Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    Orrery::ErrorCode Receive(Orrery::IContainer* frame) override;
    Orrery::ErrorCode OnConnect() override { return Orrery::CVideoInputGuard::OnConnect(); }
    Orrery::ErrorCode OnDisconnect() override { return Orrery::CVideoInputGuard::OnDisconnect(); }
    Orrery::ErrorCode QueryLimits(uint32_t limits[2]) override;
    Orrery::ErrorCode QueryAccel(int32_t* kind, uint64_t* param) override;

    // Deliveries wait while the gate is closed.
    void close_gate();
    void open_gate();
    // Waits (at most 20 s) until `n` frames arrived, or one is inside Receive.
    bool wait_for(size_t n);
    bool wait_for(size_t n, int milliseconds);
    bool wait_inside();
    // Waits (at most 20 s) until the frames so far satisfy `done`.
    bool wait_until(const std::function<bool(const std::vector<Orrery::com_ptr<Orrery::IContainer>>&)>& done);
    size_t count();
    std::vector<Orrery::com_ptr<Orrery::IContainer>> frames();

    bool answers_limits = false;
    uint32_t limits[2] = {0, 0};
    bool answers_accel = false;
    int32_t accel_kind = 0;
    uint64_t accel_adapter = 0;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Orrery::com_ptr<Orrery::IContainer>> frames_;
    bool gate_open_ = true;
    bool inside_ = false;
};

// A locked frame with an id (its time-stamp attribute) and optional marks.
Orrery::com_ptr<Orrery::IContainer> make_frame(int32_t id, bool repeated = false, bool layout_changed = false);
int32_t frame_id(Orrery::IContainer* frame);

}  // namespace element_test
