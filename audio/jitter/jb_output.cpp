// The output step: report the state, run the control step, decode what it
// extracted, carry out its instruction on the speech history and hand out
// the next 10-ms block.
#include <algorithm>
#include <cstring>

#include "audio/jitter/jb_errors.h"
#include "audio/jitter/jb_expand.h"
#include "audio/jitter/jb_stretch.h"
#include "audio/jitter/jitter_buffer_instance.h"

namespace simpleWren {
namespace {

constexpr int kDecodedMax = 11520;
constexpr int kDecodedLimit = 8640;
constexpr int32_t kOverlapRamp[4] = {5461, 2979, 1560, 1057};

int RateMultiple(int rate) { return rate == 16000 ? 2 : rate == 32000 ? 4 : rate == 48000 ? 6 : 1; }

int Unplayed(const JbOutputState& o) { return o.endPosition - o.overlap - o.playPosition; }

// Shifts the history left by n and appends `fresh` (only its last `end`
// samples when n is larger).
void Append(JbOutputState& o, const int16_t* fresh, int n) {
    if (n <= 0) return;
    const int end = o.endPosition;
    const int take = std::min(n, end);
    std::memmove(o.history, o.history + take, static_cast<size_t>(end - take) * sizeof(int16_t));
    std::memcpy(o.history + end - take, fresh + (n - take), static_cast<size_t>(take) * sizeof(int16_t));
    o.tonePosition -= take;
}

// The samples of the block in the making: what the message decoded to and
// what the instruction makes of it.
struct BlockWork {
    int16_t decoded[kDecodedMax];
    int total = 0;  // decoded samples
    int16_t speechType = 1;
    int16_t fresh[kJbStretchMaxOut];  // the instruction's new samples
    int16_t work[kJbStretchMaxOut];   // joined history and decoded samples, or fade noise
    int n = 0;                        // samples in fresh
    bool withoutDecoding;             // asked for, or nothing decoded after a block without decoding
};

// A slave follows its master: its play position moves to the master's time
// stamp, within the history.
void FollowMaster(JbOutputState& o, const JbMasterSlaveRecord* ms, const JbCodecDefinition& dec) {
    if (ms != nullptr && ms->role == 2 && dec.decode != nullptr) {
        const uint32_t slaveAt = o.playedOut - static_cast<uint32_t>(o.endPosition - o.playPosition);
        const uint32_t masterAt = ms->playedOut - static_cast<uint32_t>(static_cast<int32_t>(ms->unplayed));
        const int32_t difference = static_cast<int32_t>(masterAt - slaveAt);
        if (difference != 0) {
            const int64_t moved = static_cast<int64_t>(o.playPosition) + difference;
            o.playPosition = static_cast<int32_t>(std::clamp<int64_t>(moved, 0, o.endPosition - o.overlap));
        }
    }
}

// The status the control step decides on; a master publishes its position.
JbStatus MakeStatus(const JbOutputState& o, const JbCodecDefinition& dec, JbMasterSlaveRecord* ms, int16_t lastMode,
                    bool previousWithoutDecoding) {
    JbStatus status{};
    status.playedOut = o.playedOut;
    status.unplayed = static_cast<int16_t>(Unplayed(o));
    status.secondDescription = (dec.secondDescription != nullptr && dec.secondDescription(dec.decoder) > 0) ? 1 : 0;
    status.mode =
        static_cast<int16_t>(lastMode | (dec.decode == nullptr ? 0x100 : 0) | (previousWithoutDecoding ? 0x200 : 0) |
                             (ms != nullptr && ms->role == 2 && (ms->extra == 3 || ms->extra == 4) ? 0x400 : 0) |
                             (ms != nullptr && ms->role != 0 ? 0x800 : 0));
    status.lastFrameLength = o.lastFrameLength;
    if (ms != nullptr && ms->role == 1) {
        ms->playedOut = o.playedOut;
        ms->unplayed = static_cast<int16_t>(o.endPosition - o.playPosition);
        ms->extra = 0;
    }
    return status;
}

// The message's blocks: a master's event flag, a codec start (the output
// restarts at the codec's rate), a decoder reset.
void TakeMessage(JbOutputState& o, JbCodecDefinition& dec, JbMasterSlaveRecord* ms, const JbControlMessage& msg, int& r,
                 uint16_t& instruction, int& result) {
    if (msg.hasEvent && ms != nullptr && ms->role == 1) ms->extra = 3;
    if (msg.hasCodecStart) {
        dec = msg.codec;
        if (dec.sampleRate != 0) {
            r = JbOutput_Init(&o, dec.sampleRate);
            if (r != 0) {
                instruction = kJbInstructionFade;
                result = r;
            }
            dec = msg.codec;
        }
        o.playedOut = msg.startTimestamp;
        o.playoutTimestamp = msg.startTimestamp;
        if (dec.reset) dec.reset(dec.decoder);
        o.comfortNoise = msg.comfortNoise;
        if (o.comfortNoise) ComfortNoise_ResetDecoder(o.comfortNoise);
    }
    if (msg.word0 & 0x400) {
        if (dec.reset) dec.reset(dec.decoder);
        if (o.comfortNoise) ComfortNoise_ResetDecoder(o.comfortNoise);
    }
}

// Decoding the payloads (or, without decoding, counting their lengths); a
// decoder error leaves r negative. Non-zero: the step ends with it.
int DecodePayloads(JbOutputState& o, JbCodecDefinition& dec, const JbControlMessage& msg, uint16_t instruction,
                   bool decodes, int& r, BlockWork& w, int16_t* out, int* count) {
    const int m = o.rateMultiple;
    const int block = o.blockLength;
    const bool b = w.withoutDecoding;
    if (decodes) {
        if (instruction == kJbInstructionMerge && dec.conceal != nullptr && !b) {
            dec.conceal(dec.decoder, w.decoded, 1);  // lets the decoder know of the gap; the samples are not used
        }
        for (int i = 0; i < msg.payloadCount && w.total < 240 * m; ++i) {
            const JbPayloadBlock& p = msg.payloads[i];
            if (b) {
                w.total += o.lastFrameLength;
                continue;
            }
            JbDecodeFn fn = dec.decode;
            if (p.redundant && dec.decodeRedundant != nullptr) {
                fn = dec.decodeRedundant;
                ++o.stats.redundantDecodes;
            }
            int produced = -1;
            if (fn != nullptr) produced = fn(dec.decoder, p.data, p.length, w.decoded + w.total, &w.speechType);
            if (produced < 0) {
                r = produced;
                break;
            }
            if (produced > 0) {
                o.lastFrameLength = static_cast<int16_t>(std::min(produced, 32767));
                if (w.total + produced > kDecodedLimit) {
                    std::memset(out, 0, static_cast<size_t>(block) * sizeof(int16_t));
                    *count = block;
                    o.mode = kJbModeError;
                    return -kJbRecoutErrorDecodedTooMuch;
                }
                w.total += produced;
            }
        }
        if (b) w.total = std::min(w.total, kDecodedLimit);
    } else if (instruction == kJbInstructionOneDescription && !b && dec.decode != nullptr) {
        const int produced = dec.decode(dec.decoder, nullptr, 0, w.decoded, &w.speechType);
        r = produced > 0 ? produced : -1;
        if (produced > 0) w.total = std::min(produced, kDecodedLimit);
    }
    return 0;
}

// Voice activity of the decoded samples (up to 16 kHz).
void DetectVoiceActivity(JbOutputState& o, const JbControlMessage& msg, uint16_t instruction, const BlockWork& w) {
    JbVadHook& vad = o.vad;
    if (w.speechType == 2 || (instruction == kJbInstructionComfortNoise && msg.payloadCount > 0) ||
        o.sampleRate > 16000) {
        vad.active = 0;
        vad.speech = 1;
        vad.inactiveBlocks = 0;
    } else if (!vad.active && ++vad.inactiveBlocks >= 3000) {
        JbOutput_InitVad(&vad, o.sampleRate);
    }
    if (w.total > 0 && vad.active && o.sampleRate <= 16000) {
        vad.speech = 0;
        if (vad.detect == nullptr) {
            vad.speech = 1;
            vad.active = 0;
        } else {
            // Frames of 30 ms while they fit, then 20, then 10, until one is speech.
            const int perMs = o.sampleRate / 1000;
            int at = 0;
            for (int frameMs : {30, 20, 10}) {
                const int length = frameMs * perMs;
                while (vad.speech == 0 && at + length <= w.total) {
                    vad.speech = vad.detect(vad.detector, o.sampleRate, w.decoded + at, length) > 0 ? 1 : 0;
                    at += length;
                }
            }
        }
    }
}

// Normal play, also of a single description.
void PlayNormal(JbOutputState& o, const JbControlMessage& msg, uint16_t instruction, int16_t lastMode, BlockWork& w) {
    JbNormal_Play(&o, w.decoded, w.total, w.fresh, &w.n);
    if (w.speechType == 2 || (lastMode == kJbModeDecoderComfortNoise && w.total == 0))
        o.mode = kJbModeDecoderComfortNoise;
    if (instruction == kJbInstructionOneDescription) {
        o.mode = kJbModeOneDescription;
        if (!msg.hasEvent) o.tone.restart = 1;
    }
}

// Merging the decoded samples into the concealment before them.
int PlayMerge(JbOutputState& o, BlockWork& w) {
    int replaced = 0, made = 0;
    const int r = JbMerge_Run(&o, w.decoded, w.total, w.fresh, &made, &replaced);
    if (r != 0) {
        o.mode = kJbModeError;
        return r;
    }
    // The first samples stand in for the unplayed history (which then holds
    // no tone there).
    std::memcpy(o.history + o.endPosition - replaced, w.fresh, static_cast<size_t>(replaced) * sizeof(int16_t));
    o.tonePosition = std::min(o.tonePosition, o.endPosition - replaced);
    w.n = made - replaced;
    std::memmove(w.fresh, w.fresh + replaced, static_cast<size_t>(w.n) * sizeof(int16_t));
    if (w.speechType == 2) o.mode = kJbModeDecoderComfortNoise;
    return 0;
}

// Concealment appended to the history until a block is unplayed.
int PlayExpand(JbOutputState& o) {
    const int block = o.blockLength;
    int16_t conceal[kJbMaxVoiced + 64];
    while (Unplayed(o) < block) {
        int length = 0;
        const int r = JbExpand_Run(&o, conceal, &length, false);
        if (r != 0) {
            o.mode = kJbModeError;
            return r;
        }
        if (length <= 0 || length > o.endPosition - o.overlap) {
            o.mode = kJbModeError;
            return -1;
        }
        std::memcpy(o.history + o.endPosition - o.overlap, conceal, static_cast<size_t>(o.overlap) * sizeof(int16_t));
        o.tonePosition = std::min(o.tonePosition, o.endPosition - o.overlap);
        Append(o, conceal + o.overlap, length);
        o.playPosition = std::max(o.playPosition - length, -block);
        o.stats.stretchCounter += length;
    }
    o.mode = kJbModeExpand;
    return 0;
}

// Acceleration or preemptive expansion over the history's tail joined with
// the decoded samples.
int PlayStretch(JbOutputState& o, uint16_t instruction, BlockWork& w) {
    const int m = o.rateMultiple;
    const int block = o.blockLength;
    const bool accelerate = instruction == kJbInstructionAccelerate;
    int16_t* joined = w.work;
    const int need = accelerate ? 240 * m : 3 * block;
    const int prefix = std::max(0, std::min(need - w.total, o.endPosition));
    std::memcpy(joined, o.history + o.endPosition - prefix, static_cast<size_t>(prefix) * sizeof(int16_t));
    std::memcpy(joined + prefix, w.decoded, static_cast<size_t>(w.total) * sizeof(int16_t));
    const int length = prefix + w.total;
    int made = 0;
    int r;
    if (accelerate) {
        r = JbAccelerate_Run(&o, joined, length, w.fresh, &made, w.withoutDecoding);
    } else {
        const int played = std::max(0, prefix + o.playPosition - o.endPosition);
        r = JbPreemptiveExpand_Run(&o, joined, length, played, w.fresh, &made, w.withoutDecoding);
    }
    if (r == -1000 || r == -kJbMasterSlaveError) {
        o.mode = kJbModeError;
        return r;
    }
    // The stretched samples stand in for the history's tail, which then
    // holds no tone.
    o.tonePosition = std::min(o.tonePosition, o.endPosition - prefix);
    if (made >= prefix) {
        std::memcpy(o.history + o.endPosition - prefix, w.fresh, static_cast<size_t>(prefix) * sizeof(int16_t));
        w.n = made - prefix;
        std::memmove(w.fresh, w.fresh + prefix, static_cast<size_t>(w.n) * sizeof(int16_t));
    } else {
        // The output is shorter than the history part: the history's
        // older samples move up and the play position with them.
        const int shrink = prefix - made;
        std::memmove(o.history + shrink, o.history, static_cast<size_t>(o.endPosition - prefix) * sizeof(int16_t));
        std::memcpy(o.history + o.endPosition - made, w.fresh, static_cast<size_t>(made) * sizeof(int16_t));
        o.playPosition += shrink;
        o.tonePosition += shrink;
        w.n = 0;
    }
    if (w.speechType == 2) o.mode = kJbModeDecoderComfortNoise;
    return 0;
}

// Comfort noise, updated from the message's noise packet.
void PlayComfortNoise(JbOutputState& o, const JbControlMessage& msg, BlockWork& w, int& result) {
    if (msg.payloadCount > 0 && o.comfortNoise != nullptr) {
        const JbPayloadBlock& p = msg.payloads[0];
        if (ComfortNoise_UpdateDecoder(o.comfortNoise, const_cast<uint8_t*>(p.data), p.length) != 0)
            result = -ComfortNoise_GetDecoderError(o.comfortNoise);
    }
    w.n = o.blockLength;
    if (w.withoutDecoding) {
        JbExpand_Fill(&o, w.fresh, w.n);
    } else if (result != 0 || JbComfortNoise_Play(&o, w.fresh, w.n) != 0) {
        std::memset(w.fresh, 0, static_cast<size_t>(w.n) * sizeof(int16_t));
    }
    o.mode = kJbModeComfortNoise;
    if (!msg.hasEvent) o.tone.restart = 1;
}

// A block of the telephone event's tone. When the tone already runs over
// other blocks (mixed in by PlayToneOver), it goes on over the history's
// samples still to be handed out, so that the event plays on at once and
// without a break.
void PlayEvent(JbOutputState& o, JbMasterSlaveRecord* ms, const JbControlMessage& msg, int16_t lastMode, BlockWork& w,
               int& result) {
    const int block = o.blockLength;
    w.n = block;
    const int16_t event = msg.hasEvent ? msg.event : 0;
    const int16_t volume = msg.hasEvent ? msg.volume : 0;
    if (lastMode != kJbModeTelephoneEvent && !o.tone.restart) {
        const int from = std::clamp(o.playPosition, 0, o.endPosition);
        const int length = o.endPosition - from;
        if (length > 0 && JbDtmf_Generate(&o.tone, event, volume, o.history + from, o.sampleRate, length) < 0)
            std::memset(o.history + from, 0, static_cast<size_t>(length) * sizeof(int16_t));
    }
    const int r = JbDtmf_Generate(&o.tone, event, volume, w.fresh, o.sampleRate, w.n);
    if (r < 0) {
        std::memset(w.fresh, 0, static_cast<size_t>(w.n) * sizeof(int16_t));
        result = r;
    }
    o.playedOut += static_cast<uint32_t>(block);
    o.mode = kJbModeTelephoneEvent;
    o.tone.restart = 0;
    o.expand.runCount = 0;
    if (ms != nullptr && ms->role == 1) ms->extra = 4;
}

// The decoder's own comfort noise (or filled noise when it gives none).
void PlayDecoderComfortNoise(JbOutputState& o, JbCodecDefinition& dec, BlockWork& w) {
    int made = 0;
    if (!w.withoutDecoding && dec.decode != nullptr)
        made = std::max(0, dec.decode(dec.decoder, nullptr, 0, w.decoded, &w.speechType));
    if (made <= 0) {
        made = o.blockLength;
        JbExpand_Fill(&o, w.decoded, made);
    }
    JbNormal_Play(&o, w.decoded, std::min(made, kDecodedLimit), w.fresh, &w.n);
    o.mode = kJbModeDecoderComfortNoise;
}

// The history's last block again.
void PlayRepetition(JbOutputState& o, uint16_t instruction, BlockWork& w) {
    const int block = o.blockLength;
    w.n = block;
    std::memcpy(w.fresh, o.history + o.endPosition - block, static_cast<size_t>(block) * sizeof(int16_t));
    if (instruction == kJbInstructionRepetitionAdvance) o.playedOut += static_cast<uint32_t>(block);
    o.mode = kJbModeNormal;
}

// The decoder's own concealment (silence when it has none).
void PlayAlternativeConcealment(JbOutputState& o, JbCodecDefinition& dec, uint16_t instruction, BlockWork& w) {
    w.n = 0;
    if (dec.conceal != nullptr) {
        w.n = std::clamp(dec.conceal(dec.decoder, w.fresh, 1), 0, kDecodedLimit);
        ++o.stats.alternativeConcealments;
    }
    if (w.n == 0) {
        w.n = o.blockLength;
        std::memset(w.fresh, 0, static_cast<size_t>(w.n) * sizeof(int16_t));
    }
    if (instruction == kJbInstructionAlternativeConcealmentAdvance) o.playedOut += static_cast<uint32_t>(w.n);
    o.mode = kJbModeNormal;
}

// The unplayed history faded into background noise.
void PlayFade(JbOutputState& o, BlockWork& w) {
    const int block = o.blockLength;
    const int fadeLength = std::clamp(Unplayed(o), 0, block);
    const int length = std::min(fadeLength + o.lastFrameLength, kJbStretchMaxOut);
    int16_t* noise = w.work;
    JbExpand_Fill(&o, noise, length);
    int k = 1;
    while ((k << 1) <= fadeLength) k <<= 1;
    int16_t* unplayedStart = o.history + o.playPosition;
    if (fadeLength > 0) {
        const int32_t step = 16384 / k;
        for (int i = 0; i < fadeLength; ++i) {
            const int32_t wt = i < k ? 16384 - i * step : 0;
            unplayedStart[i] = static_cast<int16_t>((unplayedStart[i] * wt + noise[i] * (16384 - wt)) >> 14);
        }
    }
    w.n = length - fadeLength;
    std::memcpy(w.fresh, noise + fadeLength, static_cast<size_t>(w.n) * sizeof(int16_t));
    if (fadeLength > 0) o.tonePosition = std::min(o.tonePosition, o.playPosition);
    o.mode = kJbModeFadeToBackground;
}

// The instruction carried out. Non-zero: the step ends with it.
int RunInstruction(JbOutputState& o, JbCodecDefinition& dec, JbMasterSlaveRecord* ms, const JbControlMessage& msg,
                   uint16_t instruction, int16_t lastMode, BlockWork& w, int& result) {
    switch (instruction) {
        case kJbInstructionNormal:
        case kJbInstructionOneDescription: PlayNormal(o, msg, instruction, lastMode, w); return 0;
        case kJbInstructionMerge: return PlayMerge(o, w);
        case kJbInstructionExpand: return PlayExpand(o);
        case kJbInstructionAccelerate:
        case kJbInstructionPreemptiveExpand: return PlayStretch(o, instruction, w);
        case kJbInstructionComfortNoise: PlayComfortNoise(o, msg, w, result); return 0;
        case kJbInstructionEvent: PlayEvent(o, ms, msg, lastMode, w, result); return 0;
        case kJbInstructionDecoderComfortNoise: PlayDecoderComfortNoise(o, dec, w); return 0;
        case kJbInstructionRepetition:
        case kJbInstructionRepetitionAdvance: PlayRepetition(o, instruction, w); return 0;
        case kJbInstructionAlternativeConcealment:
        case kJbInstructionAlternativeConcealmentAdvance: PlayAlternativeConcealment(o, dec, instruction, w); return 0;
        case kJbInstructionFade: PlayFade(o, w); return 0;
        default: o.mode = kJbModeError; return -kJbFaultyInstruction;
    }
}

// Hands out one block from the unplayed history and the new samples.
// Appended samples make the held-back overlap playable and hold back the
// new tail instead. Non-zero: an underrun, the step ends with it.
int HandOutBlock(JbOutputState& o, const BlockWork& w, int16_t* out, int* count) {
    const int block = o.blockLength;
    const int n = w.n;
    const int available = Unplayed(o) + (n > 0 ? o.overlap : 0);
    if ((n > 0 ? Unplayed(o) + n : available) < block) {
        std::memset(out, 0, static_cast<size_t>(block) * sizeof(int16_t));
        *count = block;
        o.mode = kJbModeError;
        return -kJbRecoutErrorSampleUnderrun;
    }
    const int fromHistory = std::clamp(available, 0, block);
    std::memcpy(out, o.history + o.playPosition, static_cast<size_t>(fromHistory) * sizeof(int16_t));
    std::memcpy(out + fromHistory, w.fresh, static_cast<size_t>(block - fromHistory) * sizeof(int16_t));
    return 0;
}

// A tone playing through another instruction replaces the block from where
// the history's tone ends (the block came from the history up to the play
// position's block): the whole block when the history holds none, nothing
// when its tone covers the block.
void PlayToneOver(JbOutputState& o, const JbControlMessage& msg, uint16_t instruction, int16_t* out) {
    const int block = o.blockLength;
    if (msg.hasEvent && instruction != kJbInstructionEvent) {
        const int from = std::clamp(o.tonePosition - o.playPosition, 0, block);
        if (from < block && JbDtmf_Generate(&o.tone, msg.event, msg.volume, out + from, o.sampleRate, block - from) < 0)
            std::memset(out + from, 0, static_cast<size_t>(block - from) * sizeof(int16_t));
        o.tone.restart = 0;
    }
}

// The new samples join the history; decoded play updates the background
// noise estimate.
void UpdateHistory(JbOutputState& o, uint16_t instruction, const BlockWork& w) {
    if (instruction != kJbInstructionExpand) {
        Append(o, w.fresh, w.n);
        if (instruction == kJbInstructionEvent) o.tonePosition = o.endPosition;
        const int mode = o.mode;
        if (!w.withoutDecoding &&
            (mode == kJbModeNormal || mode == kJbModeAccelerateNotDone || mode == kJbModeComfortNoise ||
             mode == kJbModeOneDescription || mode == kJbModeDecoderComfortNoise || mode == kJbModePreemptiveNotDone)) {
            JbBackgroundNoise_Update(&o);
        }
    }
}

// Positions: the play position moves on by a block; the stretch counter
// restarts after plain play.
void UpdatePositions(JbOutputState& o, uint16_t instruction, int n) {
    const int block = o.blockLength;
    if (instruction != kJbInstructionExpand) o.playPosition = std::max(o.playPosition - n, -block);
    o.playPosition = std::min(o.playPosition + block, o.endPosition);
    if (instruction != kJbInstructionExpand && instruction != kJbInstructionMerge &&
        instruction != kJbInstructionFade && o.stats.stretchCounter > block) {
        o.stats.stretchCounter = 0;
    }
}

// The playout timestamp: on by a block through concealment and noise, else
// the played position once it is ahead.
void UpdatePlayoutTimestamp(JbOutputState& o) {
    const int block = o.blockLength;
    if (o.mode == kJbModeExpand || o.mode == kJbModeComfortNoise) {
        o.playoutTimestamp += static_cast<uint32_t>(block);
    } else {
        const uint32_t candidate = o.playedOut - static_cast<uint32_t>(o.endPosition - o.playPosition);
        if (static_cast<int32_t>(candidate - o.playoutTimestamp) > 0) o.playoutTimestamp = candidate;
    }
}

}  // namespace

// Comfort noise for one block: after other audio, the held-back overlap is
// cross-faded into the first noise samples.
int JbComfortNoise_Play(JbOutputState* state, int16_t* out, int n) {
    if (state == nullptr || out == nullptr || state->comfortNoise == nullptr) return -1;
    JbOutputState& o = *state;
    if (o.mode == kJbModeComfortNoise) {
        if (ComfortNoise_Generate(o.comfortNoise, out, n, 0) != 0) return -ComfortNoise_GetDecoderError(o.comfortNoise);
        return 0;
    }
    int16_t noise[kCngMaxSamples];
    const int ov = o.overlap;
    const int total = std::min(n + ov, kCngMaxSamples);
    if (ComfortNoise_Generate(o.comfortNoise, noise, total, 1) != 0)
        return -ComfortNoise_GetDecoderError(o.comfortNoise);
    int16_t* tail = o.history + o.endPosition - ov;
    const int32_t step = kOverlapRamp[JbRateIndex(o.rateMultiple)];
    for (int i = 0; i < ov; ++i) {
        const int32_t wNew = step * (i + 1), wOld = 32768 - wNew;
        tail[i] = static_cast<int16_t>((tail[i] * wOld + noise[i] * wNew + 16384) >> 15);
    }
    std::memcpy(out, noise + ov, static_cast<size_t>(total - ov) * sizeof(int16_t));
    return 0;
}

void JbOutput_ClearHistory(JbOutputState* o) {
    std::memset(o->history, 0, sizeof(o->history));
    const int m = o->rateMultiple > 0 ? o->rateMultiple : 1;
    o->endPosition = 565 * m;
    o->playPosition = 565 * m - 5 * m;
    o->tonePosition = 0;
}

int JbOutput_Init(JbOutputState* o, int rate) {
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -kJbCodecDbUnsupportedFs;
    ComfortNoiseDecoder* const cn = o->comfortNoise;
    const int16_t mode = o->backgroundNoiseMode;
    const JbOutputStats stats = o->stats;
    JbMasterSlaveRecord* const ms = o->masterSlave;
    JbVadHook vad = o->vad;
    *o = JbOutputState{};
    o->comfortNoise = cn;
    o->backgroundNoiseMode = mode;
    o->stats = stats;
    o->masterSlave = ms;
    vad.speech = 0;
    vad.inactiveBlocks = 0;
    o->vad = vad;
    const int m = RateMultiple(rate);
    o->sampleRate = rate;
    o->rateMultiple = static_cast<int16_t>(m);
    o->blockLength = static_cast<int16_t>(80 * m);
    o->overlap = static_cast<int16_t>(5 * m);
    o->endPosition = 565 * m;
    o->playPosition = 560 * m;
    o->expand.increment = 1;
    o->expand.seed = 777;
    o->lastFrameLength = static_cast<int16_t>(240 * m);
    o->outputMute = 16384;
    o->expand.mute = 16384;
    o->noise.filter[0] = 4096;
    o->noise.energy = 2500;
    o->noise.minTracker = 500000;
    o->tone.restart = 1;
    if (o->comfortNoise != nullptr) ComfortNoise_ResetDecoder(o->comfortNoise);
    return JbOutput_InitVad(&o->vad, rate);
}

int JbOutput_InitVad(JbVadHook* hook, int rate) {
    hook->active = 0;
    int r = 0;
    if (hook->detector != nullptr) {
        if (hook->init != nullptr) r = hook->init(hook->detector);
        if (r == 0 && hook->setMode != nullptr) r = hook->setMode(hook->detector, hook->mode);
        if (r == 0) {
            if (rate <= 16000) hook->active = 1;
        } else {
            hook->detector = nullptr;
            hook->init = nullptr;
            hook->setMode = nullptr;
            hook->detect = nullptr;
        }
    }
    hook->speech = 1;
    hook->inactiveBlocks = 0;
    return r;
}

int JbOutput_SetVadMode(JbVadHook* hook, int mode) {
    hook->mode = static_cast<int16_t>(mode);
    if (hook->detector == nullptr || hook->setMode == nullptr) return 0;
    return hook->setMode(hook->detector, mode);
}

int JbOutput_Step(JitterBufferInstance* instance, int16_t* out, int* count, bool noDecoding) {
    JbOutputState& o = instance->output;
    JbCodecDefinition& dec = instance->decoder;
    JbMasterSlaveRecord* ms = o.masterSlave;
    const bool previousWithoutDecoding = (o.mode & 0x200) != 0;
    const int16_t lastMode = static_cast<int16_t>(o.mode & 0xFF);
    o.mode = lastMode;
    int result = 0;

    FollowMaster(o, ms, dec);
    const JbStatus status = MakeStatus(o, dec, ms, lastMode, previousWithoutDecoding);
    JbControlMessage msg;
    int r = JbControl_Step(instance, status, &msg);
    if (r < 0) {
        o.mode = kJbModeError;
        return r;
    }
    uint16_t instruction = msg.word0 & 0xF000;
    TakeMessage(o, dec, ms, msg, r, instruction, result);

    BlockWork w;
    w.withoutDecoding = noDecoding;
    const bool decodes = instruction == kJbInstructionNormal || instruction == kJbInstructionAccelerate ||
                         instruction == kJbInstructionPreemptiveExpand || instruction == kJbInstructionMerge;
    if (const int ended = DecodePayloads(o, dec, msg, instruction, decodes, r, w, out, count); ended != 0) return ended;
    if (instance->owner != instance) return -kJbCorruptInstance;
    // A decoder error fades out.
    if (r < 0 && (decodes || instruction == kJbInstructionOneDescription)) {
        o.playedOut += static_cast<uint32_t>(o.lastFrameLength);
        result = dec.errorCode != nullptr ? -dec.errorCode(dec.decoder) : -kJbRecoutErrorDecoding;
        if (dec.reset) dec.reset(dec.decoder);
        instruction = kJbInstructionFade;
        w.total = 0;
    }
    if (w.speechType != 2) o.playedOut += static_cast<uint32_t>(w.total);
    if (w.total == 0 && previousWithoutDecoding) w.withoutDecoding = true;
    DetectVoiceActivity(o, msg, instruction, w);
    o.playedOut += msg.jump;
    if (w.withoutDecoding && w.total > 0) JbExpand_Fill(&o, w.decoded, w.total);

    if (const int ended = RunInstruction(o, dec, ms, msg, instruction, lastMode, w, result); ended != 0) return ended;
    if (const int ended = HandOutBlock(o, w, out, count); ended != 0) return ended;
    PlayToneOver(o, msg, instruction, out);
    UpdateHistory(o, instruction, w);
    UpdatePositions(o, instruction, w.n);
    UpdatePlayoutTimestamp(o);
    *count = o.blockLength;
    if (w.withoutDecoding) o.mode = static_cast<int16_t>(o.mode | 0x200);
    return result;
}

}  // namespace simpleWren
