/*
 * Reads, edits, checks and builds RTP packets in place in raw byte buffers. Variable parts are
 * located by arithmetic from the first byte: the CSRC count gives the position of the extension
 * block, whose length word gives the start of the payload. Received bytes therefore go through
 * `rtp_packet_check` before the functions that follow those counts. The builder lays out the same
 * parts in order, and the packet view adds a pointer with a length, either borrowed or owned.
 */
#include "as/vantor/asproxy/media/rtp_packet.h"

#include <cstdlib>
#include <cstring>

#include "as/vantor/asproxy/media/byte_order.h"

using asproxy_wire::be16;
using asproxy_wire::be32;
using asproxy_wire::put16;
using asproxy_wire::put32;

uint8_t rtp_payload_type(const uint8_t* header) { return header[1] & 0x7F; }
uint16_t rtp_sequence_number(const uint8_t* header) { return static_cast<uint16_t>((header[2] << 8) | header[3]); }
uint32_t rtp_timestamp(const uint8_t* header) {
    return (static_cast<uint32_t>(header[4]) << 24) | (static_cast<uint32_t>(header[5]) << 16) |
           (static_cast<uint32_t>(header[6]) << 8) | header[7];
}

// These accessors don't test the pointer or the length; the packet must hold at least the 12 fixed
// header bytes.
bool rtp_get_extension_flag(const uint8_t* p) { return (p[0] & 0x10) != 0; }
uint8_t rtp_get_csrc_count(const uint8_t* p) { return p[0] & 0x0F; }
bool rtp_get_marker(const uint8_t* p) { return (p[1] & 0x80) != 0; }
uint8_t rtp_get_payload_type(const uint8_t* p) { return p[1] & 0x7F; }
uint16_t rtp_get_sequence(const uint8_t* p) { return be16(p + 2); }
uint32_t rtp_get_timestamp(const uint8_t* p) { return be32(p + 4); }
uint32_t rtp_get_ssrc(const uint8_t* p) { return be32(p + 8); }
bool rtp_get_padding_flag(const uint8_t* p) { return (p[0] & 0x20) != 0; }

// Flips only the flag and moves no bytes. The size functions trust it, so setting it on a packet
// without a block makes them read payload bytes as an extension length.
void rtp_set_extension_flag(uint8_t* p, bool on) { p[0] = static_cast<uint8_t>(on ? p[0] | 0x10 : p[0] & ~0x10); }
// Changing the count shifts where the extension and payload are looked for, so the bytes behind it
// must already fit the new count.
void rtp_set_csrc_count(uint8_t* p, uint8_t count) { p[0] = static_cast<uint8_t>((p[0] & 0xF0) | (count & 0x0F)); }
void rtp_set_marker(uint8_t* p, bool on) { p[1] = static_cast<uint8_t>(on ? p[1] | 0x80 : p[1] & 0x7F); }
void rtp_set_payload_type(uint8_t* p, uint8_t pt) { p[1] = static_cast<uint8_t>((p[1] & 0x80) | (pt & 0x7F)); }
void rtp_set_sequence(uint8_t* p, uint16_t sequence) { put16(p + 2, sequence); }
void rtp_set_timestamp(uint8_t* p, uint32_t timestamp) { put32(p + 4, timestamp); }
void rtp_set_ssrc(uint8_t* p, uint32_t ssrc) { put32(p + 8, ssrc); }

// Grows the header size part by part and tests it against the length before reading the next part.
// With 2 CSRCs and an extension of 3 words it goes 12, 20, then 36.
bool rtp_packet_check(const uint8_t* p, uint32_t length) {
    if (p == nullptr || length < 12 || (p[0] >> 6) != 2) return false;
    uint64_t header = 12 + 4u * rtp_get_csrc_count(p);
    if (header > length) return false;
    if (rtp_get_extension_flag(p)) {
        // The four bytes holding the extension's length word must be inside the packet before that
        // word is read.
        if (header + 4 > length) return false;
        header += 4 + 4ull * be16(p + header + 2);
        if (header > length) return false;
    }
    // The last byte of a padded packet is its padding count. It may use up the whole payload but
    // not reach into the header.
    if (rtp_get_padding_flag(p) && header + p[length - 1] > length) return false;
    return true;
}

