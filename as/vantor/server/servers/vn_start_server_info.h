// The start of a receiver server as a host message: code 1000 and this
// block, which carries the password, the receiver name and the start flags.
// The server's start call builds it on the caller's thread; the server's
// thread reads it when the message arrives.
#pragma once

#include <cstdint>
#include <string>

#include "as/vantor/server/vn_msg.h"

class vn_start_server_info final : public vn_msg_info {
public:
    // The message code of a server start.
    static constexpr uint32_t msg_code = 1000;
    // Flag: a password was given.
    static constexpr uint32_t flag_password = 2;
    // Flag: bit 0 of the start block's flags word was set (advertise nothing).
    static constexpr uint32_t flag_no_advertising = 0x10;

    struct record {
        uint32_t flags;
        char password[16];  // at most 15 bytes and a zero
        char name[64];      // UTF-8, at most 63 bytes and a zero
    };

    // `password`: null or empty for none; `name_utf8`: may be null; longer
    // texts are cut to 15 and 63 bytes. `init_flags`: the start block's
    // flags word.
    vn_start_server_info(const char* password, const char* name_utf8, uint32_t init_flags);

    uint32_t flags() const { return record_.flags; }
    std::string password() const { return record_.password; }
    std::string name() const { return record_.name; }

    const uint8_t* data() const override { return reinterpret_cast<const uint8_t*>(&record_); }
    uint32_t size() const override { return sizeof record_; }

private:
    record record_{};
};

// The start information of a start message (code 1000 with this kind of
// block), else null.
const vn_start_server_info* vn_start_info_of(const vn_msg_param& param);
