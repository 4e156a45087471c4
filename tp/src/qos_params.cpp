/*
 * Converts typed parameters, tables of them and the header of a message to bytes and back. A table
 * is a count followed by keys and values; a value is its kind, an element count and its elements,
 * where count 0 stands for a single scalar. Failures travel in the status of the reader or writer:
 * once it is non-zero the loops stop and the status is handed back. The size functions have to
 * stay in step with the writers.
 */
#include "tp/h/qos_params.h"

#include "common/platform/util/h/msg_db.h"
#include "tp/h/byte_cursor.h"

namespace kpl {

namespace {

// Width 0 marks a kind whose payload is not known; reading and writing then handle just the kind
// and the count.
uint32_t kind_width(uint8_t kind) {
    switch (kind) {
    case para_value_t::kind_u8: return 1;
    case para_value_t::kind_u16: return 2;
    case para_value_t::kind_u32: return 4;
    case para_value_t::kind_u64: return 8;
    default: return 0;
    }
}

void write_element(byte_writer_t& w, uint8_t kind, uint64_t v) {
    switch (kind) {
    case para_value_t::kind_u8: w.write_u8(static_cast<uint8_t>(v)); break;
    case para_value_t::kind_u16: w.write_u16(static_cast<uint16_t>(v)); break;
    case para_value_t::kind_u32: w.write_u32(static_cast<uint32_t>(v)); break;
    case para_value_t::kind_u64: w.write_u64(v); break;
    default: break;
    }
}

uint64_t read_element(byte_reader_t& r, uint8_t kind) {
    switch (kind) {
    case para_value_t::kind_u8: {
        uint8_t v = 0;
        r.read_u8(v);
        return v;
    }
    case para_value_t::kind_u16: {
        uint16_t v = 0;
        r.read_u16(v);
        return v;
    }
    case para_value_t::kind_u32: {
        uint32_t v = 0;
        r.read_u32(v);
        return v;
    }
    case para_value_t::kind_u64: {
        uint64_t v = 0;
        r.read_u64(v);
        return v;
    }
    default: return 0;
    }
}

uint32_t bytes_left(const byte_reader_t& r) { return r.chain ? msg_db_t::length(r.chain) : 0; }

}  // namespace

// ---------------------------------------------------------------- values

void para_value_t::clear() {
    kind_ = 0;
    count_ = 0;
    scalar_ = 0;
    elements_.clear();
}

void para_value_t::set_scalar(uint8_t kind, uint64_t value) {
    clear();
    kind_ = kind;
    scalar_ = value;
}

// A different kind or an array also gives 0, so the result alone cannot tell a stored 0 from a
// mismatch.
uint64_t para_value_t::get_scalar(uint8_t kind) const { return kind_ == kind && count_ == 0 ? scalar_ : 0; }

void para_value_t::set_array(uint8_t kind, const std::vector<uint64_t>& elements) {
    clear();
    // The count is 16 bits wide and 0 means scalar, so neither an empty list nor one over 65535
    // can be stored as an array; the value is then left cleared.
    if (elements.empty() || elements.size() > 0xFFFF) return;
    kind_ = kind;
    count_ = static_cast<uint16_t>(elements.size());
    elements_ = elements;
    // The extra zero lies beyond count_ and is not encoded; read_para_value makes room for the
    // same one.
    elements_.push_back(0);
}

const std::vector<uint64_t>* para_value_t::get_array(uint8_t kind) const {
    return kind_ == kind && count_ != 0 ? &elements_ : nullptr;
}

std::string para_value_t::text() const {
    std::string s;
    if (kind_ != kind_u8 || count_ == 0) return s;
    for (uint64_t e : elements_) {
        if (e == 0) break;
        s.push_back(static_cast<char>(e));
    }
    return s;
}

uint32_t para_value_t::encoded_size() const {
    const uint32_t w = kind_width(kind_);
    // The 3 is one byte of kind and two of count. Three u16 elements take 3 + 6 = 9 bytes, a u32
    // scalar 3 + 4 = 7.
    return 3 + (count_ == 0 ? w : w * count_);
}

uint32_t write_para_value(byte_writer_t& w, const para_value_t& v) {
    w.write_u8(v.kind_).write_u16(v.count_);
    if (kind_width(v.kind_) != 0) {
        if (v.count_ == 0)
            write_element(w, v.kind_, v.scalar_);
        else
            for (uint32_t i = 0; i < v.count_ && w.status == 0; ++i) write_element(w, v.kind_, v.elements_[i]);
    }
    return w.status;
}

uint32_t read_para_value(byte_reader_t& r, para_value_t& v) {
    uint8_t kind = 0;
    uint16_t count = 0;
    r.read_u8(kind).read_u16(count);
    if (r.status != 0) return r.status;
    v.clear();
    v.kind_ = kind;
    const uint32_t width = kind_width(kind);
    if (width == 0) {
        // The count is kept so that writing the value again gives the same three bytes.
        v.count_ = count;
        return 0;
    }
    if (count == 0) {
        v.scalar_ = read_element(r, kind);
        return r.status;
    }
    // The declared elements must be there before room is taken for them.
    if (bytes_left(r) < width * count) {
        r.status = 11;
        v.kind_ = 0;
        return r.status;
    }
    v.count_ = count;
    v.elements_.assign(count + 1u, 0);
    for (uint32_t i = 0; i < count && r.status == 0; ++i) v.elements_[i] = read_element(r, kind);
    return r.status;
}

// ---------------------------------------------------------------- table

bool dyna_para_table_t::get(const std::string& key, para_value_t& out) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
}