uint32_t rtp_get_header_size(const uint8_t* p) {
    uint32_t header = 12 + 4u * rtp_get_csrc_count(p);
    // Until this addition `header` is the offset of the extension block, so its length word lies 2
    // bytes further on. No length is passed in, so the packet must have been checked or built
    // here.
    if (rtp_get_extension_flag(p)) header += 4 + 4u * be16(p + header + 2);
    return header;
}

const uint8_t* rtp_get_payload(const uint8_t* p) { return p + rtp_get_header_size(p); }

uint32_t rtp_get_payload_size(const uint8_t* p, uint32_t length) {
    if (p == nullptr || length < 12) return 0;
    const uint64_t header = rtp_get_header_size(p);
    const uint64_t padding = rtp_get_padding_flag(p) ? p[length - 1] : 0;
    // Tested before subtracting, as the unsigned difference would otherwise wrap to a huge size.
    // Length 52 with header 36 and padding 4 leaves 12.
    if (header + padding > length) return 0;
    return static_cast<uint32_t>(length - header - padding);
}

// Writes as many entries as the packet's own count says, so `out` should have room for 15.
uint32_t rtp_get_csrcs(const uint8_t* p, uint32_t* out) {
    const uint32_t count = rtp_get_csrc_count(p);
    for (uint32_t i = 0; i < count; ++i) out[i] = be32(p + 12 + 4 * i);
    return count;
}

// Takes the count from the packet, so that field must be set first, and `csrcs` must hold at least
// that many entries.
void rtp_write_csrcs(uint8_t* p, const uint32_t* csrcs) {
    const uint32_t count = rtp_get_csrc_count(p);
    for (uint32_t i = 0; i < count; ++i) put32(p + 12 + 4 * i, csrcs[i]);
}

bool rtp_set_csrcs(uint8_t* p, const uint32_t* csrcs, uint32_t count) {
    // A different count would move everything behind the list, so only a list of equal length can
    // be replaced in place.
    if (count != rtp_get_csrc_count(p)) return false;
    rtp_write_csrcs(p, csrcs);
    return true;
}

const uint8_t* rtp_get_extension(const uint8_t* p) {
    if (!rtp_get_extension_flag(p)) return nullptr;
    return p + 12 + 4u * rtp_get_csrc_count(p);
}

// The size includes the 4-byte block header, which is the form `rtp_ext_check` expects.
const uint8_t* rtp_get_extension_block(const uint8_t* p, uint32_t* size) {
    const uint8_t* block = rtp_get_extension(p);
    if (size != nullptr) *size = block == nullptr ? 0 : 4 + 4u * be16(block + 2);
    return block;
}

bool rtp_replace_extension(uint8_t* p, const uint8_t* block) {
    if (block == nullptr || !rtp_get_extension_flag(p)) return false;
    uint8_t* old = p + 12 + 4u * rtp_get_csrc_count(p);
    // Only equal length words are accepted, so the payload stays where it is. The profile bytes
    // are not compared and are overwritten with the rest.
    if (be16(old + 2) != be16(block + 2)) return false;
    std::memmove(old, block, 4 + 4u * be16(block + 2));
    return true;
}

