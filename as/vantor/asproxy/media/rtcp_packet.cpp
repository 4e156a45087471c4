/*
 * Writes and reads RTCP control packets in buffers the caller owns. On the way out, a builder
 * works out its unpadded size, lets PaddedSize and Prepare settle the final size and answer size
 * queries, then writes the header with WriteCommon and its own body behind it. On the way in, the
 * order matters: rtcp_packet_check first, then the rtcp_is_ test for the type, then the parse
 * functions, which rely on those checks for their bounds. rtcp_dispatch_packet runs that chain for
 * one packet and passes the decoded values to the callback.
 */
#include "as/vantor/asproxy/media/rtcp_packet.h"

#include <cstring>
#include <memory>
#include <new>

#include "as/vantor/asproxy/media/byte_order.h"

using asproxy_wire::be16;
using asproxy_wire::be32;
using asproxy_wire::put16;
using asproxy_wire::put32;

uint8_t rtcp_get_version(const uint8_t* p) { return p[0] >> 6; }
bool rtcp_get_padding(const uint8_t* p) { return (p[0] & 0x20) != 0; }
// The low five bits hold a report, chunk or source count, an APP subtype or a feedback format,
// depending on the packet type. The value is therefore at most 31, which is what the fixed arrays
// in rtcp_dispatch_packet are sized for.
uint8_t rtcp_get_count(const uint8_t* p) { return p[0] & 0x1F; }
uint8_t rtcp_get_type(const uint8_t* p) { return p[1]; }
// The length word counts 32-bit words less one, so a word of 6 gives (6 + 1) * 4 = 28 bytes, and
// the largest word, 0xFFFF, gives 0x40000.
uint32_t rtcp_get_size(const uint8_t* p) { return (be16(p + 2) + 1u) * 4; }

// With the padding bit set this reads the packet's last byte, so the length word must already be
// known to match the bytes at hand. A 32-byte packet whose last byte is 4 yields 28.
uint32_t rtcp_get_unpadded_size(const uint8_t* p) {
    const uint32_t size = rtcp_get_size(p);
    if (!rtcp_get_padding(p)) return size;
    const uint32_t padding = p[size - 1];
    return padding > size ? 0 : size - padding;
}

// Forces version 2 into the top two bits and keeps the padding bit and the count.
void rtcp_set_version(uint8_t* p) { p[0] = static_cast<uint8_t>((p[0] & 0x3F) | 0x80); }
void rtcp_set_padding(uint8_t* p, bool on) { p[0] = static_cast<uint8_t>(on ? p[0] | 0x20 : p[0] & ~0x20); }
// Bits above the fifth are dropped rather than spilling into the padding and version bits: a count
// of 33 is stored as 1.
void rtcp_set_count(uint8_t* p, uint8_t count) { p[0] = static_cast<uint8_t>((p[0] & 0xE0) | (count & 0x1F)); }
void rtcp_set_type(uint8_t* p, uint8_t type) { p[1] = type; }

