// Start-up and shut-down of the transport library, and library-level
// functions. Nothing in the host calls tp_init / tp_uninit: the singletons
// come to life on first use and go with the singleton tear-down list.
#pragma once

#include <cstdint>

namespace kpl {

// Counts nested calls; the first one initialises the base runtime and
// takes the adapter list. TLS configuration belongs to a later step and is
// not done here.
int tp_init(uint32_t method, uint32_t options, const void* cert, uint32_t len1, uint32_t len2, const char* path,
            const char* const* list1, const char* const* list2, const char* const* list3, const char* const* list4,
            bool flag);
void tp_uninit();
// 999 (no TLS context in this build).
int tp_load_verify_locations(const char* file, const char* path);
// The connected wireless network's name into buffer (see the rules of the
// length in/out); answers the signal quality, -1 when none is connected.
int tp_get_wifi_name(char* buffer, uint32_t* length);
int tp_use_count();
const char* tp_banner();

}  // namespace kpl
