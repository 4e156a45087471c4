// The extension area of a QoS media packet and the pieces of it that loss
// control, packet groups and the retransmission buffer read.
//
// Offsets count from the chain's first unread byte. The packet starts with a
// QoS header of H bytes (2, or 3 when the first byte is 0x80 or more); byte
// H + 4 is the data header length L and the payload (an RTP packet) starts at
// L. When L is above 20, byte 20 holds the extension flags and the fields
// follow from byte 21 in flag order: bit 0 four bytes, bit 1 the group field
// (u16 group number, u8 group size), bit 2 the skip field (u16 sequence
// number, 0x8000 = none), bit 3 the neighbour offsets (u16 backward, u16
// forward). A field counts only when its bit is set and L reaches its end.
// Bytes are read without being consumed; the take_ operations overwrite the
// field they read. Plain functions, any thread.
#pragma once

#include <cstdint>

#include "tp/h/qos_pdu.h"

namespace kpl {

struct msg_db_t;

namespace qos_ext {
constexpr uint8_t field4 = 1;
constexpr uint8_t group = 2;
constexpr uint8_t skip = 4;
constexpr uint8_t neighbours = 8;
constexpr uint32_t fixed_part = 21;
constexpr uint16_t no_skip = 0x8000;
}  // namespace qos_ext

// Flag bits of the data header's `flags` byte.
namespace qos_flag {
constexpr uint8_t retransmission = 1;
constexpr uint8_t loss_controlled = 2;
constexpr uint8_t skip_notice = 4;
constexpr uint8_t echo = 8;
constexpr uint8_t neighbours = 0x20;
}  // namespace qos_flag

// 0 (and `size` 0) when `ext_flags` is 0; else 21 plus the sizes of the set
// fields below n, with `size` the size of field n (n 0..3).
uint32_t ext_offset(uint32_t n, uint8_t ext_flags, uint32_t& size);
// 1 and the byte at offset 20 when the chain holds at least 21 bytes and
// `out` is given; else 0.
int read_ext_flags(const msg_db_t* chain, uint8_t* out);
// The group field: bit 1 of `ext_flags` and L at least 24 (28 with bit 0).
// out[0..1] the group number (host order), out[2] the size.
bool read_ext1(const msg_db_t* chain, uint8_t ext_flags, uint8_t header_length, uint8_t out[3]);
// Reads the skip field and overwrites it with 0x8000; whether it did.
bool take_ext2(msg_db_t* chain, uint8_t ext_flags, uint8_t header_length, uint16_t& out);
// Reads the neighbour offsets and overwrites them with zeros; whether it did.
bool take_ext3(msg_db_t* chain, uint8_t ext_flags, uint8_t header_length, uint16_t& backward, uint16_t& forward);
// Writes both neighbour-offset words into the field (bit 3 must already be
// set in the flags at offset 20 and L must reach the field's end).
bool put_ext3(msg_db_t* chain, uint8_t ext_flags, uint8_t header_length, uint16_t backward, uint16_t forward);

// The data header length L (byte H + 4); false when the chain is too short.
bool qos_data_header_length(const msg_db_t* chain, uint8_t& out);

// A packet's group: its group field and the SSRC at payload bytes 8..11
// (the chain must be longer than L + 12). Size 0xFF = not stated.
struct qos_packet_group_t {
    uint8_t header_length = 0;
    uint8_t ext_flags = 0;
    group_item_t item;
    uint8_t size = 0;
};
// False when L is 20 or less, the group field is missing or the SSRC cannot
// be read.
bool read_packet_group(const msg_db_t* chain, qos_packet_group_t& out);

// An RTP packet (version 2) of payload type 110 is a forward error correction
// packet; the byte after its RTP header (fixed part, CSRCs, extension,
// padding all checked against `length`) counts the packets it protects.
// -1 when the bytes are not such a packet, else that count.
int rtp_fec_protected_count(const uint8_t* payload, uint32_t length);
// The same for the payload of a chain starting at offset L.
int packet_fec_protected_count(const msg_db_t* chain, uint8_t header_length);

}  // namespace kpl
