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

constexpr uint32_t kLadderMinArea = 320 * 180;
constexpr uint32_t kMonitorMaxAgeMs = 48000;
constexpr uint32_t kMemoryMaxAgeMs = 60000;
constexpr uint32_t kLastLadderMaxAgeMs = 30000;
constexpr int kMaxLadder = 30;

uint64_t Area(uint32_t w, uint32_t h) { return uint64_t{w} * h; }

}  // namespace

void active_monitor_t::Reset() {
    pos_ = 0;
    fill_ = 0;
    std::memset(entries_, 0, sizeof(entries_));
}

void active_monitor_t::Push(uint32_t now, int32_t value, int32_t high, int32_t low) {
    if (value <= 0) return;
    entries_[pos_] = {now, static_cast<uint32_t>(value), static_cast<uint8_t>(value > high),
                      static_cast<uint8_t>(value < low)};
    pos_ = (pos_ + 1) % 24;
    fill_ = std::min(fill_ + 1, 24);
}

void active_monitor_t::Evaluate(uint32_t now, int32_t* average, float* over, float* under) const {
    double sum = 0, weights = 0, w = 1.0;
    int counted = 0, overs = 0, unders = 0;
    const int n = std::min(fill_, 12);
    for (int k = 0; k < n; ++k, w *= 0.8) {
        const Entry& e = entries_[(pos_ - 1 - k + 48) % 24];
        if (now - e.time >= kMonitorMaxAgeMs) continue;
        sum += e.value * w;
        weights += w;
        ++counted;
        overs += e.over;
        unders += e.under;
    }
    if (counted == 0) {
        *average = 0;
        *over = *under = 0;
        return;
    }
    *average = static_cast<int32_t>(sum / weights);
    *over = static_cast<float>(overs) / counted;
    *under = static_cast<float>(unders) / counted;
}

void CEncodeController::LoadThresholds(int32_t type, const EncodeConfig& config) {
    if (type == 1 || config.peerLimited) {
        cpu_high_ = 45;
        cpu_low_ = 20;
        cpu_limit_ = type == 1 ? 35 : 45;
    } else if (type == 3) {
        cpu_high_ = 65;
        cpu_low_ = 35;
        cpu_limit_ = 45;
    } else {
        cpu_high_ = 55;
        cpu_low_ = 30;
        cpu_limit_ = 55;
    }
    cpu_average_ = 0;
    over_fraction_ = under_fraction_ = 0;
}

int32_t CEncodeController::InitComplexityLevels(uint32_t flag) {
    (void)flag;  // both forms use the same preset mask
    constexpr uint8_t kPresetMask = 7;
    preset_count_ = 0;
    for (uint8_t bit = 0; bit < 8 && preset_count_ < 3; ++bit) {
        if (kPresetMask & (1u << bit)) presets_[preset_count_++] = bit;
    }
    slow_ms_ = 33;
    over_ms_ = 28;
    busy_ms_ = 18;
    under_ms_ = 23;
    max_index_ = complexity_index_ = preset_count_ - 1;
    return max_index_;
}

void CEncodeController::BuildLadder() {
    ladder_.clear();
    if (base_.empty() || group_top_.empty()) {
        ladder_pos_ = ladder_last_ = ladder_cap_ = -1;
        ladder_floor_ = 0;
        ladder_level_ = -1;
        return;
    }
    const int32_t groups = static_cast<int32_t>(group_top_.size());
    int32_t g = 0;
    while (g < groups && group_top_[g] < max_level_) ++g;
    const int32_t last_group = std::min(g, groups - 1);
    auto rate_differs = [&](int32_t a, int32_t b) {
        const EncodeLevel& la = base_[a];
        const EncodeLevel& lb = base_[b];
        return std::fabs(la.frameRate[std::min<uint32_t>(la.layerCount, 5) - 1] -
                         lb.frameRate[std::min<uint32_t>(lb.layerCount, 5) - 1]) >= 1e-6;
    };
    // A table of more groups than the ladder holds keeps its lowest entries
    // and, in the last one, the highest level reached.
    auto push = [&](int32_t level) {
        if (static_cast<int>(ladder_.size()) < kMaxLadder) {
            ladder_.push_back(level);
        } else {
            ladder_.back() = level;
        }
    };
    const int32_t a = group_top_[0];
    if (a > 0 && (is_share_ || rate_differs(a / 2, a))) push(a / 2);
    push(a);
    for (int32_t j = 1; j <= last_group; ++j) {
        const int32_t d = group_top_[j];
        if (d - ladder_.back() > 1) {
            const int32_t mid = (d + group_top_[j - 1]) / 2;
            if (is_share_ || rate_differs(mid, d)) push(mid);
        }
        push(d);
    }
    const int32_t last = static_cast<int32_t>(ladder_.size()) - 1;
    ladder_floor_ = last;
    for (int32_t p = 0; p <= last; ++p) {
        const Resolution r = ResolutionOf(ladder_[p]);
        if (Area(r.width, r.height) >= kLadderMinArea) {
            ladder_floor_ = p;
            break;
        }
    }
    ladder_last_ = ladder_cap_ = ladder_pos_ = last;
    ladder_pos_ = std::min(ladder_pos_, MemoryBound());
    ladder_level_ = ladder_[ladder_pos_];
}

