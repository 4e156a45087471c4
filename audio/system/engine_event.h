// The audio engine's event: auto-reset, initially unsignalled, and able to act
// as its own periodic or one-shot timer (the multimedia timer the engine's
// device threads wake on). Set/Reset/StartTimer/StopTimer may be called from
// any thread; Wait is meant for one waiting thread (the device thread that
// owns the event).
#pragma once

#include <cstdint>
#include <memory>

namespace simpleWren {

// Wait results.
inline constexpr int kEventSignaled = 1;
inline constexpr int kEventError = 2;
inline constexpr int kEventTimeout = 3;
inline constexpr uint32_t kEventInfinite = 0xFFFFFFFFu;

class EngineEvent {
public:
    virtual ~EngineEvent() = default;
    virtual bool Set() = 0;
    virtual bool Reset() = 0;
    // 1 signalled (the event is consumed), 3 timed out, 2 anything else.
    virtual int Wait(uint32_t ms) = 0;
    virtual bool RestartTimer(bool periodic, uint32_t ms) = 0;
    // Stops a running timer of this event, then starts one of `ms`
    // milliseconds that signals the event once (one-shot) or every `ms`
    // (periodic). False when no timer could be made.
    virtual bool StartTimer(bool periodic, uint32_t ms) = 0;
    virtual bool StopTimer() = 0;
};

// Null when the system objects cannot be made.
std::unique_ptr<EngineEvent> CreateEngineEvent();

}  // namespace simpleWren
