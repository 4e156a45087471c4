#include "as/vantor/server/intake/air_audio_clock.h"

void air_audio_clock::add_sync(const sync_point& p) {
    if (held_ < 2) {
        points_[held_++] = p;
    } else {
        points_[0] = points_[1];
        points_[1] = p;
    }
}

// round(difference x 1000 / rate), the product taken in 32-bit unsigned arithmetic.
int64_t air_audio_clock::scaled(uint32_t difference, uint32_t rate) {
    const uint32_t product = difference * 1000u;
    return int64_t(double(product) / double(rate) + 0.5);
}

void air_audio_clock::on_audio(int16_t sequence, uint32_t t) {
    current_sequence_ = sequence;
    current_rtp_ = t;
    if (rate_ == 0) return;
    int64_t ms;
    if (held_ == 2 && t >= points_[1].applies_from) {
        ms = scaled(t - points_[1].rtp, rate_) + points_[1].ms;
    } else if (held_ == 0) {
        ms = 0;
    } else if (t >= points_[0].applies_from) {
        ms = scaled(t - points_[0].rtp, rate_) + points_[0].ms;
    } else if (have_last_) {
        ms = last_ms_ + scaled(t - last_rtp_, rate_);
        if (ms < 0) ms = 0;
    } else {
        ms = 0;
    }
    last_ms_ = int32_t(ms);
    last_rtp_ = t;
    have_last_ = true;
    current_ms_ = uint32_t(last_ms_);
}
