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

// A new block: the loss window and the quality count advance; the message
// starts empty.
void StartMessage(JbControlState& c, int spb, JbControlMessage* msg) {
    c.delay.windowSamples += static_cast<uint32_t>(spb);
    c.quality.playedSamples += static_cast<uint32_t>(spb);
    msg->word0 = 0;
    msg->jump = 0;
    msg->hasEvent = false;
    msg->hasCodecStart = false;
    msg->payloadCount = 0;
    msg->used = 0;
}

// Entering or leaving a master/slave role restarts the estimator.
void TrackMasterSlaveRole(JbControlState& c, const JbStatus& status) {
    JbDelayEstimator& est = c.estimator;
    const int16_t role = (status.mode & 0x800) ? 1 : 0;
    if (role != c.masterSlaveRemembered) {
        if (role) {
            est.lowComplexity = c.lowComplexity;
            JbDelayEstimator_Init(&est, c.packetBuffer.slotCount);
        }
        c.warmUp = 1;
        c.masterSlaveRemembered = role;
    }
    c.masterSlaveMode = role;
}

// What the output step played last: concealment and noise blocks count as
// time without a packet, noise blocks set the comfort-noise kind.
void NoteLastMode(JbDecisionState& ds, int lastMode, int spb) {
    if (lastMode == kJbModeExpand || lastMode == kJbModeComfortNoise || lastMode == kJbModeDecoderComfortNoise)
        ds.samplesSinceLastPacket += spb;
    if (lastMode == kJbModeComfortNoise) ds.comfortNoise = 1;
    if (lastMode == kJbModeDecoderComfortNoise) ds.comfortNoise = 2;
}

// The next packet, after dropping comfort-noise packets already due while
// noise plays.
int FindNextPacket(JbControlState& c, const JbStatus& status, uint32_t* available, int* slot, int* pt) {
    JbPacketBuffer& pb = c.packetBuffer;
    const JbDecisionState& ds = c.decision;
    int r = JbPacketBuffer_FindNext(&pb, &c.quality, status.playedOut, c.firstPacket ? 0 : 1, available, slot, pt);
    if (r != 0) return r;
    while (ds.comfortNoise == 1 && *slot >= 0 && JbCodecs_IsComfortNoise(c.codecs, *pt) &&
           static_cast<int32_t>(*available - status.playedOut) <= 0) {
        JbPacketBuffer_Drop(&pb, *slot);
        r = JbPacketBuffer_FindNext(&pb, &c.quality, status.playedOut, c.firstPacket ? 0 : 1, available, slot, pt);
        if (r != 0) return r;
    }
    return 0;
}

// A time-stretched block last: the estimator's compensation takes it back.
void CountTimeStretch(JbControlState& c, const JbStatus& status, int lastMode, int spb) {
    if (lastMode == kJbModeAccelerated || lastMode == kJbModeAcceleratedQuiet ||
        lastMode == kJbModePreemptiveExpanded || lastMode == kJbModePreemptiveQuiet) {
        c.estimator.compensation -= spb + status.unplayed;
        ++c.delay.timeStretchOps;
    }
}

// Telephone events: a due event goes into the message; true while one plays.
bool CheckTelephoneEvent(JbControlState& c, const JbStatus& status, JbControlMessage* msg) {
    int16_t event = -1, volume = 0;
    bool eventActive = false;
    if (JbDtmf_Check(&c.dtmf, &event, &volume,
                     status.playedOut + static_cast<uint32_t>(c.decision.samplesSinceLastPacket)) > 0) {
        eventActive = true;
        msg->word0 |= 0x10;
        msg->hasEvent = true;
        msg->event = event;
        msg->volume = volume;
    }
    return eventActive;
}

// What the step found: the last mode, the buffer level and the next packet.
struct StepFacts {
    int lastMode;
    int unplayed;  // not below 0
    int level8k;   // buffer level in 8-kHz samples
    int rateMultiple;
    uint32_t available;
    int slot, pt;
};

