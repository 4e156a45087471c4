/*
 * Sets a target for the jitter buffer and keeps a smoothed view of what it holds. A packet goes
 * through Update, which turns the samples counted since the previous one into a lateness, files
 * that in the histogram and has ComputeLevel read a target from it. A playout block goes through
 * FilterLevel, which also advances the counters the packet side reads and restarts. Init wipes the
 * packet length, so SetPacketLength has to come after it.
 */
#include "audio/jitter/jb_delay_estimator.h"

#include <algorithm>
#include <cstring>

namespace simpleWren {
namespace {

constexpr int32_t kOne30 = 1 << 30;

int TopBin(const JbDelayEstimator* e) { return (e->lowComplexity ? kJbHistogramBinsLow : kJbHistogramBins) - 1; }

// Scales the bins in use by forgetFactor (Q15) and gives the weight taken away to the bin just
// hit, so the sum stays near 1.0. After Init the factor is 0: the first update erases the starting
// distribution, and its bin gets 32768 << 15 = 2^30, the whole probability.
void UpdateHistogram(JbDelayEstimator* e, int index) {
    const int top = TopBin(e);
    int64_t total = 0;
    for (int k = 0; k <= top; ++k) {
        e->histogram[k] = static_cast<int32_t>((static_cast<int64_t>(e->histogram[k]) * e->forgetFactor) >> 15);
        if (k == index) e->histogram[k] += static_cast<int32_t>((32768 - e->forgetFactor) << 15);
        total += e->histogram[k];
    }
    // The factor goes a quarter of the way to 32748 each time (0, 8187, 14327, ...), so early
    // packets reshape the histogram fast and later ones slowly. It stops at 32745, where the shift
    // yields 0.
    e->forgetFactor = static_cast<uint16_t>(e->forgetFactor + ((32748 - e->forgetFactor) >> 2));
    // Bring the total back to 1.0, at most a sixteenth of each bin at a time.
    int64_t excess = total - kOne30;
    for (int k = 0; k <= top && excess != 0; ++k) {
        const int64_t room = e->histogram[k] >> 4;
        const int64_t move = std::min<int64_t>(room, excess > 0 ? excess : -excess);
        if (excess > 0) {
            e->histogram[k] -= static_cast<int32_t>(move);
            excess -= move;
        } else {
            e->histogram[k] += static_cast<int32_t>(move);
            excess += move;
        }
    }
}

void RecomputePeaks(JbDelayEstimator* e) {
    int16_t highest = 0;
    uint32_t longest = 0;
    for (int k = 0; k < kJbPeakEntries; ++k) {
        highest = std::max(highest, e->peakHeights[k]);
        longest = std::max(longest, e->peakPeriods[k]);
    }
    e->highestPeak = highest;
    e->longestPeriod = longest;
}

}  // namespace

// lowComplexity and minimumDelayMs are settings that outlive a reset. They are read before the
// memset, so both must hold proper values even on the first call.
void JbDelayEstimator_Init(JbDelayEstimator* e, int slots) {
    const uint8_t low = e->lowComplexity;
    const uint16_t minimumDelay = e->minimumDelayMs;
    std::memset(e, 0, sizeof(*e));
    e->lowComplexity = low;
    e->minimumDelayMs = minimumDelay;
    e->lastPacketMark = 1;
    e->countdown = 1;
    e->peakIndex = -1;
    // Halving gives 8193, 4096, 2048 and so on down to 1. These add up to 16384, which << 16 is
    // exactly 1.0 in Q30.
    int32_t v = 16386;
    for (int k = 0; k < kJbHistogramBins; ++k) {
        v >>= 1;
        e->histogram[k] = v << 16;
    }
    const int n = slots <= 1 ? 10 : slots;
    e->optimalLevel = static_cast<uint16_t>(std::min(4, n & ~1));
    e->filterFactor = 253;
    e->holdOff = 32;
}

void JbDelayEstimator_SetLowComplexity(JbDelayEstimator* e, int flag) { e->lowComplexity = flag ? 1 : 0; }

int JbDelayEstimator_SetPacketLength(JbDelayEstimator* e, int length, int sampleRate) {
    if (length <= 0 || sampleRate <= 0) return -1;
    e->packetLength = static_cast<uint16_t>(length);
    e->lastPacketMark = 1;
    e->arrivalCounter = 0;
    const int16_t scaled = static_cast<int16_t>(sampleRate >> 6);
    // How many packets beyond the target count as a spike, about 195 ms. At 8000 Hz with 160
    // samples: 125 * 50 >> 2 = 1562, and 1562 / 160 = 9.
    e->peakThreshold = static_cast<int16_t>(((scaled * 50) >> 2) / static_cast<uint16_t>(length));
    return 0;
}

int JbDelayEstimator_Update(JbDelayEstimator* e, int slots, uint16_t sequence, uint32_t timestamp, int sampleRate,
                            int streaming) {
    if (slots <= 1 || sampleRate <= 0) return -1;
    if (!e->seenFirst) {
        e->lastSequence = sequence;
        e->lastTimestamp = timestamp;
        e->seenFirst = 1;
        return 0;
    }
    uint32_t length = e->packetLength;
    // Measures the real packet length when both numbers moved forward: 960 timestamp units over 3
    // sequence numbers give 320. After reordering or a wrap the configured length is used.
    if (timestamp > e->lastTimestamp && sequence > e->lastSequence)
        length = (timestamp - e->lastTimestamp) / static_cast<uint32_t>(sequence - e->lastSequence);
    e->measuredPacketLength = length;
    const uint32_t fs = static_cast<uint32_t>(sampleRate);
    if (length > 0) {
        const int32_t arrival = static_cast<int32_t>((static_cast<uint64_t>(e->arrivalCounter) * 256) / length);
        const uint16_t step = static_cast<uint16_t>(sequence - e->lastSequence);
        const int16_t deviation = static_cast<int16_t>(arrival - 256 * static_cast<int32_t>(step));
        // Lateness adds up from packet to packet, less a leak of 2. A 160-sample packet arriving
        // after 480 samples has arrival 768 and deviation 512; from 0 the lateness becomes 510, so
        // bin 1. A packet on time or early goes to bin 0 whatever lateness remains.
        const int32_t lateness = std::clamp<int32_t>(e->lateness + deviation - 2, 0, 32767);
        e->lateness = static_cast<int16_t>(lateness);
        const int index = deviation > 0 ? (lateness >> 8) : 0;
        // The maximum fades only after standing unbeaten: by 1/64 packet per arrival after 600 s
        // when streaming, else by a quarter packet after 20 s.
        if (e->lateness > e->maxLateness) {
            e->maxLateness = e->lateness;
            e->maxLatenessAge = 0;
        } else if (streaming) {
            if (e->maxLatenessAge > 600 * fs && e->maxLateness >= 4) e->maxLateness = static_cast<int16_t>(e->maxLateness - 4);
        } else if (e->maxLatenessAge > 20 * fs && e->maxLateness >= 64) {
            e->maxLateness = static_cast<int16_t>(e->maxLateness - 64);
        }
        const int i = std::min(index, TopBin(e));
        UpdateHistogram(e, i);
        int64_t level = JbDelayEstimator_ComputeLevel(e, sampleRate, i, streaming);
        if (level > 0) {
            if (streaming) level = std::max<int64_t>(level, e->maxLateness);
            if (e->packetLength > 0) {
                const int64_t floor40 = ((40 * static_cast<int64_t>(fs) / e->packetLength) / 1000) << 8;
                const int64_t floorMin =
                    ((static_cast<int64_t>(e->minimumDelayMs) * fs / e->packetLength) / 1000) << 8;
                level = std::max({level, floor40, floorMin});
            }
            // Applied after the floors, so the cap of three quarters of the slots wins: 100 slots
            // allow 19200, or 75 packets.
            level = std::min<int64_t>(level, 192 * static_cast<int64_t>(slots));
            // A floor beyond 255 packets does not fit the Q8 level: saturate.
            e->optimalLevel = static_cast<uint16_t>(std::min<int64_t>(level, 65535));
        }
    }
    const uint32_t intervalMs = static_cast<uint32_t>((static_cast<uint64_t>(e->arrivalCounter) * 1000) / fs);
    ++e->intervalCount;
    e->intervalTotalMs += intervalMs;
    e->largestInterval = std::max(e->largestInterval, intervalMs);
    e->largestIntervalQuality = std::max(e->largestIntervalQuality, intervalMs);
    if (intervalMs > 2000) {
        ++e->intervalsAbove2000;
    } else if (intervalMs > 1000) {
        ++e->intervalsAbove1000;
    } else if (intervalMs > 500) {
        ++e->intervalsAbove500;
    }
    e->arrivalCounter = 0;
    e->lastSequence = sequence;
    e->lastTimestamp = timestamp;
    return 0;
}

int32_t JbDelayEstimator_ComputeLevel(JbDelayEstimator* e, int sampleRate, int latenessIndex, int streaming) {
    if (sampleRate <= 0) return -1;
    const int top = TopBin(e);
    // The loop finds the smallest k, at least 1, for which the share of packets more than k late
    // is within this limit: 5 %, or 0.05 % when streaming. With bins 0.90, 0.06 and 0.03 the tail
    // goes 0.10, 0.04 and k is 1.
    const int64_t limit = streaming ? 536871 : 53687091;
    int64_t tail = static_cast<int64_t>(kOne30) - e->histogram[0];
    int k = 0;
    do {
        ++k;
        tail -= e->histogram[k];
    } while (tail > limit && k < top);
    e->filterFactor = k <= 1 ? 251 : k <= 3 ? 252 : k <= 7 ? 253 : 254;

    const uint32_t fs = static_cast<uint32_t>(sampleRate);
    const int16_t height = static_cast<int16_t>(std::min(latenessIndex, top));
    if (latenessIndex > k + e->peakThreshold) {
        if (e->peakIndex < 0) {
            e->peakIndex = 0;
            e->peakPeriods[0] = 0;
            e->peakHeights[0] = height;
            e->countdown = 2;
            RecomputePeaks(e);
        } else {
            const uint32_t p = e->peakCounter;
            if (p > 20 * fs) {
                std::memset(e->peakPeriods, 0, sizeof(e->peakPeriods));
                std::memset(e->peakHeights, 0, sizeof(e->peakHeights));
                e->longestPeriod = 0;
                e->highestPeak = 0;
                e->peakIndex = -1;
            } else if (p > 10 * fs) {
                // Too far from the last peak to pair with it, too near to forget it.
            } else if (p >= fs / 5) {
                e->peakIndex = static_cast<int16_t>((e->peakIndex + 1) % kJbPeakEntries);
                e->peakPeriods[e->peakIndex] = p;
                e->peakHeights[e->peakIndex] = height;
                e->countdown = static_cast<int16_t>(e->countdown >> 1);
                RecomputePeaks(e);
            } else if (latenessIndex > e->peakHeights[e->peakIndex]) {
                // A higher value within 200 ms belongs to the same spike, so its entry grows
                // instead. peakCounter restarted in between, hence the sum: 2 s plus 100 ms makes
                // 2.1 s.
                e->peakPeriods[e->peakIndex] = std::min(e->peakPeriods[e->peakIndex] + p, 20 * fs);
                e->peakHeights[e->peakIndex] = height;
                RecomputePeaks(e);
            }
        }
        e->peakCounter = 0;
    }
    int level = k;
    // The first spike sets countdown to 2 and two more recorded ones halve it to 0. From then on
    // the highest spike can raise the level until twice the longest period passes without another:
    // 6 s for spikes 3 s apart.
    if (e->countdown == 0 && e->peakCounter <= 2 * e->longestPeriod) level = std::max<int>(level, e->highestPeak);
    return level > 0 ? (level << 8) : 256;
}

int JbDelayEstimator_FilterLevel(int bufferLevel8k, JbDelayEstimator* e, int samplesPerBlock, int rateMultiple,
                                 int playoutMode) {
    if (samplesPerBlock <= 0 || rateMultiple <= 0) return -1;
    const int32_t g = e->packetLength > 0 ? (bufferLevel8k * rateMultiple) / e->packetLength : 0;
    if (playoutMode == 3 && e->filteredLevel == 0) e->filteredLevel = static_cast<uint16_t>(g << 8);
    if (e->filterFactor > 0) {
        e->filteredLevel = static_cast<uint16_t>(((e->filterFactor * static_cast<int32_t>(e->filteredLevel)) >> 8) +
                                                 (256 - e->filterFactor) * g);
    }
    // The filter would take many blocks to notice a stretch, so its samples are taken off at once:
    // 160 removed samples with 320-sample packets lower the level by 128. JbControl_Decide clears
    // the flag first unless the last time-scale operation succeeded.
    if (e->timeScaleFlag) {
        if (e->packetLength > 0) {
            const int64_t drop = (static_cast<int64_t>(e->compensation) * 256) / e->packetLength;
            e->filteredLevel = static_cast<uint16_t>(std::clamp<int64_t>(e->filteredLevel - drop, 0, 65535));
        }
        // Halved below in this same call, so it reaches 0 five blocks later. Until then
        // JbControl_Decide speeds up only at four times its threshold.
        e->holdOff = 32;
        e->timeScaleFlag = 0;
    }
    e->arrivalCounter += static_cast<uint32_t>(samplesPerBlock);
    e->peakCounter += static_cast<uint32_t>(samplesPerBlock);
    e->maxLatenessAge += static_cast<uint32_t>(samplesPerBlock);
    e->levelSum += e->filteredLevel;
    ++e->levelCount;
    e->holdOff >>= 1;
    return 0;
}

}  // namespace simpleWren
