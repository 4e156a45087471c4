#include "orrery/orrery/source/core/time_services.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "compat/clock/clock.h"
#include "compat/kernel/wait.h"
#include "orrery/orrery/source/core/os_api_table.h"

namespace Orrery {

// ---- clock ----

ErrorCode CClock::Create(IClock** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* clock = new (std::nothrow) CClock();
    if (clock == nullptr) return err::out_of_memory;
    clock->CKplUnknown::AddRef();
    const ErrorCode result = clock->QueryInterface(IID_IClock, reinterpret_cast<void**>(out));
    clock->CKplUnknown::Release();
    return result;
}

ErrorCode CClock::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IClock) return Answer(static_cast<IClock*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

uint32_t CClock::GetTime() { return compat::tick_count(); }

// ---- timer queue ----

struct TimerEntry {
    uint64_t due;  // process clock, ms
    uint32_t period;  // 0: one-shot
    ITimeScheduleSink* sink;
};

// Timers ordered by due time on one thread that sleeps until the earliest.
// Due times are read on the process clock; a test that moves an installed
// clock wakes the queue (clock watcher), so timers fire when the test clock
// reaches them rather than after the same time on the real one.
class TimerQueue final : public compat::clock_watcher {
public:
    TimerQueue() : thread_([this] { Run(); }, "orrery.timers") { compat::add_clock_watcher(this); }
    ~TimerQueue() {
        compat::remove_clock_watcher(this);
        {
            std::lock_guard hold(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
        for (TimerEntry* entry : all_) delete entry;
    }

    bool Started() const { return thread_.valid(); }

    // Any thread (the one that moved the clock). Taking the lock orders this
    // wake-up after the queue thread's reading of the clock or before it.
    void on_clock_moved() override {
        { std::lock_guard hold(mutex_); }
        changed_.notify_all();
    }

    // Stores the handle before the timer can fire, so its callback may read it.
    bool Add(uint32_t due_ms, bool periodic, ITimeScheduleSink* sink, TimerHandle* out) {
        auto* entry = new (std::nothrow) TimerEntry{compat::monotonic_ms() + due_ms, periodic ? due_ms : 0, sink};
        if (entry == nullptr) return false;
        {
            std::lock_guard hold(mutex_);
            *out = entry;
            due_.emplace(entry->due, entry);
            all_.insert(entry);
        }
        changed_.notify_all();
        return true;
    }

    void Remove(TimerEntry* entry) {
        std::unique_lock hold(mutex_);
        if (all_.erase(entry) == 0) return;  // not a timer of this queue
        Unschedule(entry);
        if (running_ == entry) {
            if (compat::current_thread_id() == thread_.id()) {
                removed_running_ = true;  // deleted by the queue thread after its callback
                return;
            }
            // Wait for the running callback; a periodic timer is not put back.
            removed_running_ = true;
            finished_.wait(hold, [&] { return running_ != entry; });
            return;
        }
        delete entry;
    }

private:
    void Unschedule(TimerEntry* entry) {
        for (auto it = due_.lower_bound(entry->due); it != due_.end() && it->first == entry->due; ++it) {
            if (it->second == entry) {
                due_.erase(it);
                return;
            }
        }
    }

    void Run() {
        std::unique_lock hold(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                changed_.wait(hold);
                continue;
            }
            const uint64_t now = compat::monotonic_ms();
            auto first = due_.begin();
            if (first->first > now) {
                changed_.wait_for(hold, std::chrono::milliseconds(first->first - now));
                continue;
            }
            TimerEntry* entry = first->second;
            due_.erase(first);
            running_ = entry;
            hold.unlock();
            entry->sink->OnTimer(true);
            hold.lock();
            running_ = nullptr;
            if (removed_running_) {
                removed_running_ = false;
                delete entry;
            } else if (entry->period != 0) {
                // The next firing counts from this one's due time, so the
                // period does not drift by the callback's length. Firings a
                // late callback or a jumping clock missed collapse into one.
                entry->due = std::max(entry->due + entry->period, compat::monotonic_ms());
                due_.emplace(entry->due, entry);
            }
            // A one-shot entry stays allocated until DeleteTimer.
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable finished_;
    std::multimap<uint64_t, TimerEntry*> due_;
    std::set<TimerEntry*> all_;  // every timer not yet deleted
    TimerEntry* running_ = nullptr;
    bool removed_running_ = false;
    bool stopping_ = false;
    compat::thread thread_;  // last: starts once the rest is built
};

// ---- time schedule ----

ErrorCode CTimeSchedule::Create(ITimeSchedule** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* schedule = new (std::nothrow) CTimeSchedule();
    if (schedule == nullptr) return err::out_of_memory;
    schedule->CKplUnknown::AddRef();
    ErrorCode result = err::failed;
    schedule->queue_.reset(new (std::nothrow) TimerQueue());
    if (schedule->queue_ && schedule->queue_->Started()) {
        result = schedule->QueryInterface(IID_ITimeSchedule, reinterpret_cast<void**>(out));
    }
    schedule->CKplUnknown::Release();
    return result;
}

CTimeSchedule::~CTimeSchedule() = default;

ErrorCode CTimeSchedule::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_ITimeSchedule) return Answer(static_cast<ITimeSchedule*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CTimeSchedule::CreateTimer(uint32_t due_ms, bool periodic, ITimeScheduleSink* sink, TimerHandle* out) {
    if (sink == nullptr || out == nullptr) return err::invalid_argument;
    return queue_->Add(due_ms, periodic, sink, out) ? err::ok : err::failed;
}

ErrorCode CTimeSchedule::DeleteTimer(TimerHandle timer) {
    if (timer != nullptr) queue_->Remove(timer);
    return err::ok;
}

// ---- time functions ----

void SleepMs(uint32_t ms) { compat::sleep_ms(ms); }

uint32_t GetTickCountMs() { return compat::tick_count(); }

uint64_t NtpTimeFromUnixMicroseconds(int64_t unix_us) {
    // Seconds from 1900 to 1970.
    constexpr int64_t kNtpEpochOffset = 2208988800;
    const int64_t seconds = (unix_us >= 0 ? unix_us : unix_us - 999999) / 1000000;
    const int64_t micros = unix_us - seconds * 1000000;
    const uint64_t high = static_cast<uint32_t>(seconds + kNtpEpochOffset);
    const uint64_t fraction = (static_cast<uint64_t>(micros) << 32) / 1000000;
    return (high << 32) | fraction;
}

uint64_t GetNtpTime() { return NtpTimeFromUnixMicroseconds(compat::wall_time_us()); }

// ---- thread record ----

bool CThread::StartThread(Routine routine, void* arg, const char* name) {
    JoinThread();
    routine_ = routine;
    arg_ = arg;
    thread_ = compat::thread([routine, arg] { routine(arg); }, name);
    return thread_.valid();
}

void CThread::JoinThread() {
    if (!thread_.valid()) return;
    thread_.join();
    thread_ = compat::thread();
    routine_ = nullptr;
    arg_ = nullptr;
}

// ---- conditions ----

namespace {

class SectionLock final : public ILockable {
public:
    explicit SectionLock(CCriticalSection& section) : section_(section) {}
    void Lock() override { section_.Enter(); }
    void Unlock() override { section_.Leave(); }
    // BasicLockable, for the system's condition variable.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    CCriticalSection& section_;
};

}  // namespace

CEventCondition::CEventCondition() { lock_.Init(0); }

bool CEventCondition::Wait(ILockable& lock, uint32_t timeout_ms) {
    {
        CAutoLock hold(lock_);
        ++waiters_;
    }
    lock.Unlock();
    compat::waitable* events[] = {&signal_, &broadcast_};
    const uint32_t result = compat::wait_any(events, timeout_ms);
    {
        CAutoLock hold(lock_);
        --waiters_;
        if (result == compat::wait_object_0 + 1 && waiters_ == 0) broadcast_.reset();
    }
    lock.Lock();
    return result == compat::wait_object_0 || result == compat::wait_object_0 + 1;
}

void CEventCondition::Signal() {
    CAutoLock hold(lock_);
    if (waiters_ != 0) signal_.set();
}

void CEventCondition::Broadcast() {
    CAutoLock hold(lock_);
    if (waiters_ != 0) broadcast_.set();
}

CConditionVariable::CConditionVariable() : CConditionVariable(!GetOsApiTable().has_condition_variables) {}

CConditionVariable::CConditionVariable(bool force_events) {
    if (force_events) events_ = std::make_unique<CEventCondition>();
}

CConditionVariable::~CConditionVariable() = default;

bool CConditionVariable::SleepCS(CCriticalSection& section, uint32_t timeout_ms) {
    SectionLock lock(section);
    if (events_) return events_->Wait(lock, timeout_ms);
    if (timeout_ms == compat::wait_infinite) {
        variable_.wait(lock);
        return true;
    }
    return variable_.wait_for(lock, std::chrono::milliseconds(timeout_ms)) == std::cv_status::no_timeout;
}

void CConditionVariable::WakeOne() {
    if (events_) events_->Signal();
    else variable_.notify_one();
}

void CConditionVariable::WakeAll() {
    if (events_) events_->Broadcast();
    else variable_.notify_all();
}

}  // namespace Orrery
