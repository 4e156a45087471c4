// The control step: once per output block, find the next packet, measure and
// smooth the buffer level, decide, and extract what the output step decodes.
#include <algorithm>
#include <cstring>

#include "audio/jitter/jb_errors.h"
#include "audio/jitter/jitter_buffer_instance.h"

namespace simpleWren {
namespace {

void RestartLossWindow(JbControlState& c) {
    c.delay.lostSamples = 0;
    c.delay.windowSamples = 0;
}

void AddBufferDelay(JbDelayStats& d, uint32_t ms) {
    d.bufferMin = d.bufferCount == 0 ? ms : std::min(d.bufferMin, ms);
    d.bufferMax = std::max(d.bufferMax, ms);
    if (d.bufferCount < 65534) ++d.bufferCount;
    const int64_t mean = d.bufferMeanQ16;
    d.bufferMeanQ16 = static_cast<uint32_t>(mean + ((static_cast<int64_t>(ms) << 16) - mean) / d.bufferCount);
}

void EndExpandRun(JbControlState& c) {
    JbDecisionState& s = c.decision;
    if (s.expandCount == 0) return;
    const uint32_t ms = static_cast<uint32_t>(static_cast<int64_t>(s.expandCount) * c.samplesPerBlock * 1000 / c.sampleRate);
    if (ms > 2000) {
        ++c.delay.expandRuns2000;
    } else if (ms > 500) {
        ++c.delay.expandRuns500;
    } else if (ms > 250) {
        ++c.delay.expandRuns250;
    } else if (ms > 120) {
        ++c.delay.expandRuns120;
    }
    c.delay.longestExpandMs = std::max(c.delay.longestExpandMs, ms);
    s.expandCount = 0;
}

void AddPlayed(JbControlState& c) {
    const int32_t samples = c.decision.samplesSinceLastPacket;
    if (samples > 0 && c.sampleRate > 0)
        c.delay.playedMs += static_cast<uint32_t>(static_cast<int64_t>(samples) * 1000 / c.sampleRate);
}

}  // namespace

int JbControl_SetRate(JbControlState* c, int rate) {
    int perMs;
    switch (rate) {
        case 8000: perMs = 8; break;
        case 16000: perMs = 16; break;
        case 32000: perMs = 32; break;
        case 48000: perMs = 48; break;
        default: return -kJbCodecDbUnsupportedFs;
    }
    c->sampleRate = rate;
    c->samplesPerBlock = static_cast<int16_t>(10 * perMs);
    JbDtmf_InitQueue(&c->dtmf, rate, 70 * perMs);
    return 0;
}

int JbControl_Step(JitterBufferInstance* instance, const JbStatus& status, JbControlMessage* msg) {
    JbControlState& c = instance->control;
    JbPacketBuffer& pb = c.packetBuffer;
    JbDelayEstimator& est = c.estimator;
    JbDecisionState& ds = c.decision;
    const int spb = c.samplesPerBlock;
    const int m = std::max(1, c.sampleRate / 8000);

    // 1.
    c.delay.windowSamples += static_cast<uint32_t>(spb);
    c.quality.playedSamples += static_cast<uint32_t>(spb);
    msg->word0 = 0;
    msg->jump = 0;
    msg->hasEvent = false;
    msg->hasCodecStart = false;
    msg->payloadCount = 0;
    msg->used = 0;
    // 2.
    if ((status.mode & 0x100) && !c.firstPacket) c.currentCodec = -1;
    // 3. Entering or leaving a master/slave role restarts the estimator.
    const int16_t role = (status.mode & 0x800) ? 1 : 0;
    if (role != c.masterSlaveRemembered) {
        if (role) {
            est.lowComplexity = c.lowComplexity;
            JbDelayEstimator_Init(&est, pb.slotCount);
        }
        c.warmUp = 1;
        c.masterSlaveRemembered = role;
    }
    c.masterSlaveMode = role;
    // 4.
    const int lastMode = status.mode & 0xFF;
    if (lastMode == kJbModeExpand || lastMode == kJbModeComfortNoise || lastMode == kJbModeDecoderComfortNoise)
        ds.samplesSinceLastPacket += spb;
    if (lastMode == kJbModeComfortNoise) ds.comfortNoise = 1;
    if (lastMode == kJbModeDecoderComfortNoise) ds.comfortNoise = 2;
    // 5.
    if (status.lastFrameLength > 0) pb.packetLength = static_cast<uint16_t>(status.lastFrameLength);
    // 6. The next packet.
    uint32_t available = 0;
    int slot = -1, pt = -1;
    int r = JbPacketBuffer_FindNext(&pb, &c.quality, status.playedOut, c.firstPacket ? 0 : 1, &available, &slot, &pt);
    if (r != 0) return r;
    while (ds.comfortNoise == 1 && slot >= 0 && JbCodecs_IsComfortNoise(c.codecs, pt) &&
           static_cast<int32_t>(available - status.playedOut) <= 0) {
        JbPacketBuffer_Drop(&pb, slot);
        r = JbPacketBuffer_FindNext(&pb, &c.quality, status.playedOut, c.firstPacket ? 0 : 1, &available, &slot, &pt);
        if (r != 0) return r;
    }
    // 7.
    if (lastMode == kJbModeAccelerated || lastMode == kJbModeAcceleratedQuiet ||
        lastMode == kJbModePreemptiveExpanded || lastMode == kJbModePreemptiveQuiet) {
        est.compensation -= spb + status.unplayed;
        ++c.delay.timeStretchOps;
    }
    // 8. Buffer level in 8-kHz samples.
    const int unplayed = std::max<int>(0, status.unplayed);
    const int level8k = (unplayed + JbPacketBuffer_GetSamples(&pb)) / m;
    AddBufferDelay(c.delay, static_cast<uint32_t>(level8k / 8));
    // 9. Telephone events.
    int16_t event = -1, volume = 0;
    bool eventActive = false;
    if (JbDtmf_Check(&c.dtmf, &event, &volume, status.playedOut + static_cast<uint32_t>(ds.samplesSinceLastPacket)) > 0) {
        eventActive = true;
        msg->word0 |= 0x10;
        msg->hasEvent = true;
        msg->event = event;
        msg->volume = volume;
    }
    const bool telephoneEvent = eventActive || (status.mode & 0x400);
    // 10. Decide.
    int decision;
    if (c.playoutMode == 3 && c.warmUp && pb.packets < c.warmUpPackets) {
        decision = kJbDecideWarmUp;
    } else {
        if (c.playoutMode == 3 && c.warmUp) {
            c.warmUp = 0;
            est.filteredLevel = 0;
        }
        JbDecisionInput in{};
        in.packetLength = pb.packetLength;
        in.bufferLevel8k = level8k;
        in.playedOut = status.playedOut;
        in.available = available;
        in.noPacket = slot < 0;
        in.comfortNoisePacket = slot >= 0 && JbCodecs_IsComfortNoise(c.codecs, pt);
        in.lastMode = lastMode;
        in.playoutMode = c.playoutMode;
        in.samplesPerBlock = spb;
        in.expandCount = ds.expandCount;
        in.rateMultiple = m;
        in.lastWithoutDecoding = (status.mode & 0x200) != 0;
        in.telephoneEvent = telephoneEvent;
        decision = JbControl_Decide(&ds, &est, in);
    }
    // 11.
    if (c.delay.windowSamples > static_cast<uint32_t>(60 * c.sampleRate)) RestartLossWindow(c);
    // 12. Enough audio in the history: play it.
    if (unplayed >= spb && decision != kJbDecideAccelerate && decision != kJbDecideMerge &&
        decision != kJbDecidePreemptiveExpand) {
        msg->word0 = static_cast<uint16_t>((msg->word0 & 0x0FFF) | kJbInstructionNormal);
        return 0;
    }
    // 13.
    if (decision == kJbDecideExpand) {
        ++ds.expandCount;
    } else {
        EndExpandRun(c);
    }
    // 14. Codec start.
    uint32_t jumpReference = status.playedOut;
    if ((c.firstPacket || decision == kJbDecideStart) && decision != kJbDecideExpand) {
        msg->word0 &= 0x00FF;
        c.currentTimestamp = available;
        jumpReference = available;
        JbCodecDefinition def{};
        if (c.currentCodec >= 0) {
            r = JbCodecs_Definition(c.codecs, c.currentCodec, &def);
            if (r != 0) return r;
        } else {
            const bool cn = slot >= 0 && JbCodecs_IsComfortNoise(c.codecs, pt);
            def.sampleRate = cn ? JbCodecs_RateOfPayloadType(c.codecs, pt) : c.sampleRate;
        }
        msg->hasCodecStart = true;
        msg->codec = def;
        msg->startTimestamp = available;
        c.firstPacket = 0;
        r = JbControl_SetRate(&c, def.sampleRate);
        if (r != 0) return r;
        pb.packetLength = static_cast<uint16_t>(3 * c.samplesPerBlock);
        est.lowComplexity = c.lowComplexity;
        JbDelayEstimator_Init(&est, pb.slotCount);
        JbCodecDefinition cnDef{};
        r = JbCodecs_Definition(c.codecs, kJbCodecComfortNoise, &cnDef);
        if (r != 0 && r != -kJbCodecDbNotExist) return r;
        msg->comfortNoise = static_cast<ComfortNoiseDecoder*>(cnDef.decoder);
        msg->word0 |= 0x200;
        if (decision == kJbDecideComfortNoiseContinued) {
            decision = kJbDecideComfortNoise;
        } else if (decision != kJbDecideComfortNoise && decision != kJbDecideWarmUp) {
            decision = kJbDecideNormal;
        }
        RestartLossWindow(c);
    }
    // 15.
    if (decision == kJbDecideResetThenNormal) {
        msg->word0 |= 0x400;
        decision = kJbDecideNormal;
    }
    const int spbNow = c.samplesPerBlock;
    auto finish = [&](uint16_t instruction) {
        msg->word0 = static_cast<uint16_t>((msg->word0 & 0x0FFF) | instruction);
        return 0;
    };
    // 16. Instructions without payload.
    switch (decision) {
        case kJbDecideExpand:
        case kJbDecideWarmUp: return finish(kJbInstructionExpand);
        case kJbDecideMerge:
            if (status.secondDescription) return finish(kJbInstructionOneDescription);
            break;
        case kJbDecideComfortNoiseContinued: return finish(kJbInstructionComfortNoise);
        case kJbDecideDecoderComfortNoise: return finish(kJbInstructionDecoderComfortNoise);
        case kJbDecideTelephoneEvent:
            if (ds.samplesSinceLastPacket > 0 && lastMode != kJbModeTelephoneEvent) {
                msg->jump = static_cast<uint32_t>(ds.samplesSinceLastPacket);
                c.currentTimestamp += static_cast<uint32_t>(ds.samplesSinceLastPacket);
                AddPlayed(c);
                ds.samplesSinceLastPacket = 0;
                ds.expandCount = 0;
            }
            return finish(kJbInstructionEvent);
        default: break;
    }
    // 17. Time scaling before extraction.
    int wanted = spbNow;
    const int threeBlocks = 3 * spbNow;
    if (decision == kJbDecideAccelerate || decision == kJbDecidePreemptiveExpand) {
        const int packet = pb.packetLength;
        if (unplayed >= threeBlocks) {
            est.timeScaleFlag = 1;
            est.compensation = unplayed;
            return finish(decision == kJbDecideAccelerate ? kJbInstructionAccelerate : kJbInstructionPreemptiveExpand);
        }
        if (unplayed >= spbNow) {
            if (packet >= threeBlocks) {
                if (decision == kJbDecideAccelerate) return finish(kJbInstructionNormal);
                est.timeScaleFlag = 1;
                est.compensation = unplayed;
                return finish(kJbInstructionPreemptiveExpand);
            }
            wanted = unplayed < 2 * spbNow ? 2 * spbNow : spbNow;
        } else {
            wanted = packet >= threeBlocks ? spbNow : 2 * spbNow;
        }
    }
    // 18. Extraction.
    int extracted = 0;
    if (slot >= 0 && !(decision >= kJbDecideAlternativeConcealment && decision <= kJbDecideAudioRepetitionAdvance)) {
        const uint32_t jump = available - jumpReference;
        msg->jump = jump;
        if (ds.comfortNoise == 0 && jump != 0) {
            c.delay.lostSamples += jump;
            c.quality.gapSamples += jump;
            if (jump >= 2 * static_cast<uint32_t>(std::max<uint32_t>(est.measuredPacketLength, 1)))
                ++c.quality.gapEvents;
            c.quality.largestGap = std::max(c.quality.largestGap, jump);
        }
        if (decision == kJbDecideComfortNoise && level8k > 1600 && c.playoutMode != 3) {
            decision = kJbDecideNormal;
            ds.comfortNoise = 0;
        } else if (decision != kJbDecideComfortNoise) {
            ds.comfortNoise = 0;
        }
        AddPlayed(c);
        ds.samplesSinceLastPacket = 0;
        msg->word0 &= static_cast<uint16_t>(~0xC0);
        const uint32_t firstTimestamp = available;
        const int firstPt = pt;
        while (slot >= 0 && msg->payloadCount < kJbMessagePayloads) {
            const int rounded = (pb.lengths[slot] + 1) & ~1;
            if (msg->used + rounded > kJbMessageBytes) break;
            c.currentTimestamp = pb.timestamps[slot];
            JbPacket packet;
            r = JbPacketBuffer_Extract(&pb, &c.quality, slot, msg->bytes + msg->used, kJbMessageBytes - msg->used, &packet);
            if (r != 0) return r;
            JbPayloadBlock& block = msg->payloads[msg->payloadCount++];
            block.data = msg->bytes + msg->used;
            block.length = packet.length;
            block.redundant = packet.redundancy > 0;
            msg->used += rounded;
            extracted = static_cast<int>(pb.packetLength + packet.timestamp - firstTimestamp);
            uint32_t nextTs = 0;
            int nextSlot = -1, nextPt = -1;
            r = JbPacketBuffer_FindNext(&pb, &c.quality, status.playedOut, 0, &nextTs, &nextSlot, &nextPt);
            if (r != 0) return r;
            if (!(extracted < wanted && nextSlot >= 0 && nextPt == firstPt)) break;
            const uint16_t nextSeq = pb.sequences[nextSlot];
            const bool follows = nextSeq == static_cast<uint16_t>(packet.sequence + 1) ||
                                 (nextSeq == packet.sequence && nextTs == firstTimestamp + pb.packetLength);
            if (!follows) break;
            slot = nextSlot;
        }
    }
    // 19.
    if (decision == kJbDecideAccelerate || decision == kJbDecidePreemptiveExpand) {
        if (decision == kJbDecideAccelerate && unplayed + extracted < threeBlocks) {
            decision = kJbDecideNormal;
        } else {
            est.compensation = unplayed + extracted;
            est.timeScaleFlag = 1;
        }
    }
    // 20.
    c.currentTimestamp = msg->hasCodecStart ? msg->startTimestamp : status.playedOut;
    switch (decision) {
        case kJbDecideNormal: return finish(kJbInstructionNormal);
        case kJbDecideAccelerate: return finish(kJbInstructionAccelerate);
        case kJbDecideMerge: return finish(kJbInstructionMerge);
        case kJbDecideComfortNoise: return finish(kJbInstructionComfortNoise);
        case kJbDecidePreemptiveExpand: return finish(kJbInstructionPreemptiveExpand);
        case kJbDecideAlternativeConcealment:
            msg->jump = 0;
            return finish(kJbInstructionAlternativeConcealment);
        case kJbDecideAlternativeConcealmentAdvance:
            msg->jump = 0;
            return finish(kJbInstructionAlternativeConcealmentAdvance);
        case kJbDecideAudioRepetition:
            msg->jump = 0;
            return finish(kJbInstructionRepetition);
        case kJbDecideAudioRepetitionAdvance:
            msg->jump = 0;
            return finish(kJbInstructionRepetitionAdvance);
        default: return -kJbUnknownBufstatDecision;
    }
}

}  // namespace simpleWren