namespace {

// The padded size of an RTCP packet of `unpadded` bytes; false for an
// alignment that is not 0, 1 or a multiple of 4.
bool PaddedSize(uint64_t unpadded, uint8_t alignment, uint64_t* total) {
    if (alignment > 1 && alignment % 4 != 0) return false;
    *total = unpadded;
    // Rounds up to the next multiple: 76 bytes at alignment 16 leave a remainder of 12, so 4 are
    // added to make 80. The builders pass multiples of 4 and the alignment is at most 252, so the
    // padding is at most 248 and fits its one-byte count.
    if (alignment > 1 && unpadded % alignment != 0) *total += alignment - unpadded % alignment;
    // The limit of 0x40000 bytes is where total / 4 - 1 reaches 0xFFFF; anything larger would be
    // cut when WriteCommon stores it.
    return *total <= 0x40000;  // the 16-bit length word
}

// Size query and capacity check shared by the builders: true when the
// caller is to write the packet.
bool Prepare(uint8_t* buffer, uint32_t capacity, uint64_t total, uint32_t* size, bool* done) {
    // The size is stored before the capacity is tested, so a call that fails for lack of room
    // still tells the caller how much is needed.
    if (size != nullptr) *size = static_cast<uint32_t>(total);
    *done = buffer == nullptr;
    // A null buffer succeeds with done set, and the builder must then return true without writing.
    // With a real buffer, done is false and the result is the capacity test alone.
    return buffer == nullptr || capacity >= total;
}

// Byte 0, type, length word and padding.
void WriteCommon(uint8_t* buffer, uint32_t unpadded, uint32_t total, uint8_t count, uint8_t type) {
    const uint32_t padding = total - unpadded;
    buffer[0] = static_cast<uint8_t>(0x80 | (padding != 0 ? 0x20 : 0) | (count & 0x1F));
    buffer[1] = type;
    // The length word covers the padding too: a total of 80 is stored as 19.
    put16(buffer + 2, static_cast<uint16_t>(total / 4 - 1));
    // The padding count goes in the very last byte and includes that byte, which is where
    // rtcp_get_unpadded_size looks for it.
    if (padding != 0) buffer[total - 1] = static_cast<uint8_t>(padding);
}

// Writes 24 bytes per block, so the caller must have counted 24 * count into its size. A null
// array is fine when count is 0, as the loop then never touches it.
void WriteBlocks(uint8_t* at, const rtcp_report_block* blocks, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, at += 24) {
        const rtcp_report_block& b = blocks[i];
        put32(at, b.ssrc);
        // The lost field keeps the fraction lost in its low byte and the 24-bit cumulative count
        // above it, while the wire has the fraction first and then the count in big-endian order.
        // For example, 0x00000540 is written as 40 00 00 05. A plain put32 would put the fraction
        // last.
        at[4] = static_cast<uint8_t>(b.lost);
        at[5] = static_cast<uint8_t>(b.lost >> 24);
        at[6] = static_cast<uint8_t>(b.lost >> 16);
        at[7] = static_cast<uint8_t>(b.lost >> 8);
        put32(at + 8, b.highest_sequence);
        put32(at + 12, b.jitter);
        put32(at + 16, b.last_sr);
        put32(at + 20, b.delay_since_last_sr);
    }
}

void ReadBlocks(const uint8_t* at, rtcp_report_block* blocks, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, at += 24) {
        rtcp_report_block& b = blocks[i];
        b.ssrc = be32(at);
        // Exact inverse of the packing in WriteBlocks: the bytes 40 00 00 05 give 0x00000540
        // again. Change the two together.
        b.lost = uint32_t{at[4]} | uint32_t{at[5]} << 24 | uint32_t{at[6]} << 16 | uint32_t{at[7]} << 8;
        b.highest_sequence = be32(at + 8);
        b.jitter = be32(at + 12);
        b.last_sr = be32(at + 16);
        b.delay_since_last_sr = be32(at + 20);
    }
}

}  // namespace

bool rtcp_build_sr(uint8_t* buffer, uint32_t capacity, uint32_t ssrc, const rtcp_sender_info* info,
                   const rtcp_report_block* blocks, uint32_t count, uint8_t alignment, uint32_t* size) {
    // The count has to fit the five-bit header field; 32 would be masked to 0 while the blocks
    // were still written.
    if (count >= 32) return false;
    // Header, sender SSRC and 20 bytes of sender info make 28, then 24 per report block; two
    // blocks give 76.
    const uint32_t unpadded = 28 + 24 * count;
    uint64_t total = 0;
    if (!PaddedSize(unpadded, alignment, &total)) return false;
    bool done = false;
    if (!Prepare(buffer, capacity, total, size, &done)) return false;
    if (done) return true;
    // Tested only after the size query has returned, so a caller may ask for the size with null
    // info and blocks.
    if ((blocks == nullptr && count != 0) || info == nullptr) return false;
    WriteCommon(buffer, unpadded, static_cast<uint32_t>(total), static_cast<uint8_t>(count), rtcp_type::sr);
    put32(buffer + 4, ssrc);
    // The 64-bit NTP timestamp goes out as two words, whole seconds first and the fraction second.
    put32(buffer + 8, static_cast<uint32_t>(info->ntp_timestamp >> 32));
    put32(buffer + 12, static_cast<uint32_t>(info->ntp_timestamp));
    put32(buffer + 16, info->rtp_timestamp);
    put32(buffer + 20, info->packet_count);
    put32(buffer + 24, info->octet_count);
    WriteBlocks(buffer + 28, blocks, count);
    return true;
}

