#include "tp/h/pkg_pdu.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/byte_cursor.h"

namespace kpl {

namespace {

int read_byte(msg_db_t* chain, uint8_t& out) {
    if (!chain) return pdu_rc::short_data;
    return msg_db_t::read(chain, &out, 1, nullptr, true);
}

int write_bytes(msg_db_t* chain, const void* p, uint32_t n) {
    if (!chain) return pdu_rc::missing;
    byte_writer_t w(chain);
    w.write_raw(p, n);
    return static_cast<int>(w.status);
}

int read_bytes(msg_db_t* chain, void* dst, uint32_t n) {
    if (n == 0) return 0;
    if (!chain) return pdu_rc::short_data;
    if (msg_db_t::length(chain) < n) return pdu_rc::short_data;
    return msg_db_t::read(chain, dst, n, nullptr, true);
}

}  // namespace

// ---------------------------------------------------------------- varints

uint32_t varint_size(uint32_t v) {
    uint32_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

int write_varint(uint32_t v, msg_db_t* chain) {
    uint8_t buf[5];
    uint32_t n = 0;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if (v != 0) b |= 0x80;
        buf[n++] = b;
    } while (v != 0);
    return write_bytes(chain, buf, n);
}

int read_varint(msg_db_t* chain, uint32_t& out) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        uint8_t b = 0;
        const int rc = read_byte(chain, b);
        if (rc != 0) return rc;
        v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            out = v;
            return 0;
        }
    }
    return pdu_rc::malformed;
}

// ---------------------------------------------------------------- padding

int tp_pdu_padding_t::set(uint32_t length, const uint8_t* bytes) {
    if (length > max_length || has_bytes_) return pdu_rc::malformed;
    length_ = length;
    if (bytes) {
        bytes_.assign(bytes, bytes + length);
        has_bytes_ = true;
    } else if (length > 0) {
        bytes_.assign(length, 0);
        has_bytes_ = true;
    }
    return 0;
}

uint32_t tp_pdu_padding_t::encoded_size() const { return varint_size(length_) + length_; }

int tp_pdu_padding_t::encode(msg_db_t* chain) const {
    if (length_ > 0 && !has_bytes_) return pdu_rc::missing;
    const int rc = write_varint(length_, chain);
    if (rc != 0) return rc;
    return length_ > 0 ? write_bytes(chain, bytes_.data(), length_) : 0;
}

int tp_pdu_padding_t::decode(msg_db_t* chain) {
    uint32_t n = 0;
    int rc = read_varint(chain, n);
    if (rc != 0) return rc;
    if (n > max_length) return pdu_rc::malformed;
    if (msg_db_t::length(chain) < n) return pdu_rc::short_data;
    std::vector<uint8_t> tmp(n, 0);
    rc = read_bytes(chain, tmp.data(), n);
    if (rc != 0) return rc;
    bytes_.swap(tmp);
    length_ = n;
    has_bytes_ = n > 0;
    return 0;
}

void tp_pdu_padding_t::clear() {
    length_ = 0;
    has_bytes_ = false;
    bytes_.clear();
}

int tp_pdu_padding_t::shrink(uint32_t n) {
    if (n > length_) return pdu_rc::malformed;
    length_ -= n;
    if (has_bytes_) bytes_.resize(length_);
    return 0;
}

// ---------------------------------------------------------------- extension block

uint32_t tp_pdu_extension_t::encoded_size() const {
    if (flags_.empty()) return 1;
    uint32_t n = static_cast<uint32_t>(flags_.size());
    if (flags_[0] & flag_options) {
        for (const option_t& o : options_) {
            const uint32_t len = static_cast<uint32_t>(o.data.size());
            n += varint_size(o.type) + varint_size(len) + len;
        }
        n += 1;
    }
    if (flags_[0] & flag_padding) n += padding_.encoded_size();
    return n;
}

