/*
 * Wraps the SILK encoder: creation zeroes the state, init fills the control record with rates,
 * packet size and bit rate, and encoding passes both to the codec.
 * SilkAdapter_SetEncoderParameters edits the same control record, so its values reach the codec
 * with the next encode.
 */
#include "audio/codec/silk_encoder_adapter.h"

#include <cstdlib>

namespace simpleWren {

int SilkAdapter_CreateEncoder(SilkEncoderAdapter** out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    auto* a = static_cast<SilkEncoderAdapter*>(std::calloc(1, sizeof(SilkEncoderAdapter)));
    if (a == nullptr) return -1;
    a->state = static_cast<SilkEncoderState*>(std::calloc(1, sizeof(SilkEncoderState)));
    if (a->state == nullptr) {
        std::free(a);
        return -1;
    }
    *out = a;
    return 0;
}

void SilkAdapter_FreeEncoder(SilkEncoderAdapter* adapter) {
    if (adapter == nullptr) return;
    std::free(adapter->state);
    std::free(adapter);
}

int SilkAdapter_InitEncoder(void* instance, int bitRate, int apiRate, int packetSize) {
    auto* a = static_cast<SilkEncoderAdapter*>(instance);
    if (a == nullptr || a->state == nullptr) return -1;
    // The codec is handed the control record too, so the adapter's own settings must follow this
    // call to hold.
    SilkCodec_InitEncoder(a->state, &a->control);
    a->control.dtx = 0;
    if (apiRate == 8000 || apiRate == 16000 || apiRate == 32000) {
        a->control.apiSampleRate = apiRate;
        a->control.maxInternalRate = apiRate == 32000 ? 24000 : apiRate;
    } else {
        // The argument is replaced as well because the packet size below depends on it: 44100 is
        // treated as 16000, with 320 samples per 20 ms.
        apiRate = 16000;
        a->control.apiSampleRate = 16000;
        a->control.maxInternalRate = 16000;
    }
    a->control.complexity = 2;
    a->control.packetLossPercent = 0;
    a->control.inBandFec = 0;
    const int ms20 = apiRate / 50;
    // Accepts 20, 40, 60 or 80 ms, at 16 kHz 320, 640, 960 or 1280 samples; any other size becomes
    // 20 ms.
    a->control.packetSize = (packetSize == 2 * ms20 || packetSize == 3 * ms20 || packetSize == 4 * ms20) ? packetSize : ms20;
    if (bitRate == -1) {
        a->control.bitRate = 0;
    } else if (bitRate < 5000 || bitRate > 100000) {
        // Fails only after the other settings are stored, so the control record has already
        // changed.
        return -1;
    } else {
        a->control.bitRate = bitRate;
    }
    return 0;
}

int SilkAdapter_Encode(void* instance, const int16_t* pcm, int samples, uint8_t* out) {
    auto* a = static_cast<SilkEncoderAdapter*>(instance);
    if (a == nullptr || a->state == nullptr || pcm == nullptr || out == nullptr) return 0;
    // Carries the room in out to the codec and the packet's byte count back, so out must hold the
    // full budget.
    int16_t length = kSilkEncoderAdapterBudget;
    if (SilkCodec_Encode(a->state, &a->control, pcm, samples, out, &length) != 0) return 0;
    return length;
}

int SilkAdapter_SetEncoderParameters(void* instance, int maxInternalRate, int packetLoss, int inBandFec, int bitRate,
                                     int dtx) {
    auto* a = static_cast<SilkEncoderAdapter*>(instance);
    if (a == nullptr) return -1;
    // A value that fails its test leaves the field unchanged, so a caller can set one parameter
    // alone, passing 0 for the rates, -1 for FEC and DTX, and 101 for the loss.
    if (maxInternalRate > 0) a->control.maxInternalRate = maxInternalRate > 24000 ? 24000 : maxInternalRate;
    if (packetLoss <= 100) a->control.packetLossPercent = packetLoss;
    if (inBandFec >= 0) a->control.inBandFec = inBandFec;
    if (bitRate > 0) a->control.bitRate = bitRate;
    if (dtx >= 0) a->control.dtx = dtx;
    return 0;
}

int SilkAdapter_EncoderApiRate(void* instance) {
    auto* a = static_cast<SilkEncoderAdapter*>(instance);
    if (a == nullptr) return -1;
    // The rate in force after init's fallback, so 44100 reads back as 16000.
    return a->control.apiSampleRate;
}

}  // namespace simpleWren
