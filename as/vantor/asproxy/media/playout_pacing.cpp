/*
 * Decides how long a received video or cursor frame waits before it is shown, and when deliveries
 * are thinned because the queue backs up. Sender reports and time references set two clock
 * mappings, which bring a frame's time stamp and the local time to one NTP scale; mode 0 compares
 * the two to judge a frame late or early, and goes by queue depth where it cannot. The video rules
 * space a frame from last_ts_ and last_show_ and leave new values there for the next one. The
 * backlog they record sets how hard ShouldDrop holds back.
 */
#include "as/vantor/asproxy/media/playout_pacing.h"

#include <algorithm>

#include "as/vantor/asproxy/media/playout_pacing_math.h"

namespace Orrery {

using namespace pacing_math;

bool seq16_not_before(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) <= 32768; }
bool seq16_before(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) > 32768; }
// At a distance of exactly 32768 bit 15 is set, so this is false in both orders, where
// seq16_not_before is true in both.
bool seq16_not_after(uint16_t a, uint16_t b) { return (static_cast<uint16_t>(b - a) & 0x8000) == 0; }
bool serial_within(uint32_t a, uint32_t b) { return a - b <= 0x80000000u; }
bool serial_beyond(uint32_t a, uint32_t b) { return a - b > 0x80000000u; }
bool serial_not_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) >= 0; }
// Equal values give 0xFFFFFFFF and fail; distances from 1 to 0x80000000 pass.
bool serial_after(uint32_t a, uint32_t b) { return a - b - 1 <= 0x7FFFFFFFu; }

// The shifts multiply by 1000 / 2^32 without a product that could overflow. One second, 2^32,
// gives 1024 - 16 - 8 = 1000.
uint64_t NtpToMs(uint64_t x) { return (x >> 22) - (x >> 28) - (x >> 29); }

bool ClockMapping::Map(uint32_t t, uint64_t* ntp) const {
    if (!set) return false;
    const uint32_t delta = t - reference;
    if (unsigned_delta) {
        *ntp = base + (uint64_t{delta} << 32) / 1000;
        return true;
    }
    // The product fits 64 bits even for a delta of -2^31, where it is -2^63. A time 500 ms before
    // the reference gives -2^31, half a second in 32.32 form.
    const int64_t offset = static_cast<int64_t>(static_cast<int32_t>(delta)) * (int64_t{1} << 32) / 1000;
    if (offset < 0 && static_cast<uint64_t>(-offset) > base) return false;
    *ntp = base + static_cast<uint64_t>(offset);
    return true;
}

namespace {

constexpr double kFactors[10] = {0.9, 0.85, 0.8, 0.75, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2};

double Factor(uint32_t n) { return n < 10 ? kFactors[n] : 0.0; }

}  // namespace

const PlayoutPacing::Mode0Shape PlayoutPacing::kMode0Main = {
    {0.9, 0.85, 0.8, 0.75, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2},
    300,
    150, 50, 40,
    true,
    {{{100, 1.0}, {150, 1.1}, {300, 1.2}, {500, 1.3}}},
    2.0,
    {{{60, 0.1, Backlog::heavy}, {30, 0.5, Backlog::mild}, {15, 0.8, Backlog::none}, {10, 0.9, Backlog::none}}},
    150, 0,
    0,
    3000, false,
};

// With the average delivery time at 0, ShouldDrop lets everything pass until UpdateDeliveryTime
// has raised it. The unsigned flag has to be set again after reference_ is replaced, since a fresh
// mapping is signed.
void PlayoutPacing::Reset() {
    clock_rate_ = 90000;
    sender_ = ClockMapping{};
    reference_ = ClockMapping{};
    reference_.unsigned_delta = true;
    last_ts_ = last_show_ = average_delivery_ = last_delivery_ = 0;
    initialized_ = false;
    reference_set_time_ = last_sr_time_ = 0;
    backlog_ = Backlog::none;
    catch_counter_ = catch_depth_ = catch_time_ = catch_lateness_ = 0;
    catch_up_ = false;
    last_cursor_id_ = last_cursor_show_ = 0;
    second_cursor_id_ = second_cursor_show_ = 0;
    mapped_target_ = 0;
    last_mode_ = 1;
    mode1_since_ = 0;
}