int tp_pdu_extension_t::encode(msg_db_t* chain) {
    if (!chain) return pdu_rc::missing;
    if (flags_.empty()) flags_.push_back(0);
    int rc = write_bytes(chain, flags_.data(), static_cast<uint32_t>(flags_.size()));
    if (rc != 0) return rc;
    if (flags_[0] & flag_options) {
        for (const option_t& o : options_) {
            const uint32_t len = static_cast<uint32_t>(o.data.size());
            if ((rc = write_varint(o.type, chain)) != 0) return rc;
            if ((rc = write_varint(len, chain)) != 0) return rc;
            if (o.type == pdu_auth_option) marker_offset = msg_db_t::length(chain);
            if (len > 0 && (rc = write_bytes(chain, o.data.data(), len)) != 0) return rc;
        }
        if ((rc = write_varint(0, chain)) != 0) return rc;
    }
    if (flags_[0] & flag_padding) return padding_.encode(chain);
    return 0;
}

int tp_pdu_extension_t::decode(msg_db_t* chain) {
    int rc = 0;
    for (;;) {
        uint8_t b = 0;
        if ((rc = read_byte(chain, b)) != 0) return rc;
        if (flags_.size() >= max_flags) return pdu_rc::malformed;
        flags_.push_back(b);
        if ((b & flag_more) == 0) break;
    }
    const uint8_t lead = flags_[0];
    if (lead & flag_options) {
        uint32_t type = 0;
        if ((rc = read_varint(chain, type)) != 0) return rc;
        while (type != 0) {
            uint32_t len = 0;
            if ((rc = read_varint(chain, len)) != 0) return rc;
            if (len > max_option_length) return pdu_rc::malformed;
            if (type == pdu_auth_option) {
                marker_remaining = msg_db_t::length(chain);
                marker_seen = true;
            }
            // The declared length is checked against what is left before
            // anything is allocated for it.
            if (msg_db_t::length(chain) < len) return pdu_rc::short_data;
            if (options_.size() >= max_options) return pdu_rc::malformed;
            option_t o;
            o.type = type;
            o.data.assign(len, 0);
            if ((rc = read_bytes(chain, o.data.data(), len)) != 0) return rc;
            options_.push_back(std::move(o));
            if ((rc = read_varint(chain, type)) != 0) return rc;
        }
    }
    if (lead & flag_padding) {
        padding_.clear();
        return padding_.decode(chain);
    }
    return 0;
}

void tp_pdu_extension_t::clear() {
    flags_.clear();
    options_.clear();
    padding_.clear();
}

int tp_pdu_extension_t::get_flag(uint32_t i, uint8_t& out) const {
    if (i >= flags_.size()) return pdu_rc::not_found;
    out = flags_[i];
    return 0;
}

int tp_pdu_extension_t::append_flag(uint8_t byte) {
    if (flags_.size() >= max_flags) return pdu_rc::malformed;
    flags_.push_back(byte);
    return 0;
}

int tp_pdu_extension_t::set_flag(uint32_t i, uint8_t byte) {
    if (i >= flags_.size()) return pdu_rc::not_found;
    flags_[i] = byte;
    return 0;
}

void tp_pdu_extension_t::enable_padding() {
    if (flags_.empty())
        flags_.push_back(flag_padding);
    else
        flags_[0] |= flag_padding;
}

int tp_pdu_extension_t::add_option(uint32_t type, const uint8_t* data, uint32_t length) {
    if ((length > 0 && !data) || length > max_option_length) return pdu_rc::missing;
    if (options_.size() >= max_options) return pdu_rc::malformed;
    option_t o;
    o.type = type;
    if (length > 0) o.data.assign(data, data + length);
    options_.push_back(std::move(o));
    return 0;
}

const tp_pdu_extension_t::option_t* tp_pdu_extension_t::find_option(uint32_t type) const {
    const uint32_t want = type & 0xFF;
    for (const option_t& o : options_)
        if (o.type == want) return &o;
    return nullptr;
}

