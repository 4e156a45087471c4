// Accessors of frame items. Setters answer true when the container took the
// value (false on a locked frame); value getters answer 0 (or null, or an
// empty rectangle) when the item is missing or of another type. A
// number-coded accessor carries the first word of its key (frame_keys.h):
// SetFrameInt_69DF7BB1 sets key::video_timestamp {69DF7BB1-...}.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace Orrery {

// The picture of an accelerated (hardware) frame: a decoded picture that
// stays in video memory behind a shared handle.
class IVideoAccelFrame : public IKplUnknown {
public:
    // The shared handle of the frame's surface; answers 0.
    virtual ErrorCode GetSharedHandle(void** out) = 0;

protected:
    ~IVideoAccelFrame() = default;
};

// What the frame's owner knows about it: the surface (kind 0: a Direct3D 11
// texture; no reference added) and the tick at which its pool made it.
class IAccelFrameInternal : public IKplUnknown {
public:
    virtual ErrorCode GetSurface(int32_t* kind, void** surface) = 0;
    virtual uint32_t GetCreationTick() = 0;

protected:
    ~IAccelFrameInternal() = default;
};

// Size pairs: first << 32 | second (the second as its own 32 bits).
bool SetContainerSizePair(IContainer* frame, const IID& key, uint32_t first, uint32_t second);
bool SetContainerSizePairSigned(IContainer* frame, const IID& key, int32_t first, int32_t second);
// The container's result; both outs untouched on failure.
ErrorCode GetContainerSizePair(IContainer* frame, const IID& key, uint32_t* first, uint32_t* second);
ErrorCode GetContainerSizePairSigned(IContainer* frame, const IID& key, int32_t* first, int32_t* second);

// Generic forms the named accessors below are made of.
bool SetAttributeInt(IContainer* frame, const IID& key, int32_t value);
int32_t GetAttributeIntValue(IContainer* frame, const IID& key);
bool SetAttributeBuffer(IContainer* frame, const IID& key, IMemoryBuffer* buffer);
uint8_t* GetAttributeBufferData(IContainer* frame, const IID& key);
uint32_t GetAttributeBufferLength(IContainer* frame, const IID& key);
bool SetAttributeSize(IContainer* frame, const IID& key, const OrrerySize& size);
OrrerySize GetAttributeSize(IContainer* frame, const IID& key);
bool SetAttributeRect(IContainer* frame, const IID& key, const OrreryRect& rect);
// The stored rectangle when it has a non-zero width and height, else the
// whole picture {0, 0, size} (zeros without a size).
OrreryRect GetAttributeRect(IContainer* frame, const IID& rect_key, const IID& size_key);

// Video frames.
inline bool SetFrameBuffer(IContainer* f, IMemoryBuffer* b) { return SetAttributeBuffer(f, key::video_buffer, b); }
inline uint8_t* GetFrameData(IContainer* f) { return GetAttributeBufferData(f, key::video_buffer); }
inline uint32_t GetFrameDataLength(IContainer* f) { return GetAttributeBufferLength(f, key::video_buffer); }
bool SetFrameAccelFrame(IContainer* frame, IKplUnknown* accel_frame);
// The hardware surface of an accelerated frame; null when absent.
void* GetFrameAccelHandle(IContainer* frame);
// The creation tick of the frame's hardware frame (0 without one).
uint32_t GetFrameAccelTick(IContainer* frame);
inline bool SetFrameFormat(IContainer* f, int32_t v) { return SetAttributeInt(f, key::video_format, v); }
inline int32_t GetFrameFormatValue(IContainer* f) { return GetAttributeIntValue(f, key::video_format); }
inline bool SetFrameInt_27A82BF8(IContainer* f, int32_t v) { return SetAttributeInt(f, key::video_range, v); }
inline int32_t GetFrameInt_27A82BF8(IContainer* f) { return GetAttributeIntValue(f, key::video_range); }
inline bool SetFrameSize(IContainer* f, const OrrerySize* s) { return SetAttributeSize(f, key::video_size, *s); }
inline OrrerySize GetFrameSize(IContainer* f) { return GetAttributeSize(f, key::video_size); }
inline bool SetFrameRect(IContainer* f, const OrreryRect* r) { return SetAttributeRect(f, key::video_rect, *r); }
inline OrreryRect GetFrameRect(IContainer* f) { return GetAttributeRect(f, key::video_rect, key::video_size); }
inline bool SetFrameRotation(IContainer* f, int32_t v) { return SetAttributeInt(f, key::video_rotation, v); }
inline int32_t GetFrameRotationValue(IContainer* f) { return GetAttributeIntValue(f, key::video_rotation); }
inline bool SetFrameInt_69DF7BB1(IContainer* f, int32_t v) { return SetAttributeInt(f, key::video_timestamp, v); }
inline int32_t GetFrameInt_69DF7BB1(IContainer* f) { return GetAttributeIntValue(f, key::video_timestamp); }

