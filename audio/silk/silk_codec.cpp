/*
 * Decodes packets one frame a call, and inspects packets without producing audio. SilkCodec_Decode
 * keeps its place in the state, which must have gone through SilkCodec_InitDecoder first: while
 * moreFrames is 1, the next call goes on with the same packet. It decodes at the internal rate,
 * then resamples to the caller's. The inspection functions parse frames into a state of their own,
 * so they leave a running decoder alone; they find the redundant copies carried behind a packet's
 * last frame and report its frame count, voice flags and rate.
 */
#include "audio/silk/silk_codec.h"

#include <cstring>

#include "audio/silk/silk_decoder.h"

int32_t SilkCodec_GetDecoderSize(int32_t* size) {
    if (size != nullptr) *size = kSilkDecoderStateSize;
    return 0;
}

int32_t SilkCodec_InitDecoder(SilkDecoderState* s) {
    // Zeroing comes first because it would wipe the settings below; SilkCng_Reset in turn reads
    // lpcOrder from the state.
    std::memset(s, 0, sizeof(*s));
    SilkDecoder_SetInternalRate(s, 24);
    s->firstFrameAfterReset = 1;
    s->prevInvGainQ16 = 65536;
    SilkCng_Reset(s);
    SilkPlc_Reset(s);
    return 0;
}

int32_t SilkCodec_Decode(SilkDecoderState* s, SilkDecoderControl* control, int lost, const uint8_t* payload,
                         int32_t length, int16_t* out, int16_t* sampleCount) {
    int32_t result = 0;
    if (payload == nullptr) length = 0;
    if (s->moreFrames == 0) {
        s->framesDecoded = 0;
        // Tested at the start of a packet only. A payload that is too long is handled as a lost
        // one, so decoding goes on and the error shows in the result.
        if (!lost && length > kSilkMaxPayloadBytes) {
            lost = 1;
            result += silk_err::kPayloadTooLong;
        }
    }
    const int32_t r0 = s->rateKhz;
    int16_t count = 0;
    int32_t decodedBytes = 0;
    // Always decode into a frame buffer of our own: a rate switch inside the
    // call may lengthen the frame beyond what the caller sized for.
    alignas(4) int16_t frame[kSilkMaxFrameLength];
    result += SilkCodec_DecodeFrame(s, frame, &count, payload, length, lost, &decodedBytes);

    if (decodedBytes > 0) {
        // terminator tells what follows the frame: 1 means another frame, 2 or 3 redundancy,
        // reported as offset 1 or 2.
        if (s->bytesLeft > 0 && s->terminator == 1 && s->framesDecoded < kSilkMaxFramesPerPacket) {
            s->moreFrames = 1;
        } else {
            s->moreFrames = 0;
            s->framesInPacket = s->framesDecoded;
            if (s->vadFlag == 1) {
                if (s->terminator == 0) {
                    ++s->framesWithoutRedundancy;
                    // Counts packets, since this runs at a packet's last frame: the offset falls
                    // to 0 on the 11th one with voice activity since the last redundancy.
                    if (s->framesWithoutRedundancy > 10) s->redundancyOffset = 0;
                } else if (s->terminator == 2) {
                    s->redundancyOffset = 1;
                    s->framesWithoutRedundancy = 0;
                } else if (s->terminator == 3) {
                    s->redundancyOffset = 2;
                    s->framesWithoutRedundancy = 0;
                }
            }
        }
    }
    const int32_t api = control->apiSampleRate;
    // Tested after decoding, so the state has moved on a frame even when the rate is refused; this
    // error replaces what result had gathered.
    if (api < 8000 || api > 48000) {
        if (sampleCount != nullptr) *sampleCount = 0;
        return silk_err::kApiRate;
    }
    const int32_t internalHz = s->rateKhz * 1000;
    int32_t n = count;
    if (internalHz != api) {
        // The resampler is set up for one pair of rates: start over when the internal rate changed
        // in this call, the output rate differs from the last call's, or the check value shows it
        // is not set up yet.
        if (s->rateKhz != r0 || api != s->prevApiRate || s->resampler.check != kSilkResamplerCheck) {
            result += SilkResampler_Init(&s->resampler, internalHz, api);
        }
        // 20 ms at 48000 Hz, the highest rate accepted, is 960 samples.
        int16_t resampled[1024];
        int32_t written = 0;
        result += SilkResampler_ProcessCount(&s->resampler, resampled, frame, count, &written);
        // 480 samples at 24 kHz become 320 at 16 kHz.
        n = static_cast<int32_t>(static_cast<int64_t>(count) * api / internalHz);
        const int32_t copy = written < n ? written : n;
        std::memcpy(out, resampled, sizeof(int16_t) * static_cast<size_t>(copy));
        // Ratios without a whole number of samples per batch may come one short.
        for (int32_t i = copy; i < n; ++i) out[i] = copy > 0 ? out[copy - 1] : 0;
    } else {
        std::memcpy(out, frame, sizeof(int16_t) * static_cast<size_t>(count));
    }
    s->prevApiRate = api;
    control->frameSize = api / 50;
    control->framesPerPacket = s->framesInPacket;
    control->moreFrames = s->moreFrames;
    control->fecOffset = s->redundancyOffset;
    if (sampleCount != nullptr) *sampleCount = static_cast<int16_t>(n);
    return result;
}

