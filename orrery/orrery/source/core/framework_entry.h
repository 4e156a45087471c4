// Module-level entry functions of the media graph beside the factory: the
// shared start-up objects, the description document, and allocators made
// without going through the factory's initialisation test. Callable from any
// thread.
#pragma once

#include "orrery/orrery/source/core/memory_buffer.h"

namespace Orrery {

// Creates, if not yet created, the OS entry table and the shared description
// store; answers the address of a static byte (the same on every call).
const void* PrepareShared();

// Hands the document to the shared description store.
void ParseDescription(const char* xml_text);

// A recycling allocator tagged `tag` (alignment 64); false with a null `out`
// or when it cannot be made.
bool CreatePooledAllocator(const char* tag, IMemoryBufferAllocator** out);
// A plain allocator of alignment 64; false with a null `out` or when it cannot
// be made.
bool CreatePlainAllocator(IMemoryBufferAllocator** out);

}  // namespace Orrery
