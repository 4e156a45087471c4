#include "audio/jitter/jb_decision.h"

#include <algorithm>

namespace simpleWren {

int JbControl_Decide(JbDecisionState* s, JbDelayEstimator* e, const JbDecisionInput& in) {
    const int m = in.rateMultiple;
    // 1. A time-scale flag only survives a successful time-scale operation.
    if (!(in.lastMode == kJbModeAccelerated || in.lastMode == kJbModeAcceleratedQuiet ||
          in.lastMode == kJbModePreemptiveExpanded || in.lastMode == kJbModePreemptiveQuiet)) {
        e->timeScaleFlag = 0;
    }
    // 2. Smooth the level (comfort noise only lets the clocks run).
    if (in.lastMode == kJbModeComfortNoise || in.lastMode == kJbModeDecoderComfortNoise) {
        e->arrivalCounter += static_cast<uint32_t>(in.samplesPerBlock);
        e->peakCounter += static_cast<uint32_t>(in.samplesPerBlock);
        e->holdOff >>= 1;
    } else {
        JbDelayEstimator_FilterLevel(in.bufferLevel8k, e, in.samplesPerBlock, m, in.playoutMode);
    }
    // 3. Averaged and peak levels.
    s->averagedLevel = static_cast<uint16_t>(((s->averagedLevel * 511) >> 9) +
                                             (std::min(16 * in.bufferLevel8k, 32767) >> 9));
    if (in.bufferLevel8k / 8 > s->peakLevel) s->peakLevel = static_cast<uint16_t>(in.bufferLevel8k / 8);

    const bool future = static_cast<int32_t>(static_cast<uint32_t>(s->samplesSinceLastPacket) + in.playedOut -
                                             in.available) < 0;
    const int concealOrEvent = in.telephoneEvent ? kJbDecideTelephoneEvent : kJbDecideExpand;

    // 4. Playout modes 1 and 2: the decoder conceals or the audio repeats.
    if (in.playoutMode == 1 || in.playoutMode == 2) {
        const bool cnRuns = s->comfortNoise == 1 || s->comfortNoise == 2;
        const int cnContinue = s->comfortNoise == 2 ? kJbDecideDecoderComfortNoise : kJbDecideComfortNoiseContinued;
        if (!in.noPacket && in.comfortNoisePacket) return future ? kJbDecideComfortNoiseContinued : kJbDecideComfortNoise;
        if (in.noPacket) {
            if (cnRuns) return cnContinue;
            return in.playoutMode == 1 ? kJbDecideAlternativeConcealment : kJbDecideAudioRepetition;
        }
        if (in.available == in.playedOut || !future) return kJbDecideNormal;
        if (cnRuns) return cnContinue;
        return in.playoutMode == 1 ? kJbDecideAlternativeConcealmentAdvance : kJbDecideAudioRepetitionAdvance;
    }
    // 5. After an error: conceal, or restart from the packet.
    if (in.lastMode == kJbModeError) return in.noPacket ? kJbDecideExpand : kJbDecideStart;
    // 6.
    s->previousNotConcealment = (in.lastMode != kJbModeExpand && in.lastMode != kJbModeFadeToBackground) ? 1 : 0;
    // 7. Threshold.
    const int32_t f = e->optimalLevel;
    const int32_t l = e->filteredLevel;
    const int32_t threeQuarters = (f >> 2) + (f >> 1);
    const int32_t twentyMs = in.packetLength > 0 ? (40960 * m) / in.packetLength : 0;
    const int32_t t = std::max(f, threeQuarters + twentyMs);
    const bool speedUp = (l >= t && e->holdOff == 0) || l >= 4 * t;
    // 8. Comfort-noise packet.
    if (!in.noPacket && in.comfortNoisePacket) {
        if (!future || in.lastMode != kJbModeComfortNoise) return kJbDecideComfortNoise;
        return speedUp ? kJbDecideComfortNoise : kJbDecideComfortNoiseContinued;
    }
    // 9. No packet.
    if (in.noPacket) {
        if (s->comfortNoise == 1) return kJbDecideComfortNoiseContinued;
        if (s->comfortNoise == 2) return kJbDecideDecoderComfortNoise;
        return concealOrEvent;
    }
    // 10. Too long a concealment: restart the decoder.
    if (in.expandCount > 100) return kJbDecideResetThenNormal;
    // 11. The packet is next in line.
    if (in.available == in.playedOut) {
        if (!s->previousNotConcealment || in.telephoneEvent) return kJbDecideNormal;
        if (speedUp) return kJbDecideAccelerate;
        if (l < threeQuarters && e->holdOff == 0) return kJbDecidePreemptiveExpand;
        return kJbDecideNormal;
    }
    // 12. The packet is older than what was played: start from it.
    if (in.available < in.playedOut) return kJbDecideStart;
    // 13. A gap the concealment has not covered yet.
    if (in.lastMode == kJbModeExpand && in.available - in.playedOut < static_cast<uint32_t>(100 * in.samplesPerBlock) &&
        in.expandCount < 10 &&
        in.playedOut + static_cast<uint32_t>(in.expandCount * in.samplesPerBlock) < in.available && l <= f) {
        return concealOrEvent;
    }
    // 14. A gap after speech: merge after a concealment, else conceal.
    const bool afterComfortNoise = in.lastMode == kJbModeComfortNoise || in.lastMode == kJbModeDecoderComfortNoise;
    if (!afterComfortNoise && !in.lastWithoutDecoding) {
        if (!s->previousNotConcealment || (in.packetLength < in.samplesPerBlock && 16 * in.bufferLevel8k > 2560))
            return kJbDecideMerge;
        return concealOrEvent;
    }
    // 15. After comfort noise or without decoding.
    if (!future) return kJbDecideNormal;
    if ((((f * in.packetLength) >> 8) < in.bufferLevel8k || in.bufferLevel8k > 1600) && in.playoutMode != 3)
        return kJbDecideNormal;
    if (in.lastMode == kJbModeComfortNoise) return kJbDecideComfortNoiseContinued;
    if (in.lastMode == kJbModeDecoderComfortNoise) return kJbDecideDecoderComfortNoise;
    return concealOrEvent;
}

}  // namespace simpleWren
