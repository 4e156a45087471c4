// The configuration's whole-picture and device pacing, temporal pacing with
// a rate list, and the refresh and screen timers (frame control beside
// PaceLayer / SkipLayerFrame in encode_config.cpp).
#include <algorithm>
#include <cmath>

#include "codec/avc/enc_wrapper/encode_config.h"

namespace ns_codec {

namespace {
// Decides whether a picture is worth encoding, for one layer or for all layers at once, and
// whether a refresh or an idle second has come round. Time is judged against the picture clock, or
// by counting pictures against a layer's frame rate where timing is fixed. A whole-picture drop is
// written into each layer's state, and a refresh decision is stored in the layer by one call and
// consumed by a later one, so their order matters.
bool ScreenProfile(int32_t p) { return p >= 4; }
}  // namespace

// Returns 1 while the counter is ahead of what the rate allows since the stamp. At rate 15 with a
// counter of 3, 100 ms gives 1.5 and returns 1; 200 ms gives 3.0 and returns 0.
int32_t rvcCEncodeConfig::TemporalPacingDue(int32_t layer, int32_t k) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (k < 0 || k >= 5) return 0;
    const size_t i = static_cast<size_t>(k);
    const int64_t now = frame_time_us_;
    // A first call or a clock that moved backwards restarts the measurement, so elapsed time is
    // never negative.
    if (!st.temporal_stamped[i] || st.temporal_stamp_us[i] > now) {
        st.temporal_stamp_us[i] = now;
        st.temporal_stamped[i] = 1;
        return 0;
    }
    const double elapsed = double(now - st.temporal_stamp_us[i]) * st.temporal_rate[i] / 1e6;
    return elapsed < st.temporal_counter[i] ? 1 : 0;
}

int32_t rvcCEncodeConfig::DeviceTooSoon(int32_t layer) {
    const rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    const double b = double(st.width / 16) * double(st.height / 16);
    const double c = st.custom_max_mbps, m = st.max_static_mbps;
    if (!st.device_stamped || b <= 0 || c <= 0 || m <= 0) return 0;
    const double s = std::clamp<double>(st.device_static_mbs, 0, b);
    // Static and remaining macroblocks have separate throughputs, so their times are added and
    // inverted. With b = 3600, half of it static, c = 108000 and m = 216000, the rate is about
    // 144000, or about 25 ms per picture.
    const double rate = std::floor(1.0 / ((b - s) / b / c + s / b / m));
    // A rate floored to zero would divide by zero below, so it counts as too soon.
    if (rate <= 0) return 1;
    return b / rate * 1e6 >= double(frame_time_us_ - st.device_last_us) ? 1 : 0;
}

int32_t rvcCEncodeConfig::DropWholeFrame(int32_t fastest, int32_t slowest) {
    if (direct_input_ != nullptr) return 0;
    const int32_t count = layer_count();
    if (fastest < 0 || fastest >= count || slowest < 0 || slowest >= count) return 0;
    const rvcEncLayerState& fast = state_[static_cast<size_t>(fastest)];
    const bool recording = connect_mode() == 1 && connect_variant_ != 2;
    int32_t answer;
    if (ScreenProfile(profile_)) {
        bool reason = state_[static_cast<size_t>(slowest)].regions_seen != 0;
        for (int32_t i = 0; i < count; ++i) {
            const rvcEncLayerState& st = state_[static_cast<size_t>(i)];
            reason = reason || st.idr_requested || st.recovery_pending || st.keyframe_requested;
        }
        // A screen picture with no changed regions and no pending request is dropped without
        // consulting the pacing.
        if (!reason) answer = 1;
        else if (recording || fast.frame_rate >= current_.get().frame_rate) answer = 0;
        else answer = PaceLayer(fastest);
    } else if (recording) {
        answer = 0;
    } else {
        answer = PaceLayer(fastest);
        // The device limit is consulted only for a picture the pacing kept.
        if (answer == 0 && fast.max_static_mbps != 0) answer = DeviceTooSoon(fastest);
    }
    if (answer == 1) {
        // A source rate below 1 truncates to 0, so the wrap point is held at 1 or more.
        const int32_t source = std::max(1, static_cast<int32_t>(current_.get().frame_rate));
        for (int32_t i = 0; i < count; ++i) {
            rvcEncLayerState& st = state_[static_cast<size_t>(i)];
            st.frame_dropped = 1;
            st.frame_skipped = 1;
            // The layer's pacing does not see this picture: its source count moves on.
            if (fixed_timing_ && i != fastest && ++st.source_counter >= source) {
                st.source_counter = 0;
                st.pace_count = 0;
            }
        }
    }
    return answer;
}

int32_t rvcCEncodeConfig::RefreshNotDue(int32_t layer, int32_t type, int32_t hold) const {
    const rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (!ScreenProfile(profile_) || !st.tools.refresh_timer || st.tools.rate_mode != 0) return 1;
    // Type 4 is due regardless of the hold and the timer.
    bool due = type == 4;
    if (!due && type == 0 && hold == 0) {
        if (fixed_timing_ || (connect_mode() == 1 && connect_variant_ != 2))
            due = st.refresh_counter == 0 || st.refresh_counter >= st.frame_rate;
        else
            due = !st.refresh_stamped || frame_time_us_ - st.refresh_stamp_us >= 1000000;
    }
    return due ? 0 : 1;
}

int32_t rvcCEncodeConfig::RefreshDue(int32_t layer, int32_t type, int32_t hold) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.refresh_due = RefreshNotDue(layer, type, hold) ? 0 : 1;
    return st.refresh_due;
}

void rvcCEncodeConfig::UpdateRefreshTimer(int32_t layer, int32_t type) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (!st.tools.refresh_timer || st.tools.rate_mode != 0) return;
    const bool due = st.refresh_due != 0;
    // The flag is cleared after being sampled, so the timer below still restarts.
    if (type == 2 || type == 3) st.refresh_due = 0;
    if (due) {
        // This picture counts as the first of the new period: at 30 per second, the counter
        // reaches 30 after 29 more.
        st.refresh_counter = 1;
        st.refresh_stamp_us = frame_time_us_;
        st.refresh_stamped = 1;
    } else {
        ++st.refresh_counter;
    }
}

// One layer still inside its second, or never stamped, is enough to answer 0.
int32_t rvcCEncodeConfig::AllLayersIdle() {
    if (!ScreenProfile(profile_) || connect_mode() == 1) return 0;
    for (int32_t i = 0; i < layer_count(); ++i) {
        const rvcEncLayerState& st = state_[static_cast<size_t>(i)];
        if (fixed_timing_) {
            if (st.screen_counter < st.frame_rate) return 0;
        } else if (!st.screen_stamped || frame_time_us_ - st.screen_stamp_us < 1000000) {
            return 0;
        }
    }
    return 1;
}

}  // namespace ns_codec
