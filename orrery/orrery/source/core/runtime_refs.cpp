/*
 * Borrows the runtime's uncounted clock pointer and ties a schedule's timer to the object that
 * started it.
 */
#include "orrery/orrery/source/core/runtime_refs.h"

namespace Orrery {

RuntimeRef::RuntimeRef() : clock_(COrreryRuntime::Instance().Clock()) {}

// The clock holder is not counted: giving it back only drops the pointer.
RuntimeRef::~RuntimeRef() { clock_ = nullptr; }

ErrorCode ScopedTimer::Start(ITimeSchedule* schedule, uint32_t due_ms, bool periodic, ITimeScheduleSink* sink) {
    Reset();
    if (schedule == nullptr || sink == nullptr) return err::invalid_argument;
    TimerHandle timer = nullptr;
    const ErrorCode result = schedule->CreateTimer(due_ms, periodic, sink, &timer);
    if (result != err::ok) return result;
    // The members are filled only after CreateTimer succeeds, so a failed start leaves Reset
    // nothing to delete.
    schedule_ = com_ptr<ITimeSchedule>(schedule);
    timer_ = timer;
    return err::ok;
}

void ScopedTimer::Reset() {
    // The delete goes first because it needs the reference dropped below.
    if (schedule_) schedule_->DeleteTimer(timer_);
    schedule_ = nullptr;
    timer_ = nullptr;
}

}  // namespace Orrery