bool rtcp_build_rr(uint8_t* buffer, uint32_t capacity, uint32_t ssrc, const rtcp_report_block* blocks, uint32_t count,
                   uint8_t alignment, uint32_t* size) {
    if (count >= 32) return false;
    // Same layout as a sender report without the 20 bytes of sender info, so the blocks start at
    // offset 8.
    const uint32_t unpadded = 8 + 24 * count;
    uint64_t total = 0;
    if (!PaddedSize(unpadded, alignment, &total)) return false;
    bool done = false;
    if (!Prepare(buffer, capacity, total, size, &done)) return false;
    if (done) return true;
    if (blocks == nullptr && count != 0) return false;
    WriteCommon(buffer, unpadded, static_cast<uint32_t>(total), static_cast<uint8_t>(count), rtcp_type::rr);
    put32(buffer + 4, ssrc);
    WriteBlocks(buffer + 8, blocks, count);
    return true;
}

bool rtcp_build_sdes(uint8_t* buffer, uint32_t capacity, const rtcp_sdes_chunk* chunks, uint32_t count,
                     uint8_t alignment, uint32_t* size) {
    // Unlike the report builders, this one needs valid chunks and items even for a size query,
    // because the size depends on the item lengths.
    if (count > 31 || (chunks == nullptr && count != 0)) return false;
    // Summed in 64 bits so that a huge item_count cannot wrap to a small total and pass the size
    // limit.
    uint64_t unpadded = 4;
    for (uint32_t c = 0; c < count; ++c) {
        const rtcp_sdes_chunk& chunk = chunks[c];
        if (chunk.item_count != 0 && chunk.items == nullptr) return false;
        uint64_t s = 0;
        for (uint32_t i = 0; i < chunk.item_count; ++i) {
            if (chunk.items[i].length != 0 && chunk.items[i].text == nullptr) return false;
            s += 2 + chunk.items[i].length;
        }
        // A chunk's item list ends with one to four zero bytes, never none, since the first zero
        // marks the end of the list. One item with 5 bytes of text gives s = 7 and one zero, so
        // the chunk takes 4 + 7 + 1 = 12 bytes; s = 8 gets four zeros.
        unpadded += 4 + s + (4 - s % 4);
    }
    uint64_t total = 0;
    if (!PaddedSize(unpadded, alignment, &total)) return false;
    bool done = false;
    if (!Prepare(buffer, capacity, total, size, &done)) return false;
    if (done) return true;
    WriteCommon(buffer, static_cast<uint32_t>(unpadded), static_cast<uint32_t>(total), static_cast<uint8_t>(count),
                rtcp_type::sdes);
    uint8_t* at = buffer + 4;
    for (uint32_t c = 0; c < count; ++c) {
        const rtcp_sdes_chunk& chunk = chunks[c];
        put32(at, chunk.ssrc);
        at += 4;
        // 32 bits are enough here, as PaddedSize has already capped the whole packet at 0x40000
        // bytes. This pass must add up the same lengths as the sizing loop, or the writes would
        // not match the size checked.
        uint32_t s = 0;
        for (uint32_t i = 0; i < chunk.item_count; ++i) {
            const rtcp_sdes_item& item = chunk.items[i];
            at[0] = item.type;
            at[1] = item.length;
            if (item.length != 0) std::memcpy(at + 2, item.text, item.length);
            at += 2 + item.length;
            s += 2 + item.length;
        }
        const uint32_t zeros = 4 - s % 4;
        std::memset(at, 0, zeros);
        at += zeros;
    }
    return true;
}

