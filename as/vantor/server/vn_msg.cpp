/*
 * Builds the 8-byte parameter block from copied bytes and reads its first word back.
 */
#include "as/vantor/server/vn_msg.h"

#include <cstring>

// Reads 8 bytes, so the address of a lone uint32_t is not enough.
vn_msg_info_buf::vn_msg_info_buf(const void* value_address) : buffer_(std::make_unique<uint8_t[]>(8)) {
    std::memcpy(buffer_.get(), value_address, 8);
}

kpl::ref_auto_ptr<vn_msg_info> vn_msg_info_buf::of_value(uint32_t value) {
    const uint32_t words[2] = {value, 0};
    return kpl::ref_auto_ptr<vn_msg_info>(new vn_msg_info_buf(words));
}

uint32_t vn_msg_info_buf::value() const {
    uint32_t v = 0;
    std::memcpy(&v, buffer_.get(), sizeof v);
    return v;
}