int32_t CEncodeController::LadderLevelFor(int32_t level) {
    if (ladder_.empty()) return level;
    int32_t p = ladder_floor_;
    while (p <= ladder_last_ && ladder_[p] < level) ++p;
    ladder_cap_ = ladder_pos_ = std::min(std::max(ladder_floor_, p), ladder_last_);
    ladder_pos_ = std::min(ladder_pos_, MemoryBound());
    return ladder_[ladder_pos_];
}

int32_t CEncodeController::MemoryBound() {
    const uint32_t now = Now();
    bool have_memory = false;
    Resolution best{};
    if (!memory_.empty() && !base_.empty() && max_level_ >= 0 && cpu_average_ > 75) {
        for (const MemoryRecord& r : memory_) {
            if (now - r.time >= kMemoryMaxAgeMs) continue;
            if (!(r.toWidth < r.fromWidth && r.toHeight < r.fromHeight)) continue;
            const Resolution to{static_cast<uint32_t>(r.toWidth), static_cast<uint32_t>(r.toHeight)};
            if (!have_memory || (to.width < best.width && to.height < best.height)) {
                best = to;
                have_memory = true;
            }
        }
    }
    uint64_t e;
    if (min_resolution_.width != 0 || min_resolution_.height != 0) {
        e = std::max(Area(min_resolution_.width, min_resolution_.height), uint64_t{kLadderMinArea});
        min_resolution_ = {};
    } else if (have_memory) {
        e = std::max(Area(best.width, best.height), uint64_t{kLadderMinArea});
    } else if (last_ladder_time_ != 0 && now - last_ladder_time_ < kLastLadderMaxAgeMs) {
        e = std::max(Area(last_ladder_resolution_.width, last_ladder_resolution_.height), uint64_t{kLadderMinArea});
    } else {
        return ladder_last_;
    }
    for (int32_t p = ladder_floor_; p <= ladder_last_; ++p) {
        const Resolution r = ResolutionOf(ladder_[p]);
        if (Area(r.width, r.height) > e) return std::min(std::max(ladder_floor_, p - 1), ladder_last_);
    }
    return ladder_last_;
}

int32_t CEncodeController::Log2Floor(uint32_t a) {
    int32_t n = 0;
    while (a > 1) {
        a >>= 1;
        ++n;
    }
    return n;
}

uint64_t CEncodeController::AlignUp(uint32_t a) const {
    if (alignment_ == 0) return a;
    return (uint64_t{a} + alignment_ - 1) / alignment_ * alignment_;
}

int32_t CEncodeController::BoundedSqrt(double x) {
    if (!(x > 1e-6)) return 0;
    return static_cast<int32_t>(std::trunc(std::sqrt(std::min(x, 10000.0)) + 0.5));
}

int32_t CEncodeController::ClimbStep(int32_t a, int32_t b, int32_t c) const {
    const int32_t d = std::min(level_cap_, c);
    if (b == a || b == a + 1 || a >= d) return 1;
    const double span = static_cast<double>(d) - a + 1;
    const int32_t e = static_cast<int32_t>(std::trunc(std::log2(span) + 0.5)) - 1;
    const int32_t step = e <= 0 ? 1 : (e >= 2 ? 4 : (1 << e));
    return std::clamp(step, 1, 4);
}

int32_t CEncodeController::LevelFittingSize(int32_t max_level, uint32_t width, uint32_t height) const {
    for (int32_t l = std::min(max_level, Count() - 1); l >= 0; --l) {
        const Resolution r = ResolutionOf(l);
        if (r.width <= width && r.height <= height) return l;
    }
    return 0;
}

