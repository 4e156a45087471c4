// The screen-share sender's RTP header extension: the one-byte-header block
// of RFC 8285 (profile 0xBEDE) and its seven element kinds, with builders,
// checks and in-place field accessors. Elements are addressed by a pointer to
// their header byte (id in bits 7-4, data length - 1 in bits 3-0).
//
// Free functions without state or locks; multi-byte fields are big-endian.
// `rtp_ext_find` only hands out elements that lie wholly inside the block's
// element area.
#pragma once

#include <cstdint>

namespace rtp_ext_id {
inline constexpr uint8_t nibble_list = 1;
inline constexpr uint8_t nibble = 2;
inline constexpr uint8_t frame_info = 3;
inline constexpr uint8_t frame_info_ex = 4;
inline constexpr uint8_t two_bit = 5;
inline constexpr uint8_t picture_size = 6;
inline constexpr uint8_t stream_id = 7;
}  // namespace rtp_ext_id

inline constexpr uint8_t rtp_ext_frame_info_header = 0x35;
inline constexpr uint8_t rtp_ext_frame_info_ex_header = 0x47;
inline constexpr uint32_t rtp_ext_frame_info_size = 7;
inline constexpr uint32_t rtp_ext_frame_info_ex_size = 9;

// The fields of the frame-information elements (3 and 4), in wire order.
struct rtp_ext_frame_info_fields {
    bool protect;          // data byte 0 bit 7: the packet belongs to an FEC block
    uint8_t three_bit;     // bits 6-4
    bool fec_first;        // bit 3: first packet of its FEC block
    bool fec_last;         // bit 2: last packet of its FEC block
    uint8_t transform;     // bits 1-0: 0 payload in clear
    bool frame_start;      // data byte 1 bit 7
    bool frame_end;        // bit 6
    bool refresh;          // bit 5
    bool stream_flag;      // bit 4
    bool one_bit;          // element 3: bit 3
    uint8_t two_bit;       // element 4: bits 3-2
    uint8_t layer;         // element 3: bits 2-0; element 4: bits 1-0
    uint16_t frame_number;
    uint16_t reference_frame_number;
    uint16_t base_frame_number;  // element 4 only
};

// Builds a whole block (0xBE 0xDE, L, the elements in order, zero fill).
// Fails for more than 14 elements, a null element, id 15 or an id used twice.
bool rtp_ext_build(uint8_t* buffer, uint32_t capacity, const uint8_t* const* elements, uint32_t count, uint32_t* size);
bool rtp_ext_check(const uint8_t* block, uint32_t size);
// The element of `id` and its total size, or null and 0.
const uint8_t* rtp_ext_find(const uint8_t* block, uint8_t id, uint32_t* element_size);
uint8_t* rtp_ext_find(uint8_t* block, uint8_t id, uint32_t* element_size);

bool rtp_ext_build_nibble_list(uint8_t* buffer, uint32_t capacity, uint8_t count, const uint8_t* values,
                               uint32_t* size);
bool rtp_ext_check_nibble_list(const uint8_t* element, uint32_t size);
uint8_t rtp_ext_parse_nibble_list(const uint8_t* element, uint8_t* values);
bool rtp_ext_build_nibble(uint8_t* buffer, uint32_t capacity, uint8_t value, uint32_t* size);
bool rtp_ext_build_frame_info(uint8_t* buffer, uint32_t capacity, const rtp_ext_frame_info_fields* fields,
                              uint32_t* size);
bool rtp_ext_build_frame_info_ex(uint8_t* buffer, uint32_t capacity, const rtp_ext_frame_info_fields* fields,
                                 uint32_t* size);
bool rtp_ext_build_two_bit(uint8_t* buffer, uint32_t capacity, uint8_t value, uint32_t* size);
bool rtp_ext_build_picture_size(uint8_t* buffer, uint32_t capacity, uint16_t width, uint16_t height, uint32_t* size);
bool rtp_ext_build_stream_id(uint8_t* buffer, uint32_t capacity, uint8_t stream_id, uint32_t* size);

