/*
 * Thin wrappers that turn calls on shared objects and allocator classes into plain results.
 * PrepareShared runs both shared getters for their creation effect and discards what they return,
 * while the allocator functions reduce an err code to true or false.
 */
#include "orrery/orrery/source/core/framework_entry.h"

#include "orrery/orrery/source/core/description_store.h"
#include "orrery/orrery/source/core/os_api_table.h"

namespace Orrery {

namespace {
constexpr uint32_t kEntryAllocatorAlignment = 64;
const unsigned char g_prepared_marker = 0;
}  // namespace

const void* PrepareShared() {
    (void)GetOsApiTable();
    (void)GetDescriptionStore();
    return &g_prepared_marker;
}

// The extra store argument selects a different overload, so this does not call itself.
void ParseDescription(const char* xml_text) { ParseDescription(GetDescriptionStore(), xml_text); }

bool CreatePooledAllocator(const char* tag, IMemoryBufferAllocator** out) {
    if (out == nullptr) return false;
    return CRecyclableMemoryBufferAllocator::Create(tag, kEntryAllocatorAlignment, out) == err::ok;
}

bool CreatePlainAllocator(IMemoryBufferAllocator** out) {
    if (out == nullptr) return false;
    return CMemoryBufferAllocator::Create(kEntryAllocatorAlignment, out) == err::ok;
}

}  // namespace Orrery