bool rtcp_build_bye(uint8_t* buffer, uint32_t capacity, const uint32_t* ssrcs, uint32_t count, const char* reason,
                    uint8_t reason_length, uint8_t alignment, uint32_t* size) {
    if (count >= 32) return false;
    const bool has_reason = reason != nullptr && reason_length != 0;
    // One length byte plus the text, rounded up to a multiple of 4. A 3-byte reason takes 0 + 4 =
    // 4 bytes, a 4-byte reason 4 + 4 = 8, and the longest, 255, exactly 256.
    const uint32_t reason_block = has_reason ? reason_length / 4u * 4 + 4 : 0;
    const uint32_t unpadded = 4 + 4 * count + reason_block;
    uint64_t total = 0;
    if (!PaddedSize(unpadded, alignment, &total)) return false;
    bool done = false;
    if (!Prepare(buffer, capacity, total, size, &done)) return false;
    if (done) return true;
    if (ssrcs == nullptr && count != 0) return false;
    WriteCommon(buffer, unpadded, static_cast<uint32_t>(total), static_cast<uint8_t>(count), rtcp_type::bye);
    for (uint32_t i = 0; i < count; ++i) put32(buffer + 4 + 4 * i, ssrcs[i]);
    if (has_reason) {
        uint8_t* at = buffer + 4 + 4 * count;
        // Clearing the block first leaves zeros in the filler after the text.
        std::memset(at, 0, reason_block);
        at[0] = reason_length;
        std::memcpy(at + 1, reason, reason_length);
    }
    return true;
}

bool rtcp_build_app(uint8_t* buffer, uint32_t capacity, uint32_t ssrc, uint8_t subtype, const uint8_t* name,
                    const uint8_t* data, uint32_t data_length, uint8_t alignment, uint32_t* size) {
    // The subtype shares the five count bits. Data must come in whole 32-bit words because the
    // length word cannot express anything finer. The name is required even for a size query.
    if (subtype > 31 || name == nullptr || data_length % 4 != 0) return false;
    const uint64_t unpadded = 12ull + data_length;
    uint64_t total = 0;
    if (!PaddedSize(unpadded, alignment, &total)) return false;
    bool done = false;
    if (!Prepare(buffer, capacity, total, size, &done)) return false;
    if (done) return true;
    if (data == nullptr && data_length != 0) return false;
    WriteCommon(buffer, static_cast<uint32_t>(unpadded), static_cast<uint32_t>(total), subtype, rtcp_type::app);
    put32(buffer + 4, ssrc);
    // Four raw bytes with no terminator and no byte swap; rtcp_get_app_name reads them back the
    // same way.
    std::memcpy(buffer + 8, name, 4);
    if (data_length != 0) std::memcpy(buffer + 12, data, data_length);
    return true;
}

bool rtcp_build_fb(uint8_t* buffer, uint32_t capacity, uint8_t type, uint8_t fmt, uint32_t sender_ssrc,
                   uint32_t media_ssrc, const uint8_t* fci, uint32_t fci_length, uint8_t alignment, uint32_t* size) {
    // The type is written to the header as given, so only the two feedback types are let through.
    if ((type != rtcp_type::rtpfb && type != rtcp_type::psfb) || fmt > 31) return false;
    if (fci == nullptr && fci_length != 0) return false;
    if (fci_length % 4 != 0) return false;  // whole 32-bit words only
    const uint64_t unpadded = 12ull + fci_length;
    uint64_t total = 0;
    if (!PaddedSize(unpadded, alignment, &total)) return false;
    bool done = false;
    if (!Prepare(buffer, capacity, total, size, &done)) return false;
    if (done) return true;
    WriteCommon(buffer, static_cast<uint32_t>(unpadded), static_cast<uint32_t>(total), fmt, type);
    put32(buffer + 4, sender_ssrc);
    put32(buffer + 8, media_ssrc);
    if (fci_length != 0) std::memcpy(buffer + 12, fci, fci_length);
    return true;
}

bool rtcp_build_rtpfb(uint8_t* buffer, uint32_t capacity, uint8_t fmt, uint32_t sender_ssrc, uint32_t media_ssrc,
                      const uint8_t* fci, uint32_t fci_length, uint8_t alignment, uint32_t* size) {
    return rtcp_build_fb(buffer, capacity, rtcp_type::rtpfb, fmt, sender_ssrc, media_ssrc, fci, fci_length, alignment,
                         size);
}

bool rtcp_build_psfb(uint8_t* buffer, uint32_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc,
                     uint8_t alignment, uint32_t* size) {
    // Always format 1, picture loss indication, which has no feedback control information, so the
    // unpadded packet is 12 bytes.
    return rtcp_build_fb(buffer, capacity, rtcp_type::psfb, 1, sender_ssrc, media_ssrc, nullptr, 0, alignment, size);
}

