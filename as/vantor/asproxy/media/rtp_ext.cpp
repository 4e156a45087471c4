/*
 * Writes, validates and edits the header extension block of an RTP packet and the small elements
 * inside it. A sender builds each element into its own buffer, passes the pointers to the block
 * builder, and can later change fields in place through the setters. A reader checks the block,
 * finds an element by id, checks that element's header and size, and only then uses the getters,
 * which do no checking of their own. The builders share one convention: arguments are validated
 * first, the needed size is stored next, and a null buffer ends the call there as a successful
 * size query.
 */
#include "as/vantor/asproxy/media/rtp_ext.h"

#include <cstring>

#include "as/vantor/asproxy/media/byte_order.h"

using asproxy_wire::be16;
using asproxy_wire::put16;

namespace {

// The low nibble holds the data length minus one, so adding 2 covers the missing one and the
// header byte itself: 0x63 gives 3 + 2 = 5 bytes. The largest element is 15 + 2 = 17 bytes.
uint32_t ElementSize(const uint8_t* e) { return (e[0] & 0x0Fu) + 2; }

// Size query and capacity check shared by the element builders.
bool Fits(uint8_t* buffer, uint32_t capacity, uint32_t total, uint32_t* size, bool* done) {
    // Stored before the capacity test, so a caller whose buffer is too short still learns how much
    // room is needed.
    if (size != nullptr) *size = total;
    *done = buffer == nullptr;
    // A null buffer counts as success with `done` set; the builders must return on `done` before
    // their first write.
    return buffer == nullptr || capacity >= total;
}

// Compares the whole header byte, so id and length must both match, and `size` must agree with
// that length. A null element with size 0, which is what a failed `rtp_ext_find` leaves, is simply
// rejected. The data bytes are not examined.
bool CheckKind(const uint8_t* e, uint32_t size, uint8_t header) {
    return e != nullptr && size == (header & 0x0Fu) + 2 && e[0] == header;
}

// Changes one bit (0-7) and keeps the other seven, which belong to neighbouring fields.
void SetBit(uint8_t* byte, int bit, bool on) {
    *byte = static_cast<uint8_t>(on ? *byte | (1u << bit) : *byte & ~(1u << bit));
}

// `mask` is given unshifted, at bit 0. The value is cut to the mask so it can't spill into
// neighbouring fields: value 9 with mask 7 and shift 4 stores 1 in bits 6-4. Setters therefore
// truncate where the builders refuse.
void SetField(uint8_t* byte, int shift, uint8_t mask, uint8_t value) {
    *byte = static_cast<uint8_t>((*byte & ~(mask << shift)) | ((value & mask) << shift));
}

// Common builder for elements 3 and 4. They share the first data byte, the top half of the second
// and the two frame numbers; they differ in the low four bits of the second data byte and in the
// trailing base frame number, which makes the extended form two bytes longer.
bool BuildFrameInfo(uint8_t* b, uint32_t capacity, const rtp_ext_frame_info_fields* f, bool extended, uint32_t* size) {
    // The range tests come before the size is stored, so even a size query fails for bad fields.
    // They also keep the plain ORs below from overwriting adjacent bits.
    if (f == nullptr || f->three_bit >= 8 || f->transform >= 4) return false;
    // The same four bits are split differently: 2 + 2 when extended, 1 + 3 otherwise. A layer of 5
    // is thus accepted for element 3 and refused for element 4.
    if (extended ? (f->two_bit >= 4 || f->layer >= 4) : f->layer >= 8) return false;
    bool done = false;
    if (!Fits(b, capacity, extended ? rtp_ext_frame_info_ex_size : rtp_ext_frame_info_size, size, &done)) return false;
    if (done) return true;
    b[0] = extended ? rtp_ext_frame_info_ex_header : rtp_ext_frame_info_header;
    // With protect set, three_bit 5, fec_first set, fec_last clear and transform 2 this gives 0x80
    // + 0x50 + 0x08 + 0x02 = 0xDA.
    b[1] = static_cast<uint8_t>((f->protect ? 0x80 : 0) | f->three_bit << 4 | (f->fec_first ? 0x08 : 0) |
                                (f->fec_last ? 0x04 : 0) | f->transform);
    b[2] = static_cast<uint8_t>((f->frame_start ? 0x80 : 0) | (f->frame_end ? 0x40 : 0) | (f->refresh ? 0x20 : 0) |
                                (f->stream_flag ? 0x10 : 0));
    if (extended)
        b[2] = static_cast<uint8_t>(b[2] | f->two_bit << 2 | f->layer);
    else
        b[2] = static_cast<uint8_t>(b[2] | (f->one_bit ? 0x08 : 0) | f->layer);
    put16(b + 3, f->frame_number);
    put16(b + 5, f->reference_frame_number);
    if (extended) put16(b + 7, f->base_frame_number);
    return true;
}

}  // namespace

