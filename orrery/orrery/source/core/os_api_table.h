// The system entry points the graph uses when present, resolved once per
// process. On this platform: condition variables and SRW locks are always
// there (pthreads), the version comes from uname, and there is no touch input
// or device-property service (null entries).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

struct OsApiTable {
    bool has_condition_variables = false;
    bool has_srw_locks = false;
    // The running system's version; null when it cannot be told.
    bool (*get_version)(OsVersion* out) = nullptr;
    // Touch input of a window; null where there is none.
    bool (*register_touch_window)(void* window, uint32_t flags) = nullptr;
    bool (*unregister_touch_window)(void* window) = nullptr;
    bool (*is_touch_window)(void* window, uint32_t* flags) = nullptr;
};

// Filled on first call; read without locks afterwards.
const OsApiTable& GetOsApiTable();

// vsnprintf bounded by `size` and `max_count`; -1 when formatting fails.
int SafeVsnprintf(char* buffer, size_t size, size_t max_count, const char* format, va_list arguments);
// Hands the object itself out with a reference (0x80000006 for a null out).
ErrorCode QuerySelf(IKplUnknown* object, void** out);

}  // namespace Orrery
