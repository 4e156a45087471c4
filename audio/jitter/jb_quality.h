// The jitter buffer's statistics arithmetic: Q14 rates for the network
// statistics and the speech-quality score (an E-model-style R value from
// loss, gaps, redundancy, arrival behaviour, buffer level and delay) with
// its lowest-score tracking, at most one update per 10 s.
#pragma once

#include <cstdint>

namespace simpleWren {

// numerator / denominator as a Q14 fraction: 0 for a zero numerator, 16384
// when the numerator is at least the denominator.
uint16_t JbStats_RateQ14(uint32_t numerator, uint32_t denominator);

struct JbQualityInput {
    uint32_t playedSamples;
    uint32_t gapSamples;
    uint32_t gapEvents;
    uint32_t largestGapSamples;
    uint32_t extractedPackets;
    uint32_t redundantSelections;
    uint32_t intervalTotalMs;
    uint32_t intervalCount;
    uint32_t levelTotal;  // Q8 packets per control step
    uint32_t levelCount;
    uint32_t largestIntervalMs;
    uint32_t packetLength;  // measured, samples
    uint32_t delayMs;       // current delay
};

struct JbQualitySnapshot {
    uint32_t lossPermille;     // loss in 0.1 %
    uint32_t redundancyTenths;  // redundancy ratio x 10
    uint32_t meanIntervalMs;
    uint32_t meanLevel;          // packets
    uint32_t gapEventTenths;     // gap-event ratio x 10
    uint32_t largestIntervalMs;
    uint32_t largestGapPackets;
    uint32_t delayMs;
};

struct JbQualityResult {
    int32_t score;  // R x 10, 0..932
    uint32_t expectedPackets;
    JbQualitySnapshot snapshot;
};

// The score of one period. Means over zero counts and per-packet figures
// without a measured packet length count as 0 and skip what needs them.
JbQualityResult JbQuality_Compute(const JbQualityInput& in);

// The lowest score of the periods so far with the figures that produced it.
struct JbQualityTracker {
    int32_t lowest = 10000;
    JbQualitySnapshot lowestSnapshot{};
    uint64_t lastUpdateMs = 0;
    bool updated = false;
};

// Runs one period's score when 10 s have passed since the last update
// (true), recording it as the lowest when more than 5 packets were expected.
bool JbQuality_Update(JbQualityTracker* tracker, const JbQualityInput& in, uint64_t nowMs, JbQualityResult* out);

}  // namespace simpleWren