void CEncodeController::NoteLargest(int32_t level) {
    const Resolution r = ResolutionOf(level);
    if (Area(r.width, r.height) >= Area(largest_width_, largest_height_)) {
        largest_width_ = r.width;
        largest_height_ = r.height;
        largest_seen_ = 1;
    } else {
        largest_seen_ = 0;
    }
}

void CEncodeController::GetLadderResolution(uint32_t* out_width, uint32_t* out_height) const {
    Resolution r{};
    if (max_level_ >= 0 && capture_level_ >= 0 && ladder_pos_ >= 0 && ladder_pos_ < static_cast<int32_t>(ladder_.size())) {
        r = ResolutionOf(ladder_[ladder_pos_]);
    }
    if (out_width) *out_width = r.width;
    if (out_height) *out_height = r.height;
}

void CEncodeController::SetMinResolutionForType(int32_t type) {
    if (type == 0 || type == 1) {
        min_resolution_ = {320, 180};
    } else if (type >= 2 && type <= 4) {
        min_resolution_ = {640, 360};
    }
}

void CEncodeController::ResetBucket() {
    bucket_.level = 0;
    bucket_.last_time = 0;
}

void CEncodeController::OnCpuReport(const CpuReport& report) {
    const uint32_t now = Now();
    cpu_report_ = report;
    if (!thresholds_loaded_ && report.type != 0) {
        LoadThresholds(report.type, config_);
        thresholds_loaded_ = 1;
    }
    cpu_monitor_.Push(now, report.cpuTotal, cpu_high_, cpu_low_);
    cpu_monitor_.Evaluate(now, &cpu_average_, &over_fraction_, &under_fraction_);
    const int64_t share = report.cpuTotal == 0 ? 100 : int64_t{report.cpuSelf} * 100 / report.cpuTotal;
    own_monitor_.Push(now, static_cast<int32_t>(std::clamp<int64_t>(share, INT32_MIN, INT32_MAX)), 50, 30);

    if (max_level_ < 0 || capture_level_ < 0 || ladder_.empty()) return;
    if (report.state != 1) {
        int32_t p = ladder_floor_;
        while (p <= ladder_last_ && ladder_[p] < current_level_) ++p;
        const int32_t end = p < ladder_last_ ? p : ladder_last_;
        int32_t f;
        if (report.state == 2) {
            f = std::min(end, ladder_pos_) - 1;
            if (mode_ == 0 && cpu_average_ < 90) {
                int32_t a2;
                float o2, u2;
                own_monitor_.Evaluate(now, &a2, &o2, &u2);
                const int32_t clamped = std::min(std::max(ladder_floor_, f), ladder_cap_);
                const Resolution at = ResolutionOf(ladder_[ladder_pos_]);
                const Resolution to = ResolutionOf(ladder_[clamped]);
                if (((a2 < 10 && u2 > 0.3f) || u2 > 0.6f) && at.width >= 640 && at.height >= 360 &&
                    to.width < 640 && to.height < 360) {
                    f = std::min(end, ladder_pos_);
                }
            }
        } else if (report.state == 0) {
            f = ladder_pos_ + 1;
        } else {
            f = ladder_pos_;
        }
        const int32_t n = std::min(std::max(ladder_floor_, f), ladder_cap_);
        const bool moved = n != ladder_pos_;
        if (moved) {
            ladder_pos_ = n;
            ladder_level_ = ladder_[n];
            level_cap_ = std::min({ladder_level_, capture_level_, max_level_});
            target_level_ = Damp(current_level_, current_level_, current_level_, now);
            ApplyTarget();
        }
        if (mode_ == 1) {
            qos_zero_wanted_ = (report.state != 0) || (moved ? ladder_last_ - 3 < n : ladder_pos_ != ladder_last_);
            const uint8_t old = qos_zero_;
            qos_zero_ = (qos_zero_wanted_ || qos_pending_) ? 1 : 0;
            if (qos_zero_ != old) dirty_ = 1;
        }
        if (report.state == 2) {
            const Resolution from = ResolutionOf(std::min(capture_level_, max_level_));
            if (Area(from.width, from.height) >= kLadderMinArea) {
                const Resolution to = ResolutionOf(ladder_[ladder_pos_]);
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
    if (ladder_pos_ < ladder_cap_) {
        last_ladder_resolution_ = ResolutionOf(ladder_[ladder_pos_]);
        last_ladder_time_ = now;
    } else {
        last_ladder_resolution_ = {};
        last_ladder_time_ = 0;
    }
}

bool CEncodeController::AtTop() const {
    if (current_level_ != level_cap_ || !ValidLevel(current_level_)) return false;
    const uint32_t n = std::min<uint32_t>(base_[current_level_].layerCount, kMaxEncodeLayers);
    for (uint32_t i = 0; i < n; ++i) {
        if (trim_[i] > 0) return false;
    }
    return true;
}

void CEncodeController::OnEncodeTime(uint32_t ms) {
    const uint32_t now = Now();
    if (!encode_time_started_) {
        encode_time_started_ = 1;
        last_evaluation_ = now;
        return;
    }
    ++samples_;
    total_ms_ += ms;
    if (ms > slow_ms_) ++slow_count_;
    if (ms > busy_ms_) ++busy_count_;
    if (now - last_evaluation_ < 1000) return;

    const Resolution r = ResolutionOf(current_level_);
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
    const uint32_t B = busy_count_ * 100 / samples_;
    const uint32_t S = slow_count_ * 100 / samples_;
    const uint32_t A = total_ms_ / samples_;
    const int32_t busy_mark = static_cast<int32_t>(0.8 * cpu_limit_);
    const bool overloaded = A > over_ms_ || S > 20 || cpu_average_ > cpu_limit_ || cpu_report_.state == 2;
    const bool underloaded = A < under_ms_ && B < 20 && cpu_average_ < busy_mark;
    if (overloaded) {
        ++over_count_;
        under_count_ = 0;
    } else if (underloaded) {
        ++under_count_;
        over_count_ = 0;
    } else {
        over_count_ = under_count_ = 0;
    }
    time_monitor_.Push(now, static_cast<int32_t>(std::min<uint32_t>(A, INT32_MAX)), static_cast<int32_t>(slow_ms_),
                       static_cast<int32_t>(busy_ms_));
    int32_t unused_avg;
    float unused_over, unused_under;
    time_monitor_.Evaluate(now, &unused_avg, &unused_over, &unused_under);

    const uint8_t verdict = over_count_ >= 6 ? 0 : under_count_ <= 10 ? 2 : 1;
    const int32_t old_index = complexity_index_, old_threads = threads_;
    const uint8_t old_boost = qos_boost_, old_zero = qos_zero_;
    const uint32_t old_shed = shed_bits_;
    if (now - last_change_time_ > 5000) {
        const int32_t base = cpu_report_.baseThreads;
        const int32_t F = 2 * base < v ? 2 * base : w;
        const bool at_top = AtTop();
        if (verdict == 1) {
            const bool busy = cpu_average_ >= busy_mark;
            if (cpu_average_ <= 51 && shed_index_ <= 1) {
                ++shed_index_;
                shed_bits_ &= ~(1u << shed_index_);
                qos_boost_ = qos_boost_ && at_top;
            } else if (qos_pending_) {
                qos_pending_ = 0;
                qos_zero_ = qos_zero_wanted_;
                qos_boost_ = qos_boost_ && at_top;
            } else if (base < threads_) {
                threads_ = std::min(std::max(base, threads_ - 2), F);
                qos_boost_ = qos_boost_ && at_top;
            } else if (!busy && complexity_index_ < max_index_) {
                ++complexity_index_;
                qos_boost_ = qos_boost_ && at_top;
            } else if (!busy && complexity_index_ == max_index_) {
                qos_boost_ = at_top ? 1 : 0;
            } else {
                qos_boost_ = qos_boost_ && at_top;
            }
        } else if (verdict == 2) {
            qos_boost_ = qos_boost_ && at_top;
        } else {
            const bool busy = cpu_report_.state == 2 || cpu_average_ >= busy_mark;
            if (complexity_index_ > min_index_) {
                --complexity_index_;
            } else if (qos_boost_) {
                qos_boost_ = 0;
            } else if (cpu_average_ > cpu_limit_ && threads_ > base) {
                threads_ = std::min(std::max(base, threads_ - 2), F);
            } else if (complexity_index_ != min_index_ || qos_pending_ || (mode_ != 1 && area < 129600)) {
                if (busy) {
                    if (cpu_average_ >= 66 && shed_index_ >= 0 && shed_index_ < 32 && area >= 129600) {
                        shed_bits_ |= 1u << shed_index_;
                        --shed_index_;
                    }
                } else if (threads_ < F) {
                    const int32_t rr = threads_ != 0 ? threads_ : base;
                    threads_ = std::min(std::max(base, rr + 2), F);
                }
            } else {
                qos_pending_ = 1;
                qos_zero_ = 1;
            }
        }
        complexity_index_ = std::min(std::max(complexity_index_, min_index_), max_index_);
    }
    if (complexity_index_ != old_index || threads_ != old_threads || qos_boost_ != old_boost ||
        qos_zero_ != old_zero || shed_bits_ != old_shed) {
        dirty_ = 1;
        last_change_time_ = now;
    }
    samples_ = total_ms_ = slow_count_ = busy_count_ = 0;
    verdict_ = verdict;
    last_evaluation_ = now;
}

uint32_t CEncodeController::ComplexityFor(int layer, uint32_t width, uint32_t height) const {
    const bool low_scope =
        low_complexity_mode_ == 1 && ((fixed_rate_gate_ == 0 && config_.lowLatency == 0 && layer == 0) ||
                                      (low_complexity_scope_ == 1 && Area(width, height) <= 76800));
    if (mode_ == 1 && cpu_report_.type <= 1 && !(config_.lowLatency && fixed_rate_gate_) &&
        (complexity_gate_ == 0 || low_scope)) {
        return presets_[min_index_];
    }
    return presets_[std::clamp(complexity_index_, 0, preset_count_ - 1)];
}

uint32_t CEncodeController::QosLevel() const { return qos_zero_ ? 0 : qos_boost_ ? 2 : 1; }

int32_t CEncodeController::CapabilityBound(int32_t level) const {
    if (!capability_.enabled) return level;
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

int32_t CEncodeController::CapabilityPass() const {
    return capability_.enabled && pass_percent_ >= 0 ? pass_percent_ : 100;
}

void CEncodeController::SetCapability(const EncodeCapability& record) {
    const uint32_t now = Now();
    const bool was = capability_.enabled != 0, is = record.enabled != 0;
    if (was != is) {
        pass_percent_ = -1;
        ResetBucket();
        meter_total_ = meter_passed_ = meter_start_ = 0;
        rings_[2].Clear();
    }
    bool trim_changed = false;
    if (!was && is) {
        const bool fitted = level_cap_ >= 0 && Fits(level_cap_, trim_);
        capability_ = record;
        if (ValidLevel(level_cap_)) {
            const int top = static_cast<int>(std::min<uint32_t>(base_[level_cap_].layerCount, kMaxEncodeLayers)) - 1;
            if (trim_[top] < 2 && fitted && !Fits(level_cap_, trim_)) {
                int8_t trial[kMaxEncodeLayers];
                std::memcpy(trial, trim_, sizeof(trim_));
                while (trial[top] <= 2) {
                    ++trial[top];
                    if (Fits(level_cap_, trial)) break;
                }
                const int8_t v = std::min<int8_t>(trial[top], 2);
                if (v != trim_[top]) {
                    trim_[top] = v;
                    RederiveWorking();
                    trim_changed = true;
                }
            }
        }
    } else {
        capability_ = record;
    }
    bucket_.SetRate(is ? capability_.maxBitrate : 0);
    if (level_cap_ >= 0 && !base_.empty()) {
        StampTimes(now);
        int32_t l = BandwidthLevel();
        target_level_ = l;
        const bool changed = UpdateTrims(current_level_, target_level_);
        if (changed) l = BandwidthLevel();
        target_level_ = Damp(current_level_, target_level_, l, now);
        if (trim_changed || changed || target_level_ != current_level_) {
            current_level_ = target_level_;
            dirty_ = 1;
        }
    }
}

void CEncodeController::OnFrameEncoded(uint32_t bytes) {
    if (bucket_.rate == 0) return;
    const uint32_t now = Now();
    if (meter_start_ == 0) meter_start_ = now;
    if (!bucket_.Offer(now, bytes)) meter_passed_ += bytes;
    meter_total_ += bytes;
    if (now - meter_start_ <= 1000) return;
    rings_[2].Append({meter_total_, meter_passed_, now - meter_start_, now});
    meter_total_ = meter_passed_ = 0;
    meter_start_ = now;
    double passed = 0, total = 0;
    const DeliveryRing& ring = rings_[2];
    for (int k = 0; k < ring.fill; ++k) {
        const DeliveryEntry& e = ring.entries[(ring.pos - 1 - k + 2 * kRingSize) % kRingSize];
        if (now - e.time > 3000) break;
        passed += e.delivered * recency_weights_[k];
        total += e.sent * recency_weights_[k];
    }
    pass_percent_ = total < 1e-6 ? 100 : static_cast<int32_t>(passed / total * 100);
}

}  // namespace Orrery