bool rtcp_build_pli(uint8_t* buffer, uint32_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t alignment,
                    uint32_t* size) {
    return rtcp_build_psfb(buffer, capacity, sender_ssrc, media_ssrc, alignment, size);
}

// More than 3 bytes are required so that the whole header, including the length word, can be read
// afterwards.
bool rtcp_is_rtcp(const uint8_t* p, uint32_t length) { return p != nullptr && length > 3 && rtcp_get_version(p) == 2; }

bool rtcp_packet_check(const uint8_t* p, uint32_t length) {
    // The length must match exactly, so a compound packet has to be cut into pieces first. It also
    // makes the length a multiple of 4.
    if (!rtcp_is_rtcp(p, length) || length != rtcp_get_size(p)) return false;
    if (rtcp_get_padding(p)) {
        const uint32_t padding = p[length - 1];
        // Padding in whole words keeps the unpadded size a multiple of 4 as well. Padding equal to
        // the length is let through and gives an unpadded size of 0, which the size tests for the
        // individual types then refuse.
        if (padding % 4 != 0 || padding > length) return false;
    }
    return true;
}

bool rtcp_is_sr(const uint8_t* p) {
    // An exact match is required, so a report with extra data after its blocks is not accepted.
    // Equality also guarantees that the blocks promised by the count lie inside the packet.
    return rtcp_get_type(p) == rtcp_type::sr && rtcp_get_unpadded_size(p) == 28 + 24u * rtcp_get_count(p);
}

void rtcp_parse_sr_info(const uint8_t* p, rtcp_sender_info* info) {
    info->ntp_timestamp = uint64_t{be32(p + 8)} << 32 | be32(p + 12);
    info->rtp_timestamp = be32(p + 16);
    info->packet_count = be32(p + 20);
    info->octet_count = be32(p + 24);
}

// A null array only returns the count. Otherwise it needs room for that many blocks, at most 31.
// Call it after rtcp_is_sr, since the count is not checked against the packet here.
uint32_t rtcp_parse_sr_blocks(const uint8_t* p, rtcp_report_block* blocks) {
    const uint32_t count = rtcp_get_count(p);
    if (blocks != nullptr) ReadBlocks(p + 28, blocks, count);
    return count;
}

bool rtcp_is_rr(const uint8_t* p) {
    return rtcp_get_type(p) == rtcp_type::rr && rtcp_get_unpadded_size(p) == 8 + 24u * rtcp_get_count(p);
}

uint32_t rtcp_parse_rr_blocks(const uint8_t* p, rtcp_report_block* blocks) {
    const uint32_t count = rtcp_get_count(p);
    if (blocks != nullptr) ReadBlocks(p + 8, blocks, count);
    return count;
}

// Walks the chunks the way the builder lays them out, testing the space left before reading. It
// compares end - at with the need, after making sure at is not past end, so the unsigned
// subtraction cannot wrap.
bool rtcp_is_sdes(const uint8_t* p) {
    if (rtcp_get_type(p) != rtcp_type::sdes) return false;
    const uint32_t end = rtcp_get_unpadded_size(p);
    uint32_t at = 4;
    for (uint32_t c = 0; c < rtcp_get_count(p); ++c) {
        if (at > end || end - at < 4) return false;
        at += 4;
        for (;;) {
            if (at >= end) return false;  // the list must end with a zero byte inside the packet
            if (p[at] == 0) break;
            // First makes sure the type and length bytes are there, then that the text fits. An
            // item at offset 8 with length 5 needs the packet to reach offset 15.
            if (end - at < 2 || end - at - 2 < p[at + 1]) return false;
            at += 2 + p[at + 1];
        }
        // at stands on the zero byte: 11 moves to 12, while 12 moves to 16, matching the one to
        // four zeros that the builder writes.
        at = (at + 4) & ~3u;  // past the zero byte, to the next 32-bit boundary
        if (at > end) return false;
    }
    return true;
}

bool rtcp_is_bye(const uint8_t* p) {
    if (rtcp_get_type(p) != rtcp_type::bye) return false;
    const uint32_t unpadded = rtcp_get_unpadded_size(p);
    const uint32_t fixed = 4 + 4u * rtcp_get_count(p);
    if (unpadded < fixed) return false;
    // Bytes after the sources are a reason: its length byte plus that many characters must fit.
    // With one source fixed is 8, so a 12-byte packet may hold a reason of up to 3.
    if (unpadded > fixed) return uint32_t{p[fixed]} + 1 <= unpadded - fixed;
    return true;
}