// Makes two passes over the elements: the first validates them and adds up their sizes, the second
// copies. Nothing is written to the buffer unless every element passed and the capacity is enough.
// Each element's length comes from its own header byte, so its data must be complete.
bool rtp_ext_build(uint8_t* buffer, uint32_t capacity, const uint8_t* const* elements, uint32_t count, uint32_t* size) {
    // The cap also bounds the sum: 14 elements of at most 17 bytes are 238 bytes, or 60 words,
    // well within the 16-bit length field.
    if (count > 14 || (elements == nullptr && count != 0)) return false;
    uint32_t seen = 0;
    uint32_t s = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (elements[i] == nullptr) return false;
        const uint32_t id = elements[i][0] >> 4;
        // `seen` holds one bit per id. A repeated id is refused because `rtp_ext_find` returns the
        // first match, so a second element could not be reached by id.
        if (id == 15 || (seen & (1u << id)) != 0) return false;
        seen |= 1u << id;
        s += ElementSize(elements[i]);
    }
    // The length field counts 32-bit words without the 4-byte block header, so the sum is rounded
    // up. Elements of 7 and 2 bytes make 9, hence 3 words, a total of 16 and 3 fill bytes.
    const uint32_t words = (s + 3) / 4;
    const uint32_t total = 4 + 4 * words;
    if (size != nullptr) *size = total;
    if (buffer == nullptr) return true;
    if (capacity < total) return false;
    buffer[0] = 0xBE;
    buffer[1] = 0xDE;
    put16(buffer + 2, static_cast<uint16_t>(words));
    uint32_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(buffer + at, elements[i], ElementSize(elements[i]));
        at += ElementSize(elements[i]);
    }
    // The fill must be zero, since `rtp_ext_find` steps over zero bytes and would take anything
    // else for an element header.
    std::memset(buffer + at, 0, total - at);
    return true;
}

bool rtp_ext_check(const uint8_t* block, uint32_t size) {
    // `size > 3` has to come before the length word is read. The size must match exactly, so bytes
    // left over after the block also fail the check. Elements are not walked here.
    return block != nullptr && size > 3 && size == 4 + 4u * be16(block + 2) && block[0] == 0xBE && block[1] == 0xDE;
}

// Walks the element area from its start, going from header to header. It takes the area's length
// from the block itself, so the block must have passed `rtp_ext_check`. The returned pointer
// points into the block, not to a copy.
const uint8_t* rtp_ext_find(const uint8_t* block, uint8_t id, uint32_t* element_size) {
    if (element_size != nullptr) *element_size = 0;
    if (block == nullptr) return nullptr;
    const uint32_t end = 4 + 4u * be16(block + 2);
    uint32_t at = 4;
    while (at < end) {
        const uint8_t header = block[at];
        // A zero byte is padding without a length, so it advances by one byte only; padding may
        // also stand between elements.
        if (header == 0) {
            ++at;
            continue;
        }
        const uint32_t total = (header & 0x0Fu) + 2;
        // `at` is below `end` here, so the subtraction can't wrap. The walk stops altogether
        // because without a valid length the next header can't be located.
        if (total > end - at) return nullptr;  // an element reaching past the area is never handed out
        if ((header >> 4) == id) {
            if (element_size != nullptr) *element_size = total;
            return block + at;
        }
        at += total;
    }
    return nullptr;
}

