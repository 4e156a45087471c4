// The encoder's frame pipeline: analysis stages in their fixed order, the
// in-band redundant (LBRR) copy, quantisation, DTX, the writing of the frame
// into the packet and packet assembly with the older redundant copies.
#include <cstring>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_param_writer.h"

namespace {

int32_t LbrrRateThreshold(int32_t rateKhz) {
    return rateKhz == 8 ? 13500 : rateKhz == 12 ? 15500 : rateKhz == 16 ? 17500 : 19500;
}

int32_t EncoderBytes(const SilkRangeCoderState* rc) {
    int32_t bytes = 0;
    SilkRangeCoder_GetLength(rc, &bytes);
    return bytes;
}

}  // namespace

// Borrows the live frame control: gain indices, gains, LTP scale index and prevTypeOffset are
// saved here and put back at the end, so the main pass starts from the original values. On entry
// *outBytes is the room in out; it comes back as the payload size on the packet's last frame, and
// as 0 on earlier frames or failure. With redundancy off it stays untouched.
void SilkEncoder_EncodeLbrr(SilkEncoderState* s, SilkEncoderFrameControl* c, uint8_t* out, int16_t* outBytes,
                            const float* weightedInput) {
    SilkEncoder_LbrrUsage(s, c);
    if (!s->redundancyEnabled) return;
    int32_t savedIndex[4];
    float savedGain[4];
    std::memcpy(savedIndex, c->gainIndex, sizeof(savedIndex));
    std::memcpy(savedGain, c->gain, sizeof(savedGain));
    const int32_t savedScale = c->ltpScaleIndex;
    const int32_t savedTypeOffset = s->prevTypeOffset;
    const bool first = s->framesInPacket == 0;

    if (s->complexity > 0 && s->targetBitrate > LbrrRateThreshold(s->sampleRateKhz)) {
        // A new packet starts the redundant quantiser from mainNsq as it stands before this
        // frame's main pass; later frames carry on from lbrrNsq. Only the packet's first index is
        // raised, because the later ones are offsets from it and inherit the step.
        if (first) {
            std::memcpy(&s->lbrrNsq, &s->mainNsq, sizeof(s->lbrrNsq));
            s->lbrrLastGainIndex = s->lastGainIndex;
            c->gainIndex[0] = SilkLimit(c->gainIndex[0] + s->redundancyGainStep, 0, 63);
        }
        for (int k = 0; k < 4; ++k) {
            if (k == 0 && first) {
                s->lbrrLastGainIndex = c->gainIndex[0];
            } else {
                // Offsets carry a bias of 4, so 4 means no change: a first index of 33 followed by
                // 6 gives 35.
                s->lbrrLastGainIndex = SilkAddW(s->lbrrLastGainIndex, c->gainIndex[k] - 4);
            }
            c->gain[k] = static_cast<float>(SilkGains_Dequant(s->lbrrLastGainIndex)) / 65536.0f;
        }
        SilkEncoder_Quantise(s, c, weightedInput, s->lbrrPulses, 1);
    } else {
        std::memset(s->lbrrPulses, 0, sizeof(s->lbrrPulses));
        c->ltpScaleIndex = 0;
    }
    if (first) SilkRangeEncoder_Init(&s->lbrrEncoder);
    if (s->lbrrEncoder.error == 0) {
        SilkEncoder_WriteParameters(s, c, &s->lbrrEncoder, s->lbrrPulses);
        // This frame is not yet counted in framesInPacket, hence the + 1. In a 60 ms packet,
        // counts 0 and 1 give 20 and 40 and announce another frame; count 2 gives 60 and closes
        // the payload.
        if ((s->framesInPacket + 1) * 20 < s->packetMs) {
            SilkRangeEncoder_EncodeSymbol(&s->lbrrEncoder, 1, kSilkTerminatorCdf);
            *outBytes = 0;
        } else {
            SilkRangeEncoder_EncodeSymbol(&s->lbrrEncoder, 0, kSilkTerminatorCdf);
            const int32_t bytes = EncoderBytes(&s->lbrrEncoder);
            if (s->lbrrEncoder.error == 0 && bytes <= *outBytes) {
                SilkRangeEncoder_WrapUp(&s->lbrrEncoder);
                std::memcpy(out, s->lbrrEncoder.buffer, static_cast<size_t>(bytes));
                *outBytes = static_cast<int16_t>(bytes);
            } else {
                *outBytes = 0;
            }
        }
    } else {
        *outBytes = 0;
    }
    std::memcpy(c->gainIndex, savedIndex, sizeof(savedIndex));
    std::memcpy(c->gain, savedGain, sizeof(savedGain));
    c->ltpScaleIndex = savedScale;
    s->prevTypeOffset = savedTypeOffset;
}

