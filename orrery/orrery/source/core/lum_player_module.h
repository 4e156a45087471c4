// The media player object of the outside media-AI module and the records its
// callbacks carry. Results are 16-bit codes in the low half (0 = success).
#pragma once

#include <cstdint>

namespace Orrery {

// Callback kinds a player is given with SetCallback.
namespace lumcb {
inline constexpr int32_t video = 1;
inline constexpr int32_t events = 2;
inline constexpr int32_t data = 3;
inline constexpr int32_t audio = 4;
inline constexpr int32_t format = 5;
}  // namespace lumcb

// The module's answer for a picture kind or sample format the player refuses,
// and for a format request it makes no demand on.
inline constexpr int32_t kLumRefused = 12;
inline constexpr int32_t kLumNoConversion = 32;

struct LumRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// Kind 2: module event type and its data.
struct LumEvent {
    int32_t type = 0;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
};

// Data of event type 2 (media information).
struct LumMediaInfo {
    int64_t value = 0;
    int32_t orientation = 0;  // 2, 3, 4: turned by 90, 180, 270 degrees
    int32_t reserved = 0;
};

// Kind 1: a picture. Kind 1 three planes, 2 NV12, 17 a shared texture.
struct LumVideoPicture {
    int32_t kind = 0;
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int32_t stride[3] = {0, 0, 0};
    int32_t width = 0, height = 0;
    LumRect visible;
    int32_t range_code = 0;  // 2 = full range
    // Kind 17: an NV12 texture opened by its shared handle, its subresource
    // `index`, on the adapter whose LUID lies in memory as this word (low
    // part in the low 32 bits, high part above).
    void* shared_handle = nullptr;
    uint32_t index = 0;
    uint64_t adapter_luid = 0;
};

// Kind 4: an audio block of 16-bit samples.
struct LumAudioBlock {
    int32_t sample_format = 0;
    int32_t channels = 0;
    int32_t samples = 0;  // per channel
    int32_t rate = 0;
    const uint8_t* data = nullptr;
    int64_t presentation_time = 0;
    int64_t time_scale = 1;
};

// Kind 3: an opaque data record.
struct LumDataRecord {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// Kind 5: what the medium is, and what the player asks for.
struct LumFormatRequest {
    int32_t media = 0;  // 1 video, 2 audio
    // The medium.
    int32_t native_format = 0;
    int32_t width = 0, height = 0;
    int32_t channels = 0, rate = 0;
    // The answer.
    int32_t format = 0;  // video: 1 = I420
    int32_t out_width = 0, out_height = 0;
    int32_t sample_format = 0;
    int32_t out_channels = 0, out_rate = 0;
    int32_t samples_per_block = 0;
};

// Every callback: (context, the kind's record) -> module code.
using LumPlayerCallback = int32_t (*)(void* context, void* record);

class ILumPlayer {
public:
    virtual void Reserved() = 0;
    virtual int32_t SetParam(uint32_t id, const void* data, uint32_t size) = 0;
    virtual int32_t GetParam(uint32_t id, void* data, uint32_t size) = 0;
    virtual int32_t Open(const void* source, bool flag) = 0;
    virtual int32_t SetCallback(int32_t kind, LumPlayerCallback function, void* context) = 0;
    virtual int32_t Operation5(uint8_t flag, int64_t a, int64_t b) = 0;
    virtual int32_t Operation6(const void* p, int64_t fixed, int64_t a) = 0;
    virtual int32_t Operation7(const void* p, int64_t a, int64_t b) = 0;
    virtual int32_t Operation8(const void* p, int64_t a, int64_t b) = 0;
    virtual int32_t Operation9(const void* p, int64_t a, int64_t b) = 0;

protected:
    ~ILumPlayer() = default;
};

}  // namespace Orrery