int tp_pdu_extension_t::option_length(uint32_t type, uint32_t& out) const {
    const option_t* o = find_option(type);
    if (!o) return pdu_rc::not_found;
    out = static_cast<uint32_t>(o->data.size());
    return 0;
}

// ---------------------------------------------------------------- headers

int tp_pdu_base_t::encode(msg_db_t* chain) { return write_bytes(chain, &type_, 1); }

int tp_pdu_base_t::decode(msg_db_t* chain) { return read_byte(chain, type_); }

uint32_t tp_pdu_base_t::body_length(const msg_db_t* chain) const { return msg_db_t::length(chain); }

void tp_pdu_base_t::reset() {
    flags_.clear();
    options_.clear();
    marker_offset = 0;
    marker_remaining = 0;
    marker_seen = false;
}

uint32_t tp_pdu_base_t::write_options(uint8_t* buffer, uint32_t capacity) {
    if (!buffer) return 0;
    std::vector<uint8_t> out(flags_);
    out.push_back(static_cast<uint8_t>(options_.size()));
    for (const pdu_header_option_t& o : options_) {
        out.push_back(o.type);
        out.push_back(o.length);
        if (o.type == pdu_auth_option && out.size() <= capacity) marker_offset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), o.data, o.data + o.length);
    }
    const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(out.size()));
    std::memcpy(buffer, out.data(), n);
    return n;
}

int tp_pdu_base_t::read_options(const uint8_t* buffer, uint32_t length) {
    if (!buffer) return pdu_rc::missing;
    uint32_t at = 0;
    for (;;) {
        if (at >= length) return pdu_rc::short_data;
        const uint8_t b = buffer[at++];
        flags_.push_back(b);
        if ((b & 0x80) == 0) break;
    }
    if (at >= length) return pdu_rc::short_data;
    const uint32_t count = buffer[at++];
    for (uint32_t i = 0; i < count; ++i) {
        if (length - at < 2) return pdu_rc::short_data;
        pdu_header_option_t o;
        o.type = buffer[at++];
        o.length = buffer[at++];
        if (o.type == pdu_auth_option) {
            marker_remaining = length - at;
            marker_seen = true;
        }
        if (length - at < o.length) return pdu_rc::short_data;
        std::memcpy(o.data, buffer + at, o.length);
        at += o.length;
        options_.push_back(o);
    }
    return 0;
}

bool tp_pdu_base_t::find_option(uint8_t type, pdu_header_option_t& out) const {
    for (const pdu_header_option_t& o : options_)
        if (o.type == type) {
            out = o;
            return true;
        }
    return false;
}

bool tp_pdu_base_t::get_flag(uint32_t i, uint8_t& out) const {
    if (i >= flags_.size()) return false;
    out = flags_[i];
    return true;
}

void tp_pdu_base_t::append_flag(uint8_t byte) {
    if (byte != 0) flags_.push_back(byte);
}

void tp_pdu_base_t::set_flag_byte(uint32_t i, uint8_t byte) {
    if (i < flags_.size()) flags_[i] = byte;
}

int tp_pdu_base_t::set_flag(uint32_t i, uint8_t bits) {
    if (i < flags_.size() && flags_[i] != 0) {
        flags_[i] |= bits;
        return 0;
    }
    if (i > 0) {
        if (i - 1 >= flags_.size() || flags_[i - 1] == 0 || (flags_[i - 1] & 0x80) != 0) return pdu_rc::malformed;
        flags_[i - 1] |= 0x80;
    }
    if (bits != 0) flags_.push_back(bits);
    return 0;
}

void tp_pdu_base_t::add_option(const pdu_header_option_t& entry) { options_.push_back(entry); }

