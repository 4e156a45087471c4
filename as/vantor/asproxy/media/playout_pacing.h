// Playout pacing of a receive channel: the clock mappings from RTP time
// stamps and local time to the sender's NTP clock, the two video pacing
// rules (mode 1, the default, and mode 0), the drop rule, the backlog state
// the frame stage reads to skip frames, and the cursor rule; with the small
// serial comparisons that go with them.
//
// Times are 32-bit milliseconds of the media graph's clock, differences taken
// modulo 2^32; RTP time stamps run at 90 kHz; NTP times are 32.32 fixed
// point. The state is guarded by the channel's pacing lock; these functions
// take no lock.
#pragma once

#include <array>
#include <cstdint>

namespace Orrery {

// (a - b) mod 2^16 at most 32768 / above it.
bool seq16_not_before(uint16_t a, uint16_t b);
bool seq16_before(uint16_t a, uint16_t b);
// Bit 15 of (b - a) clear / set.
bool seq16_not_after(uint16_t a, uint16_t b);
// (a - b) mod 2^32 at most 0x80000000 / above it.
bool serial_within(uint32_t a, uint32_t b);
bool serial_beyond(uint32_t a, uint32_t b);
// b - a as signed 32 bits at least 0 / (a - b - 1) mod 2^32 at most 0x7FFFFFFF.
bool serial_not_before(uint32_t a, uint32_t b);
bool serial_after(uint32_t a, uint32_t b);

// An NTP time in milliseconds: (x >> 22) - (x >> 28) - (x >> 29).
uint64_t NtpToMs(uint64_t ntp);

// Maps a millisecond time t to base + ((t - reference) x 2^32) / 1000, the
// difference unsigned (unsigned flag) or signed; a signed result below 0 is
// refused.
struct ClockMapping {
    bool set = false;
    bool unsigned_delta = false;
    uint64_t base = 0;
    uint32_t reference = 0;

    void Set(uint64_t ntp_base, uint32_t t) {
        set = true;
        base = ntp_base;
        reference = t;
    }
    bool Map(uint32_t t, uint64_t* ntp) const;
};

enum class Backlog : uint8_t { none = 0, mild = 1, heavy = 2, severe = 3 };

// Whether the frame stage skips a frame under a backlog. `main`: any backlog
// skips frames that are not references, the severe one every frame (the
// receive channel's gate). `severe_unflagged`: the severe backlog skips only
// frames without the second flag. `after_warmup`: the main gate, but only
// from 1000 ms after the first frame (`since_first`).
enum class BacklogGate : uint8_t { main, severe_unflagged, after_warmup };
bool BacklogSkips(BacklogGate gate, Backlog state, bool reference, bool second_flag, uint32_t since_first);

struct PaceResult {
    uint32_t delay = 0;
    bool has_sender_time = false;
    uint64_t sender_time = 0;  // milliseconds of the sender's clock
};

class PlayoutPacing {
public:
    PlayoutPacing() { Reset(); }

    // Channel start: everything cleared, clock rate 90000, last mode 1.
    void Reset();
    // Channel stop: the clock rate becomes 1000.
    void SetStopped() { clock_rate_ = 1000; }

    PaceResult PaceFrame(uint32_t now, uint32_t rtp_timestamp, uint32_t queue_depth, uint8_t mode);
    bool ShouldDrop(uint32_t now);
    void UpdateDeliveryTime(uint32_t elapsed);
    // False to drop the cursor frame; else `delay` is set.
    bool PaceCursor(uint32_t now, uint32_t queue_depth, uint32_t frame_id, uint32_t* delay);

