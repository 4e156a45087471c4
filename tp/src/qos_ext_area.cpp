/*
 * Reads and rewrites optional fields in a QoS data header held in a message chain, and inspects
 * the RTP packet that follows it. A flag byte at offset 20 says which fields are present; they are
 * packed in bit order, so a field's offset depends on the lower flag bits. Callers get the header
 * length and flags first, then pass both to the field functions, which check them before touching
 * the chain. One RTP parser serves flat buffers and chains through a byte-reading callback.
 */
#include "tp/h/qos_ext_area.h"

#include <functional>

#include "common/platform/util/h/msg_db.h"

namespace kpl {

namespace {

// Byte sizes indexed by flag bit; the offset sums and the bounds check in field_at both depend on
// this order.
constexpr uint32_t field_sizes[4] = {4, 3, 2, 4};

bool peek_u8(const msg_db_t* chain, uint32_t offset, uint8_t& out) {
    return chain && msg_db_t::peek(chain, &out, 1, offset) == 0;
}

// Reads in network byte order, so bytes 0x12 0x34 give 0x1234; out is untouched on failure.
bool peek_u16(const msg_db_t* chain, uint32_t offset, uint16_t& out) {
    uint8_t b[2];
    if (!chain || msg_db_t::peek(chain, b, 2, offset) != 0) return false;
    out = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
}

// Offset of field n when it is present and L reaches its end, else 0.
uint32_t field_at(uint32_t n, uint8_t ext_flags, uint8_t header_length) {
    if ((ext_flags & (1u << n)) == 0) return 0;
    uint32_t size = 0;
    const uint32_t at = ext_offset(n, ext_flags, size);
    if (at == 0 || header_length < at + size) return 0;
    return at;
}

// The RTP rules over a byte source of `length` bytes.
int fec_count(uint32_t length, const std::function<bool(uint32_t, uint8_t&)>& byte_at) {
    uint8_t b0 = 0, b1 = 0;
    if (length < 12 || !byte_at(0, b0) || !byte_at(1, b1)) return -1;
    // The mask drops the marker bit, so payload type 110 matches whether or not it is set.
    if ((b0 >> 6) != 2 || (b1 & 0x7F) != 110) return -1;
    // Each CSRC entry adds 4 bytes. With b0 = 0x92 the header is 12 + 2 * 4 = 20; an extension
    // length of 1 word then makes it 20 + 4 + 4 = 28.
    uint64_t header = 12 + 4u * (b0 & 0x0F);
    if (b0 & 0x10) {
        uint8_t l0 = 0, l1 = 0;
        if (header + 4 > length || !byte_at(static_cast<uint32_t>(header + 2), l0) ||
            !byte_at(static_cast<uint32_t>(header + 3), l1))
            return -1;
        header += 4 + 4u * ((uint32_t{l0} << 8) | l1);
    }
    uint32_t padding = 0;
    if (b0 & 0x20) {
        uint8_t p = 0;
        // The last byte holds the padding length and counts itself, so zero is malformed.
        if (!byte_at(length - 1, p) || p == 0) return -1;
        padding = p;
    }
    // The protected count is the first byte after the header, before the padding.
    if (header + padding + 1 > length) return -1;
    uint8_t n = 0;
    if (!byte_at(static_cast<uint32_t>(header), n)) return -1;
    return n;
}

}  // namespace

// Does not test whether field n itself is present; field_at does that. With flags 0x07 and n = 2,
// fields 0 and 1 add 4 + 3, giving fixed_part + 7 and size 2. For n of 4 or more, the result is
// the end of all present fields, with size 0.
uint32_t ext_offset(uint32_t n, uint8_t ext_flags, uint32_t& size) {
    size = 0;
    if (ext_flags == 0) return 0;
    uint32_t at = qos_ext::fixed_part;
    for (uint32_t i = 0; i < n && i < 4; ++i)
        if (ext_flags & (1u << i)) at += field_sizes[i];
    size = n < 4 ? field_sizes[n] : 0;
    return at;
}

int read_ext_flags(const msg_db_t* chain, uint8_t* out) {
    if (!out || !chain || msg_db_t::length(chain) < qos_ext::fixed_part) return 0;
    return peek_u8(chain, 20, *out) ? 1 : 0;
}

bool read_ext1(const msg_db_t* chain, uint8_t ext_flags, uint8_t header_length, uint8_t out[3]) {
    if ((ext_flags & qos_ext::group) == 0) return false;
    // The minimum is the field's offset plus its 3 bytes: 25 + 3 or 21 + 3.
    if (header_length < ((ext_flags & qos_ext::field4) ? 28 : 24)) return false;
    const uint32_t at = (ext_flags & qos_ext::field4) ? 25 : 21;
    uint16_t group = 0;
    uint8_t size = 0;
    if (!peek_u16(chain, at, group) || !peek_u8(chain, at + 2, size)) return false;
    // The group is stored low byte first, the reverse of its order in the chain; read_packet_group
    // reassembles it that way.
    out[0] = static_cast<uint8_t>(group & 0xFF);
    out[1] = static_cast<uint8_t>(group >> 8);
    out[2] = size;
    return true;
}

bool take_ext2(msg_db_t* chain, uint8_t ext_flags, uint8_t header_length, uint16_t& out) {
    const uint32_t at = field_at(2, ext_flags, header_length);
    if (at == 0 || !peek_u16(chain, at, out)) return false;
    // Overwrites the field after reading it, so the value is taken once. If the write fails the
    // result is false although out is already set.
    const uint8_t none[2] = {0x80, 0x00};
    return msg_db_t::poke(chain, none, 2, at) == 0;
}

bool take_ext3(msg_db_t* chain, uint8_t ext_flags, uint8_t header_length, uint16_t& backward, uint16_t& forward) {
    const uint32_t at = field_at(3, ext_flags, header_length);
    if (at == 0 || !peek_u16(chain, at, backward) || !peek_u16(chain, at + 2, forward)) return false;
    const uint8_t zeros[4] = {0, 0, 0, 0};
    return msg_db_t::poke(chain, zeros, 4, at) == 0;
}

// Overwrites a field that is already present; it never adds one or changes the flags or header
// length.
bool put_ext3(msg_db_t* chain, uint8_t ext_flags, uint8_t header_length, uint16_t backward, uint16_t forward) {
    const uint32_t at = field_at(3, ext_flags, header_length);
    if (at == 0) return false;
    const uint8_t b[4] = {static_cast<uint8_t>(backward >> 8), static_cast<uint8_t>(backward),
                          static_cast<uint8_t>(forward >> 8), static_cast<uint8_t>(forward)};
    return msg_db_t::poke(chain, b, 4, at) == 0;
}

bool qos_data_header_length(const msg_db_t* chain, uint8_t& out) {
    const uint32_t h = peek_header_size(chain);
    return h != 0 && peek_u8(chain, h + 4, out);
}

bool read_packet_group(const msg_db_t* chain, qos_packet_group_t& out) {
    out = qos_packet_group_t{};
    // The flag byte sits at offset 20, so a header of 20 bytes or less cannot contain it.
    if (!qos_data_header_length(chain, out.header_length) || out.header_length <= 20) return false;
    if (read_ext_flags(chain, &out.ext_flags) != 1) return false;
    uint8_t g[3];
    if (!read_ext1(chain, out.ext_flags, out.header_length, g)) return false;
    out.item.group = static_cast<uint16_t>(g[0] | (g[1] << 8));
    out.size = g[2];
    const uint32_t l = out.header_length;
    // Requires at least one byte beyond the 12-byte fixed RTP header; the SSRC is at bytes 8 to 11
    // of it. On a false return, out may be partly filled.
    if (msg_db_t::length(chain) <= l + 12) return false;
    uint8_t s[4];
    if (msg_db_t::peek(chain, s, 4, l + 8) != 0) return false;
    out.item.ssrc = (uint32_t{s[0]} << 24) | (uint32_t{s[1]} << 16) | (uint32_t{s[2]} << 8) | s[3];
    return true;
}

int rtp_fec_protected_count(const uint8_t* payload, uint32_t length) {
    if (!payload) return -1;
    return fec_count(length, [&](uint32_t at, uint8_t& b) {
        if (at >= length) return false;
        b = payload[at];
        return true;
    });
}

int packet_fec_protected_count(const msg_db_t* chain, uint8_t header_length) {
    const uint32_t total = msg_db_t::length(chain);
    // Must precede the subtraction below, which is unsigned and would wrap to a huge length.
    if (total <= header_length) return -1;
    return fec_count(total - header_length,
                     [&](uint32_t at, uint8_t& b) { return peek_u8(chain, header_length + at, b); });
}

}  // namespace kpl
