// The connect request (type 1) and connect response (type 2) of the packet
// protocol in versions 1 to 3, the request digest, the header-option flag
// values the client places, and the camouflage texts of the FHTTP scheme.
//
// Body layouts (big-endian):
//   request v1: u16 version, u64 uid.first, u64 uid.second, u32 channel id,
//     u32 mode, u32 rand, u32 timestamp, u32 L, L digest bytes;
//   v2 adds u32 retries; v3 adds u16 rlb_rcv_size, u16 rlb_snd_size,
//     u32 alive_time, u16 min_version, u16 max_version, u16 P, P padding;
//   response v1: u16 version, u64 uid halves, u32 channel id, u32 echo,
//     u32 result, u32 text length (0);
//   v3 adds u16 rlb_rcv_size, u16 rlb_snd_size, u16 P, P padding.
// Out-of-band bytes may follow either; they stay in the chain for the caller.
//
// Built, coded and dropped on the socket's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/h/uuid.h"
#include "tp/h/pkg_pdu.h"

namespace kpl {

struct msg_db_t;

// Refusal codes a connect response carries.
namespace connect_result {
constexpr uint32_t accepted = 0;
constexpr uint32_t versions = 506;
constexpr uint32_t digest = 507;
constexpr uint32_t mode = 508;
constexpr uint32_t channel = 513;
}  // namespace connect_result

// SHA-512 over rand (4 bytes little-endian), the identifier halves (8 bytes
// little-endian each, first half first) and mode (4 bytes little-endian).
std::vector<uint8_t> connect_request_digest(uint32_t rand, const uuid_t& uid, uint32_t mode);
// True when `digest` is exactly the 64 bytes the fields give.
bool connect_request_digest_matches(const std::vector<uint8_t>& digest, uint32_t rand, const uuid_t& uid,
                                    uint32_t mode);

// The first header flag byte a client places with key agreement:
// ((security AND 0x2F) OR 0x10) × 2; 0x20 without.
inline uint8_t connect_flag_byte(bool key_agreement, uint8_t security) {
    return key_agreement ? static_cast<uint8_t>(((security & 0x2F) | 0x10) << 1) : 0x20;
}
// The cipher mode a server answers for a requested one: 1 for 1..4, 5 for 5..7, else 0.
inline uint8_t answered_cipher_mode(uint8_t requested) {
    return requested >= 1 && requested <= 4 ? 1 : (requested >= 5 && requested <= 7 ? 5 : 0);
}

// The camouflage texts of the FHTTP scheme: 96 and 92 bytes.
const std::string& camouflage_request_text();
const std::string& camouflage_response_text();

class pdu_request_t {
public:
    // An empty request for decoding.
    explicit pdu_request_t(tp_pdu_base_t* header);
    // A version-1 request; `timestamp` is the tick now.
    pdu_request_t(tp_pdu_base_t* header, uint32_t rand, const uuid_t& uid, const uint8_t* digest,
                  uint32_t digest_length, uint32_t channel_id, uint32_t mode, uint16_t version = 1);
    virtual ~pdu_request_t();

    // Writes the header (type and length as the caller set them) and the
    // body; `outband_db` (owned from here on) is linked to the end. The first
    // failure: 11, 12 or 2.
    virtual int encode(msg_db_t* chain, msg_db_t* outband_db);
    // Reads the body (the header is consumed); `consumed` gets the bytes taken.
    virtual int decode(msg_db_t* chain, uint32_t& consumed);
    virtual uint32_t body_size() const;
    virtual uint16_t get_min_ver() const { return version; }
    virtual uint16_t get_max_ver() const { return version; }
    virtual uint32_t get_retries() const { return 0xFFFFFFFFu; }
    virtual uint32_t padding_length() const { return 0; }
    virtual const uint8_t* padding_data() const { return nullptr; }
    virtual void set_padding(const uint8_t* /*bytes*/, uint32_t /*length*/) {}
    virtual int options_to_padding() { return pdu_rc::malformed; }
    virtual int padding_to_options() { return pdu_rc::malformed; }
    virtual uint32_t marker_offset() const { return 0; }
    virtual uint32_t marker_remaining() const { return 0; }
    virtual bool marker_seen() const { return false; }

    tp_pdu_base_t* header() const { return header_; }
    uint16_t get_ver() const { return version; }
    uint32_t get_channel_id() const { return channel_id; }
    uint32_t get_mode() const { return mode; }
    const std::vector<uint8_t>& get_digest() const { return digest; }
    void get_uid(uuid_t& out) const { out = uid; }

    uint16_t version = 1;
    uuid_t uid;
    uint32_t channel_id = 0;
    uint32_t rand = 0;
    uint32_t timestamp = 0;
    uint32_t mode = 0;
    std::vector<uint8_t> digest;

protected:
    int encode_fields(msg_db_t* chain);
    int decode_fields(msg_db_t* chain);

    tp_pdu_base_t* header_;
};

class pdu_request_V2_t : public pdu_request_t {
public:
    explicit pdu_request_V2_t(tp_pdu_base_t* header) : pdu_request_t(header) { version = 2; }
    pdu_request_V2_t(tp_pdu_base_t* header, uint32_t rand, const uuid_t& uid, const uint8_t* digest,
                     uint32_t digest_length, uint32_t channel_id, uint32_t mode, uint32_t retries,
                     uint16_t version = 2)
        : pdu_request_t(header, rand, uid, digest, digest_length, channel_id, mode, version), retries(retries) {}

    int encode(msg_db_t* chain, msg_db_t* outband_db) override;
    int decode(msg_db_t* chain, uint32_t& consumed) override;
    uint32_t body_size() const override { return pdu_request_t::body_size() + 4; }
    uint32_t get_retries() const override { return retries; }