// The cast back is sound because the result points into the block the caller passed as writable.
uint8_t* rtp_ext_find(uint8_t* block, uint8_t id, uint32_t* element_size) {
    return const_cast<uint8_t*>(rtp_ext_find(static_cast<const uint8_t*>(block), id, element_size));
}

// Packs the count and the first value into the first data byte, then two values per byte. Values
// 5, 6, 7 become 0x11 0x35 0x67.
bool rtp_ext_build_nibble_list(uint8_t* b, uint32_t capacity, uint8_t count, const uint8_t* values, uint32_t* size) {
    if (count >= 16 || (values == nullptr && count != 0)) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (values[i] >= 16) return false;
    bool done = false;
    // The data takes 1 + count / 2 bytes, plus the header: 3 values need 3 bytes, 4 values need 4.
    if (!Fits(b, capacity, count / 2u + 2, size, &done)) return false;
    if (done) return true;
    b[0] = static_cast<uint8_t>(0x10 | count / 2);
    b[1] = static_cast<uint8_t>(count << 4 | (count > 0 ? values[0] : 0));
    // With an even count the last value has no partner, and its low nibble is written as zero.
    for (uint32_t i = 1, at = 2; i < count; i += 2, ++at)
        b[at] = static_cast<uint8_t>(values[i] << 4 | (i + 1 < count ? values[i + 1] : 0));
    return true;
}

// Requires the count nibble to agree with the header length, which is what keeps
// `rtp_ext_parse_nibble_list` inside the element. The unused low nibble of an even-count list is
// not tested.
bool rtp_ext_check_nibble_list(const uint8_t* e, uint32_t size) {
    if (e == nullptr || size < 2 || (e[0] >> 4) != rtp_ext_id::nibble_list) return false;
    const uint32_t n = e[0] & 0x0F;
    return size == n + 2 && n == (e[1] >> 4) / 2u;
}

// Returns the count; null `values` makes it a pure count query. Otherwise `values` needs room for
// that many entries, at most 15.
uint8_t rtp_ext_parse_nibble_list(const uint8_t* e, uint8_t* values) {
    const uint8_t count = e[1] >> 4;
    if (count == 0 || values == nullptr) return count;
    values[0] = e[1] & 0x0F;
    for (uint32_t i = 1, at = 2; i < count; i += 2, ++at) {
        values[i] = e[at] >> 4;
        if (i + 1 < count) values[i + 1] = e[at] & 0x0F;
    }
    return count;
}

// The value goes into the high nibble of the single data byte, and the low nibble is zero.
bool rtp_ext_build_nibble(uint8_t* b, uint32_t capacity, uint8_t value, uint32_t* size) {
    if (value >= 16) return false;
    bool done = false;
    if (!Fits(b, capacity, 2, size, &done)) return false;
    if (done) return true;
    b[0] = 0x20;
    b[1] = static_cast<uint8_t>(value << 4);
    return true;
}

bool rtp_ext_build_frame_info(uint8_t* b, uint32_t capacity, const rtp_ext_frame_info_fields* f, uint32_t* size) {
    return BuildFrameInfo(b, capacity, f, false, size);
}

bool rtp_ext_build_frame_info_ex(uint8_t* b, uint32_t capacity, const rtp_ext_frame_info_fields* f, uint32_t* size) {
    return BuildFrameInfo(b, capacity, f, true, size);
}

bool rtp_ext_build_two_bit(uint8_t* b, uint32_t capacity, uint8_t value, uint32_t* size) {
    if (value >= 4) return false;
    bool done = false;
    if (!Fits(b, capacity, 2, size, &done)) return false;
    if (done) return true;
    b[0] = 0x50;
    // The value sits in the top two bits, so 3 is stored as 0xC0.
    b[1] = static_cast<uint8_t>(value << 6);
    return true;
}

