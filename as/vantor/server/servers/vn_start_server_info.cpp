/*
 * Packs the start arguments into a fixed-size record and recognises that block again in a received
 * message.
 */
#include "as/vantor/server/servers/vn_start_server_info.h"

#include <cstring>

namespace {

// Copies at most `size` - 1 bytes of `text` and keeps the zero after them.
void copy_bounded(char* to, std::size_t size, const char* text) {
    if (!text) return;
    // Relies on the record being zeroed beforehand: of a 20-byte password 15 bytes are copied, and
    // the sixteenth stays zero.
    std::memcpy(to, text, strnlen(text, size - 1));
}

}  // namespace

vn_start_server_info::vn_start_server_info(const char* password, const char* name_utf8, uint32_t init_flags) {
    if (password && *password) {
        record_.flags |= flag_password;
        copy_bounded(record_.password, sizeof record_.password, password);
    }
    if (init_flags & 1) record_.flags |= flag_no_advertising;
    copy_bounded(record_.name, sizeof record_.name, name_utf8);
}

const vn_start_server_info* vn_start_info_of(const vn_msg_param& param) {
    // The code alone does not prove the block's type, so the cast checks it too. The result points
    // at the message's own block, not at a copy.
    if (param.code() != vn_start_server_info::msg_code) return nullptr;
    return dynamic_cast<const vn_start_server_info*>(param.block());
}
