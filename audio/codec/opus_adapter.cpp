/*
 * Runs a 48 kHz libopus decoder behind plain function slots. The left and right variants decode
 * into the adapter's own buffer and copy one channel out, while OpusAdapter_Decode writes
 * interleaved samples straight into the caller's block. Decoding and concealment move the same
 * decoder state forward, so packets and losses must be passed in stream order, once each.
 */
#include "audio/codec/opus_adapter.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace simpleWren {
namespace {

constexpr int kRate = 48000;

// Null for a missing adapter as well as for one without a decoder, so callers need a single test.
OpusDecoderAdapter* Get(void* instance) {
    auto* a = static_cast<OpusDecoderAdapter*>(instance);
    return a != nullptr && a->decoder != nullptr ? a : nullptr;
}

// Keeps channel `pick` (0 left, 1 right) of n decoded samples per channel.
int CopyChannel(OpusDecoderAdapter* a, int n, int pick, int16_t* pcm) {
    n = std::min(n, kOpusSlotSamples);
    if (a->channels == 2) {
        // Stereo is interleaved left, right: for the right channel, sample 3 comes from buffer[7].
        for (int i = 0; i < n; ++i) pcm[i] = a->buffer[2 * i + pick];
    } else {
        std::memcpy(pcm, a->buffer, sizeof(int16_t) * static_cast<size_t>(n));
    }
    return n;
}

int DecodeChannel(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm, int16_t* speechType,
                  int pick, int fec) {
    OpusDecoderAdapter* a = Get(instance);
    if (a == nullptr || pcm == nullptr) return -1;
    // Set before decoding, so it reads 1 even when the decode then fails.
    if (speechType != nullptr) *speechType = 1;
    int frameSize = kOpusSlotSamples;
    if (fec) {
        if (payload == nullptr || length <= 0) return -1;
        // The redundant copy covers one frame, so exactly one frame is requested: 960 samples for
        // a 20 ms packet. Asking for the whole slot would make libopus conceal the remainder.
        frameSize = opus_packet_get_samples_per_frame(payload, kRate);
        if (frameSize <= 0) return -1;
        frameSize = std::min(frameSize, kOpusSlotSamples);
    }
    // Without FEC, a null payload makes libopus conceal, here for a full slot of 5760 samples (120
    // ms).
    const int n = opus_decode(a->decoder, payload, length, a->buffer, frameSize, fec);
    if (n < 0) return -1;
    return CopyChannel(a, n, pick, pcm);
}

int ConcealChannel(void* instance, int16_t* pcm, int16_t frames, int pick) {
    OpusDecoderAdapter* a = Get(instance);
    if (a == nullptr || pcm == nullptr) return -1;
    if (frames <= 0) return 0;
    // A frame here is 20 ms, or 960 samples: 3 frames ask for 2880, and 6 or more for the 5760 of
    // one slot.
    const int want = frames <= 6 ? frames * 960 : kOpusSlotSamples;
    const int n = opus_decode(a->decoder, nullptr, 0, a->buffer, want, 0);
    if (n < 0) return -1;
    return CopyChannel(a, n, pick, pcm);
}

int Init(void* instance, int channels) {
    OpusDecoderAdapter* a = Get(instance);
    if (a == nullptr) return -1;
    if (opus_decoder_init(a->decoder, kRate, channels) != OPUS_OK) return -1;
    // Changed only after a successful init, because CopyChannel takes the buffer's layout from it.
    a->channels = channels;
    return 0;
}

}  // namespace

int OpusAdapter_Create(OpusDecoderAdapter** out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    // calloc does not run the member initialisers, so channels starts at 0 and has to be set
    // below; OpusAdapter_Decode divides by it.
    auto* a = static_cast<OpusDecoderAdapter*>(std::calloc(1, sizeof(OpusDecoderAdapter)));
    if (a == nullptr) return -1;
    // Room for two channels, so that a later stereo init fits the same memory.
    a->decoder = static_cast<OpusDecoder*>(std::calloc(1, static_cast<size_t>(opus_decoder_get_size(2))));
    if (a->decoder == nullptr || opus_decoder_init(a->decoder, kRate, 1) != OPUS_OK) {
        // free accepts null, so this path serves both a failed allocation and a failed init.
        std::free(a->decoder);
        std::free(a);
        return -1;
    }
    a->channels = 1;
    *out = a;
    return 0;
}

