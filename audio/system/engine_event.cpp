#include "audio/system/engine_event.h"

#include "compat/kernel/event.h"
#include "compat/kernel/unique_fd.h"
#include "compat/kernel/wait.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace simpleWren {
namespace {

// A timerfd as a waitable: readable once an expiry is due; taking it reads
// (and so clears) the expiry count. Several missed periods collapse into one
// signal, like pulses of an event nobody waited on.
class TimerWaitable final : public compat::waitable {
public:
    TimerWaitable() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
    bool valid() const { return fd_.get() >= 0; }
    int poll_fd() const override { return fd_.get(); }
    take_result try_take(uint64_t) override {
        uint64_t expiries = 0;
        const ssize_t n = ::read(fd_.get(), &expiries, sizeof(expiries));
        return n == static_cast<ssize_t>(sizeof(expiries)) ? take_result::taken : take_result::not_ready;
    }
    bool Arm(bool periodic, uint32_t ms) {
        itimerspec spec{};
        spec.it_value.tv_sec = ms / 1000;
        spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
        if (ms == 0) spec.it_value.tv_nsec = 1;  // a zero value would disarm
        if (periodic) spec.it_interval = spec.it_value;
        return ::timerfd_settime(fd_.get(), 0, &spec, nullptr) == 0;
    }
    void Disarm() {
        itimerspec spec{};
        ::timerfd_settime(fd_.get(), 0, &spec, nullptr);
    }

private:
    compat::unique_fd fd_;
};

class TimerEvent final : public EngineEvent {
public:
    TimerEvent() : event_(compat::reset_mode::automatic, false) {}
    bool valid() const { return event_.valid() && timer_.valid(); }

    bool Set() override { return event_.set(); }
    bool Reset() override {
        // A due timer expiry counts as a set event; reset clears both.
        timer_.try_take(0);
        return event_.reset();
    }
    int Wait(uint32_t ms) override {
        std::array<compat::waitable*, 2> objects{&event_, &timer_};
        const uint32_t r = compat::wait_any(objects, ms == kEventInfinite ? compat::wait_infinite : ms);
        if (r == compat::wait_object_0 || r == compat::wait_object_0 + 1) return kEventSignaled;
        if (r == compat::wait_timeout) return kEventTimeout;
        return kEventError;
    }
    bool RestartTimer(bool periodic, uint32_t ms) override { return StartTimer(periodic, ms); }
    bool StartTimer(bool periodic, uint32_t ms) override {
        timer_.Disarm();
        return timer_.Arm(periodic, ms);
    }
    bool StopTimer() override {
        timer_.Disarm();
        return true;
    }

private:
    compat::event event_;
    TimerWaitable timer_;
};

}  // namespace

std::unique_ptr<EngineEvent> CreateEngineEvent() {
    auto event = std::make_unique<TimerEvent>();
    if (!event->valid()) return nullptr;
    return event;
}

}  // namespace simpleWren