int32_t SilkEncoder_EncodeFrame(SilkEncoderState* s, uint8_t* out, int16_t* outBytes, const int16_t* pcm) {
    SilkEncoderFrameControl c;
    std::memset(&c, 0, sizeof(c));
    const int L = s->frameLength;
    const int la = 5 * s->sampleRateKhz;
    int32_t result = 0;

    c.ditherSeed = s->frameCounter & 3;
    s->frameCounter = SilkAddW(s->frameCounter, 1);

    SilkEncoder_RunVad(s, &c, pcm);

    int16_t filtered[kSilkEncMaxFrame];
    SilkEncoder_HighPassVariableCutoff(s, &c, filtered, pcm);
    SilkEncoder_BandwidthTransitionFilter(s, filtered, filtered, L);

    // The buffer holds the previous frame, the current frame and 5 ms of look-ahead, so new input
    // lands la samples past the frame being coded. At 24 kHz it fills 600..1079 while the coded
    // frame is 480..959, whose first 120 samples came with the previous call.
    float* incoming = s->analysisBuf + L + la;
    for (int i = 0; i < L; ++i) incoming[i] = static_cast<float>(filtered[i]);
    static const float kOffsets[8] = {1e-6f, 1e-6f, -1e-6f, -1e-6f, 1e-6f, 1e-6f, -1e-6f, -1e-6f};
    // Keeps digital silence from reaching the analysis as exact zeros. The offsets cancel in sum,
    // and on a sample such as 100 they vanish in float rounding.
    for (int k = 0; k < 8; ++k) incoming[k * (L / 8)] += kOffsets[k];

    float residual[2 * kSilkEncMaxFrame + 48];
    SilkPitch_Analyse(s, &c, residual, s->analysisBuf);
    const float* frame = s->analysisBuf + L;
    SilkShape_Analyse(s, &c, residual + L, frame);
    float weighted[kSilkEncMaxFrame];
    SilkPrefilter_Run(s, &c, weighted, frame);
    SilkPred_FindCoefs(s, &c, residual + L);
    SilkGains_Process(s, &c);

    uint8_t lbrrPayload[kSilkMaxPayloadBytes];
    int16_t lbrrBytes = kSilkMaxPayloadBytes;
    SilkEncoder_EncodeLbrr(s, &c, lbrrPayload, &lbrrBytes, weighted);

    SilkEncoder_Quantise(s, &c, weighted, s->pulses, 0);
    if (s->speechActivity < 0.1f) {
        s->vadFlag = 0;
        ++s->noSpeechFrames;
        // The sixth quiet frame in a row sets inDtx and the twenty-first clears it and restarts
        // the count, so a long silence is broken by six frames outside DTX (21 to 26) before it
        // sets again.
        if (s->noSpeechFrames > 5) s->inDtx = 1;
        if (s->noSpeechFrames > 20) {
            s->inDtx = 0;
            s->noSpeechFrames = 0;
        }
    } else {
        s->vadFlag = 1;
        s->inDtx = 0;
        s->noSpeechFrames = 0;
    }

    if (s->framesInPacket == 0) {
        SilkRangeEncoder_Init(&s->rangeEncoder);
        s->packetBytes = 0;
    }
    if (s->rangeEncoder.error == 0) {
        SilkEncoder_WriteParameters(s, &c, &s->rangeEncoder, s->pulses);
    }

    // Histories advance before the output checks below, so a packet that fails to fit still leaves
    // the analysis aligned with the input.
    std::memmove(s->analysisBuf, s->analysisBuf + L, sizeof(float) * static_cast<size_t>(L + la));
    s->prevSignalType = c.signalType;
    s->prevPitchLag = c.pitchLag[3];
    s->firstFrameAfterReset = 0;

    const int16_t capacity = *outBytes;
    *outBytes = 0;
    int32_t bytesNow = 0;
    if (s->rangeEncoder.error != 0) {
        // Abandons the packet: a count of 0 makes the next call reinitialise the range encoder,
        // which clears the way for a fresh start.
        s->framesInPacket = 0;
        result = silk_enc_err::kRangeEncoder;
    } else {
        ++s->framesInPacket;
        if (s->framesInPacket * 20 < s->packetMs) {
            SilkRangeEncoder_EncodeSymbol(&s->rangeEncoder, 1, kSilkTerminatorCdf);
            bytesNow = EncoderBytes(&s->rangeEncoder);
        } else {
            const int other = 1 - s->oldestLbrrSlot;
            const int oldest = s->oldestLbrrSlot;
            // The two slots alternate: oldest was filled two packets ago, other one packet ago.
            // The newer copy asks to be sent with use 1, the older with use 2. Both are read
            // before this packet's own copy overwrites the oldest slot.
            const int terminator = (s->lbrrSlot[other].use == 1 || s->lbrrSlot[oldest].use == 2) ? 2 : 0;
            SilkRangeEncoder_EncodeSymbol(&s->rangeEncoder, terminator, kSilkTerminatorCdf);
            const int32_t bytes = EncoderBytes(&s->rangeEncoder);
            if (s->rangeEncoder.error != 0) {
                result = silk_enc_err::kRangeEncoder;
            } else if (bytes > capacity) {
                result = silk_enc_err::kOutputSize;
            } else {
                SilkRangeEncoder_WrapUp(&s->rangeEncoder);
                std::memcpy(out, s->rangeEncoder.buffer, static_cast<size_t>(bytes));
                int32_t total = bytes;
                if (terminator == 2) {
                    const SilkLbrrSlot& one = s->lbrrSlot[other];
                    // A copy that does not fit is dropped without an error, and the older one is
                    // tried only after the newer went in. With ample capacity, 150 bytes plus 80
                    // gives 230; a further 40 would reach 270 and is left out.
                    if (total + one.bytes <= capacity && total + one.bytes < 256) {
                        std::memcpy(out + total, one.payload, static_cast<size_t>(one.bytes));
                        total += one.bytes;
                        const SilkLbrrSlot& two = s->lbrrSlot[oldest];
                        if (two.use == 2 && total + two.bytes <= capacity && total + two.bytes < 256) {
                            std::memcpy(out + total, two.payload, static_cast<size_t>(two.bytes));
                            total += two.bytes;
                        }
                    }
                }
                *outBytes = static_cast<int16_t>(total);
                bytesNow = total;
                SilkLbrrSlot& slot = s->lbrrSlot[oldest];
                slot.bytes = lbrrBytes;
                slot.use = c.redundancyUse;
                // With redundancy off, lbrrBytes still holds the full capacity and lbrrPayload was
                // never filled, so the size alone cannot guard this copy.
                if (s->redundancyEnabled && lbrrBytes > 0) {
                    std::memcpy(slot.payload, lbrrPayload, static_cast<size_t>(lbrrBytes));
                }
                s->oldestLbrrSlot = other;
            }
            s->framesInPacket = 0;
        }
    }
    if (s->targetBitrate > 0) {
        // Both byte counts are running totals within the packet, so their difference is this
        // frame's share. 90 bytes at 24000 bit/s take 30 ms to send, and less the frame's own 20
        // ms that adds 10 ms to the backlog.
        s->channelBufferMs += 8000.0f * static_cast<float>(bytesNow - s->packetBytes) / static_cast<float>(s->targetBitrate) - 20.0f;
        s->channelBufferMs = s->channelBufferMs < 0 ? 0 : (s->channelBufferMs > 100 ? 100 : s->channelBufferMs);
    }
    s->packetBytes = bytesNow;
    if (s->speechActivity > 0.7f && s->swb.activeSpeechMs < INT32_MAX - 20) s->swb.activeSpeechMs += 20;
    else if (s->speechActivity > 0.7f) s->swb.activeSpeechMs = INT32_MAX;
    return result;
}
