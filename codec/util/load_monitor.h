// Decode load monitor: per-frame processing times become a slowly moving
// capability level (screen streams 0..1, camera and movie streams 1..3).
// Each second is classified; the level moves one step when 11 of the last 15
// seconds point down (after more than 15 s since the last change) or 23 of
// the last 25 point up (after more than 25 s).
//
// Threads: updates of one estimator are serialised by its lock; GetLevel
// reads the level without it (an atomic), from any thread.
#pragma once

#include "compat/kernel/critical_section.h"

#include <atomic>
#include <cstdint>

namespace ns_util {

struct rvcFrameLoad {
    int32_t width = 0;
    int32_t height = 0;
    int32_t extra_frames = 0;  // further frames this measurement stands for
};

// time + (230400 - width x height) / 40, at least 1000.
int64_t rvcAdjustedFrameTime(int32_t width, int32_t height, int64_t time);

using rvcMicrosecondClock = int64_t (*)();

class rvcCLoadLevelBase {
public:
    struct ring_entry {
        int32_t frames = 0;
        int32_t state = 0;
    };
    void GetLevel(int32_t* out) const {
        if (out) *out = level_.load(std::memory_order_relaxed);
    }

protected:
    rvcCLoadLevelBase(int32_t level, rvcMicrosecondClock clock) : level_(level), clock_(clock) {}
    // Closes the second when it is over; `state` classifies it. Called under the lock.
    void Tick(int64_t now, int32_t state);
    void ClearCounters();
    void StartTiming(int64_t now);

    compat::critical_section lock_;
    int64_t total_time_ = 0;
    int32_t frames_ = 0;
    int32_t bucket_[3] = {0, 0, 0};
    int64_t second_start_ = 0;
    int32_t ring_pos_ = 0;
    std::atomic<int32_t> level_;
    int64_t level_since_ = 0;
    ring_entry ring_[32];
    rvcMicrosecondClock clock_;
};

class rvcCScreenLoadLevel : public rvcCLoadLevelBase {
public:
    explicit rvcCScreenLoadLevel(rvcMicrosecondClock clock);
    void Update(const rvcFrameLoad& frame, int64_t time);

private:
    int32_t size_long_ = -1, size_short_ = -1;
};

class rvcCVideoLoadLevel : public rvcCLoadLevelBase {
public:
    explicit rvcCVideoLoadLevel(rvcMicrosecondClock clock);
    void Update(const rvcFrameLoad& frame, int64_t time);
};

class rvcCDecLoadMonitor {
public:
    // `clock` defaults to rvcCTimer::NowMicroseconds.
    explicit rvcCDecLoadMonitor(rvcMicrosecondClock clock = nullptr);
    // Profiles 4 and 5 (screen content) go to the screen estimator.
    void Update(const rvcFrameLoad& frame, int64_t time, int32_t profile);
    void GetLevel(int32_t* out, int32_t profile) const;

private:
    rvcCScreenLoadLevel screen_;
    rvcCVideoLoadLevel video_;
};

// The codec's process-wide monitor: built at start-up, destroyed at exit.
// Decoders read their own monitors; this one is for a producer of frame times
// that has no decoder at hand.
rvcCDecLoadMonitor& rvcProcessLoadMonitor();

}  // namespace ns_util