// The decision: warming up until enough packets arrived, else the decision
// logic on the buffer's state.
int Decide(JbControlState& c, const JbStatus& status, const StepFacts& f, bool telephoneEvent) {
    JbPacketBuffer& pb = c.packetBuffer;
    JbDelayEstimator& est = c.estimator;
    JbDecisionState& ds = c.decision;
    if (c.playoutMode == 3 && c.warmUp && pb.packets < c.warmUpPackets) return kJbDecideWarmUp;
    if (c.playoutMode == 3 && c.warmUp) {
        c.warmUp = 0;
        est.filteredLevel = 0;
    }
    JbDecisionInput in{};
    in.packetLength = pb.packetLength;
    in.bufferLevel8k = f.level8k;
    in.playedOut = status.playedOut;
    in.available = f.available;
    in.noPacket = f.slot < 0;
    in.comfortNoisePacket = f.slot >= 0 && JbCodecs_IsComfortNoise(c.codecs, f.pt);
    in.lastMode = f.lastMode;
    in.playoutMode = c.playoutMode;
    in.samplesPerBlock = c.samplesPerBlock;
    in.expandCount = ds.expandCount;
    in.rateMultiple = f.rateMultiple;
    in.lastWithoutDecoding = (status.mode & 0x200) != 0;
    in.telephoneEvent = telephoneEvent;
    return JbControl_Decide(&ds, &est, in);
}

// An expansion lengthens the run of them; anything else ends it.
void CountExpandRun(JbControlState& c, int decision) {
    if (decision == kJbDecideExpand) {
        ++c.decision.expandCount;
    } else {
        EndExpandRun(c);
    }
}

// Codec start: the message carries the codec (or the noise packet's rate),
// the control takes on its rate and restarts its estimator; the decision
// becomes normal play or comfort noise.
int StartCodec(JbControlState& c, const StepFacts& f, int* decision, JbControlMessage* msg) {
    JbPacketBuffer& pb = c.packetBuffer;
    JbDelayEstimator& est = c.estimator;
    // The instruction and the block flags start over; an event found in this
    // step keeps its flag (0x10), since its block stays in the message.
    msg->word0 &= 0x00FF;
    c.currentTimestamp = f.available;
    JbCodecDefinition def{};
    int r;
    if (c.currentCodec >= 0) {
        r = JbCodecs_Definition(c.codecs, c.currentCodec, &def);
        if (r != 0) return r;
    } else {
        const bool cn = f.slot >= 0 && JbCodecs_IsComfortNoise(c.codecs, f.pt);
        def.sampleRate = cn ? JbCodecs_RateOfPayloadType(c.codecs, f.pt) : c.sampleRate;
    }
    msg->hasCodecStart = true;
    msg->codec = def;
    msg->startTimestamp = f.available;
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
    if (*decision == kJbDecideComfortNoiseContinued) {
        *decision = kJbDecideComfortNoise;
    } else if (*decision != kJbDecideComfortNoise && *decision != kJbDecideWarmUp) {
        *decision = kJbDecideNormal;
    }
    RestartLossWindow(c);
    return 0;
}

// Sets the message's instruction; the step's result.
int Finish(JbControlMessage* msg, uint16_t instruction) {
    msg->word0 = static_cast<uint16_t>((msg->word0 & 0x0FFF) | instruction);
    return 0;
}

// Instructions without payload; true when the message is finished.
bool InstructWithoutPayload(JbControlState& c, const JbStatus& status, int lastMode, int decision,
                            JbControlMessage* msg) {
    JbDecisionState& ds = c.decision;
    switch (decision) {
        case kJbDecideExpand:
        case kJbDecideWarmUp: Finish(msg, kJbInstructionExpand); return true;
        case kJbDecideMerge:
            if (status.secondDescription) {
                Finish(msg, kJbInstructionOneDescription);
                return true;
            }
            break;
        case kJbDecideComfortNoiseContinued: Finish(msg, kJbInstructionComfortNoise); return true;
        case kJbDecideDecoderComfortNoise: Finish(msg, kJbInstructionDecoderComfortNoise); return true;
        case kJbDecideTelephoneEvent:
            if (ds.samplesSinceLastPacket > 0 && lastMode != kJbModeTelephoneEvent) {
                msg->jump = static_cast<uint32_t>(ds.samplesSinceLastPacket);
                c.currentTimestamp += static_cast<uint32_t>(ds.samplesSinceLastPacket);
                AddPlayed(c);
                ds.samplesSinceLastPacket = 0;
                ds.expandCount = 0;
            }
            Finish(msg, kJbInstructionEvent);
            return true;
        default: break;
    }
    return false;
}

