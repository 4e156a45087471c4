/*
 * Draws random version 4 UUIDs from getrandom and prints UUIDs as 36 uppercase characters, with
 * `first` holding the eight leading bytes in big-endian order.
 */
#include "common/platform/util/h/uuid.h"
#include "common/platform/util/h/result.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kpl {

const std::string& uuid_t::to_string(const uuid_t& id, std::string& out) {
    static const char digits[] = "0123456789ABCDEF";
    char hex[32];
    for (int i = 0; i < 16; ++i) {
        hex[i] = digits[(id.first >> (60 - 4 * i)) & 0xF];
        hex[16 + i] = digits[(id.second >> (60 - 4 * i)) & 0xF];
    }
    out.clear();
    out.reserve(36);
    for (int i = 0; i < 32; ++i) {
        // Dashes before digits 8, 12, 16 and 20 give the 8-4-4-4-12 grouping.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(hex[i]);
    }
    return out;
}

int create_uuid(uuid_t* out) {
    if (out == nullptr) return rc::bad_argument;
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes after what it has; another error leaves *out unwritten.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return rc::system_failed;
        }
        got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) {
        a = (a << 8) | bytes[i];
        b = (b << 8) | bytes[8 + i];
    }
    out->first = a;
    out->second = b;
    return 0;
}

}  // namespace kpl