bool PlayoutPacing::SenderTime(uint32_t rtp_timestamp, uint64_t* ms) const {
    if (!sender_.set) return false;
    uint64_t ntp = 0;
    if (!sender_.Map(rtp_timestamp / (clock_rate_ / 1000), &ntp)) {
        *ms = 0;  // a refused mapping reads as 0
        return true;
    }
    *ms = NtpToMs(ntp);
    return true;
}

bool PlayoutPacing::CommonNow(uint32_t now, uint64_t* ms) const {
    uint64_t ntp = 0;
    if (!reference_.set || !reference_.Map(now, &ntp)) return false;
    *ms = NtpToMs(ntp);
    return true;
}

void PlayoutPacing::SetSenderReport(uint64_t ntp, uint32_t rtp_timestamp, uint32_t now) {
    // The anchor is divided by the same clock rate as in SenderTime, so that Map subtracts
    // milliseconds from milliseconds.
    sender_.Set(ntp, rtp_timestamp / (clock_rate_ / 1000));
    last_sr_time_ = now;
}

void PlayoutPacing::SetTimeReference(uint64_t ntp, uint32_t now) {
    reference_.Set(ntp, now);
    reference_set_time_ = now;
}

// True for the first frame after Reset, which has no predecessor to be spaced from: the caller
// returns at once with delay 0. The sender time is filled in either way.
bool PlayoutPacing::StartFrame(uint32_t now, uint32_t rtp_timestamp, PaceResult* result, uint32_t* ts) {
    result->has_sender_time = SenderTime(rtp_timestamp, &result->sender_time);
    *ts = rtp_timestamp / 90;
    if (initialized_) return false;
    last_ts_ = *ts;
    last_show_ = now;
    initialized_ = true;
    return true;
}

PaceResult PlayoutPacing::PaceFrame(uint32_t now, uint32_t rtp_timestamp, uint32_t n, uint8_t mode) {
    // Mode 0 is recorded as the last mode too: the next frame paced by the
    // sender's time stamps then marks the switch, and mode 1 keeps its factor
    // at 0.7 or more for 3000 ms after it.
    if (mode != last_mode_) {
        if (mode != 0 && last_mode_ == 0) mode1_since_ = now;
        last_mode_ = mode;
    }
    PaceResult result;
    uint32_t ts = 0;
    if (StartFrame(now, rtp_timestamp, &result, &ts)) return result;
    result.delay = mode == 0 ? Mode0(now, ts, n, result, kMode0Main, 0) : Mode1(now, ts, n);
    // A sender time resting on a report more than 20000 ms old is withdrawn from the caller. Mode0
    // applies the same limit itself, so the order of the two does not matter.
    if (mode == 0 && (!result.has_sender_time || now - last_sr_time_ > 20000)) result.has_sender_time = false;
    return result;
}

// Shows the frame a shortened time stamp step after the previous one, the shorter the deeper the
// queue. With n = 0, a step of 33 and a last show at 1000, the target is 1000 + 29; at now = 1010
// the delay is 19.
uint32_t PlayoutPacing::Mode1(uint32_t now, uint32_t ts, uint32_t n) {
    const uint32_t d = ts - last_ts_;
    double f = Factor(n);
    if (now - mode1_since_ < 3000) f = std::max(f, 0.7);
    uint32_t target = now;
    // Both differences are unsigned: an older time stamp, or a last show still ahead of now, wraps
    // to a large value, fails the window and shows the frame at once.
    if (d < 300 && now - last_show_ < 300) target = NotBefore(now, last_show_ + Scaled(d, f));
    backlog_ = n > 100 ? Backlog::severe : n > 15 ? Backlog::mild : Backlog::none;
    uint32_t delay = target - now;
    if (delay > 300) {
        delay = 0;
        target = now;
    }
    last_show_ = target;
    last_ts_ = ts;
    return delay;
}