// Time scaling before extraction: with enough audio unplayed the stretch
// runs on it alone (true, the message finished); otherwise *wanted is how
// many samples to extract for it.
bool ScaleBeforeExtraction(JbControlState& c, int decision, int unplayed, int* wanted, JbControlMessage* msg) {
    JbDelayEstimator& est = c.estimator;
    const int spbNow = c.samplesPerBlock;
    const int threeBlocks = 3 * spbNow;
    if (decision == kJbDecideAccelerate || decision == kJbDecidePreemptiveExpand) {
        const int packet = c.packetBuffer.packetLength;
        if (unplayed >= threeBlocks) {
            est.timeScaleFlag = 1;
            est.compensation = unplayed;
            Finish(msg, decision == kJbDecideAccelerate ? kJbInstructionAccelerate : kJbInstructionPreemptiveExpand);
            return true;
        }
        if (unplayed >= spbNow) {
            if (packet >= threeBlocks) {
                if (decision == kJbDecideAccelerate) {
                    Finish(msg, kJbInstructionNormal);
                    return true;
                }
                est.timeScaleFlag = 1;
                est.compensation = unplayed;
                Finish(msg, kJbInstructionPreemptiveExpand);
                return true;
            }
            *wanted = unplayed < 2 * spbNow ? 2 * spbNow : spbNow;
        } else {
            *wanted = packet >= threeBlocks ? spbNow : 2 * spbNow;
        }
    }
    return false;
}

// Extraction: the gap since the reference counts as lost, then consecutive
// packets of the first one's payload type go into the message until
// `wanted` samples are there or it is full. *extracted is the samples taken.
int ExtractPayloads(JbControlState& c, const JbStatus& status, const StepFacts& f, uint32_t jumpReference, int wanted,
                    int* decision, int* extracted, JbControlMessage* msg) {
    JbPacketBuffer& pb = c.packetBuffer;
    JbDelayEstimator& est = c.estimator;
    JbDecisionState& ds = c.decision;
    int slot = f.slot;
    if (slot >= 0 && !(*decision >= kJbDecideAlternativeConcealment && *decision <= kJbDecideAudioRepetitionAdvance)) {
        const uint32_t jump = f.available - jumpReference;
        msg->jump = jump;
        if (ds.comfortNoise == 0 && jump != 0) {
            c.delay.lostSamples += jump;
            c.quality.gapSamples += jump;
            if (jump >= 2 * static_cast<uint32_t>(std::max<uint32_t>(est.measuredPacketLength, 1)))
                ++c.quality.gapEvents;
            c.quality.largestGap = std::max(c.quality.largestGap, jump);
        }
        if (*decision == kJbDecideComfortNoise && f.level8k > 1600 && c.playoutMode != 3) {
            *decision = kJbDecideNormal;
            ds.comfortNoise = 0;
        } else if (*decision != kJbDecideComfortNoise) {
            ds.comfortNoise = 0;
        }
        AddPlayed(c);
        ds.samplesSinceLastPacket = 0;
        msg->word0 &= static_cast<uint16_t>(~0xC0);
        const uint32_t firstTimestamp = f.available;
        const int firstPt = f.pt;
        while (slot >= 0 && msg->payloadCount < kJbMessagePayloads) {
            const int rounded = (pb.lengths[slot] + 1) & ~1;
            if (msg->used + rounded > kJbMessageBytes) break;
            c.currentTimestamp = pb.timestamps[slot];
            JbPacket packet;
            int r = JbPacketBuffer_Extract(&pb, &c.quality, slot, msg->bytes + msg->used, kJbMessageBytes - msg->used,
                                           &packet);
            if (r != 0) return r;
            JbPayloadBlock& block = msg->payloads[msg->payloadCount++];
            block.data = msg->bytes + msg->used;
            block.length = packet.length;
            block.redundant = packet.redundancy > 0;
            msg->used += rounded;
            *extracted = static_cast<int>(pb.packetLength + packet.timestamp - firstTimestamp);
            uint32_t nextTs = 0;
            int nextSlot = -1, nextPt = -1;
            r = JbPacketBuffer_FindNext(&pb, &c.quality, status.playedOut, 0, &nextTs, &nextSlot, &nextPt);
            if (r != 0) return r;
            if (!(*extracted < wanted && nextSlot >= 0 && nextPt == firstPt)) break;
            const uint16_t nextSeq = pb.sequences[nextSlot];
            const bool follows = nextSeq == static_cast<uint16_t>(packet.sequence + 1) ||
                                 (nextSeq == packet.sequence && nextTs == firstTimestamp + pb.packetLength);
            if (!follows) break;
            slot = nextSlot;
        }
    }
    return 0;
}

