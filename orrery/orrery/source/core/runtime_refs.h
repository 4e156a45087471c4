// Scoped uses of the runtime's shared services: each holder acquires on
// construction and gives its use back on destruction only when it holds
// something. Elements and factory code keep them as members or locals.
// A holder is owned by the thread that made it (not shared between threads).
#pragma once

#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

// The runtime's shared clock holder (nothing is counted: the clock lives from
// the runtime's Init to its Teardown).
class RuntimeRef {
public:
    RuntimeRef();
    ~RuntimeRef();
    RuntimeRef(const RuntimeRef&) = delete;
    RuntimeRef& operator=(const RuntimeRef&) = delete;

    InterfaceBox<IClock>* Clock() const { return clock_; }
    IClock* ClockInterface() const { return clock_ != nullptr ? clock_->pointer.get() : nullptr; }

private:
    InterfaceBox<IClock>* clock_ = nullptr;
};

// One use of a counted runtime slot holding an allocator or a schedule. The
// holder keeps its own reference to the service's interface, so Get() stays
// valid when the holder outlives the runtime's Teardown; the use itself is
// then not given back (the slot it was taken from is gone).
template <class Interface, InterfaceBox<Interface>* (COrreryRuntime::*Acquire)(),
          void (COrreryRuntime::*Release)(InterfaceBox<Interface>*)>
class ServiceRef {
public:
    ServiceRef()
        : generation_(COrreryRuntime::Instance().Generation()), box_((COrreryRuntime::Instance().*Acquire)()) {
        if (box_ != nullptr) interface_ = box_->pointer;
    }
    ~ServiceRef() { Reset(); }
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;

    // Gives the use back now (a second call does nothing).
    void Reset() {
        COrreryRuntime& runtime = COrreryRuntime::Instance();
        if (box_ != nullptr && runtime.Generation() == generation_) (runtime.*Release)(box_);
        box_ = nullptr;
        interface_ = nullptr;
    }
    bool Held() const { return box_ != nullptr; }
    // The runtime's holder (valid until the runtime's Teardown).
    InterfaceBox<Interface>* Box() const { return box_; }
    Interface* Get() const { return interface_.get(); }

private:
    uint32_t generation_;
    InterfaceBox<Interface>* box_;
    com_ptr<Interface> interface_;
};

// The shared plain allocator (runtime slot 0).
using MemoryAllocatorRef = ServiceRef<IMemoryBufferAllocator, &COrreryRuntime::AcquireMemoryAllocator,
                                      &COrreryRuntime::ReleaseMemoryAllocator>;
// The shared pooled frame allocator (runtime slot 1).
using FrameAllocatorRef = ServiceRef<IMemoryBufferAllocator, &COrreryRuntime::AcquireFrameAllocator,
                                     &COrreryRuntime::ReleaseFrameAllocator>;
// The shared time schedule (runtime slot 2).
using TimeScheduleRef =
    ServiceRef<ITimeSchedule, &COrreryRuntime::AcquireTimeSchedule, &COrreryRuntime::ReleaseTimeSchedule>;

// A timer of a time schedule. Destruction deletes the timer through the
// schedule, which waits for a callback that is running (so the sink may be
// destroyed right after), and drops the schedule reference.
class ScopedTimer {
public:
    ScopedTimer() = default;
    ~ScopedTimer() { Reset(); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    // Replaces any timer held. A null schedule or sink → 0x80000003; the
    // schedule's own failure is returned with nothing held.
    ErrorCode Start(ITimeSchedule* schedule, uint32_t due_ms, bool periodic, ITimeScheduleSink* sink);
    // Deletes the timer held, if any.
    void Reset();
    bool Held() const { return schedule_ != nullptr; }

private:
    com_ptr<ITimeSchedule> schedule_;
    TimerHandle timer_ = nullptr;
};

}  // namespace Orrery
