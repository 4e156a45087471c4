/*
 * Adapts the SILK decoder to the codec record's slots. An init call sets up the decoder state and
 * the control record for one output rate; decoding and concealment then pass both to
 * SilkCodec_Decode. The init must come first, since the frame size is worked out from the rate in
 * the control record.
 */
#include "audio/codec/silk_adapter.h"

#include <cstdlib>
#include <cstring>

namespace simpleWren {
namespace {

constexpr int kMaxPayload = 1920;
constexpr int kMaxFrames = 5;

int InitAt(void* instance, int rate) {
    auto* a = static_cast<SilkDecoderAdapter*>(instance);
    if (a == nullptr || a->state == nullptr) return -1;
    SilkCodec_InitDecoder(a->state);
    // Clears what earlier packets left in the control record before the new rate goes in.
    a->control = SilkDecoderControl{};
    a->control.apiSampleRate = rate;
    a->control.framesPerPacket = 1;
    return 0;
}

// Decodes the packet's frames into pcm; capacity < 0 means unchecked.
int DecodePacket(SilkDecoderAdapter* a, const uint8_t* payload, int length, int16_t* pcm, int capacity) {
    int total = 0;
    int frames = 0;
    // The whole payload is passed again on each round; moreFrames says whether another frame is
    // left in it.
    do {
        const int frameSize = a->control.apiSampleRate / 50;
        // Tested before each frame, at 32000 / 50 = 640 samples. With a capacity of 1280 a third
        // frame returns -1, though two are already written and the decoder has moved on.
        if (capacity >= 0 && total + frameSize > capacity) return -1;
        int16_t n = 0;
        if (SilkCodec_Decode(a->state, &a->control, 0, payload, length, pcm + total, &n) != 0) return -1;
        total += n;
        // After five frames with more to come, writing restarts at the beginning of pcm, and the
        // returned total counts only the frames since then.
        if (++frames >= kMaxFrames && a->control.moreFrames == 1) {
            // A packet never holds more; start the count again.
            frames = 0;
            total = 0;
        }
    } while (a->control.moreFrames == 1);
    return total;
}

}  // namespace

int SilkAdapter_CreateDecoder(SilkDecoderAdapter** out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    auto* a = static_cast<SilkDecoderAdapter*>(std::calloc(1, sizeof(SilkDecoderAdapter)));
    if (a == nullptr) return -1;
    a->state = static_cast<SilkDecoderState*>(std::calloc(1, sizeof(SilkDecoderState)));
    if (a->state == nullptr) {
        std::free(a);
        return -1;
    }
    *out = a;
    return 0;
}

void SilkAdapter_FreeDecoder(SilkDecoderAdapter* adapter) {
    if (adapter == nullptr) return;
    std::free(adapter->state);
    std::free(adapter);
}

int SilkAdapter_InitDecoder8000(void* instance) { return InitAt(instance, 8000); }
int SilkAdapter_InitDecoder16000(void* instance) { return InitAt(instance, 16000); }
int SilkAdapter_InitDecoder32000(void* instance) { return InitAt(instance, 32000); }

int SilkAdapter_DecodeWithType(void* instance, const uint8_t* payload, int16_t length, int16_t* pcm,
                               int16_t* speechType) {
    auto* a = static_cast<SilkDecoderAdapter*>(instance);
    if (a == nullptr || a->state == nullptr) return -1;
    // An unusable payload gives 0 samples rather than an error, and the decoder state is left
    // alone.
    if (payload == nullptr || length < 1 || length > kMaxPayload || pcm == nullptr) return 0;
    // This slot takes no capacity, so pcm must have room for five frames: 3200 samples at 32 kHz.
    const int total = DecodePacket(a, payload, length, pcm, -1);
    if (total < 0) return -1;
    // Written only on success; otherwise the caller's value stays as it was.
    if (speechType != nullptr) *speechType = 1;
    return total;
}

int SilkAdapter_Decode(void* instance, const uint8_t* payload, int length, int16_t* pcm, int capacity) {
    auto* a = static_cast<SilkDecoderAdapter*>(instance);
    if (a == nullptr || a->state == nullptr) return -1;
    if (payload == nullptr || length < 1 || length > kMaxPayload || pcm == nullptr) return 0;
    return static_cast<int16_t>(DecodePacket(a, payload, length, pcm, capacity));
}

int SilkAdapter_Conceal(void* instance, int16_t* pcm, int16_t frames) {
    auto* a = static_cast<SilkDecoderAdapter*>(instance);
    if (a == nullptr || a->state == nullptr) return -1;
    // Comes before the pcm test, so asking for no frames succeeds even with a null block.
    if (frames <= 0) return 0;
    if (pcm == nullptr) return -1;
    int total = 0;
    for (int f = 0; f < frames; ++f) {
        int16_t n = 0;
        // The loss flag 1 with no payload makes the decoder fill in a frame. pcm must hold all
        // requested frames, 640 samples each at 32 kHz; on a failure the earlier ones are already
        // written.
        if (SilkCodec_Decode(a->state, &a->control, 1, nullptr, 0, pcm + total, &n) != 0) return -1;
        total += n;
    }
    return total;
}

// Reports 32 kHz even after an init at 8000 or 16000.
int SilkAdapter_QueryFormat(void*, int* sampleRate, int* channels) {
    if (sampleRate != nullptr) *sampleRate = 32000;
    if (channels != nullptr) *channels = 1;
    return 0;
}

int SilkAdapter_Version(char* out, int size) {
    static const char kVersion[] = "0.1.0";
    if (out == nullptr || size < static_cast<int>(sizeof(kVersion))) return -1;
    std::memcpy(out, kVersion, sizeof(kVersion));
    return 0;
}

}  // namespace simpleWren