// AS frames: pixels in a buffer, or behind a raw pointer valid only during delivery.
inline bool SetASFrameBuffer(IContainer* f, IMemoryBuffer* b) { return SetAttributeBuffer(f, key::as_buffer, b); }
uint8_t* GetASFrameData(IContainer* frame);
uint32_t GetASFrameDataLength(IContainer* frame);
bool SetASFramePointer(IContainer* frame, void* pixels);
inline bool SetASFrameDataLength(IContainer* f, int32_t v) { return SetAttributeInt(f, key::as_pointer_length, v); }
inline bool SetASFrameFormat(IContainer* f, int32_t v) { return SetAttributeInt(f, key::as_format, v); }
inline int32_t GetASFrameFormatValue(IContainer* f) { return GetAttributeIntValue(f, key::as_format); }
inline bool SetASFrameInt_EFBF65FB(IContainer* f, int32_t v) { return SetAttributeInt(f, key::as_sequence, v); }
inline int32_t GetASFrameInt_EFBF65FB(IContainer* f) { return GetAttributeIntValue(f, key::as_sequence); }
inline bool SetASFrameInt_9C24D870(IContainer* f, int32_t v) { return SetAttributeInt(f, key::as_timestamp, v); }
inline int32_t GetASFrameInt_9C24D870(IContainer* f) { return GetAttributeIntValue(f, key::as_timestamp); }
inline bool SetASFrameInt_35CB1BE2(IContainer* f, int32_t v) { return SetAttributeInt(f, key::as_color_range, v); }
inline int32_t GetASFrameInt_35CB1BE2(IContainer* f) { return GetAttributeIntValue(f, key::as_color_range); }
inline bool SetASFrameSize(IContainer* f, const OrrerySize* s) { return SetAttributeSize(f, key::as_size, *s); }
inline OrrerySize GetASFrameSize(IContainer* f) { return GetAttributeSize(f, key::as_size); }
inline bool SetASFrameRect(IContainer* f, const OrreryRect* r) { return SetAttributeRect(f, key::as_rect, *r); }
inline OrreryRect GetASFrameRect(IContainer* f) { return GetAttributeRect(f, key::as_rect, key::as_size); }
inline bool SetFrameSize_A7D81FA9(IContainer* f, const OrrerySize* s) {
    return SetAttributeSize(f, key::as_screen_size, *s);
}
inline OrrerySize GetFrameSize_A7D81FA9(IContainer* f) { return GetAttributeSize(f, key::as_screen_size); }
inline bool SetFrameSize_B75045DC(IContainer* f, const OrrerySize* s) {
    return SetAttributeSize(f, key::as_source_size, *s);
}
inline OrrerySize GetFrameSize_B75045DC(IContainer* f) { return GetAttributeSize(f, key::as_source_size); }

