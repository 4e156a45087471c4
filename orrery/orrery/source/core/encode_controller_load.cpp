// The encode controller's reaction to the machine: the resolution ladder that
// bounds the level by processor load, the processor-load and encode-time
// adaptation (complexity preset, slice threads, QoS level, load shedding),
// and the receiver capability with its byte meter.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orrery/orrery/source/core/encode_controller.h"

namespace Orrery {

namespace {

// The ladder floor is the first rung of at least this size.
constexpr uint32_t ladderMinWidth = 320;
constexpr uint32_t ladderMinHeight = 180;
// At 57600 pixels, this is both the test for the ladder floor and the lower limit on any area
// MemoryBound works with.
constexpr uint32_t kLadderMinArea = ladderMinWidth * ladderMinHeight;
constexpr uint32_t kMonitorMaxAgeMs = 48000;
constexpr uint32_t kMemoryMaxAgeMs = 60000;
constexpr uint32_t kLastLadderMaxAgeMs = 30000;
constexpr int kMaxLadder = 30;

// One factor is widened before the product, so 65536 by 65536 does not wrap to 0 in 32 bits.
uint64_t Area(uint32_t w, uint32_t h) { return uint64_t{w} * h; }

}  // namespace

void active_monitor_t::Reset() {
    pos_ = 0;
    fill_ = 0;
    std::memset(entries_, 0, sizeof(entries_));
}

// Adds a sample to a ring of 24. The over and under flags are fixed against the marks passed with
// the sample, so changing thresholds later does not reclassify older entries.
void active_monitor_t::Push(uint32_t now, int32_t value, int32_t high, int32_t low) {
    // Zero and negative values leave no entry at all, so they neither lower the average nor count
    // in the fractions.
    if (value <= 0) return;
    entries_[pos_] = {now, static_cast<uint32_t>(value), static_cast<uint8_t>(value > high),
                      static_cast<uint8_t>(value < low)};
    pos_ = (pos_ + 1) % 24;
    fill_ = std::min(fill_ + 1, 24);
}

// Walks back from the newest of at most 12 samples. The average is weighted by recency, while the
// two fractions are plain shares of the counted samples. With 60 newest and 40 before it, the
// average is (60 + 32) / 1.8, stored as 51. All three output pointers must be valid.
void active_monitor_t::Evaluate(uint32_t now, int32_t* average, float* over, float* under) const {
    double sum = 0, weights = 0, w = 1.0;
    int counted = 0, overs = 0, unders = 0;
    const int n = std::min(fill_, 12);
    for (int k = 0; k < n; ++k, w *= 0.8) {
        // Adding 48 keeps the left side of the modulo positive; with pos_ at 0 and k at 0 the
        // index is 47 % 24 = 23, the last slot.
        const Entry& e = entries_[(pos_ - 1 - k + 48) % 24];
        // The unsigned difference stays right when the millisecond clock wraps. A skipped entry
        // still uses up its weight step.
        if (now - e.time >= kMonitorMaxAgeMs) continue;
        sum += e.value * w;
        weights += w;
        ++counted;
        overs += e.over;
        unders += e.under;
    }
    // Without this exit the divisions below would divide by zero when the ring is empty or its
    // entries have all aged out.
    if (counted == 0) {
        *average = 0;
        *over = *under = 0;
        return;
    }
    *average = static_cast<int32_t>(sum / weights);
    *over = static_cast<float>(overs) / counted;
    *under = static_cast<float>(unders) / counted;
}

// Sets the marks for the processor monitor and the limit that OnEncodeTime treats as overload. A
// limited peer gets the low marks of type 1 even when the type is 3, but keeps a limit of 45
// instead of 35.
void CEncodeController::LoadThresholds(int32_t type, const EncodeConfig& config) {
    if (type == 1 || config.peerLimited) {
        cpu_high_ = 45;
        cpu_low_ = 20;
        cpuLimit = type == 1 ? 35 : 45;
    } else if (type == 3) {
        cpu_high_ = 65;
        cpu_low_ = 35;
        cpuLimit = 45;
    } else {
        cpu_high_ = 55;
        cpu_low_ = 30;
        cpuLimit = 55;
    }
    // These were measured against the former marks, so they start again from zero until the next
    // Evaluate.
    cpuAverage = 0;
    overFraction = underFraction = 0;
}

// Fills presets_ from the set bits of the mask, here 0, 1 and 2, and starts at the highest index.
// It has to run before ComplexityFor, whose clamp needs at least one preset.
int32_t CEncodeController::InitComplexityLevels(uint32_t flag) {
    (void)flag;  // both forms use the same preset mask
    constexpr uint8_t kPresetMask = 7;
    preset_count_ = 0;
    for (uint8_t bit = 0; bit < 8 && preset_count_ < 3; ++bit) {
        if (kPresetMask & (1u << bit)) presets_[preset_count_++] = bit;
    }
    slowMs = 33;
    overMs = 28;
    busyMs = 18;
    underMs = 23;
    maxIndex = complexityIndex = preset_count_ - 1;
    return maxIndex;
}

// Picks the levels that processor load may step between: the top of each group, plus a midpoint
// where the gap is wide enough. Group tops 3 and 7 with qualifying midpoints give the ladder 1, 3,
// 5, 7. Position and cap start at the last rung, then the position is lowered by MemoryBound.
void CEncodeController::BuildLadder() {
    ladder.clear();
    // With no tables the ladder is marked unusable by positions of -1, which GetLadderResolution
    // checks for before indexing.
    if (base_.empty() || groupTop.empty()) {
        ladderPos = ladderLast = ladderCap = -1;
        ladderFloor = 0;
        ladderLevel = -1;
        return;
    }
    const int32_t groups = groupCount;
    int32_t g = 0;
    while (g < groups && groupTop[g] < maxLevel) ++g;
    // The group that contains maxLevel is taken whole, so the last rung can lie above maxLevel;
    // OnCpuReport takes the minimum again when it sets levelCap.
    const int32_t last_group = std::min(g, groups - 1);
    // Compares the frame rates of the two levels' top layers, so a midpoint that would not change
    // the rate is left out unless isShare is set.
    auto rate_differs = [&](int32_t a, int32_t b) {
        const EncodeLevel& la = base_[a];
        const EncodeLevel& lb = base_[b];
        return std::fabs(la.frameRate[std::min<uint32_t>(la.layerCount, 5) - 1] -
                         lb.frameRate[std::min<uint32_t>(lb.layerCount, 5) - 1]) >= 1e-6;
    };
    // A table of more groups than the ladder holds keeps its lowest entries
    // and, in the last one, the highest level reached.
    auto push = [&](int32_t level) {
        if (static_cast<int>(ladder.size()) < kMaxLadder) {
            ladder.push_back(level);
        } else {
            ladder.back() = level;
        }
    };
    const int32_t a = groupTop[0];
    if (a > 0 && (isShare || rate_differs(a / 2, a))) push(a / 2);
    push(a);
    for (int32_t j = 1; j <= last_group; ++j) {
        const int32_t d = groupTop[j];
        // Neighbouring levels have nothing between them, so a midpoint needs a gap of at least 2.
        if (d - ladder.back() > 1) {
            const int32_t mid = (d + groupTop[j - 1]) / 2;
            if (isShare || rate_differs(mid, d)) push(mid);
        }
        push(d);
    }
    const int32_t last = static_cast<int32_t>(ladder.size()) - 1;
    // If no rung reaches the minimum area, the floor stays at the last rung and the ladder cannot
    // be descended.
    ladderFloor = last;
    for (int32_t p = 0; p <= last; ++p) {
        const Resolution r = ResolutionOf(ladder[p]);
        if (Area(r.width, r.height) >= kLadderMinArea) {
            ladderFloor = p;
            break;
        }
    }
    ladderLast = ladderCap = ladderPos = last;
    ladderPos = std::min(ladderPos, MemoryBound());
    ladderLevel = ladder[ladderPos];
}

// Finds the first rung at or above the wanted level and makes it the new cap. On the ladder 1, 3,
// 5, 7 with the floor at 0, level 4 selects rung 2, which is level 5. An empty ladder imposes no
// bound.
int32_t CEncodeController::LadderLevelFor(int32_t level) {
    if (ladder.empty()) return level;
    int32_t p = ladderFloor;
    while (p <= ladderLast && ladder[p] < level) ++p;
    ladderCap = ladderPos = std::min(std::max(ladderFloor, p), ladderLast);
    // Only the position is lowered by memory; the cap stays where it is, so later reports of state
    // 0 can climb back to it.
    ladderPos = std::min(ladderPos, MemoryBound());
    return ladder[ladderPos];
}

// Returns the highest rung whose area stays within a remembered size. The sources rank as: a
// preset minResolution, then recent overload records while the average load is above 75, then the
// last ladder size held below its cap. With none of them there is no bound beyond ladderLast.
int32_t CEncodeController::MemoryBound() {
    const uint32_t now = Now();
    bool have_memory = false;
    Resolution best{};
    if (!memory_.empty() && !base_.empty() && maxLevel >= 0 && cpuAverage > 75) {
        for (const MemoryRecord& r : memory_) {
            if (now - r.time >= kMemoryMaxAgeMs) continue;
            // Only records that shrank in both dimensions tell something about a size the machine
            // could bear.
            if (!(r.toWidth < r.fromWidth && r.toHeight < r.fromHeight)) continue;
            const Resolution to{static_cast<uint32_t>(r.toWidth), static_cast<uint32_t>(r.toHeight)};
            // The smallest remembered target wins, but it must be smaller in both width and height
            // to replace the current one.
            if (!have_memory || (to.width < best.width && to.height < best.height)) {
                best = to;
                have_memory = true;
            }
        }
    }
    uint64_t e;
    if (minResolution.width != 0 || minResolution.height != 0) {
        e = std::max(Area(minResolution.width, minResolution.height), uint64_t{kLadderMinArea});
        // The preset size is used up by a single call, so whichever of BuildLadder or
        // LadderLevelFor runs next consumes it.
        minResolution = {};
    } else if (have_memory) {
        e = std::max(Area(best.width, best.height), uint64_t{kLadderMinArea});
    } else if (last_ladder_time_ != 0 && now - last_ladder_time_ < kLastLadderMaxAgeMs) {
        e = std::max(Area(last_ladder_resolution_.width, last_ladder_resolution_.height), uint64_t{kLadderMinArea});
    } else {
        return ladderLast;
    }
    // The first rung over the area ends the search and the one before it is returned. For 640x360
    // on rungs of 320x180, 640x360 and 960x540 that is the middle one. The floor still wins when
    // even it is too large.
    for (int32_t p = ladderFloor; p <= ladderLast; ++p) {
        const Resolution r = ResolutionOf(ladder[p]);
        if (Area(r.width, r.height) > e) return std::min(std::max(ladderFloor, p - 1), ladderLast);
    }
    return ladderLast;
}

// Counts the shifts needed to reach 1, so 10 gives 3; both 0 and 1 give 0.
int32_t CEncodeController::Log2Floor(uint32_t a) {
    int32_t n = 0;
    while (a > 1) {
        a >>= 1;
        ++n;
    }
    return n;
}

// Rounds up to a multiple of alignment_: 100 with an alignment of 16 gives 112. The 64-bit sum
// keeps values near the 32-bit limit from wrapping, and an alignment of 0 leaves the value alone.
uint64_t CEncodeController::AlignUp(uint32_t a) const {
    if (alignment_ == 0) return a;
    return (uint64_t{a} + alignment_ - 1) / alignment_ * alignment_;
}

// Rounds the root to the nearest integer, so 13 gives 4, and caps the result at 100. The negated
// comparison also sends NaN to 0.
int32_t CEncodeController::BoundedSqrt(double x) {
    if (!(x > 1e-6)) return 0;
    return static_cast<int32_t>(std::trunc(std::sqrt(std::min(x, 10000.0)) + 0.5));
}

// Scales the step with the distance to the cap. From level 2 with a cap of 9 the span is 8, its
// logarithm 3, and the step 4; with a cap of 5 the span is 4 and the step 2. It stays at 1 when b
// equals a or a + 1, or when the cap is already reached.
int32_t CEncodeController::ClimbStep(int32_t a, int32_t b, int32_t c) const {
    const int32_t d = std::min(levelCap, c);
    if (b == a || b == a + 1 || a >= d) return 1;
    const double span = static_cast<double>(d) - a + 1;
    const int32_t e = static_cast<int32_t>(std::trunc(std::log2(span) + 0.5)) - 1;
    const int32_t step = e <= 0 ? 1 : (e >= 2 ? 4 : (1 << e));
    return std::clamp(step, 1, 4);
}

// Searches down from the top, so the first match is the highest level that fits both dimensions.
// Level 0 is also the answer when nothing fits, so callers cannot take the result as proof of a
// fit.
int32_t CEncodeController::LevelFittingSize(int32_t max_level, uint32_t width, uint32_t height) const {
    for (int32_t l = std::min(max_level, Count() - 1); l >= 0; --l) {
        const Resolution r = ResolutionOf(l);
        if (r.width <= width && r.height <= height) return l;
    }
    return 0;
}

// Keeps the largest area met so far. An equal area counts as largest too, so largestSeen stays 1
// while the size repeats.
void CEncodeController::NoteLargest(int32_t level) {
    const Resolution r = ResolutionOf(level);
    if (Area(r.width, r.height) >= Area(largestWidth, largestHeight)) {
        largestWidth = r.width;
        largestHeight = r.height;
        largestSeen = 1;
    } else {
        largestSeen = 0;
    }
}

// Gives 0 by 0 while there is no valid rung or level. Either pointer may be null.
void CEncodeController::GetLadderResolution(uint32_t* out_width, uint32_t* out_height) const {
    Resolution r{};
    if (maxLevel >= 0 && captureLevel >= 0 && ladderPos >= 0 && ladderPos < static_cast<int32_t>(ladder.size())) {
        r = ResolutionOf(ladder[ladderPos]);
    }
    if (out_width) *out_width = r.width;
    if (out_height) *out_height = r.height;
}

// Leaves a starting size for the next MemoryBound call to consume. Other types leave any pending
// size in place.
void CEncodeController::SetMinResolutionForType(int32_t type) {
    if (type == 0 || type == 1) {
        minResolution = {320, 180};
    } else if (type >= 2 && type <= 4) {
        minResolution = {640, 360};
    }
}

void CEncodeController::ResetBucket() {
    bucket_.level = 0;
    bucket_.last_time = 0;
}

// Feeds the load monitors, then moves the ladder by at most one rung per report: down for state 2,
// up for state 0. State 1 leaves the ladder alone. A move re-derives the level cap and target, and
// an overload is remembered for MemoryBound.
void CEncodeController::OnCpuReport(const CpuReport& report) {
    const uint32_t now = Now();
    cpu_report_ = report;
    // Thresholds load once, on the first report with a nonzero type, and before the push so that
    // this sample is already judged by them.
    if (!thresholdsLoaded && report.type != 0) {
        LoadThresholds(report.type, config_);
        thresholdsLoaded = 1;
    }
    cpu_monitor_.Push(now, report.cpuTotal, cpu_high_, cpu_low_);
    cpu_monitor_.Evaluate(now, &cpuAverage, &overFraction, &underFraction);
    // This is the share of the total load that cpuSelf makes up: 15 of 60 gives 25, which counts
    // as under the mark of 30. A total of 0 is taken as 100, and the 64-bit product avoids
    // overflow.
    const int64_t share = report.cpuTotal == 0 ? 100 : int64_t{report.cpuSelf} * 100 / report.cpuTotal;
    own_monitor_.Push(now, static_cast<int32_t>(std::clamp<int64_t>(share, INT32_MIN, INT32_MAX)), 50, 30);

    if (maxLevel < 0 || captureLevel < 0 || ladder.empty()) return;
    if (report.state != 1) {
        int32_t p = ladderFloor;
        while (p <= ladderLast && ladder[p] < currentLevel) ++p;
        const int32_t end = p < ladderLast ? p : ladderLast;
        int32_t f;
        if (report.state == 2) {
            // The step down starts from the rung of the level in use if that is lower than the
            // ladder position; otherwise the first steps would not change the encoded size.
            f = std::min(end, ladderPos) - 1;
            if (mode_ == 0 && cpuAverage < 90) {
                int32_t a2;
                float o2, u2;
                own_monitor_.Evaluate(now, &a2, &o2, &u2);
                const int32_t clamped = std::min(std::max(ladderFloor, f), ladderCap);
                const Resolution at = ResolutionOf(ladder[ladderPos]);
                const Resolution to = ResolutionOf(ladder[clamped]);
                // When the encoder's own share of the load is mostly small, shrinking below
                // 640x360 would relieve little, so the position stays at or above that size. The
                // exception ends once the average load reaches 90.
                if (((a2 < 10 && u2 > 0.3f) || u2 > 0.6f) && at.width >= 640 && at.height >= 360 &&
                    to.width < 640 && to.height < 360) {
                    f = std::min(end, ladderPos);
                }
            }
        } else if (report.state == 0) {
            f = ladderPos + 1;
        } else {
            f = ladderPos;
        }
        // The cap is applied last, so it wins over the floor if the two ever conflict.
        const int32_t n = std::min(std::max(ladderFloor, f), ladderCap);
        const bool moved = n != ladderPos;
        if (moved) {
            ladderPos = n;
            ladderLevel = ladder[n];
            levelCap = std::min({ladderLevel, captureLevel, maxLevel});
            targetLevel = Damp(currentLevel, currentLevel, currentLevel, now);
            ApplyTarget();
        }
        if (mode_ == 1) {
            qosZeroWanted = (report.state != 0) || (moved ? ladderLast - 3 < n : ladderPos != ladderLast);
            const uint8_t old = qosZero;
            // A pending request from OnEncodeTime keeps the zero level on even when the ladder no
            // longer asks for it.
            qosZero = (qosZeroWanted || qosPending) ? 1 : 0;
            if (qosZero != old) dirty = 1;
        }
        if (report.state == 2) {
            const Resolution from = ResolutionOf(std::min(captureLevel, maxLevel));
            if (Area(from.width, from.height) >= kLadderMinArea) {
                const Resolution to = ResolutionOf(ladder[ladderPos]);
                // There is one record per source size, so a repeated overload updates the target
                // and time instead of adding an entry.
                auto it = std::find_if(memory_.begin(), memory_.end(), [&](const MemoryRecord& r) {
                    return r.fromWidth == static_cast<int32_t>(from.width) &&
                           r.fromHeight == static_cast<int32_t>(from.height);
                });
                if (it == memory_.end()) {
                    memory_.push_back({static_cast<int32_t>(from.width), static_cast<int32_t>(from.height),
                                       static_cast<int32_t>(to.width), static_cast<int32_t>(to.height), now});
                } else {
                    it->toWidth = static_cast<int32_t>(to.width);
                    it->toHeight = static_cast<int32_t>(to.height);
                    it->time = now;
                }
            }
        }
    }
    // While the ladder is held below its cap, each report renews this size and time; back at the
    // cap they are cleared, so MemoryBound no longer applies them.
    if (ladderPos < ladderCap) {
        last_ladder_resolution_ = ResolutionOf(ladder[ladderPos]);
        last_ladder_time_ = now;
    } else {
        last_ladder_resolution_ = {};
        last_ladder_time_ = 0;
    }
}

// True only when the level has reached its cap and no layer is trimmed. OnEncodeTime requires this
// for the QoS boost.
bool CEncodeController::AtTop() const {
    if (currentLevel != levelCap || !ValidLevel(currentLevel)) return false;
    const uint32_t n = std::min<uint32_t>(base_[currentLevel].layerCount, kMaxEncodeLayers);
    for (uint32_t i = 0; i < n; ++i) {
        if (trim[i] > 0) return false;
    }
    return true;
}

// Collects frame times and evaluates them at most once a second. Runs of overloaded or underloaded
// evaluations form a verdict, and at most one step of adaptation follows, with more than five
// seconds between changes so that each can show its effect.
void CEncodeController::OnEncodeTime(uint32_t ms) {
    const uint32_t now = Now();
    // The first call only starts the clock; its time is not counted as a sample.
    if (!encode_time_started_) {
        encode_time_started_ = 1;
        lastEvaluation = now;
        return;
    }
    ++samples_;
    totalMs += ms;
    if (ms > slowMs) ++slowCount;
    if (ms > busyMs) ++busyCount;
    if (now - lastEvaluation < 1000) return;

    const Resolution r = ResolutionOf(currentLevel);
    const uint64_t area = Area(r.width, r.height);
    int32_t v, w;
    if (mode_ == 1) {
        v = w = 4;
    } else if (r.width <= 1280 && r.height <= 720) {
        v = w = 8;
    } else {
        v = 7;
        w = 8;
    }
    const uint32_t B = busyCount * 100 / samples_;
    const uint32_t S = slowCount * 100 / samples_;
    const uint32_t A = totalMs / samples_;
    // This mark sits below the limit, for example 44 for a limit of 55, which leaves a band where
    // the load is neither over nor under.
    const int32_t busy_mark = static_cast<int32_t>(0.8 * cpuLimit);
    const bool overloaded = A > overMs || S > 20 || cpuAverage > cpuLimit || cpu_report_.state == 2;
    const bool underloaded = A < underMs && B < 20 && cpuAverage < busy_mark;
    if (overloaded) {
        ++overCount;
        underCount = 0;
    } else if (underloaded) {
        ++underCount;
        overCount = 0;
    } else {
        // An evaluation in the band between breaks both runs; an average of 25 ms with low load
        // and few slow frames is such a case.
        overCount = underCount = 0;
    }
    time_monitor_.Push(now, static_cast<int32_t>(std::min<uint32_t>(A, INT32_MAX)), static_cast<int32_t>(slowMs),
                       static_cast<int32_t>(busyMs));
    int32_t unused_avg;
    float unused_over, unused_under;
    time_monitor_.Evaluate(now, &unused_avg, &unused_over, &unused_under);

    // Verdict 0 means at least 6 overloaded evaluations in a row, 1 means at least 11 underloaded
    // ones, and 2 means no decision yet. Reacting to overload is thus quicker than recovering.
    const uint8_t verdict = overCount >= 6 ? 0 : underCount <= 10 ? 2 : 1;
    const int32_t old_index = complexityIndex, old_threads = threads_;
    const uint8_t old_boost = qos_boost_, old_zero = qosZero;
    const uint32_t old_shed = shedBits;
    if (now - lastChangeTime > 5000) {
        const int32_t base = cpu_report_.baseThreads;
        // F is the most threads allowed: twice the base count, bounded by w. For a small picture
        // outside mode 1, a base of 3 allows 6 and a base of 5 allows 8.
        const int32_t F = 2 * base < v ? 2 * base : w;
        const bool at_top = AtTop();
        if (verdict == 1) {
            const bool busy = cpuAverage >= busy_mark;
            // Recovery undoes shedding first, then the pending zero QoS, then extra threads, and
            // only then raises the preset. The index is raised before its bit is cleared,
            // mirroring the overload path, which sets the bit and then lowers the index.
            if (cpuAverage <= 51 && shedIndex <= 1) {
                ++shedIndex;
                shedBits &= ~(1u << shedIndex);
                qos_boost_ = qos_boost_ && at_top;
            } else if (qosPending) {
                qosPending = 0;
                qosZero = qosZeroWanted;
                qos_boost_ = qos_boost_ && at_top;
            } else if (base < threads_) {
                threads_ = std::min(std::max(base, threads_ - 2), F);
                qos_boost_ = qos_boost_ && at_top;
            } else if (!busy && complexityIndex < maxIndex) {
                ++complexityIndex;
                qos_boost_ = qos_boost_ && at_top;
            } else if (!busy && complexityIndex == maxIndex) {
                // The boost is the last gain, given only with the highest preset in use and the
                // level untrimmed at its cap.
                qos_boost_ = at_top ? 1 : 0;
            } else {
                qos_boost_ = qos_boost_ && at_top;
            }
        } else if (verdict == 2) {
            qos_boost_ = qos_boost_ && at_top;
        } else {
            const bool busy = cpu_report_.state == 2 || cpuAverage >= busy_mark;
            // Overload gives up the preset first, then the boost, then extra threads if the
            // processor is over its limit. Only after these come zero QoS, shedding or more
            // threads.
            if (complexityIndex > minIndex) {
                --complexityIndex;
            } else if (qos_boost_) {
                qos_boost_ = 0;
            } else if (cpuAverage > cpuLimit && threads_ > base) {
                threads_ = std::min(std::max(base, threads_ - 2), F);
            } else if (complexityIndex != minIndex || qosPending || (mode_ != 1 && area < 129600)) {
                if (busy) {
                    // A busy processor would gain nothing from more threads, so work is shed
                    // instead, one bit per step and only for larger pictures.
                    if (cpuAverage >= 66 && shedIndex >= 0 && shedIndex < 32 && area >= 129600) {
                        shedBits |= 1u << shedIndex;
                        --shedIndex;
                    }
                } else if (threads_ < F) {
                    // Here the frames are slow but the processor has room, so two threads are
                    // added. A count of 0 starts from the base: with a base of 2 the result is 4.
                    const int32_t rr = threads_ != 0 ? threads_ : base;
                    threads_ = std::min(std::max(base, rr + 2), F);
                }
            } else {
                // Setting this flag also opens the branch above, so a later overload moves on to
                // shedding or adding threads.
                qosPending = 1;
                qosZero = 1;
            }
        }
        complexityIndex = std::min(std::max(complexityIndex, minIndex), maxIndex);
    }
    // Any change marks the configuration dirty and restarts the five-second hold.
    if (complexityIndex != old_index || threads_ != old_threads || qos_boost_ != old_boost || qosZero != old_zero ||
        shedBits != old_shed) {
        dirty = 1;
        lastChangeTime = now;
    }
    samples_ = totalMs = slowCount = busyCount = 0;
    verdict_ = verdict;
    lastEvaluation = now;
}

// Gives the adapted preset, except in mode 1 with a type of at most 1, where the lowest permitted
// one is used if the gate is off or the layer falls in the low scope. Low latency combined with
// the fixed rate gate cancels that exception.
uint32_t CEncodeController::ComplexityFor(int layer, uint32_t width, uint32_t height) const {
    const bool low_scope = lowComplexityMode == 1 && ((fixedRateGate == 0 && config_.lowLatency == 0 && layer == 0) ||
                                                      (lowComplexityScope == 1 && Area(width, height) <= 76800));
    if (mode_ == 1 && cpu_report_.type <= 1 && !(config_.lowLatency && fixedRateGate) &&
        (complexityGate == 0 || low_scope)) {
        return presets_[minIndex];
    }
    return presets_[std::clamp(complexityIndex, 0, preset_count_ - 1)];
}

// Zero takes precedence over the boost, so the order of the tests matters.
uint32_t CEncodeController::QosLevel() const { return qosZero ? 0 : qos_boost_ ? 2 : 1; }

// Finds the highest level at or below the given one whose top layer fits the receiver. Level 0 is
// returned even when it does not fit.
int32_t CEncodeController::CapabilityBound(int32_t level) const {
    if (!capability_.enabled) return level;
    // Five percent is held back: a maximum of 2000 leaves 1900. The size limits are counted in
    // macroblocks of 16 pixels, so 40 of them allow a width of 640.
    const uint64_t cap = static_cast<uint64_t>(0.95 * capability_.maxBitrate);
    for (int32_t l = std::min(level, Count() - 1); l >= 0; --l) {
        const EncodeLevel& e = work_[l];
        const uint32_t top = std::min<uint32_t>(e.layerCount, kMaxEncodeLayers) - 1;
        if (e.bitrate[top] <= cap && e.width[top] <= 16u * capability_.maxMbWidth &&
            e.height[top] <= 16u * capability_.maxMbHeight) {
            return l;
        }
    }
    return 0;
}

// Reports 100 while the capability is off or the meter has not yet finished its first window,
// which passPercent marks with -1.
int32_t CEncodeController::CapabilityPass() const {
    return capability_.enabled && passPercent >= 0 ? passPercent : 100;
}

// Stores the receiver's limits and chooses the level again. Switching the capability on or off
// discards the meter's history, since measurements from before do not describe the new state.
void CEncodeController::SetCapability(const EncodeCapability& record) {
    const uint32_t now = Now();
    const bool was = capability_.enabled != 0, is = record.enabled != 0;
    if (was != is) {
        passPercent = -1;
        ResetBucket();
        meterTotal = meterPassed = meterStart = 0;
        rings_[2].Clear();
    }
    bool trim_changed = false;
    if (!was && is) {
        // This must be taken before the record is replaced: the same trims are tested under the
        // old and the new limits, and only a fit lost through the new ones leads to more trimming.
        const bool fitted = levelCap >= 0 && Fits(levelCap, trim);
        capability_ = record;
        if (ValidLevel(levelCap)) {
            const int top = static_cast<int>(std::min<uint32_t>(base_[levelCap].layerCount, kMaxEncodeLayers)) - 1;
            if (trim[top] < 2 && fitted && !Fits(levelCap, trim)) {
                int8_t trial[kMaxEncodeLayers];
                std::memcpy(trial, trim, sizeof(trim));
                // Tries one more trim of the top layer at a time until the level fits. The count
                // may run to 3 in the trial, but the stored value stops at 2 whether or not that
                // fits.
                while (trial[top] <= 2) {
                    ++trial[top];
                    if (Fits(levelCap, trial)) break;
                }
                const int8_t v = std::min<int8_t>(trial[top], 2);
                if (v != trim[top]) {
                    trim[top] = v;
                    RederiveWorking();
                    trim_changed = true;
                }
            }
        }
    } else {
        capability_ = record;
    }
    // A rate of 0 stops the byte meter, because OnFrameEncoded returns at once for it.
    bucket_.SetRate(is ? capability_.maxBitrate : 0);
    if (levelCap >= 0 && !base_.empty()) {
        StampTimes(now);
        int32_t l = BandwidthLevel();
        targetLevel = l;
        const bool changed = UpdateTrims(currentLevel, targetLevel);
        // New trims can change which level the bandwidth allows, so it is looked up again before
        // damping.
        if (changed) l = BandwidthLevel();
        targetLevel = Damp(currentLevel, targetLevel, l, now);
        if (trim_changed || changed || targetLevel != currentLevel) {
            currentLevel = targetLevel;
            dirty = 1;
        }
    }
}

// Runs each frame through the bucket and keeps total and passed bytes for windows of just over a
// second. The recent windows, weighted by recency, give the percentage that CapabilityPass
// reports.
void CEncodeController::OnFrameEncoded(uint32_t bytes) {
    if (bucket_.rate == 0) return;
    const uint32_t now = Now();
    if (meterStart == 0) meterStart = now;
    // A true result from Offer means the frame is not counted as passed; its bytes still enter the
    // total.
    if (!bucket_.Offer(now, bytes)) meterPassed += bytes;
    meterTotal += bytes;
    if (now - meterStart <= 1000) return;
    rings_[2].Append({meterTotal, meterPassed, now - meterStart, now});
    meterTotal = meterPassed = 0;
    meterStart = now;
    double passed = 0, total = 0;
    const DeliveryRing& ring = rings_[2];
    for (int k = 0; k < ring.fill; ++k) {
        const DeliveryEntry& e = ring.entries[(ring.pos - 1 - k + 2 * kRingSize) % kRingSize];
        // The entries are read newest first, so the first one older than three seconds ends the
        // loop.
        if (now - e.time > 3000) break;
        passed += e.delivered * recencyWeights[k];
        total += e.sent * recencyWeights[k];
    }
    // With practically nothing sent there is no ratio to form, and the result is a full pass.
    passPercent = total < 1e-6 ? 100 : static_cast<int32_t>(passed / total * 100);
}

}  // namespace Orrery
