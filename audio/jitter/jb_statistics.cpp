/*
 * Tracks the RTCP receive figures of one stream: a reset sets the base sequence number, each
 * packet updates the highest number, wraps and jitter, and a report derives losses from expected
 * against received. Packets must therefore reach the update once each, after a reset. The prior
 * totals stored by a report mark where the next interval begins.
 */
#include "audio/jitter/jb_statistics.h"

#include <algorithm>
#include <cstdlib>

namespace simpleWren {

void JbStats_ResetRtcp(JbRtcpStats* stats, uint16_t sequence) {
    *stats = JbRtcpStats{};
    stats->highestSeq = sequence;
    stats->baseSeq = sequence;
}

void JbStats_UpdateRtcp(JbRtcpStats* stats, uint16_t sequence, uint32_t timestamp, uint32_t arrival) {
    const bool first = stats->received == 0;
    ++stats->received;
    // A signed 16-bit step tells newer from reordered: 65535 to 2 is +3 and counts a wrap.
    if (static_cast<int16_t>(static_cast<uint16_t>(sequence - stats->highestSeq)) >= 0) {
        if (sequence < stats->highestSeq) ++stats->cycles;
        stats->highestSeq = sequence;
    }
    const uint32_t transit = timestamp - arrival;
    if (!first) {
        const int64_t d = std::llabs(static_cast<int32_t>(transit - stats->transit));
        const int64_t j = static_cast<int64_t>(stats->jitter);
        // Moves by a sixteenth of the error: from 0, a deviation of 160 samples gives 160, or 10
        // samples in Q4.
        stats->jitter = static_cast<uint32_t>(j + ((16 * d - j + 8) >> 4));
    }
    stats->transit = transit;
}

void JbStats_GetRtcp(JbRtcpStats* stats, uint16_t* fractionLost, uint32_t* cumulativeLost,
                     uint32_t* extendedHighest, uint32_t* jitter, int keepInterval) {
    const uint32_t extended = static_cast<uint32_t>(stats->cycles) * 65536u + stats->highestSeq;
    const uint32_t expected = extended - stats->baseSeq + 1u;
    uint32_t lost = 0;
    if (stats->received > 0 && stats->received < expected) lost = std::min<uint32_t>(expected - stats->received, 0xFFFFFF);
    const int64_t expectedInterval = static_cast<int64_t>(expected) - stats->expectedPrior;
    const int64_t receivedInterval = static_cast<int64_t>(stats->received) - stats->receivedPrior;
    const int64_t lostInterval = expectedInterval - receivedInterval;
    uint16_t fraction = 0;
    // For example, 100 expected and 90 received give 10 * 256 / 100 = 25.
    if (lostInterval > 0 && expectedInterval > 0 && receivedInterval > 0)
        fraction = static_cast<uint16_t>(std::min<int64_t>(255, (lostInterval * 256) / expectedInterval));
    if (keepInterval == 0) {
        stats->expectedPrior = expected;
        stats->receivedPrior = stats->received;
    }
    if (fractionLost) *fractionLost = fraction;
    if (cumulativeLost) *cumulativeLost = lost;
    if (extendedHighest) *extendedHighest = extended;
    if (jitter) *jitter = stats->jitter >> 4;
}

}  // namespace simpleWren