void OpusAdapter_Free(OpusDecoderAdapter* adapter) {
    if (adapter == nullptr) return;
    std::free(adapter->decoder);
    std::free(adapter);
}

int OpusAdapter_Decode(void* instance, const uint8_t* payload, int length, int16_t* pcm, int capacity) {
    OpusDecoderAdapter* a = Get(instance);
    if (a == nullptr || pcm == nullptr || capacity <= 0) return -1;
    // capacity counts samples over all channels, libopus counts per channel: 1920 in stereo allows
    // 960 each, and the result is scaled back to 1920. A failure returns libopus's own negative
    // code, not -1.
    const int n = opus_decode(a->decoder, payload, length, pcm, capacity / a->channels, 0);
    return n < 0 ? n : n * a->channels;
}

int OpusAdapter_DecodeLeft(void* i, const uint8_t* p, int16_t l, int16_t* pcm, int16_t* t) {
    return DecodeChannel(i, p, l, pcm, t, 0, 0);
}
int OpusAdapter_DecodeRight(void* i, const uint8_t* p, int16_t l, int16_t* pcm, int16_t* t) {
    return DecodeChannel(i, p, l, pcm, t, 1, 0);
}
int OpusAdapter_DecodeFecLeft(void* i, const uint8_t* p, int16_t l, int16_t* pcm, int16_t* t) {
    return DecodeChannel(i, p, l, pcm, t, 0, 1);
}
int OpusAdapter_DecodeFecRight(void* i, const uint8_t* p, int16_t l, int16_t* pcm, int16_t* t) {
    return DecodeChannel(i, p, l, pcm, t, 1, 1);
}
int OpusAdapter_ConcealLeft(void* i, int16_t* pcm, int16_t frames) { return ConcealChannel(i, pcm, frames, 0); }
int OpusAdapter_ConcealRight(void* i, int16_t* pcm, int16_t frames) { return ConcealChannel(i, pcm, frames, 1); }

int OpusAdapter_Conceal10ms(void* instance, int16_t* pcm, int16_t frames) {
    OpusDecoderAdapter* a = Get(instance);
    if (a == nullptr || pcm == nullptr) return -1;
    if (frames <= 0) return 0;
    int remaining = std::min(frames * 480, 57600);
    int handed = 0;
    while (remaining > 0) {
        // Per channel, so that one step never yields more than a slot: 5760 in mono, 2880 in
        // stereo. The output stays interleaved, unlike that of ConcealChannel.
        const int step = std::min(remaining, kOpusSlotSamples / a->channels);
        const int n = opus_decode(a->decoder, nullptr, 0, a->buffer, step, 0);
        if (n < 0) return -1;
        // With the slot full, copy is 0 but the loop goes on, so the decoder state still moves
        // over the whole gap. In mono, 20 frames are 9600 samples: 5760 are handed back and 3840
        // are only run through.
        const int room = kOpusSlotSamples - handed;
        const int copy = std::min(n * a->channels, room);
        if (copy > 0) std::memcpy(pcm + handed, a->buffer, sizeof(int16_t) * static_cast<size_t>(copy));
        handed += copy;
        remaining -= n;
        // remaining shrinks by n, so a zero result would loop forever.
        if (n == 0) break;
    }
    return handed;
}

int OpusAdapter_InitMono(void* instance) { return Init(instance, 1); }
int OpusAdapter_InitStereo(void* instance) { return Init(instance, 2); }

// A fixed answer: mono is reported even after OpusAdapter_InitStereo.
int OpusAdapter_QueryFormat(void*, int* sampleRate, int* channels) {
    if (sampleRate != nullptr) *sampleRate = kRate;
    if (channels != nullptr) *channels = 1;
    return 0;
}

int OpusAdapter_Version(char* out, int size) {
    static const char kVersion[] = "1.1.0";
    // sizeof counts the terminator, so at least 6 bytes are needed.
    if (out == nullptr || size < static_cast<int>(sizeof(kVersion))) return -1;
    std::memcpy(out, kVersion, sizeof(kVersion));
    return 0;
}

}  // namespace simpleWren