uint32_t PlayoutPacing::Mode0(uint32_t now, uint32_t ts, uint32_t n, const PaceResult& sender,
                              const Mode0Shape& shape, uint32_t frame_size) {
    const uint32_t d = ts - last_ts_;
    double f = n < 10 ? shape.factors[n] : 0.0;
    uint64_t common = 0;
    bool use_common = false;
    if (reference_.set) {
        const uint32_t age = now - reference_set_time_;
        if (age <= 5000) {
            use_common = CommonNow(now, &common);
        } else if (age < 10000) {
            f = std::max(f, 0.5);
        }
    }
    const bool use_sender = sender.has_sender_time && now - last_sr_time_ <= 20000;
    const int64_t s = static_cast<int64_t>(sender.sender_time);
    const int64_t c = static_cast<int64_t>(common);
    uint32_t target = now;
    // Clocks more than 10000 ms apart are not compared; queue depth decides instead.
    if (use_common && use_sender && (s > c ? s - c : c - s) <= 10000) {
        if (c > s) {
            const uint32_t late = static_cast<uint32_t>(c - s);
            if (d < shape.late_window && now - last_show_ < shape.late_window) {
                // The later the frame, the smaller its step: 700 ms late gives 0.6, so a step of
                // 33 becomes 19. While catching up, the queue's factor applies if it is smaller
                // still, such as 0.3 for 8 queued frames.
                double g = late > 2000 ? 0.1 : late > 1000 ? 0.5 : late > 500 ? 0.6 : late > 300 ? 0.8 : late > 100 ? 0.9 : 0.95;
                if (catch_up_) g = std::min(g, f);
                target = NotBefore(now, last_show_ + Scaled(d, g));
            }
            auto middle = [&] { return late > 1000 ? Backlog::heavy : late > 500 ? Backlog::mild : Backlog::none; };
            // Depth limits how bad lateness can make the state. In the main shape, 3500 ms late is
            // severe with 160 queued frames, heavy with 60, mild with 45 and none with 40.
            if (n > shape.late_top)
                backlog_ = late > 3000 ? Backlog::severe : middle();
            else if (n > shape.late_middle)
                backlog_ = middle();
            else if (n > shape.late_low)
                backlog_ = late > 500 ? Backlog::mild : Backlog::none;
            else
                backlog_ = Backlog::none;
            // Catch-up needs lasting trouble. A frame over 400 ms late with more than 5 queued
            // starts the count and notes depth and lateness; from the 21st frame on, once over
            // 2000 ms have passed, catch-up begins if neither has fallen below its noted value,
            // else the count starts over. Lateness under 100 ms or fewer than 2 queued frames ends
            // either stage.
            if (!catch_up_) {
                if (catch_counter_ == 0) {
                    if (late > 400 && n > 5) {
                        catch_counter_ = 1;
                        catch_depth_ = n;
                        catch_time_ = now;
                        catch_lateness_ = late;
                    }
                } else if (catch_counter_ >= 20 && now - catch_time_ > 2000) {
                    if (n < catch_depth_ || late < catch_lateness_)
                        catch_counter_ = 0;
                    else
                        catch_up_ = true;
                } else if (late < 100 || n < 2) {
                    catch_counter_ = 0;
                } else {
                    ++catch_counter_;
                }
            } else if (late < 100 || n < 2) {
                catch_up_ = false;
                catch_counter_ = 0;
            }
        } else {
            const uint32_t early = static_cast<uint32_t>(s - c);
            target = now + (shape.early_bounded ? std::min<uint32_t>(early, 3000) : early);
            // After a recent frame, the wait is also capped by the stretched step, so playout
            // drifts towards the sender's clock without a visible pause. At 120 ms early, a step
            // of 33 becomes 36: with the last show at 990 and now at 1000, the target is 1026 and
            // not 1120.
            if (d < 500 && now - last_show_ < 500) {
                double g = shape.early_last;
                for (const EarlyStep& step : shape.early) {
                    if (early < step.below) {
                        g = step.factor;
                        break;
                    }
                }
                target = NotAfter(target, NotBefore(now, last_show_ + Scaled(d, g)));
            }
            backlog_ = Backlog::none;
            catch_up_ = false;
            catch_counter_ = 0;
        }
    } else {
        double g = 1.0;
        backlog_ = Backlog::none;
        // The steps run from deepest to shallowest and the first match wins, so their order
        // matters: 35 queued frames give 0.5 and mild in the main shape.
        for (const FallbackStep& step : shape.fallback) {
            if (n > step.over) {
                g = step.factor;
                backlog_ = step.state;
                break;
            }
        }
        // Overrides the table's state but keeps its factor: in the main shape 150 frames are
        // severe, still at 0.1.
        if (shape.severe_from != 0 && n >= shape.severe_from) backlog_ = Backlog::severe;
        if (shape.severe_big_over != 0 && n > shape.severe_big_over && frame_size > 0x100000u)
            backlog_ = Backlog::severe;
        if (shape.fallback_window == 0 || (d < shape.fallback_window && now - last_show_ < shape.fallback_window))
            target = NotBefore(now, last_show_ + Scaled(d, g));
        catch_up_ = false;
        catch_counter_ = 0;
    }
    // Each branch leaves target at or after now, so this cannot wrap. When the delay is cut,
    // target has to follow, because last_show_ must hold the time actually given out.
    uint32_t delay = target - now;
    if (delay > shape.delay_limit) {
        delay = shape.cut_to_limit ? shape.delay_limit : 0;
        target = now + delay;
    }
    last_show_ = target;
    last_ts_ = ts;
    return delay;
}