int pdu_with_length_t::encode(msg_db_t* chain) {
    const int rc = tp_pdu_base_t::encode(chain);
    if (rc != 0) return rc;
    const uint8_t b[2] = {static_cast<uint8_t>(length_ >> 8), static_cast<uint8_t>(length_)};
    return write_bytes(chain, b, 2) == 0 ? 0 : pdu_rc::malformed;
}

int pdu_with_length_t::decode(msg_db_t* chain) {
    const int rc = tp_pdu_base_t::decode(chain);
    if (rc != 0) return rc;
    uint8_t b[2];
    if (read_bytes(chain, b, 2) != 0) return pdu_rc::malformed;
    length_ = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return 0;
}

int peek_body_u16(const msg_db_t* chain, uint16_t& out) {
    out = 0;
    if (!chain) return pdu_rc::missing;
    uint8_t b[2];
    if (msg_db_t::length(chain) < 2 || msg_db_t::peek(chain, b, 2, 0) != 0) return 0;
    out = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return 0;
}

uint32_t peek_keepalive_channel(const msg_db_t* chain) {
    uint8_t b[4];
    if (!chain || msg_db_t::length(chain) < 12 || msg_db_t::peek(chain, b, 4, 8) != 0) return 0;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// ---------------------------------------------------------------- bodies

pdu_keepalive_t::pdu_keepalive_t(tp_pdu_base_t* header, bool extended) : header_(header) {
    if (extended) extension_ = std::make_unique<tp_pdu_extension_t>();
}

uint32_t pdu_keepalive_t::body_length() const { return 12 + (extension_ ? extension_->encoded_size() : 0); }

int pdu_keepalive_t::encode(msg_db_t* chain, uint32_t ts, uint32_t seq, uint32_t channel) {
    if (!header_) return pdu_rc::missing;
    sequence = seq;
    timestamp = ts;
    channel_id = channel;
    header_->set(type(), static_cast<uint16_t>(body_length()));
    const int rc = header_->encode(chain);
    if (rc != 0) return rc;
    byte_writer_t w(chain);
    w.write_u32(seq).write_u32(ts).write_u32(channel);
    if (w.status != 0) return pdu_rc::malformed;
    if (extension_) return extension_->encode(chain) == 0 ? 0 : pdu_rc::malformed;
    return 0;
}

int pdu_keepalive_t::decode(msg_db_t* chain) {
    if (!chain || msg_db_t::length(chain) < 12) return pdu_rc::malformed;
    byte_reader_t r(chain);
    r.read_u32(sequence).read_u32(timestamp).read_u32(channel_id);
    if (r.status != 0) return pdu_rc::malformed;
    if (extension_) return extension_->decode(chain);
    return 0;
}

pdu_keepalive_resp_t::pdu_keepalive_resp_t(tp_pdu_base_t* header, const pdu_keepalive_t& received, bool extended)
    : pdu_keepalive_t(header, extended) {
    sequence = received.sequence;
    timestamp = received.timestamp;
    channel_id = received.channel_id;
}

pdu_close_t::pdu_close_t(tp_pdu_base_t* header, uint32_t channel)
    : channel_id(channel), header_(header), extension_(std::make_unique<tp_pdu_extension_t>()) {}

uint32_t pdu_close_t::body_length() const { return extension_ ? 8 + extension_->encoded_size() : 4; }

int pdu_close_t::encode(msg_db_t* chain, uint32_t r) {
    reason = r;
    byte_writer_t w(chain);
    w.write_u32(r);
    if (extension_) w.write_u32(channel_id);
    if (w.status != 0) return pdu_rc::malformed;
    if (extension_) return extension_->encode(chain) == 0 ? 0 : pdu_rc::malformed;
    return 0;
}

int pdu_close_t::decode(msg_db_t* chain) {
    if (!chain) return pdu_rc::malformed;
    byte_reader_t r(chain);
    r.read_u32(reason);
    if (extension_) r.read_u32(channel_id);
    if (r.status != 0) return pdu_rc::malformed;
    if (extension_) return extension_->decode(chain) == 0 ? 0 : pdu_rc::malformed;
    return 0;
}

int pdu_data_header_t::encode(msg_db_t* chain, uint16_t seq, uint32_t channel) {
    if (!header_) return pdu_rc::missing;
    sequence = seq;
    channel_id = channel;
    int rc = header_->encode(chain);
    if (rc != 0) return rc;
    byte_writer_t w(chain);
    w.write_u16(seq).write_u32(channel);
    if (w.status != 0) return static_cast<int>(w.status);
    return extension_.encode(chain);
}

int pdu_data_header_t::decode(msg_db_t* chain) {
    if (!chain) return pdu_rc::short_data;
    byte_reader_t r(chain);
    r.read_u16(sequence).read_u32(channel_id);
    if (r.status != 0) return static_cast<int>(r.status);
    extension_.clear();
    return extension_.decode(chain);
}

// ---------------------------------------------------------------- checksum prefix

uint32_t checksum_seed(uint32_t channel_id, const uuid_t& uid) {
    std::string text;
    uuid_t::to_string(uid, text);
    uint32_t state = channel_id;
    crc32_update(state, text.data(), text.size());
    return state;
}

uint32_t checksum_prefix(uint32_t seed, const uint8_t* pdu, uint32_t length) {
    uint32_t state = seed;
    if (pdu) crc32_update(state, pdu, std::min<uint32_t>(length, 16));
    return state & 0xF0FFFFFFu;
}

uint32_t checksum_prefix(uint32_t seed, const msg_db_t* pdu) {
    uint8_t head[16];
    const uint32_t n = std::min<uint32_t>(16, pdu ? msg_db_t::length(pdu) : 0);
    if (n > 0 && msg_db_t::peek(pdu, head, n, 0) != 0) return checksum_prefix(seed, nullptr, 0);
    return checksum_prefix(seed, head, n);
}

int write_checksum_prefix(msg_db_t* chain, uint32_t seed, const msg_db_t* pdu) {
    const uint32_t p = checksum_prefix(seed, pdu);
    byte_writer_t w(chain);
    w.write_u32(p);
    return static_cast<int>(w.status);
}

int read_checksum_prefix(msg_db_t* chain, uint32_t& prefix) {
    uint8_t b[4];
    int rc = read_bytes(chain, b, 4);
    if (rc != 0) return rc;
    if (b[0] & 0x08) {
        uint8_t filler = 0;
        if ((rc = read_byte(chain, filler)) != 0) return rc;
        const uint32_t skip = uint32_t{filler} + 1;
        if (msg_db_t::length(chain) < skip) return pdu_rc::short_data;
        if (msg_db_t::skip(chain, skip) != 0) return pdu_rc::short_data;
    }
    prefix = ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]) & 0xF0FFFFFFu;
    return 0;
}

// ---------------------------------------------------------------- sequence statistics

void seq_stat_t::add(uint16_t s) {
    ++received;
    if (fresh) {
        lowest = highest = s;
        fresh = false;
        return;
    }
    if (seq16_newer(s, highest)) {
        highest = s;
        return;
    }
    ++out_of_order;
    uint32_t gap = static_cast<uint16_t>(highest - s);
    if (highest < s && gap > 0) gap -= 1;
    max_gap = std::max(max_gap, gap);
    if (!seq16_newer(s, lowest)) lowest = s;
}

uint32_t seq_stat_t::loss_percent() const {
    if (received == 0) return 255;
    uint32_t span = static_cast<uint16_t>(highest - lowest) + 1u;
    if (highest < lowest) span -= 1;
    if (highest != 0 && span != 0 && span >= received) return 100 - received * 100 / span;
    return 0;
}

void seq_stat_t::restart() {
    lowest = highest = 0;
    received = 0;
    fresh = true;
}

}  // namespace kpl
