// The pacing rules beside the ones the receive channel runs: two mode-0
// variants, the common-clock and mapped-target rules, the depth-driven drop
// rule, the backlog gates, a second cursor pacer and the sender lead.
#include <algorithm>

#include "as/vantor/asproxy/media/playout_pacing.h"
#include "as/vantor/asproxy/media/playout_pacing_math.h"

namespace Orrery {

using namespace pacing_math;

// The fourth early step only fills the array, as the third already takes everything below 1000.
// Early waits are unbounded here, so after a pause of 500 ms or more a frame 2000 ms early exceeds
// the 750 limit and is shown at once.
const PlayoutPacing::Mode0Shape PlayoutPacing::kMode0A = {
    {1.0, 1.0, 0.95, 0.75, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2},
    500,
    40, 10, 10,  // no third tier: over 10 is already the middle one
    false,
    {{{100, 1.0}, {300, 1.1}, {1000, 1.2}, {1000, 1.2}}},
    1.5,
    {{{60, 0.1, Backlog::heavy}, {30, 0.5, Backlog::mild}, {15, 0.8, Backlog::none}, {10, 0.9, Backlog::none}}},
    0, 40,
    300,
    750, false,
};

// Severe comes from the table itself, over 300 frames, so both severe thresholds are off. A queue
// of 120 is mild at 0.8 here, where the main shape makes it heavy at 0.1.
const PlayoutPacing::Mode0Shape PlayoutPacing::kMode0B = {
    {0.9, 0.85, 0.8, 0.75, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2},
    300,
    150, 50, 40,
    true,
    {{{100, 1.0}, {150, 1.1}, {300, 1.2}, {500, 1.3}}},
    2.0,
    {{{300, 0.1, Backlog::severe}, {150, 0.5, Backlog::heavy}, {100, 0.8, Backlog::mild}, {60, 0.9, Backlog::none}}},
    0, 0,
    0,
    3000, true,
};

bool BacklogSkips(BacklogGate gate, Backlog state, bool reference, bool second_flag, uint32_t since_first) {
    if (gate == BacklogGate::after_warmup && since_first < 1000) return false;
    // Under severe_unflagged a frame survives only if it is a reference and also carries the
    // second flag; the other gates skip every frame.
    if (state == Backlog::severe) return gate != BacklogGate::severe_unflagged || !second_flag || !reference;
    return state != Backlog::none && !reference;
}

PaceResult PlayoutPacing::PaceFrameMode0A(uint32_t now, uint32_t rtp_timestamp, uint32_t n, uint32_t frame_size) {
    PaceResult result;
    uint32_t ts = 0;
    if (StartFrame(now, rtp_timestamp, &result, &ts)) return result;
    result.delay = Mode0(now, ts, n, result, kMode0A, frame_size);
    if (now - last_sr_time_ > 20000) result.has_sender_time = false;
    return result;
}

PaceResult PlayoutPacing::PaceFrameMode0B(uint32_t now, uint32_t rtp_timestamp, uint32_t n) {
    PaceResult result;
    uint32_t ts = 0;
    if (StartFrame(now, rtp_timestamp, &result, &ts)) return result;
    result.delay = Mode0(now, ts, n, result, kMode0B, 0);
    if (now - last_sr_time_ > 20000) result.has_sender_time = false;
    return result;
}

// Has no window on the time stamp step and no age limit on either clock mapping; the cap on the
// delay bounds what a large jump can do.
PaceResult PlayoutPacing::PaceFrameCommonClock(uint32_t now, uint32_t rtp_timestamp, uint32_t) {
    PaceResult result;
    uint32_t ts = 0;
    if (StartFrame(now, rtp_timestamp, &result, &ts)) return result;
    const uint32_t d = ts - last_ts_;
    double f = 0.5;  // no time reference, or no sender time to compare
    uint64_t common = 0;
    if (result.has_sender_time && CommonNow(now, &common)) {
        const int64_t lead = static_cast<int64_t>(result.sender_time) - static_cast<int64_t>(common);
        // The 5000 ms bounds are tested first, so a lead of 6000 gets 0.5 and not 2.0. A lead of
        // 700 gives 1.2, turning a step of 33 into 39; from just above -5000 up to 300 the step is
        // unchanged.
        if (lead >= 5000)
            f = 0.5;
        else if (lead <= -5000)
            f = 0.2;
        else if (lead > 2000)
            f = 2.0;
        else if (lead > 1000)
            f = 1.5;
        else if (lead > 500)
            f = 1.2;
        else if (lead > 300)
            f = 1.1;
        else
            f = 1.0;
    }
    const uint32_t target = NotBefore(now, last_show_ + Scaled(d, f));
    result.delay = std::min<uint32_t>(target - now, 300);
    // Records the capped time, so the next frame is spaced from when this one is really shown.
    last_show_ = now + result.delay;
    last_ts_ = ts;
    return result;
}

// Keeps the schedule in mapped_target_, on the common clock, so a new time reference shifts the
// waits with it. With a target of 10000, a step of 33 and an empty queue, the next target is
// 10029; at common time 10005 the delay is 24.
PaceResult PlayoutPacing::PaceFrameMappedTarget(uint32_t now, uint32_t rtp_timestamp, uint32_t n) {
    static constexpr double kMappedFactors[19] = {0.9, 0.9,  0.85, 0.85, 0.8, 0.75, 0.7,  0.6,  0.65, 0.5,
                                                  0.45, 0.4, 0.35, 0.3,  0.25, 0.2, 0.15, 0.1, 0.05};
    PaceResult result;
    uint32_t ts = 0;
    if (StartFrame(now, rtp_timestamp, &result, &ts)) {
        uint64_t common = 0;
        mapped_target_ = CommonNow(now, &common) ? common : 0;
        return result;
    }
    const uint32_t d = ts - last_ts_;
    // Stored before the clock check, so that after a spell without a time reference the next step
    // still spans one frame only.
    last_ts_ = ts;
    uint64_t common = 0;
    if (!CommonNow(now, &common)) {
        // Zero marks the schedule as unset; the next frame with a known common time starts it
        // afresh from there.
        mapped_target_ = 0;
        last_show_ = now;
        return result;
    }
    const double f = n <= 18 ? kMappedFactors[n] : 0.0;
    const uint64_t candidate = mapped_target_ != 0 ? mapped_target_ + Scaled(d, f) : common;
    const uint64_t target = std::max(common, candidate);
    if (target - common < 5000) {
        result.delay = static_cast<uint32_t>(target - common);
        mapped_target_ = target;
    } else {
        // A target 5000 ms or more ahead is given up: the frame goes out with delay 0 and the
        // schedule restarts at the common time.
        mapped_target_ = common;
    }
    last_show_ = now + result.delay;
    return result;
}

// Shares last_delivery_ with ShouldDrop but reads the queue instead of the backlog state. With an
// average of 16 ms, 12 queued frames drop below 32 ms and 16 below 48.
bool PlayoutPacing::ShouldDropByDepth(uint32_t now, uint32_t n) {
    const uint32_t since = now - last_delivery_;
    const bool drop = (n > 10 && since < 2 * average_delivery_) || (n > 15 && since < 3 * average_delivery_);
    if (!drop) last_delivery_ = now;
    return drop;
}

bool PlayoutPacing::PaceCursorSecond(uint32_t now, uint32_t n, uint32_t frame_id, uint32_t* delay) {
    return CursorRule(now, n, frame_id, second_cursor_id_, second_cursor_show_, delay);
}

// The comparison comes before the subtraction because both times are unsigned. A refused sender
// mapping reads as 0 and so gives no lead.
uint64_t PlayoutPacing::SenderLead(uint32_t now, uint32_t rtp_timestamp) const {
    uint64_t sender = 0, common = 0;
    if (!SenderTime(rtp_timestamp, &sender) || !CommonNow(now, &common)) return 0;
    return sender > common ? sender - common : 0;
}

}  // namespace Orrery
