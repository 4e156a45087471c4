/*
 * Turns per-frame and per-packet calls into one-second records and condenses the last 30 seconds
 * of them into arrays of summary words. In both collectors OnFrame adds to running sums, and the
 * first frame that arrives a second or more after the window opened closes it, so windows advance
 * only with frames. GetSummary reads the stored records and then clears them, so a record counts
 * in one summary at most. Packet timing is classified apart from those windows, using flags the
 * last OnFrame left behind. ProbeSps keeps no state and finds a picture size through the caller's
 * parser.
 */
#include "orrery/orrery/source/core/quality_stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "compat/clock/clock.h"

namespace Orrery {

namespace {

// SetStreamInfo later overwrites widths and heights but leaves the rates at their positions.
constexpr QualitySizeEntry kInitialSizes[4] = {{320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}};
constexpr int64_t kClassAreas[3] = {320 * 180, 640 * 360, 1280 * 720};  // classes 1..3

uint32_t Now() { return compat::tick_count(); }

// Adding n / 2 first rounds a half up for sums of zero or more: 5 over 2 gives (5 + 1) / 2 = 3.
int64_t RoundedMean(int64_t sum, int64_t n) { return n > 0 ? (sum + n / 2) / n : 0; }

// trunc(sqrt(min(variance, 10000)) + 0.5), 0 for a variance <= 1e-6.
template <typename Get, typename Range>
uint32_t Deviation(const Range& values, Get get) {
    if (values.empty()) return 0;
    double mean = 0;
    for (const auto& v : values) mean += get(v);
    mean /= static_cast<double>(values.size());
    double var = 0;
    for (const auto& v : values) var += (get(v) - mean) * (get(v) - mean);
    // Divided by the full count, so a single record has variance 0. Frame counts 28 and 32 have
    // mean 30 and variance 4, giving 2; the cap limits the result to 100.
    var /= static_cast<double>(values.size());
    if (var <= 1e-6) return 0;
    return static_cast<uint32_t>(std::sqrt(std::min(var, 10000.0)) + 0.5);
}

}  // namespace

CSubjectiveQualityAssess::CSubjectiveQualityAssess() { std::copy(std::begin(kInitialSizes), std::end(kInitialSizes), sizes_); }

void CSubjectiveQualityAssess::SetClassIndex(int32_t i) { classIndex = static_cast<uint32_t>(std::clamp(i, 0, 4)); }

void CSubjectiveQualityAssess::SetStreamInfo(const StreamInfoRecord* record) {
    if (record == nullptr) return;
    // Kept even when the size part below is skipped, because OnFrame reads values[2] from it.
    info_ = *record;
    if (info_.values[1] == 0 || info_.width <= 0 || info_.height <= 0) return;
    int64_t w = info_.width, h = info_.height;
    if (w > 1280 || h > 720) {
        // The cross products compare aspect ratios without division, and the side that is
        // relatively further over is set to its limit. 1920x1200 compares 1382400 with 1536000, so
        // the height becomes 720 and the width 1920 * 720 / 1200 = 1152.
        if (w * 720 > h * 1280) {
            h = h * 1280 / w;
            w = 1280;
        } else {
            w = w * 720 / h;
            h = 720;
        }
    }
    w = std::max<int64_t>(w, 16);
    h = std::max<int64_t>(h, 16);
    int cls = 1;
    int64_t best = INT64_MAX;
    for (int c = 1; c <= 3; ++c) {
        // The nearest area wins and a tie keeps the lower class. 640x480 covers 307200, which is
        // 249600, 76800 and 614400 away from the three areas, so it is class 2.
        const int64_t d = std::llabs(kClassAreas[c - 1] - w * h);
        if (d < best) {
            best = d;
            cls = c;
        }
    }
    // The class's own entry and those above it take the stream size: class 2 fills entries 1 to 3.
    for (int k = cls - 1; k < 4; ++k) {
        sizes_[k].width = static_cast<int32_t>(w);
        sizes_[k].height = static_cast<int32_t>(h);
    }
    // Runs downwards because each entry is half the one above it, which must be written first.
    for (int k = cls - 2; k >= 0; --k) {
        sizes_[k].width = sizes_[k + 1].width / 2;
        sizes_[k].height = sizes_[k + 1].height / 2;
    }
}

void CSubjectiveQualityAssess::ResetWindow(uint32_t now) {
    start_ = now;
    frames_ = 0;
    sum_w_ = sum_h_ = sum_bytes_ = 0;
    sum_q_ = 0;
    max_w_ = max_h_ = 0;
    min_w_ = min_h_ = INT32_MAX;
}

void CSubjectiveQualityAssess::OnFrame(bool isShare, bool useSizes, int32_t width, int32_t height, uint32_t bytes,
                                       int32_t quantiser) {
    const uint32_t now = Now();
    if (!started_) {
        started_ = true;
        ResetWindow(now);
    }
    ++frames_;
    sum_w_ += static_cast<uint64_t>(std::max(width, 0));
    sum_h_ += static_cast<uint64_t>(std::max(height, 0));
    sum_bytes_ += bytes;
    sum_q_ += quantiser;
    max_w_ = std::max(max_w_, width);
    max_h_ = std::max(max_h_, height);
    min_w_ = std::min(min_w_, width);
    min_h_ = std::min(min_h_, height);
    // Unsigned subtraction stays right when the tick count wraps. The frame that closes a window
    // is already in its sums, and the next window starts at this same instant with none.
    const uint32_t elapsed = now - start_;
    if (elapsed < 1000) return;

    const int32_t ref = info_.values[2];
    // A zero reference leaves the smoothed value alone and the first non-zero one is taken whole;
    // later ones weigh one eighth. From 24, a reference of 32 gives (32 + 168) / 8 = 25.
    if (ref != 0) smoothedRef = smoothedRef == 0 ? ref : (ref + 7 * smoothedRef) / 8;
    Second s{};
    s.time = now;
    s.frames = static_cast<int32_t>(frames_);
    s.width = static_cast<int32_t>(RoundedMean(static_cast<int64_t>(sum_w_), frames_));
    s.height = static_cast<int32_t>(RoundedMean(static_cast<int64_t>(sum_h_), frames_));
    // Bits per millisecond equal kbit/s: 125000 bytes in 1000 ms give 1000.
    s.kbps = static_cast<int32_t>(std::min<uint64_t>(sum_bytes_ * 8 / elapsed, INT32_MAX));
    s.quantiser = static_cast<int32_t>(RoundedMean(sum_q_, frames_));
    s.maxWidth = max_w_;
    s.maxHeight = max_h_;
    s.minWidth = min_w_;
    s.minHeight = min_h_;
    // Scores the means of the second, not single frames, and takes the frame count as the rate.
    // The partial scores are written straight into the record.
    const double score =
        SubjectiveScore(isShare, useSizes, classIndex, s.width, s.height, s.frames, s.kbps, s.quantiser, smoothedRef,
                        sizes_, &s.rateScore, &s.resolutionScore, &s.quantiserScore);
    s.score = static_cast<int32_t>(score + 0.5);
    seconds_.push_back(s);
    if (seconds_.size() > kMaxSecondRecords) seconds_.pop_front();
    ResetWindow(now);
}

void CSubjectiveQualityAssess::GetSummary(uint32_t out[kQualitySummaryWords]) {
    if (out == nullptr) return;
    std::fill(out, out + kQualitySummaryWords, 0u);
    const uint32_t now = Now();
    std::vector<Second> recent;
    // Records can be older than the window despite the size limit, since a paused stream closes no
    // seconds and pushes nothing out.
    for (const Second& s : seconds_) {
        if (now - s.time < kStatsWindowMs) recent.push_back(s);
    }
    seconds_.clear();
    if (recent.empty()) return;
    const int64_t n = static_cast<int64_t>(recent.size());
    int64_t sum_q = 0, sum_rs = 0, sum_res = 0, sum_qs = 0, sum_score = 0;
    int32_t max_q = INT32_MIN, min_q = INT32_MAX, max_score = INT32_MIN, min_score = INT32_MAX;
    for (const Second& s : recent) {
        sum_q += s.quantiser;
        sum_rs += s.rateScore;
        sum_res += s.resolutionScore;
        sum_qs += s.quantiserScore;
        sum_score += s.score;
        max_q = std::max(max_q, s.quantiser);
        min_q = std::min(min_q, s.quantiser);
        max_score = std::max(max_score, s.score);
        min_score = std::min(min_score, s.score);
    }
    // Word order: deviation of frames and of kbit/s; quantiser mean, maximum, minimum and
    // deviation; means of the rate, resolution and quantiser scores; then the total score's mean,
    // maximum, minimum and deviation.
    out[0] = Deviation(recent, [](const Second& s) { return double(s.frames); });
    out[1] = Deviation(recent, [](const Second& s) { return double(s.kbps); });
    out[2] = static_cast<uint32_t>(RoundedMean(sum_q, n));
    out[3] = static_cast<uint32_t>(max_q);
    out[4] = static_cast<uint32_t>(min_q);
    out[5] = Deviation(recent, [](const Second& s) { return double(s.quantiser); });
    out[6] = static_cast<uint32_t>(RoundedMean(sum_rs, n));
    out[7] = static_cast<uint32_t>(RoundedMean(sum_res, n));
    out[8] = static_cast<uint32_t>(RoundedMean(sum_qs, n));
    out[9] = static_cast<uint32_t>(RoundedMean(sum_score, n));
    out[10] = static_cast<uint32_t>(max_score);
    out[11] = static_cast<uint32_t>(min_score);
    out[12] = Deviation(recent, [](const Second& s) { return double(s.score); });
}

void CCodecInfoCollection::OnFrame(uint8_t flag0, uint8_t flag1, uint8_t flag2, uint8_t flag3, int32_t a, int32_t b,
                                   int32_t c, uint32_t key) {
    const uint32_t now = Now();
    // Only the latest frame's flags are kept; OnPacketTiming reads flags_[1] and flags_[2].
    flags_[0] = flag0;
    flags_[1] = flag1;
    flags_[2] = flag2;
    flags_[3] = flag3;
    if (!started_) {
        started_ = true;
        start_ = now;
    }
    // Seeding the extremes from the window's first frame lets negative values work, and the reset
    // below need not touch them.
    if (count_ == 0) {
        max_a_ = min_a_ = a;
        max_b_ = min_b_ = b;
    }
    ++count_;
    sum_a_ += a;
    sum_b_ += b;
    sum_c_ += c;
    max_a_ = std::max(max_a_, a);
    min_a_ = std::min(min_a_, a);
    max_b_ = std::max(max_b_, b);
    min_b_ = std::min(min_b_, b);
    if (c > 33) ++over33_;
    // A fifth distinct key is not counted until GetSummary empties the four slots, so the shares
    // there cover counted keys only.
    uint32_t slot = 0;
    while (slot < slots_used_ && histogram_[slot].key != key) ++slot;
    if (slot < slots_used_) {
        ++histogram_[slot].count;
    } else if (slots_used_ < 4) {
        histogram_[slots_used_++] = {key, 1};
    }
    if (now - start_ < 1000) return;
    Second s{};
    s.time = now;
    s.count = count_;
    s.avgA = static_cast<int32_t>(RoundedMean(sum_a_, count_));
    s.avgB = static_cast<int32_t>(RoundedMean(sum_b_, count_));
    s.avgC = static_cast<int32_t>(RoundedMean(sum_c_, count_));
    // 2 of 3 frames above 33 give (200 + 1) / 3 = 67.
    s.percentOver33 = static_cast<int32_t>(RoundedMean(int64_t{over33_} * 100, count_));
    s.maxA = max_a_;
    s.maxB = max_b_;
    s.minA = min_a_;
    s.minB = min_b_;
    seconds_.push_back(s);
    if (seconds_.size() > kMaxSecondRecords) seconds_.pop_front();
    start_ = now;
    count_ = over33_ = 0;
    sum_a_ = sum_b_ = sum_c_ = 0;
}

void CCodecInfoCollection::OnResolution(int32_t width, int32_t height) {
    if (width == 0 || height == 0) return;
    const uint32_t now = Now();
    // resolution_time_ is set when a run begins and not by repeats, so a repeat more than 15
    // seconds after the start restarts the count at 1 even though the size is the same.
    if (width == resolution_width_ && height == resolution_height_ && resolution_count_ > 0 &&
        now - resolution_time_ <= 15000) {
        ++resolution_count_;
        return;
    }
    resolution_width_ = width;
    resolution_height_ = height;
    resolution_time_ = now;
    resolution_count_ = 1;
}

void CCodecInfoCollection::OnPacketTiming(uint32_t count, uint32_t current_ts, uint32_t entry_ts, uint32_t arrival,
                                          uint32_t value2) {
    // Arrival stamps must share the clock of Now() and not lie ahead of it: the age is an unsigned
    // difference, so a later stamp would look very old and be dropped.
    const uint32_t now = Now();
    while (!timing_.empty() && now - timing_.front().arrival > 3000) timing_.pop_front();
    uint32_t interval = 33, offset = 0;
    if (timing_.size() >= 2) {
        uint32_t span;
        if (count != 0 && current_ts != 0) {
            // 90 ticks of the 90 kHz clock make one millisecond.
            offset = (current_ts - timing_.back().timestamp) / 90;
            span = (current_ts - timing_.front().timestamp) / 90;
        } else {
            span = (timing_.back().timestamp - timing_.front().timestamp) / 90;
        }
        // The stored stamps bound one interval fewer than their number, and count adds that many
        // more. With 10 entries, a count of 2 and a span of 330 ms the result is 330 / 11 = 30.
        // The size check above keeps the divisor at 1 or more.
        const uint64_t divisor = timing_.size() + uint64_t{count} - 1;
        const uint32_t raw = static_cast<uint32_t>(span / divisor);
        // With baseInterval at 50 the cap is 50, or 65 when flags_[2] is set.
        const uint32_t cap = static_cast<uint32_t>(baseInterval * (flags_[2] ? 1.3 : 1.0));
        interval = std::min(raw, cap) < 16 ? 15 : std::min(raw, cap);
    }
    timing_.push_back({entry_ts, arrival, value2, count, interval, offset});
    // The entry is stored in every case, but the evaluation runs at most once in 3 seconds; a
    // last_evaluation_ of 0 means none has run.
    if (timing_.size() < 2 || (last_evaluation_ != 0 && now - last_evaluation_ < 3000)) return;
    last_evaluation_ = now;
    const uint64_t n = timing_.size();
    uint64_t sum_offset = 0, sum_value = 0, sum_interval = 0, sum_count = 0, late = 0, long_ = 0;
    for (const TimingEntry& e : timing_) {
        sum_offset += e.offset;
        sum_value += e.value;
        sum_interval += e.interval;
        sum_count += e.count;
        // The limit is truncated: an interval of 33 gives 36, so a value of 37 is late and 36 is
        // not.
        if (e.value > static_cast<uint32_t>(1.1 * e.interval)) ++late;
        if (e.offset > 1000) ++long_;
    }
    last_timing_ = {now,
                    static_cast<uint32_t>(n),
                    0,
                    static_cast<uint32_t>(sum_offset / n),
                    static_cast<uint32_t>(sum_value / n),
                    static_cast<uint32_t>(sum_interval / n),
                    static_cast<uint32_t>(sum_count / n)};
    uint32_t state = 0;
    // Shares are compared by cross-multiplying. With either flag set, 5 late and 7 long entries of
    // 10 give 500 > 400 and 700 > 600, so state 2. Failing that, flags_[2] alone looks only at
    // late entries, while flags_[1] also weighs long offsets.
    const bool f1 = flags_[1] != 0, f2 = flags_[2] != 0;
    if (f1 || f2 != f1) {
        if (late * 100 > 40 * n && long_ * 100 > 60 * n) {
            state = 2;
        } else if (!f1) {
            state = late > 0 ? 1 : 0;
        } else if (long_ * 100 > 80 * n) {
            state = 2;
        } else if (late > 0 || long_ * 100 >= 40 * n) {
            state = 1;
        }
    } else if (late > 0) {
        state = 1;
    }
    // Keeps the highest state reached; nothing in this class lowers it again.
    timingState = std::max(timingState, state);
}

void CCodecInfoCollection::GetSummary(int32_t out[kSummaryWords]) {
    if (out == nullptr) return;
    std::fill(out, out + kSummaryWords, 0);
    const uint32_t now = Now();
    std::vector<Second> recent;
    for (const Second& s : seconds_) {
        if (now - s.time < kStatsWindowMs) recent.push_back(s);
    }
    if (!recent.empty()) {
        const int64_t n = static_cast<int64_t>(recent.size());
        int64_t max_a = 0, max_b = 0;
        // Writes mean, maximum, minimum and deviation to o[0] to o[3], so the calls below must
        // start four words apart.
        auto stats = [&](auto get, int32_t* o) {
            int64_t sum = 0;
            int32_t mx = INT32_MIN, mn = INT32_MAX;
            for (const Second& s : recent) {
                const int32_t v = get(s);
                sum += v;
                mx = std::max(mx, v);
                mn = std::min(mn, v);
            }
            o[0] = static_cast<int32_t>(RoundedMean(sum, n));
            o[1] = mx;
            o[2] = mn;
            o[3] = static_cast<int32_t>(Deviation(recent, [&](const Second& s) { return double(get(s)); }));
        };
        for (const Second& s : recent) {
            max_a += s.maxA;
            max_b += s.maxB;
        }
        out[0] = static_cast<int32_t>(RoundedMean(max_a, n));
        out[1] = static_cast<int32_t>(RoundedMean(max_b, n));
        stats([](const Second& s) { return static_cast<int32_t>(s.count); }, out + 2);
        stats([](const Second& s) { return s.avgC; }, out + 6);
        stats([](const Second& s) { return s.percentOver33; }, out + 10);
    }
    uint64_t total = 0;
    int best = -1;
    // Keys carry no time, so this covers all those counted since the last summary, whatever their
    // age. A tie keeps the key seen first.
    for (uint32_t i = 0; i < slots_used_; ++i) {
        total += histogram_[i].count;
        if (best < 0 || histogram_[i].count > histogram_[best].count) best = static_cast<int>(i);
    }
    if (best >= 0 && total > 0) {
        out[14] = static_cast<int32_t>(histogram_[best].key);
        // Truncated, unlike the rounded shares above: 2 of 3 gives 66.
        out[15] = static_cast<int32_t>(uint64_t{histogram_[best].count} * 100 / total);
    }
    out[16] = pair_[0];
    out[17] = pair_[1];
    seconds_.clear();
    slots_used_ = 0;
    std::fill(std::begin(histogram_), std::end(histogram_), Slot{0, 0});
}

void CCodecInfoCollection::GetTiming(Timing* out) const {
    if (out == nullptr) return;
    *out = last_timing_;
    // The other figures come from the last evaluation alone, while the state is the highest so
    // far.
    out->state = timingState;
}

void ProbeSps(uint8_t* work, ISequenceHeaderParser* decoder, const uint8_t* nal, uint32_t length, int32_t* out_width,
              int32_t* out_height, int32_t* out_type, int32_t* out_profile) {
    int32_t width = 0, height = 0, type = -1, profile = 0;
    if (nal != nullptr && length >= 7) {
        type = nal[0] & 31;
        profile = nal[1];
        if (type == 7 && (profile == 66 || profile == 77 || profile == 100) && work != nullptr && decoder != nullptr) {
            // The SPS ends at the next start code: 00 00 00 01, or 00 00 01
            // after a non-zero byte.
            uint32_t end = length;
            // Starting at 1 makes nal[i - 1] valid, and i + 3 <= length keeps nal[i + 2] in range;
            // the four-byte form needs its own bound.
            for (uint32_t i = 1; i + 3 <= length; ++i) {
                if (nal[i] == 0 && nal[i + 1] == 0) {
                    if (i + 4 <= length && nal[i + 2] == 0 && nal[i + 3] == 1) {
                        end = i;
                        break;
                    }
                    if (nal[i + 2] == 1 && nal[i - 1] != 0) {
                        end = i;
                        break;
                    }
                }
            }
            uint32_t count = 0;
            uint32_t values[3] = {};
            // If either step fails the size stays 0 by 0, but type and profile are still reported.
            if (RemoveEmulationPrevention(work, nal, &count, end) && decoder->ParseSequenceHeader(work, count, values)) {
                width = static_cast<int32_t>(values[0]);
                height = static_cast<int32_t>(values[1]);
            }
        } else {
            // Also reached for a good SPS when work or decoder is null.
            type = -1;
            profile = 0;
        }
    }
    if (out_width) *out_width = width;
    if (out_height) *out_height = height;
    if (out_type) *out_type = type;
    if (out_profile) *out_profile = profile;
}

}  // namespace Orrery
