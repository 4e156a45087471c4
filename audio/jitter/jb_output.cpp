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
    if (ComfortNoise_Generate(o.comfortNoise, noise, total, 1) != 0) return -ComfortNoise_GetDecoderError(o.comfortNoise);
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
    bool b = noDecoding;
    int result = 0;

    // 2. A slave follows its master: its play position moves to the master's
    // time stamp, within the history.
    if (ms != nullptr && ms->role == 2 && dec.decode != nullptr) {
        const uint32_t slaveAt = o.playedOut - static_cast<uint32_t>(o.endPosition - o.playPosition);
        const uint32_t masterAt = ms->playedOut - static_cast<uint32_t>(static_cast<int32_t>(ms->unplayed));
        const int32_t difference = static_cast<int32_t>(masterAt - slaveAt);
        if (difference != 0) {
            const int64_t moved = static_cast<int64_t>(o.playPosition) + difference;
            o.playPosition = static_cast<int32_t>(std::clamp<int64_t>(moved, 0, o.endPosition - o.overlap));
        }
    }
    // 3. Status.
    JbStatus status{};
    status.playedOut = o.playedOut;
    status.unplayed = static_cast<int16_t>(Unplayed(o));
    status.secondDescription = (dec.secondDescription != nullptr && dec.secondDescription(dec.decoder) > 0) ? 1 : 0;
    status.mode = static_cast<int16_t>(lastMode | (dec.decode == nullptr ? 0x100 : 0) |
                                       (previousWithoutDecoding ? 0x200 : 0) |
                                       (ms != nullptr && ms->role == 2 && (ms->extra == 3 || ms->extra == 4) ? 0x400 : 0) |
                                       (ms != nullptr && ms->role != 0 ? 0x800 : 0));
    status.lastFrameLength = o.lastFrameLength;
    if (ms != nullptr && ms->role == 1) {
        ms->playedOut = o.playedOut;
        ms->unplayed = static_cast<int16_t>(o.endPosition - o.playPosition);
        ms->extra = 0;
    }
    // 4. Control step.
    JbControlMessage msg;
    int r = JbControl_Step(instance, status, &msg);
    if (r < 0) {
        o.mode = kJbModeError;
        return r;
    }
    // 5. The message's blocks.
    uint16_t instruction = msg.word0 & 0xF000;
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
    const int m = o.rateMultiple;
    const int block = o.blockLength;

    // 6.-9. Decoding.
    int16_t decoded[kDecodedMax];
    int total = 0;
    int16_t speechType = 1;
    const bool decodes = instruction == kJbInstructionNormal || instruction == kJbInstructionAccelerate ||
                         instruction == kJbInstructionPreemptiveExpand || instruction == kJbInstructionMerge;
    if (decodes) {
        if (instruction == kJbInstructionMerge && dec.conceal != nullptr && !b) {
            dec.conceal(dec.decoder, decoded, 1);  // lets the decoder know of the gap; the samples are not used
        }
        for (int i = 0; i < msg.payloadCount && total < 240 * m; ++i) {
            const JbPayloadBlock& p = msg.payloads[i];
            if (b) {
                total += o.lastFrameLength;
                continue;
            }
            JbDecodeFn fn = dec.decode;
            if (p.redundant && dec.decodeRedundant != nullptr) {
                fn = dec.decodeRedundant;
                ++o.stats.redundantDecodes;
            }
            int produced = -1;
            if (fn != nullptr) produced = fn(dec.decoder, p.data, p.length, decoded + total, &speechType);
            if (produced < 0) {
                r = produced;
                break;
            }
            if (produced > 0) {
                o.lastFrameLength = static_cast<int16_t>(std::min(produced, 32767));
                if (total + produced > kDecodedLimit) {
                    std::memset(out, 0, static_cast<size_t>(block) * sizeof(int16_t));
                    *count = block;
                    o.mode = kJbModeError;
                    return -kJbRecoutErrorDecodedTooMuch;
                }
                total += produced;
            }
        }
        if (b) total = std::min(total, kDecodedLimit);
    } else if (instruction == kJbInstructionOneDescription && !b && dec.decode != nullptr) {
        const int produced = dec.decode(dec.decoder, nullptr, 0, decoded, &speechType);
        r = produced > 0 ? produced : -1;
        if (produced > 0) total = std::min(produced, kDecodedLimit);
    }
    if (instance->owner != instance) return -kJbCorruptInstance;
    if (r < 0 && (decodes || instruction == kJbInstructionOneDescription)) {
        o.playedOut += static_cast<uint32_t>(o.lastFrameLength);
        result = dec.errorCode != nullptr ? -dec.errorCode(dec.decoder) : -kJbRecoutErrorDecoding;
        if (dec.reset) dec.reset(dec.decoder);
        instruction = kJbInstructionFade;
        total = 0;
    }
    if (speechType != 2) o.playedOut += static_cast<uint32_t>(total);
    if (total == 0 && previousWithoutDecoding) b = true;
    // 11. Voice activity of the decoded samples (up to 16 kHz).
    JbVadHook& vad = o.vad;
    if (speechType == 2 || (instruction == kJbInstructionComfortNoise && msg.payloadCount > 0) || o.sampleRate > 16000) {
        vad.active = 0;
        vad.speech = 1;
        vad.inactiveBlocks = 0;
    } else if (!vad.active && ++vad.inactiveBlocks >= 3000) {
        JbOutput_InitVad(&vad, o.sampleRate);
    }
    if (total > 0 && vad.active && o.sampleRate <= 16000) {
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
                while (vad.speech == 0 && at + length <= total) {
                    vad.speech = vad.detect(vad.detector, o.sampleRate, decoded + at, length) > 0 ? 1 : 0;
                    at += length;
                }
            }
        }
    }
    o.playedOut += msg.jump;
    if (b && total > 0) JbExpand_Fill(&o, decoded, total);

    // 14. The instruction.
    int16_t fresh[kJbStretchMaxOut];
    int16_t work[kJbStretchMaxOut];  // joined history and decoded samples, or fade noise
    int n = 0;
    switch (instruction) {
        case kJbInstructionNormal:
        case kJbInstructionOneDescription: {
            JbNormal_Play(&o, decoded, total, fresh, &n);
            if (speechType == 2 || (lastMode == kJbModeDecoderComfortNoise && total == 0)) o.mode = kJbModeDecoderComfortNoise;
            if (instruction == kJbInstructionOneDescription) {
                o.mode = kJbModeOneDescription;
                if (!msg.hasEvent) o.tone.restart = 1;
            }
            break;
        }
        case kJbInstructionMerge: {
            int replaced = 0, made = 0;
            r = JbMerge_Run(&o, decoded, total, fresh, &made, &replaced);
            if (r != 0) {
                o.mode = kJbModeError;
                return r;
            }
            // The first samples stand in for the unplayed history.
            std::memcpy(o.history + o.endPosition - replaced, fresh, static_cast<size_t>(replaced) * sizeof(int16_t));
            n = made - replaced;
            std::memmove(fresh, fresh + replaced, static_cast<size_t>(n) * sizeof(int16_t));
            if (speechType == 2) o.mode = kJbModeDecoderComfortNoise;
            break;
        }
        case kJbInstructionExpand: {
            int16_t conceal[kJbMaxVoiced + 64];
            while (Unplayed(o) < block) {
                int length = 0;
                r = JbExpand_Run(&o, conceal, &length, false);
                if (r != 0) {
                    o.mode = kJbModeError;
                    return r;
                }
                if (length <= 0 || length > o.endPosition - o.overlap) {
                    o.mode = kJbModeError;
                    return -1;
                }
                std::memcpy(o.history + o.endPosition - o.overlap, conceal, static_cast<size_t>(o.overlap) * sizeof(int16_t));
                Append(o, conceal + o.overlap, length);
                o.playPosition = std::max(o.playPosition - length, -block);
                o.stats.stretchCounter += length;
            }
            o.mode = kJbModeExpand;
            break;
        }
        case kJbInstructionAccelerate:
        case kJbInstructionPreemptiveExpand: {
            const bool accelerate = instruction == kJbInstructionAccelerate;
            int16_t* joined = work;
            const int need = accelerate ? 240 * m : 3 * block;
            const int prefix = std::max(0, std::min(need - total, o.endPosition));
            std::memcpy(joined, o.history + o.endPosition - prefix, static_cast<size_t>(prefix) * sizeof(int16_t));
            std::memcpy(joined + prefix, decoded, static_cast<size_t>(total) * sizeof(int16_t));
            const int length = prefix + total;
            int made = 0;
            if (accelerate) {
                r = JbAccelerate_Run(&o, joined, length, fresh, &made, b);
            } else {
                const int played = std::max(0, prefix + o.playPosition - o.endPosition);
                r = JbPreemptiveExpand_Run(&o, joined, length, played, fresh, &made, b);
            }
            if (r == -1000 || r == -kJbMasterSlaveError) {
                o.mode = kJbModeError;
                return r;
            }
            if (made >= prefix) {
                std::memcpy(o.history + o.endPosition - prefix, fresh, static_cast<size_t>(prefix) * sizeof(int16_t));
                n = made - prefix;
                std::memmove(fresh, fresh + prefix, static_cast<size_t>(n) * sizeof(int16_t));
            } else {
                // The output is shorter than the history part: the history's
                // older samples move up and the play position with them.
                const int shrink = prefix - made;
                std::memmove(o.history + shrink, o.history, static_cast<size_t>(o.endPosition - prefix) * sizeof(int16_t));
                std::memcpy(o.history + o.endPosition - made, fresh, static_cast<size_t>(made) * sizeof(int16_t));
                o.playPosition += shrink;
                n = 0;
            }
            if (speechType == 2) o.mode = kJbModeDecoderComfortNoise;
            break;
        }
        case kJbInstructionComfortNoise: {
            if (msg.payloadCount > 0 && o.comfortNoise != nullptr) {
                const JbPayloadBlock& p = msg.payloads[0];
                if (ComfortNoise_UpdateDecoder(o.comfortNoise, const_cast<uint8_t*>(p.data), p.length) != 0)
                    result = -ComfortNoise_GetDecoderError(o.comfortNoise);
            }
            n = block;
            if (b) {
                JbExpand_Fill(&o, fresh, n);
            } else if (result != 0 || JbComfortNoise_Play(&o, fresh, n) != 0) {
                std::memset(fresh, 0, static_cast<size_t>(n) * sizeof(int16_t));
            }
            o.mode = kJbModeComfortNoise;
            if (!msg.hasEvent) o.tone.restart = 1;
            break;
        }
        case kJbInstructionEvent: {
            n = block;
            const int16_t event = msg.hasEvent ? msg.event : 0;
            const int16_t volume = msg.hasEvent ? msg.volume : 0;
            if (lastMode != kJbModeTelephoneEvent && !o.tone.restart) o.tone.restart = 1;
            r = JbDtmf_Generate(&o.tone, event, volume, fresh, o.sampleRate, n);
            if (r < 0) {
                std::memset(fresh, 0, static_cast<size_t>(n) * sizeof(int16_t));
                result = r;
            }
            o.playedOut += static_cast<uint32_t>(block);
            o.mode = kJbModeTelephoneEvent;
            o.tone.restart = 0;
            o.expand.runCount = 0;
            if (ms != nullptr && ms->role == 1) ms->extra = 4;
            break;
        }
        case kJbInstructionDecoderComfortNoise: {
            int made = 0;
            if (!b && dec.decode != nullptr) made = std::max(0, dec.decode(dec.decoder, nullptr, 0, decoded, &speechType));
            if (made <= 0) {
                made = block;
                JbExpand_Fill(&o, decoded, made);
            }
            JbNormal_Play(&o, decoded, std::min(made, kDecodedLimit), fresh, &n);
            o.mode = kJbModeDecoderComfortNoise;
            break;
        }
        case kJbInstructionRepetition:
        case kJbInstructionRepetitionAdvance:
            n = block;
            std::memcpy(fresh, o.history + o.endPosition - block, static_cast<size_t>(block) * sizeof(int16_t));
            if (instruction == kJbInstructionRepetitionAdvance) o.playedOut += static_cast<uint32_t>(block);
            o.mode = kJbModeNormal;
            break;
        case kJbInstructionAlternativeConcealment:
        case kJbInstructionAlternativeConcealmentAdvance:
            n = 0;
            if (dec.conceal != nullptr) {
                n = std::clamp(dec.conceal(dec.decoder, fresh, 1), 0, kDecodedLimit);
                ++o.stats.alternativeConcealments;
            }
            if (n == 0) {
                n = block;
                std::memset(fresh, 0, static_cast<size_t>(n) * sizeof(int16_t));
            }
            if (instruction == kJbInstructionAlternativeConcealmentAdvance) o.playedOut += static_cast<uint32_t>(n);
            o.mode = kJbModeNormal;
            break;
        case kJbInstructionFade: {
            const int fadeLength = std::clamp(Unplayed(o), 0, block);
            const int length = std::min(fadeLength + o.lastFrameLength, kJbStretchMaxOut);
            int16_t* noise = work;
            JbExpand_Fill(&o, noise, length);
            int k = 1;
            while ((k << 1) <= fadeLength) k <<= 1;
            int16_t* unplayedStart = o.history + o.playPosition;
            if (fadeLength > 0) {
                const int32_t step = 16384 / k;
                for (int i = 0; i < fadeLength; ++i) {
                    const int32_t w = i < k ? 16384 - i * step : 0;
                    unplayedStart[i] = static_cast<int16_t>((unplayedStart[i] * w + noise[i] * (16384 - w)) >> 14);
                }
            }
            n = length - fadeLength;
            std::memcpy(fresh, noise + fadeLength, static_cast<size_t>(n) * sizeof(int16_t));
            o.mode = kJbModeFadeToBackground;
            break;
        }
        default:
            o.mode = kJbModeError;
            return -kJbFaultyInstruction;
    }

    // 15. Hand out one block.
    // Appended samples make the held-back overlap playable and hold back
    // the new tail instead.
    const int available = Unplayed(o) + (n > 0 ? o.overlap : 0);
    if ((n > 0 ? Unplayed(o) + n : available) < block) {
        std::memset(out, 0, static_cast<size_t>(block) * sizeof(int16_t));
        *count = block;
        o.mode = kJbModeError;
        return -kJbRecoutErrorSampleUnderrun;
    }
    const int fromHistory = std::clamp(available, 0, block);
    std::memcpy(out, o.history + o.playPosition, static_cast<size_t>(fromHistory) * sizeof(int16_t));
    std::memcpy(out + fromHistory, fresh, static_cast<size_t>(block - fromHistory) * sizeof(int16_t));
    // 16. A tone playing through another instruction replaces the block.
    if (msg.hasEvent && instruction != kJbInstructionEvent) {
        if (JbDtmf_Generate(&o.tone, msg.event, msg.volume, out, o.sampleRate, block) < 0)
            std::memset(out, 0, static_cast<size_t>(block) * sizeof(int16_t));
        o.tone.restart = 0;
    }
    // 17. History.
    if (instruction != kJbInstructionExpand) {
        Append(o, fresh, n);
        if (instruction == kJbInstructionEvent) o.tonePosition = o.endPosition;
        const int mode = o.mode;
        if (!b && (mode == kJbModeNormal || mode == kJbModeAccelerateNotDone || mode == kJbModeComfortNoise ||
                   mode == kJbModeOneDescription || mode == kJbModeDecoderComfortNoise ||
                   mode == kJbModePreemptiveNotDone)) {
            JbBackgroundNoise_Update(&o);
        }
    }
    // 18. Positions.
    if (instruction != kJbInstructionExpand) o.playPosition = std::max(o.playPosition - n, -block);
    o.playPosition = std::min(o.playPosition + block, o.endPosition);
    if (instruction != kJbInstructionExpand && instruction != kJbInstructionMerge && instruction != kJbInstructionFade &&
        o.stats.stretchCounter > block) {
        o.stats.stretchCounter = 0;
    }
    // 19. Playout timestamp.
    if (o.mode == kJbModeExpand || o.mode == kJbModeComfortNoise) {
        o.playoutTimestamp += static_cast<uint32_t>(block);
    } else {
        const uint32_t candidate = o.playedOut - static_cast<uint32_t>(o.endPosition - o.playPosition);
        if (static_cast<int32_t>(candidate - o.playoutTimestamp) > 0) o.playoutTimestamp = candidate;
    }
    // 20.
    *count = block;
    if (b) o.mode = static_cast<int16_t>(o.mode | 0x200);
    return result;
}

}  // namespace simpleWren
