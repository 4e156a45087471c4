#include "as/vantor/asproxy/media/playout_pacing.h"

#include <algorithm>

namespace Orrery {

bool seq16_not_before(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) <= 32768; }
bool seq16_before(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) > 32768; }
bool seq16_not_after(uint16_t a, uint16_t b) { return (static_cast<uint16_t>(b - a) & 0x8000) == 0; }
bool serial_within(uint32_t a, uint32_t b) { return a - b <= 0x80000000u; }
bool serial_beyond(uint32_t a, uint32_t b) { return a - b > 0x80000000u; }
bool serial_not_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) >= 0; }
bool serial_after(uint32_t a, uint32_t b) { return a - b - 1 <= 0x7FFFFFFFu; }

uint64_t NtpToMs(uint64_t x) { return (x >> 22) - (x >> 28) - (x >> 29); }

bool ClockMapping::Map(uint32_t t, uint64_t* ntp) const {
    if (!set) return false;
    const uint32_t delta = t - reference;
    if (unsigned_delta) {
        *ntp = base + (uint64_t{delta} << 32) / 1000;
        return true;
    }
    const int64_t offset = static_cast<int64_t>(static_cast<int32_t>(delta)) * (int64_t{1} << 32) / 1000;
    if (offset < 0 && static_cast<uint64_t>(-offset) > base) return false;
    *ntp = base + static_cast<uint64_t>(offset);
    return true;
}

namespace {

constexpr double kFactors[10] = {0.9, 0.85, 0.8, 0.75, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2};
constexpr double kCursorFactors[5] = {1.0, 0.95, 0.9, 0.85, 0.8};

double Factor(uint32_t n) { return n < 10 ? kFactors[n] : 0.0; }

// The later of now and `candidate`, modulo 2^32.
uint32_t NotBefore(uint32_t now, uint32_t candidate) { return static_cast<int32_t>(candidate - now) > 0 ? candidate : now; }
uint32_t NotAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) < 0 ? b : a; }
uint32_t Scaled(uint32_t d, double f) { return static_cast<uint32_t>(static_cast<double>(d) * f); }

}  // namespace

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
    sender_.Set(ntp, rtp_timestamp / (clock_rate_ / 1000));
    last_sr_time_ = now;
}

void PlayoutPacing::SetTimeReference(uint64_t ntp, uint32_t now) {
    reference_.Set(ntp, now);
    reference_set_time_ = now;
}

PaceResult PlayoutPacing::PaceFrame(uint32_t now, uint32_t rtp_timestamp, uint32_t n, uint8_t mode) {
    PaceResult result;
    result.has_sender_time = SenderTime(rtp_timestamp, &result.sender_time);
    if (mode != 0 && mode != last_mode_) {
        if (last_mode_ == 0) mode1_since_ = now;
        last_mode_ = mode;
    }
    const uint32_t ts = rtp_timestamp / 90;
    if (!initialized_) {
        last_ts_ = ts;
        last_show_ = now;
        initialized_ = true;
        return result;
    }
    result.delay = mode == 0 ? Mode0(now, ts, n, result) : Mode1(now, ts, n);
    if (mode == 0 && (!result.has_sender_time || now - last_sr_time_ > 20000)) result.has_sender_time = false;
    return result;
}

uint32_t PlayoutPacing::Mode1(uint32_t now, uint32_t ts, uint32_t n) {
    const uint32_t d = ts - last_ts_;
    double f = Factor(n);
    if (now - mode1_since_ < 3000) f = std::max(f, 0.7);
    uint32_t target = now;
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

uint32_t PlayoutPacing::Mode0(uint32_t now, uint32_t ts, uint32_t n, const PaceResult& sender) {
    const uint32_t d = ts - last_ts_;
    double f = Factor(n);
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
    if (use_common && use_sender && (s > c ? s - c : c - s) <= 10000) {
        if (c > s) {
            const uint32_t late = static_cast<uint32_t>(c - s);
            if (d < 300 && now - last_show_ < 300) {
                double g = late > 2000 ? 0.1 : late > 1000 ? 0.5 : late > 500 ? 0.6 : late > 300 ? 0.8 : late > 100 ? 0.9 : 0.95;
                if (catch_up_) g = std::min(g, f);
                target = NotBefore(now, last_show_ + Scaled(d, g));
            }
            auto over50 = [&] { return late > 1000 ? Backlog::heavy : late > 500 ? Backlog::mild : Backlog::none; };
            if (n > 150)
                backlog_ = late > 3000 ? Backlog::severe : over50();
            else if (n > 50)
                backlog_ = over50();
            else if (n > 40)
                backlog_ = late > 500 ? Backlog::mild : Backlog::none;
            else
                backlog_ = Backlog::none;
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
            target = now + std::min<uint32_t>(early, 3000);
            if (d < 500 && now - last_show_ < 500) {
                const double g = early < 100 ? 1.0 : early < 150 ? 1.1 : early < 300 ? 1.2 : early < 500 ? 1.3 : 2.0;
                target = NotAfter(target, NotBefore(now, last_show_ + Scaled(d, g)));
            }
            backlog_ = Backlog::none;
            catch_up_ = false;
            catch_counter_ = 0;
        }
    } else {
        double g = 1.0;
        if (n > 60) {
            g = 0.1;
            backlog_ = n >= 150 ? Backlog::severe : Backlog::heavy;
        } else if (n > 30) {
            g = 0.5;
            backlog_ = Backlog::mild;
        } else {
            g = n > 15 ? 0.8 : n > 10 ? 0.9 : 1.0;
            backlog_ = Backlog::none;
        }
        target = NotBefore(now, last_show_ + Scaled(d, g));
        catch_up_ = false;
        catch_counter_ = 0;
    }
    uint32_t delay = target - now;
    if (delay > 3000) {
        delay = 0;
        target = now;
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
    if (!drop) last_delivery_ = now;
    return drop;
}

void PlayoutPacing::UpdateDeliveryTime(uint32_t elapsed) {
    if (elapsed < 2000) average_delivery_ = average_delivery_ * 15 / 16 + elapsed / 16;
}

bool PlayoutPacing::PaceCursor(uint32_t now, uint32_t n, uint32_t frame_id, uint32_t* delay) {
    const uint32_t d = frame_id - last_cursor_id_;
    if (n > 5 && d < 100) return false;
    const double g = n < 5 ? kCursorFactors[n] : 0.8;
    uint32_t wait = 0;
    if (d < 200 && now - last_cursor_show_ < 200) {
        const uint32_t target = NotBefore(now, last_cursor_show_ + Scaled(d, g));
        wait = target - now;
        last_cursor_show_ = target;
    } else {
        last_cursor_show_ = now;
    }
    last_cursor_id_ = frame_id;
    if (delay != nullptr) *delay = wait;
    return true;
}

}  // namespace Orrery
