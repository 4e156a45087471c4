/*
 * Keeps a leaky-bucket model of an output buffer and counts passed and dropped frames. A caller
 * hands a frame to AddFrame, then asks ShouldDrop, which steps the bucket with the pending bytes;
 * target rate and loss both feed the drain rate through Recompute.
 */
#include "orrery/orrery/source/core/virtual_buffer.h"

#include <algorithm>

#include "compat/clock/clock.h"

namespace Orrery {

CVirtualBuffer::CVirtualBuffer() { bucket_.Init(); }

void CVirtualBuffer::Recompute() {
    // Widened to 64 bits before multiplying: at reduction 2 and target 1000000 the rate is 800000.
    const uint64_t rate = uint64_t{10 - reduction_} * target_rate_ / 10;
    bucket_.SetRate(static_cast<uint32_t>(rate));
}

void CVirtualBuffer::SetTargetRate(uint32_t bits_per_second) {
    if (bits_per_second == target_rate_) return;
    target_rate_ = bits_per_second;
    Recompute();
}

void CVirtualBuffer::SetLoss(uint32_t value) {
    last_loss_ = value;
    const uint32_t reduction = std::min<uint32_t>(value / 100, 3);
    if (reduction == reduction_) return;
    reduction_ = reduction;
    Recompute();
}

void CVirtualBuffer::AddFrame(const uint32_t* sizes, uint32_t count) {
    if (bucket_.rate == 0) return;
    uint32_t sum = 0;
    for (uint32_t i = 0; sizes != nullptr && i < count; ++i) sum += sizes[i];
    window_bytes_ += sum;
    bucket_.SetPending(sum);
    const uint32_t now = compat::tick_count();
    if (window_start_ != 0) {
        // Unsigned subtraction keeps the age right when the tick count wraps.
        if (now - window_start_ <= 1000) return;
        passed_ = 0;
        dropped_ = 0;
        window_bytes_ = 0;
    }
    window_start_ = now;
}

void CVirtualBuffer::ShouldDrop(bool* drop) {
    const bool over = bucket_.StepPending(compat::tick_count());
    if (drop != nullptr) *drop = over;
    if (over) {
        ++dropped_;
    } else {
        ++passed_;
    }
}

}  // namespace Orrery
