// Time in the media graph: the millisecond clock, the time schedule (timers
// run on the schedule's own queue thread), NTP time, the thread record of the
// graph's workers, and the condition variable the graph waits on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>

#include "compat/kernel/event.h"
#include "compat/kernel/thread.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

inline constexpr IID IID_IClock{0xE3050348, 0x69DC, 0x44A2, {0xBD, 0x7A, 0x3A, 0x0F, 0x6C, 0xC6, 0x89, 0xF3}};
inline constexpr IID IID_ITimeSchedule{0x8F403E7E, 0x08F6, 0x4B3F, {0xAD, 0xA3, 0xE4, 0xEE, 0xE9, 0xC0, 0x95, 0xE6}};

class IClock : public IKplUnknown {
public:
    // Milliseconds, wrapping at 2^32.
    virtual uint32_t GetTime() = 0;

protected:
    ~IClock() = default;
};

class CClock final : public CKplUnknown, public IClock {
public:
    static ErrorCode Create(IClock** out);
    static bool CreateBool(IClock** out) { return Create(out) == err::ok; }

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    uint32_t GetTime() override;
};

// Called on the schedule's queue thread; must stay alive until DeleteTimer returns.
class ITimeScheduleSink {
public:
    virtual void OnTimer(bool fired) = 0;

protected:
    ~ITimeScheduleSink() = default;
};

using TimerHandle = struct TimerEntry*;

class ITimeSchedule : public IKplUnknown {
public:
    // A timer due after `due_ms`, repeating every `due_ms` when periodic.
    virtual ErrorCode CreateTimer(uint32_t due_ms, bool periodic, ITimeScheduleSink* sink, TimerHandle* out) = 0;
    // Waits for a callback of the timer that is running (unless called from it).
    virtual ErrorCode DeleteTimer(TimerHandle timer) = 0;

protected:
    ~ITimeSchedule() = default;
};

class TimerQueue;

// Owns one timer queue with one thread, which sleeps until the next due timer
// or a change of the queue. Callable from any thread.
class CTimeSchedule final : public CKplUnknown, public ITimeSchedule {
public:
    static ErrorCode Create(ITimeSchedule** out);
    static bool CreateBool(ITimeSchedule** out) { return Create(out) == err::ok; }
    ~CTimeSchedule() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode CreateTimer(uint32_t due_ms, bool periodic, ITimeScheduleSink* sink, TimerHandle* out) override;
    ErrorCode DeleteTimer(TimerHandle timer) override;

private:
    std::unique_ptr<TimerQueue> queue_;
};

void SleepMs(uint32_t ms);
uint32_t GetTickCountMs();
// An NTP time stamp of the wall clock: seconds since 1900 in the high word,
// the fraction in units of 2^-32 in the low word.
uint64_t GetNtpTime();
// The same for a wall time in microseconds since 1970.
uint64_t NtpTimeFromUnixMicroseconds(int64_t unix_us);

// A worker thread's record. Owned by one controlling thread.
class CThread {
public:
    using Routine = void (*)(void* arg);

    CThread() = default;
    ~CThread() { JoinThread(); }
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Joins a thread still held, then starts `routine(arg)`. False when no
    // thread could be started.
    bool StartThread(Routine routine, void* arg, const char* name = "orrery.worker");
    // Waits without limit for the thread and clears the record.
    void JoinThread();
    bool IsRunning() const { return thread_.valid(); }

private:
    compat::thread thread_;
    Routine routine_ = nullptr;
    void* arg_ = nullptr;
};

class ILockable {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~ILockable() = default;
};

// A condition made of events, for systems without condition variables: one
// auto-reset event wakes one waiter, one manual-reset event wakes all (reset
// by the last waiter it woke).
class CEventCondition {
public:
    CEventCondition();
    // Releases the lock, waits (ms, or compat::wait_infinite), takes it again.
    // False on time-out.
    bool Wait(ILockable& lock, uint32_t timeout_ms);
    void Signal();
    void Broadcast();

private:
    compat::event signal_{compat::reset_mode::automatic};
    compat::event broadcast_{compat::reset_mode::manual};
    CCriticalSection lock_;
    int32_t waiters_ = 0;
};

// The graph's condition variable over its critical sections: the system's
// condition variable when the OS table offers one, else CEventCondition.
class CConditionVariable {
public:
    CConditionVariable();
    // For tests: force the event-based form.
    explicit CConditionVariable(bool force_events);
    ~CConditionVariable();
    CConditionVariable(const CConditionVariable&) = delete;
    CConditionVariable& operator=(const CConditionVariable&) = delete;

    // The caller holds `section` once. timeout_ms: compat::wait_infinite for
    // no limit. False on time-out.
    bool SleepCS(CCriticalSection& section, uint32_t timeout_ms);
    bool SleepCS(CCriticalSection& section) { return SleepCS(section, compat::wait_infinite); }
    void WakeOne();
    void WakeAll();
    bool UsesSystemVariable() const { return events_ == nullptr; }

private:
    std::condition_variable_any variable_;
    std::unique_ptr<CEventCondition> events_;
};

}  // namespace Orrery
