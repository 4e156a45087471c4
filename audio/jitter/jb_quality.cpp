/*
 * Turns playout counters into Q14 rates and a speech-quality score. The score starts at 93.2,
 * loses points for loss, gaps, redundancy, arrival intervals, buffer level and delay, and is
 * clamped and scaled by ten. The calculation keeps no state; JbQuality_Update runs it at intervals
 * and holds the worst result in the caller's tracker.
 */
#include "audio/jitter/jb_quality.h"

#include <algorithm>
#include <cmath>

namespace simpleWren {

uint16_t JbStats_RateQ14(uint32_t numerator, uint32_t denominator) {
    if (numerator == 0) return 0;
    // Also catches a zero denominator, so the division below never meets one. 1 of 4 gives 4096.
    if (numerator >= denominator) return 16384;
    // The exact quotient; the fixed-point normalisation it stands for gives
    // the same value to within its last bit.
    return static_cast<uint16_t>((static_cast<uint64_t>(numerator) << 14) / denominator);
}

JbQualityResult JbQuality_Compute(const JbQualityInput& in) {
    JbQualityResult out{};
    float r = 93.2f;
    JbQualitySnapshot& s = out.snapshot;
    s.delayMs = in.delayMs;
    s.largestIntervalMs = in.largestIntervalMs;
    // With nothing played, the delay alone lowers the score.
    if (in.playedSamples > 0) {
        const float meanInterval = in.intervalCount > 0 ? static_cast<float>(in.intervalTotalMs) / in.intervalCount : 0.0f;
        const float meanLevel =
            in.levelCount > 0 ? static_cast<float>(in.levelTotal) / (static_cast<float>(in.levelCount) * 256.0f) : 0.0f;
        const bool lengthKnown = in.packetLength > 0;
        const float played = lengthKnown ? static_cast<float>(in.playedSamples) / in.packetLength : 0.0f;
        const float lost = lengthKnown ? static_cast<float>(in.gapSamples) / in.packetLength : 0.0f;
        const float loss = std::min(100.0f, static_cast<float>(in.gapSamples) * 100.0f / in.playedSamples);
        out.expectedPackets = in.extractedPackets;
        // Scales up to what should have arrived: 95 extracted at 5 % loss gives 100. The upper
        // bound avoids dividing by zero.
        if (loss >= 0.5f && loss < 100.0f)
            out.expectedPackets = static_cast<uint32_t>(in.extractedPackets * 100.0f / (100.0f - loss));
        s.lossPermille = static_cast<uint32_t>(loss * 10.0f);
        s.meanIntervalMs = static_cast<uint32_t>(meanInterval);
        s.meanLevel = static_cast<uint32_t>(meanLevel);

        // Loss, after the E-model with Ie = 0 and Bpl = 22.2.
        r -= std::min(93.2f, loss * 95.0f / (loss + 22.2f));
        // Scattered losses cost more than the same loss in few gaps: 3 events over 6 lost packets
        // cost 5 points, over 30 just 1.
        if (in.gapEvents >= 3 && lost >= 6.0f) {
            const float ratio = in.gapEvents * 100.0f / lost;
            s.gapEventTenths = static_cast<uint32_t>(ratio * 10.0f);
            r -= std::min(5.0f, 0.1f * ratio);
        }
        const float largestGap = lengthKnown ? static_cast<float>(in.largestGapSamples) / in.packetLength : 0.0f;
        s.largestGapPackets = static_cast<uint32_t>(largestGap);
        // Gaps up to 5 packets are free; 15 packets cost 1 point.
        r -= std::min(5.0f, std::max(0.0f, 0.1f * (largestGap - 5.0f)));
        if (played > 0.0f) {
            const float p = in.redundantSelections * 100.0f / played;
            s.redundancyTenths = static_cast<uint32_t>(p * 10.0f);
            float impairment;
            // The pieces meet at their borders: 1 point at 10 %, 4 at 30 %, 8 at 50 %, and the cap
            // of 20 at 98 %.
            if (p < 10.0f) {
                impairment = 0.1f * p;
            } else if (p < 30.0f) {
                impairment = (p - 10.0f) * 0.15f + 1.0f;
            } else if (p < 50.0f) {
                impairment = (p - 30.0f) * 0.2f + 4.0f;
            } else {
                impairment = std::min(20.0f, (p - 50.0f) * 0.25f + 8.0f);
            }
            r -= impairment;
        }
        // Two points per doubling above 30 ms: 60 ms costs 2, and 960 ms reaches the cap.
        if (meanInterval > 30.0f) r -= std::min(10.0f, 2.0f * std::log2(meanInterval / 30.0f));
        if (in.largestIntervalMs >= 200) r -= std::min(25.0f, (in.largestIntervalMs - 150.0f) * 0.01f);
        if (meanLevel >= 6.0f) r -= std::min(5.0f, (meanLevel - 5.0f) * 0.1f);
    }
    const float d = static_cast<float>(in.delayMs);
    float delay = 0.0f;
    // Delays up to 100 ms cost nothing. The steps nearly join: about 7.7 points at 1000 ms, 23 at
    // 2000, 41 at 3500, capped at 60 from 7300.
    if (d > 3500.0f) {
        delay = std::min(60.0f, (d - 3500.0f) * 0.005f + 41.0f);
    } else if (d >= 2000.0f) {
        delay = (d - 2000.0f) * 0.012f + 23.0f;
    } else if (d > 1000.0f) {
        delay = (d - 1000.0f) * 0.015f + 7.7f;
    } else if (d > 500.0f) {
        delay = 2.0f * std::log2((d - 400.0f) / 100.0f) + 2.5f;
    } else if (d > 100.0f) {
        delay = std::log2(d / 100.0f);
    }
    r -= delay;
    r = std::clamp(r, 0.0f, 93.2f);
    // The single-precision R, times 10 in double precision, truncated: 93.2 gives 931.
    out.score = static_cast<int32_t>(static_cast<double>(r) * 10.0);
    return out;
}

bool JbQuality_Update(JbQualityTracker* tracker, const JbQualityInput& in, uint64_t nowMs, JbQualityResult* out) {
    // The flag lets the first call through whatever the clock says. On false, the output is
    // untouched.
    if (tracker->updated && nowMs - tracker->lastUpdateMs < 10000) return false;
    const JbQualityResult result = JbQuality_Compute(in);
    // A tie keeps the earlier snapshot. Periods with too few packets are not recorded but still
    // restart the 10 s wait.
    if (result.expectedPackets > 5 && result.score < tracker->lowest) {
        tracker->lowest = result.score;
        tracker->lowestSnapshot = result.snapshot;
    }
    tracker->lastUpdateMs = nowMs;
    tracker->updated = true;
    if (out) *out = result;
    return true;
}

}  // namespace simpleWren
