#include "tp/h/pkg_connect_pdu.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/byte_cursor.h"

namespace kpl {

namespace {

// The 11-character host name both camouflage texts carry.
constexpr const char* camouflage_host = "img.tarn.io";

int link_outband(msg_db_t* chain, msg_db_t* outband_db) {
    if (!outband_db) return 0;
    if (msg_db_t::append(chain, outband_db) != 0) {
        msg_db_t::release(outband_db);
        return pdu_rc::missing;
    }
    return 0;
}

// The bytes left in a chain as the remaining budget of a length field.
bool fits(const msg_db_t* chain, uint32_t n) { return chain && msg_db_t::length(chain) >= n; }

void put_le(uint8_t* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> connect_request_digest(uint32_t rand, const uuid_t& uid, uint32_t mode) {
    uint8_t in[24];
    put_le(in, rand, 4);
    put_le(in + 4, uid.first, 8);
    put_le(in + 12, uid.second, 8);
    put_le(in + 20, mode, 4);
    std::vector<uint8_t> md(64, 0);
    unsigned int n = 0;
    if (EVP_Digest(in, sizeof in, md.data(), &n, EVP_sha512(), nullptr) != 1 || n != 64) return {};
    return md;
}

bool connect_request_digest_matches(const std::vector<uint8_t>& digest, uint32_t rand, const uuid_t& uid,
                                    uint32_t mode) {
    if (digest.size() != 64) return false;
    const std::vector<uint8_t> want = connect_request_digest(rand, uid, mode);
    return want.size() == 64 && CRYPTO_memcmp(want.data(), digest.data(), 64) == 0;
}

const std::string& camouflage_request_text() {
    static const std::string text = std::string("GET /tarn.jpg HTTP/1.1\r\nHost: ") + camouflage_host +
                                    "\r\nContent-Type: application\r\nConnection: Keep-Alive\r\n\r\n";
    return text;
}

const std::string& camouflage_response_text() {
    static const std::string text = std::string("HTTP/1.1 200 OK\r\nServer: ") + camouflage_host +
                                    "\r\nContent-Length: 4294967295\r\nConnection: Keep-Alive\r\n\r\n";
    return text;
}

// ---------------------------------------------------------------- requests

pdu_request_t::pdu_request_t(tp_pdu_base_t* header) : header_(header) {
    if (header_) header_->reset();
}

pdu_request_t::pdu_request_t(tp_pdu_base_t* header, uint32_t rand_value, const uuid_t& id, const uint8_t* d,
                             uint32_t digest_length, uint32_t channel, uint32_t mode_bits, uint16_t ver)
    : version(ver), uid(id), channel_id(channel), rand(rand_value), timestamp(get_ticks()), mode(mode_bits),
      header_(header) {
    if (d && digest_length > 0) digest.assign(d, d + digest_length);
    if (header_) header_->reset();
}

pdu_request_t::~pdu_request_t() = default;

uint32_t pdu_request_t::body_size() const { return 38 + static_cast<uint32_t>(digest.size()); }

int pdu_request_t::encode_fields(msg_db_t* chain) {
    if (!header_ || !chain) return pdu_rc::missing;
    int rc = header_->encode(chain);
    if (rc != 0) return rc;
    byte_writer_t w(chain);
    w.write_u16(version).write_uuid(uid).write_u32(channel_id).write_u32(mode).write_u32(rand).write_u32(timestamp);
    w.write_bytes(digest.data(), static_cast<uint32_t>(digest.size()));
    return static_cast<int>(w.status);
}

int pdu_request_t::decode_fields(msg_db_t* chain) {
    if (!chain) return pdu_rc::missing;
    byte_reader_t r(chain);
    uint32_t len = 0;
    r.read_u16(version).read_uuid(uid).read_u32(channel_id).read_u32(mode).read_u32(rand).read_u32(timestamp);
    r.read_u32(len);
    if (r.status != 0) return static_cast<int>(r.status);
    if (!fits(chain, len)) return pdu_rc::short_data;
    std::vector<uint8_t> d(len, 0);
    r.read_bytes(d.data(), len);
    if (r.status != 0) return static_cast<int>(r.status);
    digest.swap(d);
    return 0;
}

int pdu_request_t::encode(msg_db_t* chain, msg_db_t* outband_db) {
    const int rc = encode_fields(chain);
    if (rc != 0) {
        msg_db_t::release(outband_db);
        return rc;
    }
    return link_outband(chain, outband_db);
}

int pdu_request_t::decode(msg_db_t* chain, uint32_t& consumed) {
    const uint32_t before = chain ? msg_db_t::length(chain) : 0;
    const int rc = decode_fields(chain);
    consumed = before - (chain ? msg_db_t::length(chain) : 0);
    return rc;
}

int pdu_request_V2_t::encode_v2_fields(msg_db_t* chain) {
    int rc = encode_fields(chain);
    if (rc != 0) return rc;
    byte_writer_t w(chain);
    w.write_u32(retries);
    return static_cast<int>(w.status);
}

int pdu_request_V2_t::decode_v2_fields(msg_db_t* chain) {
    int rc = decode_fields(chain);
    if (rc != 0) return rc;
    byte_reader_t r(chain);
    r.read_u32(retries);
    return static_cast<int>(r.status);
}

int pdu_request_V2_t::encode(msg_db_t* chain, msg_db_t* outband_db) {
    const int rc = encode_v2_fields(chain);
    if (rc != 0) {
        msg_db_t::release(outband_db);
        return rc;
    }
    return link_outband(chain, outband_db);
}

int pdu_request_V2_t::decode(msg_db_t* chain, uint32_t& consumed) {
    const uint32_t before = chain ? msg_db_t::length(chain) : 0;
    const int rc = decode_v2_fields(chain);
    consumed = before - (chain ? msg_db_t::length(chain) : 0);
    return rc;
}

pdu_request_V3_t::pdu_request_V3_t(tp_pdu_base_t* header) : pdu_request_V2_t(header) { version = 3; }

pdu_request_V3_t::pdu_request_V3_t(tp_pdu_base_t* header, uint32_t rand_value, const uuid_t& id, const uint8_t* d,
                                   uint32_t digest_length, uint32_t channel, uint32_t mode_bits, uint32_t retries_value,
                                   uint16_t rcv, uint16_t snd, uint32_t alive)
    : pdu_request_V2_t(header, rand_value, id, d, digest_length, channel, mode_bits, retries_value, 3),
      rlb_rcv_size(rcv), rlb_snd_size(snd), alive_time(alive), padding(default_padding, 0) {}

uint32_t pdu_request_V3_t::body_size() const {
    return 56 + static_cast<uint32_t>(digest.size()) + static_cast<uint32_t>(padding.size());
}

void pdu_request_V3_t::set_padding(const uint8_t* bytes, uint32_t length) {
    if (bytes && length > 0)
        padding.assign(bytes, bytes + length);
    else
        padding.clear();
}

int pdu_request_V3_t::options_to_padding() {
    if (!header_) return pdu_rc::missing;
    uint8_t buffer[options_capacity];
    const uint32_t n = header_->write_options(buffer, sizeof buffer);
    padding.assign(buffer, buffer + n);
    return 0;
}

int pdu_request_V3_t::padding_to_options() {
    if (!header_) return pdu_rc::missing;
    if (padding.empty()) return pdu_rc::malformed;
    return header_->read_options(padding.data(), static_cast<uint32_t>(padding.size()));
}

int pdu_request_V3_t::encode(msg_db_t* chain, msg_db_t* outband_db) {
    int rc = encode_v2_fields(chain);
    if (rc == 0) {
        byte_writer_t w(chain);
        w.write_u16(rlb_rcv_size).write_u16(rlb_snd_size).write_u32(alive_time);
        w.write_u16(min_version).write_u16(max_version).write_u16(static_cast<uint16_t>(padding.size()));
        if (w.status == 0 && header_->marker_offset != 0) header_->marker_offset += msg_db_t::length(chain);
        w.write_raw(padding.data(), static_cast<uint32_t>(padding.size()));
        rc = static_cast<int>(w.status);
    }
    if (rc != 0) {
        msg_db_t::release(outband_db);
        return rc;
    }
    return link_outband(chain, outband_db);
}

int pdu_request_V3_t::decode(msg_db_t* chain, uint32_t& consumed) {
    const uint32_t before = chain ? msg_db_t::length(chain) : 0;
    int rc = decode_v2_fields(chain);
    if (rc == 0) {
        byte_reader_t r(chain);
        uint16_t p = 0;
        r.read_u16(rlb_rcv_size).read_u16(rlb_snd_size).read_u32(alive_time);
        r.read_u16(min_version).read_u16(max_version).read_u16(p);
        if (r.status == 0 && !fits(chain, p)) r.status = pdu_rc::short_data;
        if (r.status == 0) {
            std::vector<uint8_t> pad(p, 0);
            r.read_bytes(pad.data(), p);
            if (r.status == 0) padding.swap(pad);
        }
        rc = static_cast<int>(r.status);
    }
    consumed = before - (chain ? msg_db_t::length(chain) : 0);
    return rc;
}

std::unique_ptr<pdu_request_t> make_request_for_decoding(tp_pdu_base_t* header, uint16_t version) {
    switch (version) {
    case 1: return std::make_unique<pdu_request_t>(header);
    case 2: return std::make_unique<pdu_request_V2_t>(header);
    case 3: return std::make_unique<pdu_request_V3_t>(header);
    default: return nullptr;
    }
}

// ---------------------------------------------------------------- responses

pdu_response_t::pdu_response_t(tp_pdu_base_t* header) : header_(header) {
    if (header_) header_->reset();
}

pdu_response_t::pdu_response_t(tp_pdu_base_t* header, uint32_t echo_value, const uuid_t& id, uint32_t channel,
                               uint16_t ver)
    : version(ver), uid(id), channel_id(channel), echo(echo_value), header_(header) {
    if (header_) header_->reset();
}

pdu_response_t::~pdu_response_t() = default;

int pdu_response_t::encode_fields(msg_db_t* chain) {
    if (!header_ || !chain) return pdu_rc::missing;
    int rc = header_->encode(chain);
    if (rc != 0) return rc;
    byte_writer_t w(chain);
    w.write_u16(version).write_uuid(uid).write_u32(channel_id).write_u32(echo).write_u32(result);
    w.write_string(text);
    return static_cast<int>(w.status);
}

int pdu_response_t::decode_fields(msg_db_t* chain) {
    if (!chain) return pdu_rc::missing;
    byte_reader_t r(chain);
    uint32_t len = 0;
    r.read_u16(version).read_uuid(uid).read_u32(channel_id).read_u32(echo).read_u32(result).read_u32(len);
    if (r.status != 0) return static_cast<int>(r.status);
    if (!fits(chain, len)) return pdu_rc::short_data;
    std::string t(len, '\0');
    r.read_bytes(t.data(), len);
    if (r.status != 0) return static_cast<int>(r.status);
    text.swap(t);
    return 0;
}

int pdu_response_t::encode(msg_db_t* chain, uint32_t res, msg_db_t* outband_db) {
    result = res;
    const int rc = encode_fields(chain);
    if (rc != 0) {
        msg_db_t::release(outband_db);
        return rc;
    }
    return link_outband(chain, outband_db);
}

int pdu_response_t::decode(msg_db_t* chain, uint32_t& consumed) {
    const uint32_t before = chain ? msg_db_t::length(chain) : 0;
    const int rc = decode_fields(chain);
    consumed = before - (chain ? msg_db_t::length(chain) : 0);
    return rc;
}

pdu_response_V3_t::pdu_response_V3_t(tp_pdu_base_t* header) : pdu_response_t(header) { version = 3; }

pdu_response_V3_t::pdu_response_V3_t(tp_pdu_base_t* header, uint32_t echo_value, const uuid_t& id, uint32_t channel,
                                     uint16_t ver, uint16_t rcv, uint16_t snd)
    : pdu_response_t(header, echo_value, id, channel, ver), rlb_rcv_size(rcv), rlb_snd_size(snd),
      padding(pdu_request_V3_t::default_padding, 0) {}

void pdu_response_V3_t::set_padding(const uint8_t* bytes, uint32_t length) {
    if (bytes && length > 0)
        padding.assign(bytes, bytes + length);
    else
        padding.clear();
}

int pdu_response_V3_t::options_to_padding() {
    if (!header_) return pdu_rc::missing;
    uint8_t buffer[pdu_request_V3_t::options_capacity];
    const uint32_t n = header_->write_options(buffer, sizeof buffer);
    padding.assign(buffer, buffer + n);
    return 0;
}

int pdu_response_V3_t::padding_to_options() {
    if (!header_) return pdu_rc::missing;
    if (padding.empty()) return pdu_rc::malformed;
    return header_->read_options(padding.data(), static_cast<uint32_t>(padding.size()));
}

int pdu_response_V3_t::encode(msg_db_t* chain, uint32_t res, msg_db_t* outband_db) {
    result = res;
    int rc = encode_fields(chain);
    if (rc == 0) {
        byte_writer_t w(chain);
        w.write_u16(rlb_rcv_size).write_u16(rlb_snd_size).write_u16(static_cast<uint16_t>(padding.size()));
        if (w.status == 0 && header_->marker_offset != 0) header_->marker_offset += msg_db_t::length(chain);
        w.write_raw(padding.data(), static_cast<uint32_t>(padding.size()));
        rc = static_cast<int>(w.status);
    }
    if (rc != 0) {
        msg_db_t::release(outband_db);
        return rc;
    }
    return link_outband(chain, outband_db);
}

int pdu_response_V3_t::decode(msg_db_t* chain, uint32_t& consumed) {
    const uint32_t before = chain ? msg_db_t::length(chain) : 0;
    int rc = decode_fields(chain);
    if (rc == 0) {
        byte_reader_t r(chain);
        uint16_t p = 0;
        r.read_u16(rlb_rcv_size).read_u16(rlb_snd_size).read_u16(p);
        if (r.status == 0 && !fits(chain, p)) r.status = pdu_rc::short_data;
        if (r.status == 0) {
            std::vector<uint8_t> pad(p, 0);
            r.read_bytes(pad.data(), p);
            if (r.status == 0) padding.swap(pad);
        }
        rc = static_cast<int>(r.status);
    }
    consumed = before - (chain ? msg_db_t::length(chain) : 0);
    return rc;
}

}  // namespace kpl