namespace {

// A private decoder state for packet inspection: the first frame sets the rate.
void InitInspection(SilkDecoderState* s, const uint8_t* payload, int32_t length) {
    std::memset(s, 0, sizeof(*s));
    SilkRangeDecoder_Init(&s->rc, payload, length);
}

// Parses one frame without reconstruction; false on a range decoder error.
bool ParseFrame(SilkDecoderState* s) {
    SilkFrameParams p;
    int32_t pulses[kSilkMaxFrameLength];
    SilkDecoder_DecodeParameters(s, &p, pulses, 0);
    ++s->framesDecoded;
    return s->rc.error == 0;
}

// Parses a payload to its last frame (at most five); the redundancy that
// follows is the payload's last bytesLeft bytes. Returns false on an error or
// when the payload never ends.
bool ParseToLastFrame(SilkDecoderState* s, const uint8_t* payload, int32_t length, int32_t* frames) {
    InitInspection(s, payload, length);
    if (s->rc.error != 0) return false;
    *frames = 0;
    while (*frames < kSilkMaxFramesPerPacket) {
        if (!ParseFrame(s)) return false;
        ++*frames;
        // A terminator of 1 with no bytes left also ends with true, so callers have to test
        // terminator themselves.
        if (s->bytesLeft > 0 && s->terminator == 1) continue;
        return true;
    }
    return false;
}

}  // namespace

void SilkCodec_SearchForLbrr(const uint8_t* payload, int32_t length, int lostOffset, uint8_t* redundancy,
                             int16_t* redundancyLength) {
    *redundancyLength = 0;
    if (lostOffset != 1 && lostOffset != 2) return;
    if (payload == nullptr || length <= 0 || length > kSilkMaxPayloadBytes) return;
    SilkDecoderState s;
    int32_t frames = 0;
    if (!ParseToLastFrame(&s, payload, length, &frames)) return;
    if ((s.terminator != 2 && s.terminator != 3) || s.bytesLeft <= 0) return;
    const int32_t lbrrLength = s.bytesLeft;
    // The redundancy sits at the end: 30 bytes left of 100 start at byte 70. For offset 1 they are
    // handed over whole, with any older copy still behind the first.
    const uint8_t* lbrr = payload + (length - lbrrLength);
    if (lostOffset == 1) {
        std::memcpy(redundancy, lbrr, static_cast<size_t>(lbrrLength));
        *redundancyLength = static_cast<int16_t>(lbrrLength);
        return;
    }
    // The copy of the packet two back follows the whole first copy, which holds
    // as many frames as its packet and ends with terminator 0.
    SilkDecoderState copy;
    if (!ParseToLastFrame(&copy, lbrr, lbrrLength, &frames)) return;
    if (copy.terminator != 0 || copy.bytesLeft <= 0) return;
    std::memmove(redundancy, lbrr + (lbrrLength - copy.bytesLeft), static_cast<size_t>(copy.bytesLeft));
    *redundancyLength = static_cast<int16_t>(copy.bytesLeft);
}

void SilkCodec_GetTocInfo(const uint8_t* payload, int32_t length, SilkTocInfo* toc) {
    std::memset(toc, 0, sizeof(*toc));
    if (payload == nullptr) length = 0;
    SilkDecoderState s;
    InitInspection(&s, payload, length);
    bool corrupt = s.rc.error != 0;
    int frames = 0;
    while (!corrupt && frames < kSilkMaxFramesPerPacket) {
        SilkFrameParams p;
        int32_t pulses[kSilkMaxFrameLength];
        SilkDecoder_DecodeParameters(&s, &p, pulses, 0);
        ++s.framesDecoded;
        if (s.rc.error != 0) {
            corrupt = true;
            break;
        }
        toc->vadFlags[frames] = s.vadFlag;
        toc->signalTypes[frames] = p.signalType;
        ++frames;
        if (s.bytesLeft <= 0 || s.terminator != 1) break;
    }
    // A last frame that announces another one, with the bytes used up or the frame limit reached,
    // marks a broken payload.
    if (!corrupt && s.terminator == 1) corrupt = true;
    if (corrupt) {
        // Wipes the entries already filled in, so a corrupt payload reports no frames.
        std::memset(toc, 0, sizeof(*toc));
        toc->corrupt = 1;
        return;
    }
    toc->framesInPacket = frames;
    toc->rateKhz = s.rateKhz;
    // 2 and 3 become offsets 1 and 2; 1 was ruled out above.
    toc->redundancy = s.terminator > 0 ? s.terminator - 1 : 0;
    toc->corrupt = 0;
}

const char* SilkCodec_GetVersion() { return "1.0.8"; }