bool PlayoutPacing::ShouldDrop(uint32_t now) {
    const uint32_t since = now - last_delivery_;
    bool drop = false;
    if (backlog_ == Backlog::mild)
        drop = since < 2 * average_delivery_;
    else if (backlog_ == Backlog::heavy || backlog_ == Backlog::severe)
        drop = since < 3 * average_delivery_;
    // A dropped frame leaves last_delivery_ alone, so the gap grows until a frame passes. With an
    // average of 16 ms, a mild backlog drops below 32 ms and a worse one below 48.
    if (!drop) last_delivery_ = now;
    return drop;
}

void PlayoutPacing::UpdateDeliveryTime(uint32_t elapsed) {
    // A running mean with weight 1/16, each term truncated: 32 and a new 48 give 30 + 3 = 33.
    // Times of 2000 ms or more are left out.
    if (elapsed < 2000) average_delivery_ = average_delivery_ * 15 / 16 + elapsed / 16;
}

bool PlayoutPacing::CursorRule(uint32_t now, uint32_t n, uint32_t frame_id, uint32_t& last_id, uint32_t& last_show,
                               uint32_t* delay) {
    const uint32_t d = frame_id - last_id;
    // A refused frame changes no state, so the id distance keeps growing and a frame 100 or more
    // past the last accepted one gets through.
    if (n > 5 && d < 100) return false;
    const double g = n < 5 ? kCursorFactors[n] : 0.8;
    uint32_t wait = 0;
    // The id distance is used as milliseconds. With 2 frames queued, a distance of 50 becomes 45:
    // last show 1000 and now 1020 give a wait of 25.
    if (d < 200 && now - last_show < 200) {
        const uint32_t target = NotBefore(now, last_show + Scaled(d, g));
        wait = target - now;
        last_show = target;
    } else {
        last_show = now;
    }
    last_id = frame_id;
    if (delay != nullptr) *delay = wait;
    return true;
}

bool PlayoutPacing::PaceCursor(uint32_t now, uint32_t n, uint32_t frame_id, uint32_t* delay) {
    return CursorRule(now, n, frame_id, last_cursor_id_, last_cursor_show_, delay);
}

}  // namespace Orrery
