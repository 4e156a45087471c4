// The draw-to callback a wall hands to an application-share window: it
// forwards to the sub-renderer that owns the window until that sub-renderer
// goes away. The window is removed from the live tree only when the render
// thread runs the queued destroy, so it may still ask after its sub-renderer
// is gone; the proxy, owned by the wall, then leaves the window rectangle.
// The sub-renderer disconnects it after queueing its window's destroy, so a
// disconnected proxy whose key the live tree no longer has is called by no
// window and the wall frees it.
//
// Threads: called on the render thread (and by a snapshot on its caller's
// thread); Disconnect on the sub-renderer's destroying thread. The proxy's
// lock is a leaf: the target's callback takes no wall lock.
#pragma once

#include <mutex>

#include "orrery/orrery/source/render/inner_windows.h"

namespace Orrery {

class CDrawToProxy final : public ICustomizedDrawToCallback {
public:
    CDrawToProxy(ICustomizedDrawToCallback* target, void* key) : target_(target), key_(key) {}

    ErrorCode GetDrawToRect(const int32_t frame_size[2], const int32_t window_size[2], OrreryRect* dst) override {
        std::lock_guard<std::mutex> hold(lock_);
        return target_ ? target_->GetDrawToRect(frame_size, window_size, dst) : err::ok;
    }
    // Waits for a call in progress; no call reaches the target afterwards.
    void Disconnect() {
        std::lock_guard<std::mutex> hold(lock_);
        target_ = nullptr;
    }
    bool Disconnected() {
        std::lock_guard<std::mutex> hold(lock_);
        return target_ == nullptr;
    }
    // The key of the window it was made for.
    void* Key() const { return key_; }

private:
    std::mutex lock_;
    ICustomizedDrawToCallback* target_;
    void* const key_;
};

}  // namespace Orrery
