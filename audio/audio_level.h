// A coarse output level 0..9 of 16-bit sample blocks, updated every third
// block with a decaying peak. Owned by the playout core: Update runs on the
// device thread; GetLevel may be read from any thread (a relaxed snapshot).
#pragma once

#include <atomic>
#include <cstdint>

namespace simpleWren {

class AudioLevel {
public:
    AudioLevel() = default;
    virtual ~AudioLevel() = default;

    void Update(const int16_t* samples, int n);
    int8_t GetLevel() const { return level_.load(std::memory_order_relaxed); }
    int16_t GetFullRange() const { return fullRange_; }
    // The level a block with this peak (absolute value) shows at the meter's gain.
    int8_t LevelOf(int peak) const;
    // Whether the block by itself shows level 0: its own silence, where the
    // level above still says what the meter saw up to its last update (every
    // third block, 0 before the first).
    bool Silent(const int16_t* samples, int n) const;
    void SetGain(int16_t gain) { gain_ = gain; }
    void Reset();

private:
    int16_t absMax_ = 0;
    int16_t count_ = 0;
    std::atomic<int8_t> level_{0};
    int16_t fullRange_ = 0;
    int16_t gain_ = 1024;  // Q10
};

}  // namespace simpleWren
