// Start-up and shut-down of the transport library, and library-level
// functions. Nothing in the host calls tp_init / tp_uninit: the singletons
// come to life on first use and go with the singleton tear-down list.
#pragma once

#include <cstdint>

namespace kpl {

// Counts nested calls; the first one initialises the base runtime, takes
// the adapter list and builds the root certificate bundle. The TLS context
// is set up by tp_init_ssl.
int tp_init(uint32_t method, uint32_t options, const void* cert, uint32_t len1, uint32_t len2, const char* path,
            const char* const* list1, const char* const* list2, const char* const* list3, const char* const* list4,
            bool flag);
// Sets up the process-wide server TLS context for the server method codes
// (8, 11, 14, 17), else the client one: 0, 10 when that context already has
// an OpenSSL context, 2 for method codes of 18 and above, or the context's
// init result.
int tp_init_ssl(uint32_t verify_mode, int method_code, const char* ca_file, const char* key_file,
                const char* cert_file, const char* cipher_list, const char* const* ca_names,
                const char* const* leaf_names, const char* const* issuer_names, const char* const* subject_names,
                uint64_t extra_options);
// The last nested call stops the transport threads and tears both TLS
// contexts down (they can be made again afterwards).
void tp_uninit();
// Adds CA locations to the client TLS context: 0, 9 without one, 999.
int tp_load_verify_locations(const char* file, const char* path);
// The connected wireless network's name into buffer (see the rules of the
// length in/out); answers the signal quality, -1 when none is connected.
int tp_get_wifi_name(char* buffer, uint32_t* length);
int tp_use_count();
const char* tp_banner();

}  // namespace kpl