bool rtp_ext_build_picture_size(uint8_t* b, uint32_t capacity, uint16_t width, uint16_t height, uint32_t* size) {
    bool done = false;
    if (!Fits(b, capacity, 5, size, &done)) return false;
    if (done) return true;
    // Length nibble 3 means four data bytes: width, then height, 16 bits each.
    b[0] = 0x63;
    put16(b + 1, width);
    put16(b + 3, height);
    return true;
}

bool rtp_ext_build_stream_id(uint8_t* b, uint32_t capacity, uint8_t stream_id, uint32_t* size) {
    bool done = false;
    if (!Fits(b, capacity, 2, size, &done)) return false;
    if (done) return true;
    b[0] = 0x70;
    b[1] = stream_id;
    return true;
}

bool rtp_ext_check_nibble(const uint8_t* e, uint32_t size) { return CheckKind(e, size, 0x20); }
bool rtp_ext_check_frame_info(const uint8_t* e, uint32_t size) { return CheckKind(e, size, rtp_ext_frame_info_header); }
bool rtp_ext_check_frame_info_ex(const uint8_t* e, uint32_t size) {
    return CheckKind(e, size, rtp_ext_frame_info_ex_header);
}
bool rtp_ext_check_two_bit(const uint8_t* e, uint32_t size) { return CheckKind(e, size, 0x50); }
bool rtp_ext_check_picture_size(const uint8_t* e, uint32_t size) { return CheckKind(e, size, 0x63); }
bool rtp_ext_check_stream_id(const uint8_t* e, uint32_t size) { return CheckKind(e, size, 0x70); }

// This and the accessors below read or write at fixed offsets from the header byte, so the element
// must first have passed the check for its kind.
uint8_t rtp_ext_get_nibble(const uint8_t* e) { return e[1] >> 4; }
void rtp_ext_set_nibble(uint8_t* e, uint8_t value) { SetField(e + 1, 4, 0x0F, value); }
uint8_t rtp_ext_get_two_bit(const uint8_t* e) { return e[1] >> 6; }
void rtp_ext_set_two_bit(uint8_t* e, uint8_t value) { SetField(e + 1, 6, 0x03, value); }
uint16_t rtp_ext_get_width(const uint8_t* e) { return be16(e + 1); }
uint16_t rtp_ext_get_height(const uint8_t* e) { return be16(e + 3); }
void rtp_ext_set_width(uint8_t* e, uint16_t width) { put16(e + 1, width); }
void rtp_ext_set_height(uint8_t* e, uint16_t height) { put16(e + 3, height); }
uint8_t rtp_ext_get_stream_id(const uint8_t* e) { return e[1]; }
void rtp_ext_set_stream_id(uint8_t* e, uint8_t id) { e[1] = id; }