    uint32_t retries = 0;

protected:
    int encode_v2_fields(msg_db_t* chain);
    int decode_v2_fields(msg_db_t* chain);
};

class pdu_request_V3_t : public pdu_request_V2_t {
public:
    static constexpr uint32_t default_padding = 64;
    static constexpr uint32_t options_capacity = 1024;

    explicit pdu_request_V3_t(tp_pdu_base_t* header);
    pdu_request_V3_t(tp_pdu_base_t* header, uint32_t rand, const uuid_t& uid, const uint8_t* digest,
                     uint32_t digest_length, uint32_t channel_id, uint32_t mode, uint32_t retries,
                     uint16_t rlb_rcv_size, uint16_t rlb_snd_size, uint32_t alive_time);

    int encode(msg_db_t* chain, msg_db_t* outband_db) override;
    int decode(msg_db_t* chain, uint32_t& consumed) override;
    uint32_t body_size() const override;
    uint16_t get_min_ver() const override { return min_version; }
    uint16_t get_max_ver() const override { return max_version; }
    uint32_t padding_length() const override { return static_cast<uint32_t>(padding.size()); }
    const uint8_t* padding_data() const override { return padding.empty() ? nullptr : padding.data(); }
    void set_padding(const uint8_t* bytes, uint32_t length) override;
    int options_to_padding() override;
    int padding_to_options() override;
    uint32_t marker_offset() const override { return header_ ? header_->marker_offset : 0; }
    uint32_t marker_remaining() const override { return header_ ? header_->marker_remaining : 0; }
    bool marker_seen() const override { return header_ && header_->marker_seen; }
    virtual uint16_t get_rlb_rcv_size() const { return rlb_rcv_size; }
    virtual uint16_t get_rlb_snd_size() const { return rlb_snd_size; }
    virtual uint32_t get_alive_time() const { return alive_time; }

    uint16_t rlb_rcv_size = 0;
    uint16_t rlb_snd_size = 0;
    uint32_t alive_time = 0;
    uint16_t min_version = 1;
    uint16_t max_version = 3;
    std::vector<uint8_t> padding;
};

// The request class for a version a server peeked (1, 2, 3), else null.
std::unique_ptr<pdu_request_t> make_request_for_decoding(tp_pdu_base_t* header, uint16_t version);

class pdu_response_t {
public:
    explicit pdu_response_t(tp_pdu_base_t* header);
    pdu_response_t(tp_pdu_base_t* header, uint32_t echo, const uuid_t& uid, uint32_t channel_id, uint16_t version);
    virtual ~pdu_response_t();

    // Stores `result`, writes the header and body; `outband_db` (owned from
    // here on) is linked to the end.
    virtual int encode(msg_db_t* chain, uint32_t result, msg_db_t* outband_db);
    int decode_header(msg_db_t* chain) { return header_ ? header_->decode(chain) : pdu_rc::missing; }
    virtual int decode(msg_db_t* chain, uint32_t& consumed);
    virtual uint32_t body_size() const { return 34; }
    virtual void set_padding(const uint8_t* /*bytes*/, uint32_t /*length*/) {}
    virtual uint32_t padding_length() const { return 0; }
    virtual const uint8_t* padding_data() const { return nullptr; }
    virtual int options_to_padding() { return pdu_rc::malformed; }
    virtual int padding_to_options() { return pdu_rc::malformed; }
    virtual uint32_t marker_offset() const { return 0; }
    virtual uint32_t marker_remaining() const { return 0; }
    virtual bool marker_seen() const { return false; }

    uint16_t get_ver() const { return version; }
    uint32_t get_channel_id() const { return channel_id; }
    void get_uid(uuid_t& out) const { out = uid; }
    tp_pdu_base_t* header() const { return header_; }

    uint16_t version = 1;
    uuid_t uid;
    uint32_t channel_id = 0;
    uint32_t echo = 0;
    uint32_t result = 0;
    std::string text;

protected:
    int encode_fields(msg_db_t* chain);
    int decode_fields(msg_db_t* chain);

    tp_pdu_base_t* header_;
};

class pdu_response_V3_t : public pdu_response_t {
public:
    explicit pdu_response_V3_t(tp_pdu_base_t* header);
    pdu_response_V3_t(tp_pdu_base_t* header, uint32_t echo, const uuid_t& uid, uint32_t channel_id,
                      uint16_t version, uint16_t rlb_rcv_size, uint16_t rlb_snd_size);

    int encode(msg_db_t* chain, uint32_t result, msg_db_t* outband_db) override;
    int decode(msg_db_t* chain, uint32_t& consumed) override;
    uint32_t body_size() const override { return 40 + static_cast<uint32_t>(padding.size()); }
    void set_padding(const uint8_t* bytes, uint32_t length) override;
    uint32_t padding_length() const override { return static_cast<uint32_t>(padding.size()); }
    const uint8_t* padding_data() const override { return padding.empty() ? nullptr : padding.data(); }
    int options_to_padding() override;
    int padding_to_options() override;
    uint32_t marker_offset() const override { return header_ ? header_->marker_offset : 0; }
    uint32_t marker_remaining() const override { return header_ ? header_->marker_remaining : 0; }
    bool marker_seen() const override { return header_ && header_->marker_seen; }
    virtual uint16_t get_rlb_rcv_size() const { return rlb_rcv_size; }
    virtual uint16_t get_rlb_snd_size() const { return rlb_snd_size; }

    uint16_t rlb_rcv_size = 0;
    uint16_t rlb_snd_size = 0;
    std::vector<uint8_t> padding;
};

}  // namespace kpl
