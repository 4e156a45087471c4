#include "compat/memory/page_touch.h"

#include <unistd.h>

#include <cstdint>

namespace compat {

void write_pages_once(void* at, std::size_t bytes) {
    if (at == nullptr || bytes == 0) return;
    static const std::uintptr_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uintptr_t>(size) : std::uintptr_t{4096};
    }();
    // The range's first byte, then the first byte of every later page in it.
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t end = begin + bytes;
    for (std::uintptr_t p = begin; p < end && p >= begin; p = (p | (page - 1)) + 1) {
        volatile unsigned char* byte = reinterpret_cast<volatile unsigned char*>(p);
        *byte = *byte;
    }
}

}  // namespace compat