// Cursor frames.
inline bool SetFrameInt_62D4F9C0(IContainer* f, int32_t v) { return SetAttributeInt(f, key::cursor_id, v); }
inline int32_t GetFrameInt_62D4F9C0(IContainer* f) { return GetAttributeIntValue(f, key::cursor_id); }
inline bool SetFrameInt_62BCF985(IContainer* f, int32_t v) { return SetAttributeInt(f, key::cursor_timestamp, v); }
inline int32_t GetFrameInt_62BCF985(IContainer* f) { return GetAttributeIntValue(f, key::cursor_timestamp); }
inline bool SetFrameSize_064DFF84(IContainer* f, const OrrerySize* s) {
    return SetAttributeSize(f, key::cursor_hot_spot, *s);
}
inline OrrerySize GetFrameSize_064DFF84(IContainer* f) { return GetAttributeSize(f, key::cursor_hot_spot); }
inline bool SetFrameSize_C5550B6D(IContainer* f, const OrrerySize* s) {
    return SetAttributeSize(f, key::cursor_shape_size, *s);
}
inline bool SetFrameSize_C5550B6D(IContainer* f, int32_t width, int32_t height) {
    return SetContainerSizePairSigned(f, key::cursor_shape_size, width, height);
}
inline OrrerySize GetFrameSize_C5550B6D(IContainer* f) { return GetAttributeSize(f, key::cursor_shape_size); }
inline bool SetFrameSize_6983DA5F(IContainer* f, const OrrerySize* s) {
    return SetAttributeSize(f, key::cursor_display_size, *s);
}
inline OrrerySize GetFrameSize_6983DA5F(IContainer* f) { return GetAttributeSize(f, key::cursor_display_size); }
inline bool SetFrameSize_872A3203(IContainer* f, const OrrerySize* s) {
    return SetAttributeSize(f, key::cursor_position, *s);
}
inline OrrerySize GetFrameSize_872A3203(IContainer* f) { return GetAttributeSize(f, key::cursor_position); }
inline bool SetFrameInt_B2F3410C(IContainer* f, int32_t v) { return SetAttributeInt(f, key::cursor_stride, v); }
inline int32_t GetFrameIntValue_B2F3410C(IContainer* f) { return GetAttributeIntValue(f, key::cursor_stride); }
// The byte items keep only their low 8 bits.
inline bool SetFrameInt_33A172FE(IContainer* f, int32_t v) {
    return SetAttributeInt(f, key::cursor_color_planes, v & 0xFF);
}
inline int32_t GetFrameInt_33A172FE(IContainer* f) {
    return GetAttributeIntValue(f, key::cursor_color_planes) & 0xFF;
}
inline bool SetFrameInt_0AE2E556(IContainer* f, int32_t v) {
    return SetAttributeInt(f, key::cursor_bits_per_pixel, v & 0xFF);
}
inline int32_t GetFrameInt_0AE2E556(IContainer* f) {
    return GetAttributeIntValue(f, key::cursor_bits_per_pixel) & 0xFF;
}
inline bool SetFrameBuffer_D4B67E0D(IContainer* f, IMemoryBuffer* b) {
    return SetAttributeBuffer(f, key::cursor_mask, b);
}
inline uint8_t* GetFrameData_D4B67E0D(IContainer* f) { return GetAttributeBufferData(f, key::cursor_mask); }
inline uint32_t GetFrameDataLength_D4B67E0D(IContainer* f) { return GetAttributeBufferLength(f, key::cursor_mask); }
inline bool SetFrameBuffer_A88B0B42(IContainer* f, IMemoryBuffer* b) {
    return SetAttributeBuffer(f, key::cursor_color, b);
}
inline uint8_t* GetFrameData_A88B0B42(IContainer* f) { return GetAttributeBufferData(f, key::cursor_color); }
inline uint32_t GetFrameDataLength_A88B0B42(IContainer* f) { return GetAttributeBufferLength(f, key::cursor_color); }

// Audio frames.
inline bool SetFrameBuffer_561D9C5A(IContainer* f, IMemoryBuffer* b) { return SetAttributeBuffer(f, key::audio_buffer, b); }
inline uint8_t* GetFrameData_561D9C5A(IContainer* f) { return GetAttributeBufferData(f, key::audio_buffer); }
inline uint32_t GetFrameDataLength_561D9C5A(IContainer* f) { return GetAttributeBufferLength(f, key::audio_buffer); }
inline bool SetFrameInt_02EC4DF7(IContainer* f, int32_t v) { return SetAttributeInt(f, key::audio_channels, v); }
inline int32_t GetFrameInt_02EC4DF7(IContainer* f) { return GetAttributeIntValue(f, key::audio_channels); }
inline bool SetFrameInt_1E0718BB(IContainer* f, int32_t v) { return SetAttributeInt(f, key::audio_rate, v); }
inline int32_t GetFrameInt_1E0718BB(IContainer* f) { return GetAttributeIntValue(f, key::audio_rate); }
inline bool SetFrameBitsPerSample16(IContainer* f) { return SetAttributeInt(f, key::audio_bits, 16); }
inline int32_t GetFrameInt_D6D467D5(IContainer* f) { return GetAttributeIntValue(f, key::audio_bits); }
inline bool SetFrameInt_B7DACB8C(IContainer* f, int32_t v) { return SetAttributeInt(f, key::audio_layout, v); }
inline int32_t GetFrameIntValue_B7DACB8C(IContainer* f) { return GetAttributeIntValue(f, key::audio_layout); }
inline bool SetFrameInt_02BE271A(IContainer* f, int32_t v) { return SetAttributeInt(f, key::audio_timestamp, v); }
inline int32_t GetFrameInt_02BE271A(IContainer* f) { return GetAttributeIntValue(f, key::audio_timestamp); }

// Gives `target` a copy of an AS frame whose pixels it owns (the raw pointer
// is valid only during delivery): the raw pixels are copied into a buffer
// from `allocator` and the raw items removed. The result of the removals.
ErrorCode CopyASFrameToOwnedBuffer(IContainer* source, IMemoryBufferAllocator* allocator, IContainer* target);

}  // namespace Orrery
