// The jitter buffer's delay estimator: a histogram of how late packets
// arrive (cumulative lateness in packets) gives the optimal buffer level,
// raised by a peak detector when delay spikes recur and bounded below by
// 40 ms and the minimum delay; every 10 ms the actual buffer level is
// smoothed with a level-dependent factor. Levels are packets in Q8 (256 = one
// packet); sample counts run at the stream's rate. Part of the jitter-buffer
// instance: one thread at a time.
#pragma once

#include <cstdint>

namespace simpleWren {

inline constexpr int kJbHistogramBins = 97;
inline constexpr int kJbHistogramBinsLow = 13;
inline constexpr int kJbPeakEntries = 8;

struct JbDelayEstimator {
    uint16_t filterFactor;   // Q8: 251..254
    uint16_t filteredLevel;  // Q8
    int32_t histogram[kJbHistogramBins];  // Q30 probabilities
    uint16_t forgetFactor;   // Q15
    uint32_t arrivalCounter;  // samples since the last packet
    uint16_t optimalLevel;   // Q8
    uint16_t packetLength;   // samples
    int16_t lastPacketMark;  // 1 comfort noise / event / new length, -1 first speech after a pause, 0 normal
    uint16_t lastSequence;
    uint32_t lastTimestamp;
    uint8_t seenFirst;
    uint8_t lowComplexity;
    // Time-scale bookkeeping kept with the control step.
    int32_t compensation;  // samples removed (positive) or added (negative) by stretching
    int16_t timeScaleFlag;
    int32_t holdOff;
    uint16_t minimumDelayMs;
    // Peak detector.
    uint32_t peakPeriods[kJbPeakEntries];
    int16_t peakHeights[kJbPeakEntries];
    int16_t peakIndex;  // -1 none
    int16_t peakThreshold;
    uint32_t peakCounter;
    uint32_t longestPeriod;
    int16_t highestPeak;
    int16_t countdown;
    // Cumulative lateness.
    int16_t lateness;     // Q8
    int16_t maxLateness;  // Q8
    uint32_t maxLatenessAge;
    // Arrival statistics.
    uint32_t intervalsAbove500;
    uint32_t intervalsAbove1000;
    uint32_t intervalsAbove2000;
    uint32_t largestInterval;         // cleared by the statistics reset
    uint32_t largestIntervalQuality;  // cleared by the quality reset
    uint32_t intervalTotalMs;
    uint32_t intervalCount;
    uint32_t levelSum;
    uint32_t levelCount;
    uint32_t measuredPacketLength;
};

void JbDelayEstimator_Init(JbDelayEstimator* estimator, int slots);
void JbDelayEstimator_SetLowComplexity(JbDelayEstimator* estimator, int flag);
int JbDelayEstimator_SetPacketLength(JbDelayEstimator* estimator, int length, int sampleRate);
int JbDelayEstimator_Update(JbDelayEstimator* estimator, int slots, uint16_t sequence, uint32_t timestamp,
                            int sampleRate, int streaming);
int32_t JbDelayEstimator_ComputeLevel(JbDelayEstimator* estimator, int sampleRate, int latenessIndex, int streaming);
int JbDelayEstimator_FilterLevel(int bufferLevel8k, JbDelayEstimator* estimator, int samplesPerBlock,
                                 int rateMultiple, int playoutMode);

}  // namespace simpleWren
