// The one clock of the process. Every age, time-out and pacing decision of the
// system reads it, so that tests can install a manual clock and run across the
// 32-bit tick wrap or past long time-outs without waiting.
#pragma once

#include <atomic>
#include <cstdint>

namespace compat {

class clock_source {
public:
    virtual ~clock_source() = default;
    // Milliseconds since an arbitrary origin; never goes backwards.
    virtual uint64_t monotonic_ms() = 0;
    // Microseconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t wall_time_us() = 0;
};

// The clock the system reads: the installed source, or the operating system's
// clocks (CLOCK_MONOTONIC, CLOCK_REALTIME) when none is installed.
uint64_t monotonic_ms();
int64_t wall_time_us();

// The same clock read at the scheduler's resolution (a few ms): an installed
// source answers exactly as monotonic_ms(); the operating system's clock is
// read as CLOCK_MONOTONIC_COARSE, which has the same origin as CLOCK_MONOTONIC,
// lags it by at most one scheduler tick and costs a fraction of its read. For
// ages that only need milliseconds roughly (how long a message stayed queued).
uint64_t coarse_monotonic_ms();
// The wrapping 32-bit millisecond tick (the low 32 bits of monotonic_ms()).
// Compare ticks modulo 2^32: int32_t(a - b).
inline uint32_t tick_count() { return static_cast<uint32_t>(monotonic_ms()); }

// Installs a clock source for the whole process; nullptr restores the system
// clock. The caller keeps the source alive while it is installed; once this
// returns, no thread reads the source it replaced any more. Any thread.
void set_clock_source(clock_source* source);

// True while a source is installed (the process runs on a test clock).
bool clock_source_installed();

// Counts set_clock_source calls. A reading of monotonic_ms() taken after
// reading generation g comes from source g or a later one, so a caller that
// keeps "the largest value seen" can keep it per source and start afresh
// when the source changes.
uint64_t clock_generation();

// Told when the clock moves without time passing (a test clock advanced, a
// source installed or removed), so that a loop waiting for a deadline it
// computed from the clock computes it again. on_clock_moved runs on the thread
// that moved the clock, under the watcher list's lock: it must only wake its
// loop (signal an eventfd, notify a condition variable) and never add or
// remove a watcher.
class clock_watcher {
public:
    virtual void on_clock_moved() = 0;

protected:
    ~clock_watcher() = default;
};
// A watcher removed here is never called again once remove answers.
void add_clock_watcher(clock_watcher* watcher);
void remove_clock_watcher(clock_watcher* watcher);
// Calls every watcher; the installed test clocks do so when they move.
void clock_moved();

// Keeps a watcher registered for the guard's lifetime.
class scoped_clock_watch {
public:
    explicit scoped_clock_watch(clock_watcher& w) : watcher_(w) { add_clock_watcher(&watcher_); }
    ~scoped_clock_watch() { remove_clock_watcher(&watcher_); }
    scoped_clock_watch(const scoped_clock_watch&) = delete;
    scoped_clock_watch& operator=(const scoped_clock_watch&) = delete;

private:
    clock_watcher& watcher_;
};

// A clock that moves only when told to; for tests.
class manual_clock final : public clock_source {
public:
    explicit manual_clock(uint64_t start_ms = 0, int64_t wall_us = 1'700'000'000'000'000)
        : ms_(start_ms), wall_us_(wall_us) {}
    uint64_t monotonic_ms() override { return ms_.load(std::memory_order_acquire); }
    int64_t wall_time_us() override { return wall_us_.load(std::memory_order_acquire); }
    // Moves both clocks forward by the same amount.
    void advance_ms(uint64_t ms) {
        ms_.fetch_add(ms, std::memory_order_acq_rel);
        wall_us_.fetch_add(static_cast<int64_t>(ms) * 1000, std::memory_order_acq_rel);
        clock_moved();
    }
    void set_wall_time_us(int64_t us) { wall_us_.store(us, std::memory_order_release); }

private:
    std::atomic<uint64_t> ms_;
    std::atomic<int64_t> wall_us_;
};

// Installs a source for the lifetime of the guard; for tests.
class scoped_clock_source {
public:
    explicit scoped_clock_source(clock_source& source) { set_clock_source(&source); }
    ~scoped_clock_source() { set_clock_source(nullptr); }
    scoped_clock_source(const scoped_clock_source&) = delete;
    scoped_clock_source& operator=(const scoped_clock_source&) = delete;
};

}  // namespace compat
