/*
 * Turns block peaks into a coarse meter level: Update holds the largest peak, publishes its level
 * on every third call and then lets the peak decay.
 */
#include "audio/audio_level.h"

#include "audio/jitter/sig_proc.h"

namespace simpleWren {
namespace {

// One entry per 1000 of peak; 32768 / 1000 = 32 is the last index.
constexpr int8_t kLevelTable[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                    7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

}  // namespace

void AudioLevel::Update(const int16_t* samples, int n) {
    // The count is a 16-bit quantity: above 32767 nothing is scanned.
    const int16_t count = static_cast<int16_t>(n);
    const int m = samples != nullptr ? SigProc_MaxAbs16(samples, count) : 0;
    if (m > absMax_) absMax_ = static_cast<int16_t>(m);

    if (count_++ == 2) {
        count_ = 0;
        fullRange_ = absMax_;
        level_.store(LevelOf(absMax_), std::memory_order_relaxed);
        // A quarter carries over, so 20000 enters the next three blocks as 5000.
        absMax_ = static_cast<int16_t>(absMax_ >> 2);
    }
}

int8_t AudioLevel::LevelOf(int peak) const {
    int index = peak / 1000;
    // Peaks 251 to 999 would otherwise read as silence.
    if (index == 0 && peak > 250) index = 1;
    return static_cast<int8_t>((kLevelTable[index] * gain_) >> 10);
}

bool AudioLevel::Silent(const int16_t* samples, int n) const {
    return LevelOf(samples != nullptr ? SigProc_MaxAbs16(samples, n) : 0) == 0;
}

void AudioLevel::Reset() {
    absMax_ = 0;
    count_ = 0;
    level_.store(0, std::memory_order_relaxed);
    fullRange_ = 0;
    gain_ = 1024;
}

}  // namespace simpleWren
