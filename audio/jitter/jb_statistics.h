// Receive statistics of the jitter buffer: the RTCP receiver-report figures
// (RFC 3550 A.1, A.3, A.8) and the per-period quality counters that the
// packet buffer, intake and control step raise. Part of the instance; used by
// one thread at a time like the rest of the jitter buffer.
#pragma once

#include <cstdint>

namespace simpleWren {

struct JbRtcpStats {
    uint16_t cycles;       // sequence-number wraps
    uint16_t highestSeq;
    uint16_t baseSeq;
    uint32_t received;
    uint32_t expectedPrior;  // at the last report
    uint32_t receivedPrior;
    uint32_t jitter;   // Q4 samples
    uint32_t transit;  // timestamp - arrival of the previous packet
};

// Counters of one quality period (at least 10 s).
struct JbQualityStats {
    uint32_t playedSamples;
    uint32_t gapSamples;
    uint32_t gapEvents;
    uint32_t largestGap;
    uint32_t extractedPackets;
    uint32_t redundantSelections;
    uint32_t sequenceJumps;
};

void JbStats_ResetRtcp(JbRtcpStats* stats, uint16_t sequence);
void JbStats_UpdateRtcp(JbRtcpStats* stats, uint16_t sequence, uint32_t timestamp, uint32_t arrival);
// Fraction lost (Q8, 0..255), cumulative lost (at most 0xFFFFFF), extended
// highest sequence number, jitter in samples. keepInterval 0 starts a new
// interval for the next fraction.
void JbStats_GetRtcp(JbRtcpStats* stats, uint16_t* fractionLost, uint32_t* cumulativeLost,
                     uint32_t* extendedHighest, uint32_t* jitter, int keepInterval);

}  // namespace simpleWren
