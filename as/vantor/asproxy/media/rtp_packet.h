// RTP packets (RFC 3550 5.1) over raw big-endian buffers: field accessors,
// the well-formedness check, header and payload sizes, the CSRC list, the
// header extension block, the packet builder and a packet view.
//
// Free functions without state or locks. Accessors read at fixed places and
// assume the caller checked the packet (`rtp_packet_check`) or built it;
// whole-packet functions that take a length never read past it.
#pragma once

#include <cstddef>
#include <cstdint>

// What `rtp_build_packet` writes into the header.
struct rtp_header_fields {
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t csrc[15];
    uint8_t csrc_count;  // 0-15
    uint8_t marker_pt;   // marker in bit 0, payload type in bits 1-7
    uint16_t sequence;
};

// A packet of at most 102400 bytes, borrowed or copied.
struct rtp_packet_view {
    uint8_t* data;
    uint32_t length;
};

inline constexpr uint32_t rtp_view_max_length = 102400;
inline constexpr uint32_t rtp_fixed_header_size = 12;

// The three fixed-header fields other receivers read (the AirPlay audio
// receiver, the QoS layer): payload type = byte 1 & 0x7F, sequence number =
// bytes 2-3, time stamp = bytes 4-7, big-endian. The header is at least 12
// bytes.
uint8_t rtp_payload_type(const uint8_t* header);
uint16_t rtp_sequence_number(const uint8_t* header);
uint32_t rtp_timestamp(const uint8_t* header);

bool rtp_get_extension_flag(const uint8_t* packet);
uint8_t rtp_get_csrc_count(const uint8_t* packet);
bool rtp_get_marker(const uint8_t* packet);
uint8_t rtp_get_payload_type(const uint8_t* packet);
uint16_t rtp_get_sequence(const uint8_t* packet);
uint32_t rtp_get_timestamp(const uint8_t* packet);
uint32_t rtp_get_ssrc(const uint8_t* packet);
bool rtp_get_padding_flag(const uint8_t* packet);
void rtp_set_extension_flag(uint8_t* packet, bool on);
void rtp_set_csrc_count(uint8_t* packet, uint8_t count);
void rtp_set_marker(uint8_t* packet, bool on);
void rtp_set_payload_type(uint8_t* packet, uint8_t payload_type);
void rtp_set_sequence(uint8_t* packet, uint16_t sequence);
void rtp_set_timestamp(uint8_t* packet, uint32_t timestamp);
void rtp_set_ssrc(uint8_t* packet, uint32_t ssrc);

// Length at least 12, version 2, the CSRC list, the extension block and the
// padding count all inside the length.
bool rtp_packet_check(const uint8_t* packet, uint32_t length);
// 12 + 4 CC, plus 4 + 4 L with an extension.
uint32_t rtp_get_header_size(const uint8_t* packet);
const uint8_t* rtp_get_payload(const uint8_t* packet);
// Length minus header size minus padding count; 0 when those exceed the length.
uint32_t rtp_get_payload_size(const uint8_t* packet, uint32_t length);

uint32_t rtp_get_csrcs(const uint8_t* packet, uint32_t* out);
void rtp_write_csrcs(uint8_t* packet, const uint32_t* csrcs);
bool rtp_set_csrcs(uint8_t* packet, const uint32_t* csrcs, uint32_t count);

// The extension block (profile, length word, elements), or null when X is clear.
const uint8_t* rtp_get_extension(const uint8_t* packet);
const uint8_t* rtp_get_extension_block(const uint8_t* packet, uint32_t* size);
// Copies `block` over the packet's block when X is set and both have the same size.
bool rtp_replace_extension(uint8_t* packet, const uint8_t* block);

// Builds a packet; a null buffer only stores the size. `extension` is a whole
// block whose own length word gives its size. Fails for a CSRC count over 15
// or a capacity below the size.
bool rtp_build_packet(uint8_t* buffer, uint32_t capacity, const rtp_header_fields* fields, const uint8_t* extension,
                      const uint8_t* payload, uint32_t payload_length, uint8_t alignment, uint32_t* size);

// Empty (null, 0) for a length over 102400 or a failed copy.
void rtp_view_init(rtp_packet_view* view, const uint8_t* bytes, uint32_t length, bool copy);
void rtp_view_free(rtp_packet_view* view);
// The view accessors answer 0 (null) for a view too short to hold the field.
uint16_t rtp_view_get_sequence(const rtp_packet_view* view);
uint32_t rtp_view_get_timestamp(const rtp_packet_view* view);
uint32_t rtp_view_get_ssrc(const rtp_packet_view* view);
const uint8_t* rtp_view_get_payload(const rtp_packet_view* view);
uint32_t rtp_view_get_payload_size(const rtp_packet_view* view);