uint32_t rtcp_parse_bye_ssrcs(const uint8_t* p, uint32_t* ssrcs) {
    const uint32_t count = rtcp_get_count(p);
    if (ssrcs != nullptr)
        for (uint32_t i = 0; i < count; ++i) ssrcs[i] = be32(p + 4 + 4 * i);
    return count;
}

// Requires rtcp_is_bye to have passed, which bounds the copy. A length byte of 0 still returns
// true, with an empty string.
bool rtcp_parse_bye_reason(const uint8_t* p, char* reason) {
    const uint32_t fixed = 4 + 4u * rtcp_get_count(p);
    if (rtcp_get_unpadded_size(p) <= fixed || reason == nullptr) return false;
    const uint8_t length = p[fixed];
    std::memcpy(reason, p + fixed + 1, length);
    // The length is at most 255, so the terminator lands within the 256 bytes the caller provides.
    reason[length] = '\0';
    return true;
}

bool rtcp_is_app(const uint8_t* p) { return rtcp_get_type(p) == rtcp_type::app && rtcp_get_unpadded_size(p) >= 12; }

// Returns the four name bytes in memory order, not converted from big-endian, so the numeric value
// depends on the host's byte order.
uint32_t rtcp_get_app_name(const uint8_t* p) {
    uint32_t name = 0;
    std::memcpy(&name, p + 8, 4);
    return name;
}

// The pointer leads into the packet itself and lasts only as long as the packet buffer. Call
// rtcp_is_app first, as the subtraction would wrap for fewer than 12 bytes.
const uint8_t* rtcp_get_app_data(const uint8_t* p, uint32_t* length) {
    if (length != nullptr) *length = rtcp_get_unpadded_size(p) - 12;
    return p + 12;
}

bool rtcp_is_fir(const uint8_t* p) { return rtcp_get_type(p) == rtcp_type::fir && rtcp_get_unpadded_size(p) == 8; }

bool rtcp_is_fb(const uint8_t* p) {
    return (rtcp_get_type(p) == rtcp_type::rtpfb || rtcp_get_type(p) == rtcp_type::psfb) &&
           rtcp_get_unpadded_size(p) >= 12;
}
bool rtcp_is_rtpfb(const uint8_t* p) { return rtcp_is_fb(p) && rtcp_get_type(p) == rtcp_type::rtpfb; }
bool rtcp_is_psfb(const uint8_t* p) { return rtcp_is_fb(p) && rtcp_get_type(p) == rtcp_type::psfb; }
uint32_t rtcp_get_fb_media_ssrc(const uint8_t* p) { return be32(p + 8); }

bool rtcp_fb_has_fci(const uint8_t* p) {
    // Needs rtcp_is_fb to have passed; below 12 bytes the unsigned subtraction wraps to a huge
    // value.
    const uint32_t fci = rtcp_get_unpadded_size(p) - 12;
    return fci != 0 && fci % 4 == 0;
}

// Pass null first to learn the number of 4-byte entries, then an array of that size. An entry is
// two big-endian 16-bit values.
uint32_t rtcp_parse_nack(const uint8_t* p, rtcp_nack_item* items) {
    const uint32_t count = (rtcp_get_unpadded_size(p) - 12) / 4;
    if (items != nullptr)
        for (uint32_t i = 0; i < count; ++i) items[i] = {be16(p + 12 + 4 * i), be16(p + 14 + 4 * i)};
    return count;
}

// Reverses the order of the fields: on the wire the first 13-bit value is at the top, in the
// result it is at the bottom. The word 0x280083 holds 5, 2 and 3, and becomes 5 | 2 << 13 | 3 <<
// 26 = 0x0C004005.
rtcp_sli_item rtcp_sli_from_wire(uint32_t w) {
    const uint32_t first = w >> 19;
    const uint32_t number = (w >> 6) & 0x1FFF;
    const uint32_t picture = w & 0x3F;
    return rtcp_sli_item{first | number << 13 | picture << 26};
}