// After extraction a stretch that still lacks three blocks of audio plays
// normally (acceleration) or stretches what there is.
void SettleTimeScale(JbControlState& c, int unplayed, int extracted, int* decision) {
    const int threeBlocks = 3 * c.samplesPerBlock;
    if (*decision == kJbDecideAccelerate || *decision == kJbDecidePreemptiveExpand) {
        if (*decision == kJbDecideAccelerate && unplayed + extracted < threeBlocks) {
            *decision = kJbDecideNormal;
        } else {
            c.estimator.compensation = unplayed + extracted;
            c.estimator.timeScaleFlag = 1;
        }
    }
}

// The instruction for the decision, with the payload extracted.
int FinalInstruction(int decision, JbControlMessage* msg) {
    switch (decision) {
        case kJbDecideNormal: return Finish(msg, kJbInstructionNormal);
        case kJbDecideAccelerate: return Finish(msg, kJbInstructionAccelerate);
        case kJbDecideMerge: return Finish(msg, kJbInstructionMerge);
        case kJbDecideComfortNoise: return Finish(msg, kJbInstructionComfortNoise);
        case kJbDecidePreemptiveExpand: return Finish(msg, kJbInstructionPreemptiveExpand);
        case kJbDecideAlternativeConcealment: msg->jump = 0; return Finish(msg, kJbInstructionAlternativeConcealment);
        case kJbDecideAlternativeConcealmentAdvance:
            msg->jump = 0;
            return Finish(msg, kJbInstructionAlternativeConcealmentAdvance);
        case kJbDecideAudioRepetition: msg->jump = 0; return Finish(msg, kJbInstructionRepetition);
        case kJbDecideAudioRepetitionAdvance: msg->jump = 0; return Finish(msg, kJbInstructionRepetitionAdvance);
        default: return -kJbUnknownBufstatDecision;
    }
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
    const int spb = c.samplesPerBlock;
    StepFacts f{};
    f.rateMultiple = std::max(1, c.sampleRate / 8000);

    StartMessage(c, spb, msg);
    // A codec reset forgets the codec until the first packet.
    if ((status.mode & 0x100) && !c.firstPacket) c.currentCodec = -1;
    TrackMasterSlaveRole(c, status);
    f.lastMode = status.mode & 0xFF;
    NoteLastMode(c.decision, f.lastMode, spb);
    if (status.lastFrameLength > 0) pb.packetLength = static_cast<uint16_t>(status.lastFrameLength);
    f.available = 0;
    f.slot = -1, f.pt = -1;
    int r = FindNextPacket(c, status, &f.available, &f.slot, &f.pt);
    if (r != 0) return r;
    CountTimeStretch(c, status, f.lastMode, spb);
    // Buffer level in 8-kHz samples.
    f.unplayed = std::max<int>(0, status.unplayed);
    f.level8k = (f.unplayed + JbPacketBuffer_GetSamples(&pb)) / f.rateMultiple;
    AddBufferDelay(c.delay, static_cast<uint32_t>(f.level8k / 8));
    const bool eventActive = CheckTelephoneEvent(c, status, msg);
    const bool telephoneEvent = eventActive || (status.mode & 0x400);
    int decision = Decide(c, status, f, telephoneEvent);
    if (c.delay.windowSamples > static_cast<uint32_t>(60 * c.sampleRate)) RestartLossWindow(c);
    // Enough audio in the history: play it.
    if (f.unplayed >= spb && decision != kJbDecideAccelerate && decision != kJbDecideMerge &&
        decision != kJbDecidePreemptiveExpand)
        return Finish(msg, kJbInstructionNormal);
    CountExpandRun(c, decision);
    uint32_t jumpReference = status.playedOut;
    if ((c.firstPacket || decision == kJbDecideStart) && decision != kJbDecideExpand) {
        jumpReference = f.available;
        r = StartCodec(c, f, &decision, msg);
        if (r != 0) return r;
    }
    if (decision == kJbDecideResetThenNormal) {
        msg->word0 |= 0x400;
        decision = kJbDecideNormal;
    }
    if (InstructWithoutPayload(c, status, f.lastMode, decision, msg)) return 0;
    int wanted = c.samplesPerBlock;
    if (ScaleBeforeExtraction(c, decision, f.unplayed, &wanted, msg)) return 0;
    int extracted = 0;
    r = ExtractPayloads(c, status, f, jumpReference, wanted, &decision, &extracted, msg);
    if (r != 0) return r;
    SettleTimeScale(c, f.unplayed, extracted, &decision);
    c.currentTimestamp = msg->hasCodecStart ? msg->startTimestamp : status.playedOut;
    return FinalInstruction(decision, msg);
}

}  // namespace simpleWren
