// 128-bit identifiers that sockets and packet-protocol sessions carry.
#pragma once

#include <cstdint>
#include <string>

namespace kpl {

struct uuid_t {
    uint64_t first = 0;
    uint64_t second = 0;

    bool is_zero() const { return first == 0 && second == 0; }

    // Each half as 16 upper-case hexadecimal digits of its value, first half
    // first, with "-" after the 8th, 12th, 16th and 20th digit (36 characters).
    static const std::string& to_string(const uuid_t& id, std::string& out);
};

// A new random identifier (version 4) from the system's CSPRNG. 2 for a null
// destination, 999 when no random bytes could be had, else 0.
int create_uuid(uuid_t* out);

}  // namespace kpl
