/*
 * Keeps a fill level in bytes that shrinks with elapsed time and grows with what is sent. Init
 * leaves the thresholds untouched, so SetRate or SetMultiplier has to run before Offer's answer
 * means anything.
 */
#include "orrery/orrery/source/core/byte_bucket.h"

namespace Orrery {

int ByteBucket::Init() {
    rate = 512000;
    last_time = 0;
    level = 0;
    multiplier = 1;
    return 1;
}

void ByteBucket::SetRate(uint32_t bits_per_second) {
    rate = bits_per_second;
    Recompute();
}

void ByteBucket::SetMultiplier(uint32_t m) {
    multiplier = m;
    Recompute();
}

void ByteBucket::Recompute() {
    // At rate 512000 and multiplier 1, a is 64000: thresholds run from 45714 at index 1 to 16000
    // at index 14. The formula gives 48000 at index 0, hence the overwrite below.
    const uint64_t a = uint64_t{rate / 8} * multiplier;
    for (int i = 0; i < kThresholdCount; ++i) {
        thresholds[i] = static_cast<uint32_t>(a / 4 + (uint64_t(14 - i) * a) / 28);
    }
    thresholds[0] = static_cast<uint32_t>(a);
}

bool ByteBucket::Offer(uint32_t now, uint32_t bytes) {
    uint32_t remaining = 0;
    if (last_time != 0 && now - last_time <= 1500) {
        const uint64_t drained = Drained(now - last_time);
        remaining = drained > level ? 0 : static_cast<uint32_t>(level - drained);
    }
    last_time = now;
    level = bytes + remaining;
    // Tests the old backlog, without the bytes just added.
    return remaining > Capacity();
}

bool ByteBucket::StepPending(uint32_t now) {
    if (last_time == 0) {
        level = 0;
        last_time = now;
        return false;
    }
    const uint64_t drained = Drained(now - last_time);
    const uint64_t c = uint64_t{level} + pending;
    const uint64_t left = c < drained ? 0 : c - drained;
    level = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    last_time = now;
    return level > rate / 32;
}

}  // namespace Orrery