uint32_t rtcp_parse_sli(const uint8_t* p, rtcp_sli_item* items) {
    const uint32_t count = (rtcp_get_unpadded_size(p) - 12) / 4;
    if (items != nullptr)
        for (uint32_t i = 0; i < count; ++i) items[i] = rtcp_sli_from_wire(be32(p + 12 + 4 * i));
    return count;
}

// The pieces are cut but not validated, and the last may be shorter than a header, so the handler
// has to check them, as rtcp_dispatch_packet does.
void rtcp_for_each_packet(const uint8_t* bytes, uint32_t length, rtcp_packet_handler handler, void* context) {
    if (handler == nullptr) return;
    Orrery::ForEachRtcpPiece(bytes, length, [&](const uint8_t* piece, uint32_t size) { handler(piece, size, context); });
}

// The arrays and the reason text handed to the callback are locals released after the call, and
// the APP data points into the packet, so a callback that needs them later must copy them.
void rtcp_dispatch_packet(const uint8_t* p, uint32_t length, Orrery::IRtcpProcessCallback* callback) {
    if (callback == nullptr || !rtcp_packet_check(p, length)) return;
    const uint32_t unpadded = rtcp_get_unpadded_size(p);
    switch (rtcp_get_type(p)) {
    case rtcp_type::fir:
        if (unpadded == 8) callback->OnFir(be32(p + 4));
        break;
    case rtcp_type::sr:
        if (rtcp_is_sr(p)) {
            rtcp_sender_info info{};
            rtcp_report_block blocks[31];
            rtcp_parse_sr_info(p, &info);
            const uint32_t count = rtcp_parse_sr_blocks(p, blocks);
            callback->OnSenderReport(be32(p + 4), &info, blocks, count);
        }
        break;
    case rtcp_type::rr:
        if (rtcp_is_rr(p)) {
            rtcp_report_block blocks[31];
            const uint32_t count = rtcp_parse_rr_blocks(p, blocks);
            callback->OnReceiverReport(be32(p + 4), blocks, count);
        }
        break;
    case rtcp_type::bye:
        if (rtcp_is_bye(p)) {
            uint32_t ssrcs[31];
            char reason[256];
            const uint32_t count = rtcp_parse_bye_ssrcs(p, ssrcs);
            const bool has_reason = rtcp_parse_bye_reason(p, reason);
            // A BYE that names no source is dropped, even when it has a reason.
            if (count != 0) callback->OnBye(ssrcs, count, has_reason ? reason : nullptr);
        }
        break;
    case rtcp_type::app:
        if (unpadded >= 12) callback->OnApp(be32(p + 4), rtcp_get_count(p), rtcp_get_app_name(p), p + 12, unpadded - 12);
        break;
    case rtcp_type::rtpfb:
        // Only format 1, the generic NACK, is reported. The check for entries ensures that count
        // is at least 1 before the array is allocated.
        if (rtcp_is_rtpfb(p) && rtcp_get_count(p) == 1 && rtcp_fb_has_fci(p)) {
            const uint32_t count = rtcp_parse_nack(p, nullptr);
            std::unique_ptr<rtcp_nack_item[]> items(new (std::nothrow) rtcp_nack_item[count]);
            // When memory runs out the packet is dropped quietly instead of an exception being
            // thrown.
            if (!items) break;
            rtcp_parse_nack(p, items.get());
            callback->OnNack(be32(p + 4), be32(p + 8), items.get(), count);
        }
        break;
    case rtcp_type::psfb:
        if (!rtcp_is_psfb(p)) break;
        if (rtcp_get_count(p) == 1) {
            callback->OnPli(be32(p + 4), be32(p + 8));
        } else if (rtcp_get_count(p) == 2 && rtcp_fb_has_fci(p)) {
            const uint32_t count = rtcp_parse_sli(p, nullptr);
            std::unique_ptr<rtcp_sli_item[]> items(new (std::nothrow) rtcp_sli_item[count]);
            if (!items) break;
            rtcp_parse_sli(p, items.get());
            callback->OnSli(be32(p + 4), be32(p + 8), items.get(), count);
        }
        break;
    // Other types end here without a callback, source descriptions among them.
    default:
        break;
    }
}

void ParseRtcpPacket(const uint8_t* data, uint32_t length, Orrery::IRtcpProcessCallback* callback) {
    rtcp_dispatch_packet(data, length, callback);
}