    // ---- Variants over the same state; the receive channel runs the rules
    // above. Each starts as the rules above do (a first frame only records
    // its time stamp and show time) and reports the sender time alike.
    //
    // Mode 0 with its own factors, a 500 ms late window, backlog from 40
    // and 10 queued frames, early factors 1.1 / 1.2 / 1.5 without the 3000 ms
    // bound, a 300 ms window on the fallback whose severe state needs more
    // than 40 queued frames and a frame over 1 MiB (`frame_size`), delays
    // over 750 ms dropped to 0.
    PaceResult PaceFrameMode0A(uint32_t now, uint32_t rtp_timestamp, uint32_t queue_depth, uint32_t frame_size);
    // Mode 0 with a deeper fallback table (300 / 150 / 100 / 60 frames) and
    // delays over 3000 ms cut to 3000.
    PaceResult PaceFrameMode0B(uint32_t now, uint32_t rtp_timestamp, uint32_t queue_depth);
    // The factor follows how far the frame's sender time runs ahead of the
    // common now; delays at most 300 ms.
    PaceResult PaceFrameCommonClock(uint32_t now, uint32_t rtp_timestamp, uint32_t queue_depth);
    // Show targets kept in common-clock milliseconds; delays of 5000 ms or
    // more are not applied.
    PaceResult PaceFrameMappedTarget(uint32_t now, uint32_t rtp_timestamp, uint32_t queue_depth);
    // Drop when more than 10 frames wait and less than twice the average
    // delivery time passed, or more than 15 and less than three times.
    bool ShouldDropByDepth(uint32_t now, uint32_t queue_depth);
    // The cursor rule on a second pair of fields.
    bool PaceCursorSecond(uint32_t now, uint32_t queue_depth, uint32_t frame_id, uint32_t* delay);
    // max(0, sender time - common now); 0 when either is unknown.
    uint64_t SenderLead(uint32_t now, uint32_t rtp_timestamp) const;

    void SetSenderReport(uint64_t ntp, uint32_t rtp_timestamp, uint32_t now);
    void SetTimeReference(uint64_t ntp, uint32_t now);

    Backlog backlog() const { return backlog_; }
    uint32_t average_delivery() const { return average_delivery_; }
    uint32_t last_show() const { return last_show_; }
    bool catching_up() const { return catch_up_; }
    const ClockMapping& sender_mapping() const { return sender_; }

private:
    bool SenderTime(uint32_t rtp_timestamp, uint64_t* ms) const;
    bool CommonNow(uint32_t now, uint64_t* ms) const;
    uint32_t Mode1(uint32_t now, uint32_t ts, uint32_t n);
    // What the mode-0 rules differ in.
    struct EarlyStep {
        uint32_t below;
        double factor;
    };
    struct FallbackStep {
        uint32_t over;
        double factor;
        Backlog state;
    };
    struct Mode0Shape {
        std::array<double, 10> factors;
        uint32_t late_window;
        uint32_t late_top, late_middle, late_low;  // queue depths of the late backlog states
        bool early_bounded;                         // the wait of an early frame at most 3000 ms
        std::array<EarlyStep, 4> early;             // first step whose bound the earliness is below
        double early_last;
        std::array<FallbackStep, 4> fallback;       // first step whose depth the queue is over
        uint32_t severe_from;                       // fallback: severe from this depth (0: never)
        uint32_t severe_big_over;                   // fallback: severe over this depth for a frame over 1 MiB (0: never)
        uint32_t fallback_window;                   // 0: no window
        uint32_t delay_limit;
        bool cut_to_limit;                          // else a longer delay becomes 0
    };
    static const Mode0Shape kMode0Main, kMode0A, kMode0B;
    uint32_t Mode0(uint32_t now, uint32_t ts, uint32_t n, const PaceResult& sender, const Mode0Shape& shape,
                   uint32_t frame_size);
    // The common start of every video rule: the sender time, and whether the
    // frame is the first (recorded, delay 0).
    static bool CursorRule(uint32_t now, uint32_t n, uint32_t frame_id, uint32_t& last_id, uint32_t& last_show,
                           uint32_t* delay);
    bool StartFrame(uint32_t now, uint32_t rtp_timestamp, PaceResult* result, uint32_t* ts);

    uint32_t clock_rate_ = 90000;
    ClockMapping sender_;
    ClockMapping reference_;
    uint32_t last_ts_ = 0;
    uint32_t last_show_ = 0;
    uint32_t average_delivery_ = 0;
    uint32_t last_delivery_ = 0;
    bool initialized_ = false;
    uint32_t reference_set_time_ = 0;
    uint32_t last_sr_time_ = 0;
    Backlog backlog_ = Backlog::none;
    uint32_t catch_counter_ = 0;
    uint32_t catch_depth_ = 0;
    uint32_t catch_time_ = 0;
    uint32_t catch_lateness_ = 0;
    bool catch_up_ = false;
    uint32_t last_cursor_id_ = 0;
    uint32_t last_cursor_show_ = 0;
    uint32_t second_cursor_id_ = 0;
    uint32_t second_cursor_show_ = 0;
    uint64_t mapped_target_ = 0;  // common-clock milliseconds; 0 while unset
    uint8_t last_mode_ = 1;
    uint32_t mode1_since_ = 0;
};

}  // namespace Orrery
