// Frame pacing by a leaky bucket: each frame fills a model of the sender's
// output buffer, which drains at the target rate (less 10 % per 100 of the
// receiver's loss value, at most 30 %); a frame that would leave more than a
// quarter of a second of data queued is dropped. Times come from
// compat::tick_count(). Not thread-safe: one owner.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/byte_bucket.h"

namespace Orrery {

class CVirtualBuffer {
public:
    CVirtualBuffer();
    virtual ~CVirtualBuffer() = default;

    void SetTargetRate(uint32_t bits_per_second);
    void SetLoss(uint32_t value);
    // Accounts one frame made of `count` parts of the given sizes.
    void AddFrame(const uint32_t* sizes, uint32_t count);
    // Whether the frame last added should be dropped.
    void ShouldDrop(bool* drop);

    uint32_t DrainRate() const { return bucket_.rate; }
    uint32_t Level() const { return bucket_.level; }
    uint32_t Reduction() const { return reduction_; }
    uint32_t PassedFrames() const { return passed_; }
    uint32_t DroppedFrames() const { return dropped_; }
    uint32_t WindowBytes() const { return window_bytes_; }
    const ByteBucket& Bucket() const { return bucket_; }

private:
    void Recompute();

    ByteBucket bucket_;
    uint32_t target_rate_ = 0;
    uint32_t reduction_ = 0;  // tenths, 0..3
    uint32_t passed_ = 0;
    uint32_t dropped_ = 0;
    uint32_t window_bytes_ = 0;
    uint32_t last_loss_ = 0;
    uint32_t window_start_ = 0;  // 0: no window
};

}  // namespace Orrery
