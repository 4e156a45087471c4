/*
 * Builds a socket path in stages: name check, private folder, join, length check; the caller's
 * path is written only once all have passed.
 */
#include "compat/rpc/endpoint_path.h"

#include "compat/paths/paths.h"
#include "compat/rpc/rpc_status.h"

#include <sys/un.h>

namespace compat::rpc {

bool is_valid_endpoint_name(std::string_view name) {
    if (name.size() > max_endpoint_name || !is_safe_component(name)) return false;
    for (char c : name) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string endpoint_folder() {
    const std::string runtime = runtime_folder();
    if (runtime.empty()) return {};
    return private_folder(runtime, "rpc");
}

uint32_t endpoint_socket_path(std::string_view name, std::string& path) {
    if (!is_valid_endpoint_name(name)) return status_invalid_endpoint_format;
    const std::string folder = endpoint_folder();
    if (folder.empty()) return status_cant_create_endpoint;
    std::string full = folder;
    if (!append_component(full, name)) return status_invalid_endpoint_format;
    // The terminating NUL needs room too: in a 108-byte sun_path, 107 characters are the longest
    // path.
    if (full.size() >= sizeof(sockaddr_un{}.sun_path)) return status_invalid_endpoint_format;
    path = std::move(full);
    return status_ok;
}

}  // namespace compat::rpc
