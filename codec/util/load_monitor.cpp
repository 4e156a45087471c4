/*
 * Turns frame processing times into a load level that moves one step at a time. Each update files
 * its time in a slow, middle or fast bucket. Once more than a second has passed, the bucket shares
 * become one state in a 32-entry ring, and the level may step toward the states held there. The
 * screen and video estimators share this machinery but use different thresholds, and the profile
 * picks between them. Updates hold the estimator's lock, so the helpers they call take none.
 */
#include "codec/util/load_monitor.h"

#include "codec/util/trace.h"

#include <algorithm>
#include <mutex>

namespace ns_util {

// Lets one set of thresholds serve different picture sizes: a 1280x720 frame that took 40000
// counts as 40000 + (230400 - 921600) / 40 = 22720, while 640x360 is unchanged. The 64-bit product
// keeps large sizes from overflowing.
int64_t rvcAdjustedFrameTime(int32_t width, int32_t height, int64_t time) {
    const int64_t a = time + (230400 - static_cast<int64_t>(width) * height) / 40;
    return a < 1000 ? 1000 : a;
}

void rvcCLoadLevelBase::ClearCounters() {
    total_time_ = 0;
    frames_ = 0;
    bucket_[0] = bucket_[1] = bucket_[2] = 0;
}

void rvcCLoadLevelBase::StartTiming(int64_t now) {
    if (second_start_ == 0) second_start_ = now;
    if (level_since_ == 0) level_since_ = now;
}

void rvcCLoadLevelBase::Tick(int64_t now, int32_t state) {
    ring_[ring_pos_] = {frames_, state};
    ring_pos_ = (ring_pos_ + 1) % 32;
    ClearCounters();
    second_start_ = now;
    const int32_t level = level_.load(std::memory_order_relaxed);
    auto count = [&](int32_t newest, bool below) {
        int32_t n = 0;
        for (int32_t i = 1; i <= newest; ++i) {
            // Slots not yet filled hold 0 frames and are not counted, so a young ring cannot move
            // the level.
            const ring_entry& e = ring_[(ring_pos_ - i + 32) % 32];
            if (e.frames != 0 && (below ? e.state < level : e.state > level)) ++n;
        }
        return n;
    };
    if (now - level_since_ > 15'000'000) {
        // 10 matches give 1000 and miss the bound, 11 give 1100 and pass. No clamp is needed,
        // because the level drops only when lower states were recorded.
        if (count(15, true) * 100 > 1050) {
            level_.store(level - 1, std::memory_order_relaxed);
            level_since_ = now;
            return;
        }
        if (now - level_since_ > 25'000'000 && count(25, false) * 100 > 2250) {
            level_.store(level + 1, std::memory_order_relaxed);
            level_since_ = now;
        }
    }
}

rvcCScreenLoadLevel::rvcCScreenLoadLevel(rvcMicrosecondClock clock) : rvcCLoadLevelBase(1, clock) {}

void rvcCScreenLoadLevel::Update(const rvcFrameLoad& frame, int64_t time) {
    std::lock_guard guard(lock_);
    if (frame.width <= 0 || frame.height <= 0) return;
    const int32_t lo = std::max(frame.width, frame.height), sh = std::min(frame.width, frame.height);
    // Comparing long and short sides lets a turn from 1920x1080 to 1080x1920 keep its level; other
    // size changes restart at level 1.
    if (lo != size_long_ || sh != size_short_) {
        size_long_ = lo;
        size_short_ = sh;
        level_.store(1, std::memory_order_relaxed);
        ClearCounters();
        second_start_ = level_since_ = 0;
        ring_pos_ = 0;
    }
    total_time_ += time;
    frames_ += 1 + frame.extra_frames;
    if (time > 200000) ++bucket_[0];
    else if (time < 0) ++bucket_[2];
    else ++bucket_[1];
    const int64_t now = clock_();
    StartTiming(now);
    if (now - second_start_ > 1'000'000) {
        const int32_t slow = frames_ > 0 ? bucket_[0] * 100 / frames_ : 0;
        Tick(now, slow > 70 ? 0 : 1);
    }
}

rvcCVideoLoadLevel::rvcCVideoLoadLevel(rvcMicrosecondClock clock) : rvcCLoadLevelBase(2, clock) {}

void rvcCVideoLoadLevel::Update(const rvcFrameLoad& frame, int64_t time) {
    std::lock_guard guard(lock_);
    if (frame.width <= 0 || frame.height <= 0) return;
    const int64_t a = rvcAdjustedFrameTime(frame.width, frame.height, time);
    total_time_ += a;
    frames_ += 1 + frame.extra_frames;
    if (a > 50000) ++bucket_[0];
    else if (a < 20000) ++bucket_[2];
    else ++bucket_[1];
    const int64_t now = clock_();
    StartTiming(now);
    if (now - second_start_ > 1'000'000) {
        const int32_t slow = frames_ > 0 ? bucket_[0] * 100 / frames_ : 0;
        const int32_t fast = frames_ > 0 ? bucket_[2] * 100 / frames_ : 0;
        // Slow is tested first. With 100 single-frame measurements, 71 slow ones give 1, 70 give
        // 2, and 91 fast ones give 3.
        Tick(now, slow > 70 ? 1 : (fast > 90 ? 3 : 2));
    }
}

rvcCDecLoadMonitor::rvcCDecLoadMonitor(rvcMicrosecondClock clock)
    : screen_(clock ? clock : &rvcCTimer::NowMicroseconds), video_(clock ? clock : &rvcCTimer::NowMicroseconds) {}

void rvcCDecLoadMonitor::Update(const rvcFrameLoad& frame, int64_t time, int32_t profile) {
    if (profile == 4 || profile == 5) screen_.Update(frame, time);
    else video_.Update(frame, time);
}

void rvcCDecLoadMonitor::GetLevel(int32_t* out, int32_t profile) const {
    if (profile == 4 || profile == 5) screen_.GetLevel(out);
    else video_.GetLevel(out);
}

namespace {
rvcCDecLoadMonitor g_process_monitor;
}  // namespace

rvcCDecLoadMonitor& rvcProcessLoadMonitor() { return g_process_monitor; }

}  // namespace ns_util