// Computes the total size first, then writes the fixed header, CSRC list, extension, payload and
// padding count in wire order. All argument checks come before the first write.
bool rtp_build_packet(uint8_t* buffer, uint32_t capacity, const rtp_header_fields* f, const uint8_t* extension,
                      const uint8_t* payload, uint32_t payload_length, uint8_t alignment, uint32_t* size) {
    if (f == nullptr || f->csrc_count > 15) return false;
    if (payload == nullptr && payload_length != 0) return false;
    const uint32_t extension_size = extension == nullptr ? 0 : 4 + 4u * be16(extension + 2);
    const uint64_t unpadded = 12ull + 4u * f->csrc_count + extension_size + payload_length;
    uint64_t total = unpadded;
    uint32_t padding = 0;
    // An alignment of 0 or 1 means no padding, which also avoids a division by zero. For alignment
    // 16 and 50 bytes the remainder is 2, so 14 bytes are added to reach 64. Padding is at most
    // 254, so it fits the one-byte count.
    if (alignment > 1 && unpadded % alignment != 0) {
        padding = alignment - static_cast<uint32_t>(unpadded % alignment);
        total += padding;
    }
    // The sum is kept in 64 bits so that an oversized payload is caught here instead of wrapping
    // in the 32-bit result.
    if (total > 0xFFFFFFFFull) return false;
    if (size != nullptr) *size = static_cast<uint32_t>(total);
    if (buffer == nullptr) return true;
    if (capacity < total) return false;
    buffer[0] = static_cast<uint8_t>(0x80 | (padding != 0 ? 0x20 : 0) | (extension != nullptr ? 0x10 : 0) |
                                     f->csrc_count);
    // The field has the marker at the bottom, the wire has it at the top: 0xC7 (marker set, type
    // 99) is written as 0xE3.
    buffer[1] = static_cast<uint8_t>((f->marker_pt & 1) << 7 | f->marker_pt >> 1);
    put16(buffer + 2, f->sequence);
    put32(buffer + 4, f->timestamp);
    put32(buffer + 8, f->ssrc);
    uint32_t at = 12;
    for (uint32_t i = 0; i < f->csrc_count; ++i, at += 4) put32(buffer + at, f->csrc[i]);
    if (extension != nullptr) {
        std::memmove(buffer + at, extension, extension_size);
        at += extension_size;
    }
    // `memmove` allows a payload that already sits at its final place in the buffer.
    if (payload_length != 0) std::memmove(buffer + at, payload, payload_length);
    if (padding != 0) buffer[total - 1] = static_cast<uint8_t>(padding);
    return true;
}

// The view is emptied before anything can fail, so a refused length or failed allocation leaves
// null and 0. There is no other error report.
void rtp_view_init(rtp_packet_view* view, const uint8_t* bytes, uint32_t length, bool copy) {
    if (view == nullptr) return;
    view->data = nullptr;
    view->length = 0;
    if (length > rtp_view_max_length || (bytes == nullptr && length != 0)) return;
    if (copy) {
        // At least one byte is requested because `malloc(0)` may return null, which would look
        // like a failed copy.
        auto* own = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
        if (own == nullptr) return;
        if (length != 0) std::memcpy(own, bytes, length);
        view->data = own;
    } else {
        // The view only borrows here: the caller's bytes must outlive it, and the cast does not
        // make read-only bytes writable.
        view->data = const_cast<uint8_t*>(bytes);
    }
    view->length = length;
}

// Frees the data unconditionally, as the view doesn't record whether it owns it; call it only for
// views made with `copy` set. Clearing the fields makes a second call harmless.
void rtp_view_free(rtp_packet_view* view) {
    if (view == nullptr) return;
    std::free(view->data);
    view->data = nullptr;
    view->length = 0;
}

// The length test also covers an empty view, whose null data is then never read.
uint16_t rtp_view_get_sequence(const rtp_packet_view* v) { return v->length >= 12 ? rtp_get_sequence(v->data) : 0; }
uint32_t rtp_view_get_timestamp(const rtp_packet_view* v) { return v->length >= 12 ? rtp_get_timestamp(v->data) : 0; }
uint32_t rtp_view_get_ssrc(const rtp_packet_view* v) { return v->length >= 12 ? rtp_get_ssrc(v->data) : 0; }

const uint8_t* rtp_view_get_payload(const rtp_packet_view* v) {
    // Finding the payload depends on counts inside the packet, so the full check runs here, not
    // just the 12-byte test.
    if (!rtp_packet_check(v->data, v->length)) return nullptr;
    return rtp_get_payload(v->data);
}

uint32_t rtp_view_get_payload_size(const rtp_packet_view* v) {
    // A malformed packet and a valid one without payload both give 0; `rtp_view_get_payload` tells
    // them apart by returning null for the first.
    if (!rtp_packet_check(v->data, v->length)) return 0;
    return rtp_get_payload_size(v->data, v->length);
}
