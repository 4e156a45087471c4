// RTCP packets (RFC 3550 6, RFC 4585 6, RFC 2032) over raw big-endian
// buffers: field accessors, builders for SR, RR, SDES, BYE, APP and the
// feedback messages, validators and parsers, the compound walk and the
// dispatcher that calls an `Orrery::IRtcpProcessCallback` per packet.
//
// Free functions without state or locks; only the dispatcher allocates (the
// feedback entry arrays). Validators and parsers take a packet that passed
// `rtcp_packet_check` (its length equals its size) and read only inside it.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/rtcp_callback.h"

namespace rtcp_type {
inline constexpr uint8_t fir = 192;
inline constexpr uint8_t sr = 200;
inline constexpr uint8_t rr = 201;
inline constexpr uint8_t sdes = 202;
inline constexpr uint8_t bye = 203;
inline constexpr uint8_t app = 204;
inline constexpr uint8_t rtpfb = 205;
inline constexpr uint8_t psfb = 206;
}  // namespace rtcp_type

struct rtcp_sdes_item {
    uint8_t type;
    uint8_t length;
    const char* text;
};

struct rtcp_sdes_chunk {
    uint32_t ssrc;
    const rtcp_sdes_item* items;
    uint32_t item_count;
};

uint8_t rtcp_get_version(const uint8_t* packet);
bool rtcp_get_padding(const uint8_t* packet);
uint8_t rtcp_get_count(const uint8_t* packet);
uint8_t rtcp_get_type(const uint8_t* packet);
// (length word + 1) x 4.
uint32_t rtcp_get_size(const uint8_t* packet);
// The size less the padding count (the last byte) when P is set; 0 when the count exceeds the size.
uint32_t rtcp_get_unpadded_size(const uint8_t* packet);
void rtcp_set_version(uint8_t* packet);
void rtcp_set_padding(uint8_t* packet, bool on);
void rtcp_set_count(uint8_t* packet, uint8_t count);
void rtcp_set_type(uint8_t* packet, uint8_t type);

// Builders: a null buffer only stores the size; alignment 0 or 1 means no
// padding, any larger value must be a multiple of 4.
bool rtcp_build_sr(uint8_t* buffer, uint32_t capacity, uint32_t ssrc, const rtcp_sender_info* info,
                   const rtcp_report_block* blocks, uint32_t count, uint8_t alignment, uint32_t* size);
bool rtcp_build_rr(uint8_t* buffer, uint32_t capacity, uint32_t ssrc, const rtcp_report_block* blocks, uint32_t count,
                   uint8_t alignment, uint32_t* size);
bool rtcp_build_sdes(uint8_t* buffer, uint32_t capacity, const rtcp_sdes_chunk* chunks, uint32_t count,
                     uint8_t alignment, uint32_t* size);
bool rtcp_build_bye(uint8_t* buffer, uint32_t capacity, const uint32_t* ssrcs, uint32_t count, const char* reason,
                    uint8_t reason_length, uint8_t alignment, uint32_t* size);
bool rtcp_build_app(uint8_t* buffer, uint32_t capacity, uint32_t ssrc, uint8_t subtype, const uint8_t* name,
                    const uint8_t* data, uint32_t data_length, uint8_t alignment, uint32_t* size);
bool rtcp_build_fb(uint8_t* buffer, uint32_t capacity, uint8_t type, uint8_t fmt, uint32_t sender_ssrc,
                   uint32_t media_ssrc, const uint8_t* fci, uint32_t fci_length, uint8_t alignment, uint32_t* size);
bool rtcp_build_rtpfb(uint8_t* buffer, uint32_t capacity, uint8_t fmt, uint32_t sender_ssrc, uint32_t media_ssrc,
                      const uint8_t* fci, uint32_t fci_length, uint8_t alignment, uint32_t* size);
bool rtcp_build_psfb(uint8_t* buffer, uint32_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc,
                     uint8_t alignment, uint32_t* size);
bool rtcp_build_pli(uint8_t* buffer, uint32_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t alignment,
                    uint32_t* size);

bool rtcp_is_rtcp(const uint8_t* packet, uint32_t length);
bool rtcp_packet_check(const uint8_t* packet, uint32_t length);
bool rtcp_is_sr(const uint8_t* packet);
void rtcp_parse_sr_info(const uint8_t* packet, rtcp_sender_info* info);
uint32_t rtcp_parse_sr_blocks(const uint8_t* packet, rtcp_report_block* blocks);
bool rtcp_is_rr(const uint8_t* packet);
uint32_t rtcp_parse_rr_blocks(const uint8_t* packet, rtcp_report_block* blocks);
bool rtcp_is_sdes(const uint8_t* packet);
bool rtcp_is_bye(const uint8_t* packet);
uint32_t rtcp_parse_bye_ssrcs(const uint8_t* packet, uint32_t* ssrcs);
// `reason` holds at least 256 bytes.
bool rtcp_parse_bye_reason(const uint8_t* packet, char* reason);
bool rtcp_is_app(const uint8_t* packet);
uint32_t rtcp_get_app_name(const uint8_t* packet);
const uint8_t* rtcp_get_app_data(const uint8_t* packet, uint32_t* length);
bool rtcp_is_fir(const uint8_t* packet);
bool rtcp_is_fb(const uint8_t* packet);
bool rtcp_is_rtpfb(const uint8_t* packet);
bool rtcp_is_psfb(const uint8_t* packet);
uint32_t rtcp_get_fb_media_ssrc(const uint8_t* packet);
bool rtcp_fb_has_fci(const uint8_t* packet);
uint32_t rtcp_parse_nack(const uint8_t* packet, rtcp_nack_item* items);
uint32_t rtcp_parse_sli(const uint8_t* packet, rtcp_sli_item* items);
// The entry of a slice loss word w: First = w >> 19, Number = (w >> 6) & 0x1FFF, PictureID = w & 0x3F.
rtcp_sli_item rtcp_sli_from_wire(uint32_t w);

using rtcp_packet_handler = void (*)(const uint8_t* packet, uint32_t length, void* context);
// Cuts a compound packet into single packets by their length words (pieces
// never reach past the input; a rest under 4 bytes is one last piece).
void rtcp_for_each_packet(const uint8_t* bytes, uint32_t length, rtcp_packet_handler handler, void* context);
// Validates one packet and calls the matching operation; drops anything malformed.
void rtcp_dispatch_packet(const uint8_t* packet, uint32_t length, Orrery::IRtcpProcessCallback* callback);
// The parser other parts of the host call for one RTCP packet: the same
// checks and calls as rtcp_dispatch_packet.
void ParseRtcpPacket(const uint8_t* data, uint32_t length, Orrery::IRtcpProcessCallback* callback);