para_value_t dyna_para_table_t::lookup(const std::string& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? para_value_t{} : it->second;
}

void dyna_para_table_t::remove(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // Erasing the entry under the cursor would leave it dangling. From then on next() returns null
    // until first() is called again.
    if (cursor_valid_ && cursor_ == it) cursor_valid_ = false;
    entries_.erase(it);
}

const std::string* dyna_para_table_t::first(para_value_t* out) {
    cursor_ = entries_.begin();
    cursor_valid_ = true;
    if (cursor_ == entries_.end()) {
        if (out) out->clear();
        return nullptr;
    }
    if (out) *out = cursor_->second;
    return &cursor_->first;
}

const std::string* dyna_para_table_t::next(para_value_t* out) {
    // The tests run left to right, so the cursor is not moved past the end, and calls after the
    // last entry keep returning null.
    if (!cursor_valid_ || cursor_ == entries_.end() || ++cursor_ == entries_.end()) {
        if (out) out->clear();
        return nullptr;
    }
    if (out) *out = cursor_->second;
    return &cursor_->first;
}

uint32_t dyna_para_table_t::encoded_size() const {
    uint32_t n = 4;
    for (const auto& [key, value] : entries_) {
        const size_t z = key.find('\0');
        // The 4 is the key's length field. Keys count up to their first zero byte, because
        // encode() cuts them there.
        n += 4 + static_cast<uint32_t>(z == std::string::npos ? key.size() : z) + value.encoded_size();
    }
    return n;
}

uint32_t dyna_para_table_t::encode(byte_writer_t& w) const {
    w.write_u32(static_cast<uint32_t>(entries_.size()));
    for (const auto& [key, value] : entries_) {
        if (w.status != 0) break;
        const size_t z = key.find('\0');
        w.write_bytes(key.data(), static_cast<uint32_t>(z == std::string::npos ? key.size() : z));
        write_para_value(w, value);
    }
    return w.status;
}

// Replaces the old contents; on failure the entries read up to then stay in the table.
uint32_t dyna_para_table_t::decode(byte_reader_t& r) {
    entries_.clear();
    cursor_valid_ = false;
    uint32_t n = 0;
    r.read_u32(n);
    for (uint32_t i = 0; i < n && r.status == 0; ++i) {
        uint32_t len = 0;
        r.read_u32(len);
        if (r.status != 0) break;
        // Checked before the key is allocated, as len comes from the input and could ask for up to
        // 4 GiB.
        if (bytes_left(r) < len) {
            r.status = 11;
            break;
        }
        std::string key(len, '\0');
        r.read_bytes(key.data(), len);
        para_value_t value;
        read_para_value(r, value);
        if (r.status != 0) break;
        entries_.emplace(std::move(key), std::move(value));  // a repeated key keeps the first value
    }
    return r.status;
}

// A missing table or key gives 255, an entry that is not a single u8 gives 0. A stored 255
// therefore looks the same as a missing entry.
uint8_t qos_u8_param(const dyna_para_table_t* table, const std::string& key) {
    if (!table || !table->contains(key)) return 255;
    const para_value_t v = table->lookup(key);
    return v.kind() == para_value_t::kind_u8 && !v.is_array() ? static_cast<uint8_t>(v.get_scalar(1)) : 0;
}

// ---------------------------------------------------------------- header

uint32_t pdu_base_t::encode_header(byte_writer_t& w, bool body_only) const {
    if (body_only) return 0;
    // Types above 127 take two bytes, marked by the top bit of the first: 0x123 becomes 0x81 0x23.
    // Seven bits remain for the high part, so types up to 0x7FFF come back unchanged.
    if (type_ <= 127)
        w.write_u8(static_cast<uint8_t>(type_));
    else
        w.write_u8(static_cast<uint8_t>(0x80 | (type_ >> 8))).write_u8(static_cast<uint8_t>(type_));
    w.write_u8(version_byte_);
    return w.status;
}

uint32_t pdu_base_t::decode_header(byte_reader_t& r, bool body_only) {
    if (body_only) return 0;
    uint8_t b0 = 0;
    r.read_u8(b0);
    if (r.status != 0) return r.status;
    if (b0 >= 0x80) {
        uint8_t b1 = 0;
        r.read_u8(b1);
        if (r.status != 0) return r.status;
        type_ = static_cast<uint16_t>(((b0 & 0x7F) << 8) | b1);
    } else {
        type_ = b0;
    }
    r.read_u8(version_byte_);
    return r.status;
}

uint32_t pdu_base_t::encode_table(byte_writer_t& w) const {
    if (w.status != 0) return w.status;
    if (params_) return params_->encode(w);
    w.write_u32(0);
    return w.status;
}

uint32_t pdu_base_t::decode_table(byte_reader_t& r) {
    // A version of 0 means no table follows, so nothing is read and params_ stays as it was.
    if (r.status != 0 || version() == 0) return r.status;
    // An existing table is filled in place, so other holders of the shared pointer see the new
    // entries.
    if (!params_) params_ = std::make_shared<dyna_para_table_t>();
    return params_->decode(r);
}

uint32_t peek_header_size(const msg_db_t* chain) {
    uint8_t b = 0;
    if (!chain || msg_db_t::length(chain) == 0 || msg_db_t::peek(chain, &b, 1, 0) != 0) return 0;
    // Adds the version byte to the one or two bytes of type; the bytes are only peeked at, so
    // decode_header can still read them.
    return b >= 0x80 ? 3 : 2;
}

}  // namespace kpl
