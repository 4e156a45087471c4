// The encoder half of the codec interface: size, initialisation, read-back of
// the settings, and the encode operation that buffers PCM at the caller's rate
// (resampled to the internal rate) and hands out one packet per packet
// duration.
#include <cstring>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"

namespace {

// Each accepted rate is a multiple of 100, so a 10 ms block is a whole number of samples, 441 at
// 44100 Hz.
bool AcceptedApiRate(int32_t r) {
    return r == 8000 || r == 12000 || r == 16000 || r == 24000 || r == 32000 || r == 44100 || r == 48000;
}
bool AcceptedMaxRate(int32_t r) { return r == 8000 || r == 12000 || r == 16000 || r == 24000; }

}  // namespace

// A null size is ignored and still reports success.
int32_t SilkCodec_GetEncoderSize(int32_t* size) {
    if (size != nullptr) *size = kSilkEncoderStateSize;
    return 0;
}

// Initialisation leaves the rates at zero, so the control read back here must be filled in before
// it goes to SilkCodec_Encode, which refuses a zero rate.
int32_t SilkCodec_InitEncoder(SilkEncoderState* s, SilkEncoderControl* control) {
    if (s == nullptr) return silk_enc_err::kInput;
    SilkEncoder_InitDefaults(s);
    if (control != nullptr) SilkCodec_QueryEncoder(s, control);
    return 0;
}

// Reports the settings in force rather than those last asked for: the bitrate, for example, comes
// back after clamping. The packet size is in samples at the API rate, so 20 ms at 44100 Hz reads
// 882.
int32_t SilkCodec_QueryEncoder(const SilkEncoderState* s, SilkEncoderControl* control) {
    if (s == nullptr || control == nullptr) return silk_enc_err::kInput;
    control->apiSampleRate = s->apiRate;
    control->maxInternalRate = s->maxRateKhz * 1000;
    control->packetSize = static_cast<int32_t>(static_cast<int64_t>(s->packetMs) * s->apiRate / 1000);
    control->bitRate = s->targetBitrate;
    control->packetLossPercent = s->lossPercent;
    control->complexity = s->complexity;
    control->inBandFec = s->inbandFecFlag;
    control->dtx = s->dtxEnabled;
    return 0;
}

// payloadLength carries the payload's capacity in and the packet's size out; it stays 0 while a
// packet is still being gathered. A count of 0, with or without input, only applies the settings.
int32_t SilkCodec_Encode(SilkEncoderState* s, const SilkEncoderControl* control, const int16_t* input, int32_t count,
                         uint8_t* payload, int16_t* payloadLength) {
    if (s == nullptr || control == nullptr || payloadLength == nullptr || payload == nullptr) return silk_enc_err::kInput;
    if (input == nullptr && count != 0) return silk_enc_err::kInput;
    const int16_t budget = *payloadLength;
    *payloadLength = 0;
    if (!AcceptedApiRate(control->apiSampleRate) || !AcceptedMaxRate(control->maxInternalRate)) {
        return silk_enc_err::kRates;
    }
    s->inbandFecFlag = control->inBandFec;
    s->apiRate = control->apiSampleRate;
    // Gives the exact kHz for the four accepted rates only: 24000 >> 10 is 23, plus 1 is 24. The
    // check above must therefore come first.
    s->maxRateKhz = (control->maxInternalRate >> 10) + 1;
    if (count < 0 || (static_cast<int64_t>(count) * 100) % s->apiRate != 0) return silk_enc_err::kInput;
    const int32_t packetMs = static_cast<int32_t>(static_cast<int64_t>(control->packetSize) * 1000 / s->apiRate);
    const int32_t bitrate = SilkLimit(control->bitRate, 5000, 100000);
    // Within a packet this returns early, so a new bitrate, duration or complexity waits for the
    // next packet. A nonzero result ends the call before any input is buffered.
    int32_t result = SilkEncoder_Control(s, packetMs, bitrate, control->packetLossPercent, control->dtx,
                                         control->complexity);
    if (result != 0) return result;
    // Measured against the duration in force, which in mid-packet may differ from the one just
    // requested.
    if (static_cast<int64_t>(s->apiRate) * s->packetMs < static_cast<int64_t>(count) * 1000) {
        return silk_enc_err::kInput;
    }
    // Detection matters only where 24 kHz is the highest internal rate within reach, and it stops
    // at the first verdict of either kind.
    if (SilkMin(s->apiRate, s->maxRateKhz * 1000) == 24000 && s->swb.swbDetected == 0 && s->swb.wbDetected == 0) {
        // The detector filters at most 480 samples per update, so longer input is cut into pieces.
        for (int32_t done = 0; done < count; done += 480) {
            SilkSwbDetector_Update(&s->swb, input + done, SilkMin(480, count - done));
        }
    }

    const int32_t blockIn = s->apiRate / 100;
    // Read after the control step, which may have changed the internal rate and with it the frame
    // length.
    const int32_t L = s->frameLength;
    const bool copy = s->apiRate == s->sampleRateKhz * 1000;
    int16_t packetBytes = 0;
    for (int32_t done = 0; done < count; done += blockIn) {
        int32_t written = 0;
        int16_t* dst = s->inputBuf + s->inputBufIndex;
        if (copy) {
            std::memcpy(dst, input + done, sizeof(int16_t) * static_cast<size_t>(blockIn));
            written = blockIn;
        } else {
            int16_t tmp[2 * kSilkEncMaxFrame];
            if (SilkResampler_ProcessCount(&s->inputResampler, tmp, input + done, blockIn, &written) != 0) {
                return silk_enc_err::kInput;
            }
            // The resampler decides how many samples come out, so the copy is limited to the room
            // left in the buffer.
            written = SilkMin(written, static_cast<int32_t>(sizeof(s->inputBuf) / sizeof(int16_t)) - s->inputBufIndex);
            std::memcpy(dst, tmp, sizeof(int16_t) * static_cast<size_t>(written));
        }
        s->inputBufIndex += written;
        while (s->inputBufIndex >= L) {
            // Reset for every frame, because the encoder overwrites it with the size it produced.
            int16_t frameBytes = budget;
            const int32_t r = SilkEncoder_EncodeFrame(s, payload, &frameBytes, s->inputBuf);
            // An error is remembered but the loop goes on, so the remaining input is still
            // consumed.
            if (r != 0) result = r;
            // A frame that yields no bytes must not erase the size of a packet finished earlier in
            // the call.
            if (frameBytes > 0) packetBytes = frameBytes;
            s->inputBufIndex -= L;
            // The samples past the frame become the start of the next one; memmove, as the two
            // ranges may overlap.
            std::memmove(s->inputBuf, s->inputBuf + L, sizeof(int16_t) * static_cast<size_t>(s->inputBufIndex));
            // Controls take effect between packets only.
            if (s->framesInPacket == 0) s->controlledSinceLastPayload = 0;
        }
    }
    *payloadLength = (s->dtxEnabled && s->inDtx) ? 0 : packetBytes;
    return result;
}
