// Start-up and shut-down of the transport library, and library-level
// functions. Nothing in the host calls tp_init / tp_uninit: the singletons
// come to life on first use and go with the singleton tear-down list.
#pragma once

#include <cstdint>

namespace kpl {

// The lowest method code that names a TLS method (6 to 17; see ssl_ctx.h).
inline constexpr int first_tls_method_code = 6;

// Counts nested calls; the first one builds the root certificate bundle,
// initialises the base runtime, configures a TLS context with the arguments
// (as tp_init_ssl: the server one for the server method codes, else the
// client one; its refusals are ignored; method codes below
// first_tls_method_code configure none) and takes the adapter list.
// Always 0.
int tp_init(int method_code, uint32_t verify_mode, const char* ca_file, const char* key_file, const char* cert_file,
            const char* cipher_list, const char* const* ca_names, const char* const* leaf_names,
            const char* const* issuer_names, const char* const* subject_names, uint64_t extra_options);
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
