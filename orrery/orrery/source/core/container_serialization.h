// The binary form of a whole container (nested containers and memory buffers
// included), the copy of a memory buffer, and the typed getters that pass the
// container's result on.
//
// Form: the IContainer id as a format mark (16 bytes), version 1 (1 byte),
// item count (uint32 LE), then per item the 16-byte key, the 32-bit tag and
// the value; objects are written as memory buffers or nested containers.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace Orrery {

inline constexpr uint32_t kSerializedHeaderSize = 21;
// Nested containers deeper than this are refused when reading.
inline constexpr int kMaxSerializedNesting = 16;

// False when an item cannot be written (a raw pointer, an object that is
// neither a buffer nor a container) or the items do not match the count.
bool GetSerializedSize(IContainer* container, uint32_t* size);
// Writes into `out`, sized by GetSerializedSize; answers the end.
uint8_t* WriteSerialized(IContainer* container, uint8_t* out);
bool SerializeContainer(IContainer* container, IMemoryBufferAllocator* allocator, IMemoryBuffer** out);
bool SerializeContainerToBuffer(IContainer* container, IMemoryBuffer** out);
// The end of what was read, or null (nothing handed out). Trailing bytes are ignored.
const uint8_t* ParseSerialized(const uint8_t* data, uint32_t length, IContainer** out);
bool DeserializeContainer(IMemoryBuffer* buffer, IContainer** out);

// A copy of a buffer's valid bytes in a buffer from `allocator`.
bool CloneMemoryBuffer(IMemoryBufferAllocator* allocator, IMemoryBuffer* source, IMemoryBuffer** out);

// Typed getters: the container's result; the value stored only on success.
// The number-coded names carry their key's first word.
ErrorCode GetFrameFormat(IContainer* frame, int32_t* out);
ErrorCode GetFrameInt_1A591F00(IContainer* frame, int32_t* out);    // key::video_rotation
ErrorCode GetASFrameInt_C70395AF(IContainer* frame, int32_t* out);  // key::as_format
ErrorCode GetFrameInt_B2F3410C(IContainer* frame, int32_t* out);    // key::cursor_stride
ErrorCode GetFrameInt_B7DACB8C(IContainer* frame, int32_t* out);    // key::audio_layout
// Stores only the low 8 bits.
ErrorCode GetAttributeByte(IContainer* frame, const IID& key, uint8_t* out);
ErrorCode GetASFramePointer(IContainer* frame, void** out);

}  // namespace Orrery