bool rtp_ext_check_nibble(const uint8_t* element, uint32_t size);
bool rtp_ext_check_frame_info(const uint8_t* element, uint32_t size);
bool rtp_ext_check_frame_info_ex(const uint8_t* element, uint32_t size);
bool rtp_ext_check_two_bit(const uint8_t* element, uint32_t size);
bool rtp_ext_check_picture_size(const uint8_t* element, uint32_t size);
bool rtp_ext_check_stream_id(const uint8_t* element, uint32_t size);

uint8_t rtp_ext_get_nibble(const uint8_t* element);
void rtp_ext_set_nibble(uint8_t* element, uint8_t value);
uint8_t rtp_ext_get_two_bit(const uint8_t* element);
void rtp_ext_set_two_bit(uint8_t* element, uint8_t value);
uint16_t rtp_ext_get_width(const uint8_t* element);
uint16_t rtp_ext_get_height(const uint8_t* element);
void rtp_ext_set_width(uint8_t* element, uint16_t width);
void rtp_ext_set_height(uint8_t* element, uint16_t height);
uint8_t rtp_ext_get_stream_id(const uint8_t* element);
void rtp_ext_set_stream_id(uint8_t* element, uint8_t id);

// Fields of elements 3 and 4 in the same place.
bool rtp_ext_get_protected(const uint8_t* element);
uint8_t rtp_ext_get_three_bit(const uint8_t* element);
bool rtp_ext_get_fec_first(const uint8_t* element);
bool rtp_ext_get_fec_last(const uint8_t* element);
uint8_t rtp_ext_get_transform(const uint8_t* element);
bool rtp_ext_get_frame_start(const uint8_t* element);
bool rtp_ext_get_frame_end(const uint8_t* element);
bool rtp_ext_get_refresh(const uint8_t* element);
bool rtp_ext_get_stream_flag(const uint8_t* element);
uint16_t rtp_ext_get_frame_number(const uint8_t* element);
uint16_t rtp_ext_get_reference_frame_number(const uint8_t* element);
void rtp_ext_set_protected(uint8_t* element, bool on);
void rtp_ext_set_three_bit(uint8_t* element, uint8_t value);
void rtp_ext_set_fec_first(uint8_t* element, bool on);
void rtp_ext_set_fec_last(uint8_t* element, bool on);
void rtp_ext_set_transform(uint8_t* element, uint8_t value);
void rtp_ext_set_frame_start(uint8_t* element, bool on);
void rtp_ext_set_frame_end(uint8_t* element, bool on);
void rtp_ext_set_refresh(uint8_t* element, bool on);
void rtp_ext_set_stream_flag(uint8_t* element, bool on);
void rtp_ext_set_frame_number(uint8_t* element, uint16_t value);
void rtp_ext_set_reference_frame_number(uint8_t* element, uint16_t value);
// Element 3 only.
bool rtp_ext_get_one_bit(const uint8_t* element);
uint8_t rtp_ext_get_layer(const uint8_t* element);
void rtp_ext_set_one_bit(uint8_t* element, bool on);
void rtp_ext_set_layer(uint8_t* element, uint8_t layer);
// Element 4 only.
uint8_t rtp_ext_get_two_bit_ex(const uint8_t* element);
uint8_t rtp_ext_get_layer_ex(const uint8_t* element);
uint16_t rtp_ext_get_base_frame_number(const uint8_t* element);
void rtp_ext_set_two_bit_ex(uint8_t* element, uint8_t value);
void rtp_ext_set_layer_ex(uint8_t* element, uint8_t layer);
void rtp_ext_set_base_frame_number(uint8_t* element, uint16_t value);

// The block-information element of a protected video packet: element 4 for
// payload type 99 (element 3 when the packet carries no element 4; its first
// data byte has the same bits), element 3 for payload type 98. Null for
// other payload types or when the element is absent or malformed. `block`
// must have passed `rtp_ext_check`.
const uint8_t* rtp_ext_find_frame_info_for(const uint8_t* block, uint8_t payload_type);
