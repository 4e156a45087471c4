/*
 * Shifts integers out and in low byte first, so the layout does not depend on the host's byte
 * order. Reads go through need(), directly or by way of another getter, and pos_ moves only after
 * it agrees. A caller can thus read a whole payload and test ok() or finished() once at the end.
 */
#include "compat/rpc/marshal.h"

namespace compat::rpc {

void marshal_writer::put_u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
}

void marshal_writer::put_u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void marshal_writer::put_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void marshal_writer::put_counted_bytes(std::span<const uint8_t> bytes) {
    put_u32(static_cast<uint32_t>(bytes.size()));
    put_bytes(bytes);
}

void marshal_writer::put_unique_bytes(const uint8_t* data, uint32_t length) {
    // The flag keeps null apart from empty: null writes one 0 byte, an empty array writes 1 and a
    // zero count.
    put_u8(data != nullptr ? 1 : 0);
    if (data != nullptr) put_counted_bytes({data, length});
}

void marshal_writer::put_u16string(std::u16string_view text) {
    put_u32(static_cast<uint32_t>(text.size()));
    for (char16_t c : text) put_u16(static_cast<uint16_t>(c));
}

bool marshal_reader::need(std::size_t n) {
    // Subtracting cannot wrap, as pos_ never passes the end, whereas pos_ + n could for a huge n.
    if (!ok_ || n > in_.size() - pos_) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t marshal_reader::get_u8() {
    if (!need(1)) return 0;
    return in_[pos_++];
}

uint16_t marshal_reader::get_u16() {
    if (!need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(in_[pos_] | (in_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint32_t marshal_reader::get_u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
}

uint64_t marshal_reader::get_u64() {
    if (!need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
}

std::span<const uint8_t> marshal_reader::get_bytes(std::size_t count) {
    if (!need(count)) return {};
    // A view, not a copy: it is valid only while the input buffer lives.
    const auto out = in_.subspan(pos_, count);
    pos_ += count;
    return out;
}

std::span<const uint8_t> marshal_reader::get_counted_bytes() {
    const uint32_t count = get_u32();
    return get_bytes(count);
}

std::span<const uint8_t> marshal_reader::get_unique_bytes(bool& present) {
    present = get_u8() != 0;
    if (!present) return {};
    return get_counted_bytes();
}

std::u16string marshal_reader::get_u16string() {
    const uint32_t count = get_u32();
    // Checked before the string is allocated, so a false count cannot demand memory. With 7 bytes
    // left, 3 units pass and 4 fail.
    if (!ok_ || count > remaining() / 2) {
        ok_ = false;
        return {};
    }
    std::u16string out(count, u'\0');
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<char16_t>(get_u16());
    return out;
}

}  // namespace compat::rpc