// From here to the reference frame number, the accessors work on elements 3 and 4 alike, because
// both keep these fields at the same offsets.
bool rtp_ext_get_protected(const uint8_t* e) { return (e[1] & 0x80) != 0; }
uint8_t rtp_ext_get_three_bit(const uint8_t* e) { return (e[1] >> 4) & 7; }
bool rtp_ext_get_fec_first(const uint8_t* e) { return (e[1] & 0x08) != 0; }
bool rtp_ext_get_fec_last(const uint8_t* e) { return (e[1] & 0x04) != 0; }
uint8_t rtp_ext_get_transform(const uint8_t* e) { return e[1] & 3; }
bool rtp_ext_get_frame_start(const uint8_t* e) { return (e[2] & 0x80) != 0; }
bool rtp_ext_get_frame_end(const uint8_t* e) { return (e[2] & 0x40) != 0; }
bool rtp_ext_get_refresh(const uint8_t* e) { return (e[2] & 0x20) != 0; }
bool rtp_ext_get_stream_flag(const uint8_t* e) { return (e[2] & 0x10) != 0; }
uint16_t rtp_ext_get_frame_number(const uint8_t* e) { return be16(e + 3); }
uint16_t rtp_ext_get_reference_frame_number(const uint8_t* e) { return be16(e + 5); }
void rtp_ext_set_protected(uint8_t* e, bool on) { SetBit(e + 1, 7, on); }
void rtp_ext_set_three_bit(uint8_t* e, uint8_t value) { SetField(e + 1, 4, 7, value); }
void rtp_ext_set_fec_first(uint8_t* e, bool on) { SetBit(e + 1, 3, on); }
void rtp_ext_set_fec_last(uint8_t* e, bool on) { SetBit(e + 1, 2, on); }
void rtp_ext_set_transform(uint8_t* e, uint8_t value) { SetField(e + 1, 0, 3, value); }
void rtp_ext_set_frame_start(uint8_t* e, bool on) { SetBit(e + 2, 7, on); }
void rtp_ext_set_frame_end(uint8_t* e, bool on) { SetBit(e + 2, 6, on); }
void rtp_ext_set_refresh(uint8_t* e, bool on) { SetBit(e + 2, 5, on); }
void rtp_ext_set_stream_flag(uint8_t* e, bool on) { SetBit(e + 2, 4, on); }
void rtp_ext_set_frame_number(uint8_t* e, uint16_t value) { put16(e + 3, value); }
void rtp_ext_set_reference_frame_number(uint8_t* e, uint16_t value) { put16(e + 5, value); }
// These four use the element 3 split of the low nibble. On element 4 the same bits hold the
// two-bit field and the shorter layer, so a setter used there would overwrite both.
bool rtp_ext_get_one_bit(const uint8_t* e) { return (e[2] & 0x08) != 0; }
uint8_t rtp_ext_get_layer(const uint8_t* e) { return e[2] & 7; }
void rtp_ext_set_one_bit(uint8_t* e, bool on) { SetBit(e + 2, 3, on); }
void rtp_ext_set_layer(uint8_t* e, uint8_t layer) { SetField(e + 2, 0, 7, layer); }
uint8_t rtp_ext_get_two_bit_ex(const uint8_t* e) { return (e[2] >> 2) & 3; }
uint8_t rtp_ext_get_layer_ex(const uint8_t* e) { return e[2] & 3; }
// Bytes 7 and 8 exist only in the 9-byte element 4; on the 7-byte element 3 this would read past
// its end.
uint16_t rtp_ext_get_base_frame_number(const uint8_t* e) { return be16(e + 7); }
void rtp_ext_set_two_bit_ex(uint8_t* e, uint8_t value) { SetField(e + 2, 2, 3, value); }
void rtp_ext_set_layer_ex(uint8_t* e, uint8_t layer) { SetField(e + 2, 0, 3, layer); }
void rtp_ext_set_base_frame_number(uint8_t* e, uint16_t value) { put16(e + 7, value); }

// The result may be either kind for payload type 99, so look at its header byte before using the
// accessors specific to one kind.
const uint8_t* rtp_ext_find_frame_info_for(const uint8_t* block, uint8_t payload_type) {
    uint32_t size = 0;
    if (payload_type == 99) {
        const uint8_t* e = rtp_ext_find(block, rtp_ext_id::frame_info_ex, &size);
        // Falling back to element 3 happens only when element 4 is absent. An element 4 of the
        // wrong length ends the search with null.
        if (e != nullptr) return rtp_ext_check_frame_info_ex(e, size) ? e : nullptr;
    } else if (payload_type != 98) {
        return nullptr;
    }
    const uint8_t* e = rtp_ext_find(block, rtp_ext_id::frame_info, &size);
    // If nothing was found, `e` is null and the check rejects it, so absent and malformed give the
    // same answer.
    return rtp_ext_check_frame_info(e, size) ? e : nullptr;
}
