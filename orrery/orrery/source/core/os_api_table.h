// The system entry points the graph uses when present, resolved once per
// process. On this platform: condition variables and SRW locks are always
// there (pthreads), the version comes from uname, and there is no touch input
// or device-property service (null entries). Tests install a table of their
// own (ScopedOsApiTableForTest), e.g. a fake touch digitizer.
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
    // Touch input of a window; null where there is none. The window is a
    // compat::win::hwnd; the records are compat::win::touch_input of
    // `record_size` bytes each (compat/window/touch.h); the handle is the
    // lparam of WM_TOUCH.
    bool (*register_touch_window)(void* window, uint32_t flags) = nullptr;
    bool (*unregister_touch_window)(void* window) = nullptr;
    bool (*is_touch_window)(void* window, uint32_t* flags) = nullptr;
    bool (*get_touch_input_info)(intptr_t handle, uint32_t count, void* records, int32_t record_size) = nullptr;
    bool (*close_touch_input_handle)(intptr_t handle) = nullptr;
};

// Filled on first call; read without locks afterwards (a table installed for
// a test is read the same way: install it before the code under test runs).
const OsApiTable& GetOsApiTable();

// Makes GetOsApiTable answer `table` while the object lives (the caller keeps
// the table alive); nests.
class ScopedOsApiTableForTest {
public:
    explicit ScopedOsApiTableForTest(const OsApiTable* table);
    ~ScopedOsApiTableForTest();
    ScopedOsApiTableForTest(const ScopedOsApiTableForTest&) = delete;
    ScopedOsApiTableForTest& operator=(const ScopedOsApiTableForTest&) = delete;

private:
    const OsApiTable* previous_;
};

// vsnprintf bounded by `size` and `max_count`; -1 when formatting fails.
int SafeVsnprintf(char* buffer, size_t size, size_t max_count, const char* format, va_list arguments);
// Hands the object itself out with a reference (0x80000006 for a null out).
ErrorCode QuerySelf(IKplUnknown* object, void** out);

}  // namespace Orrery
