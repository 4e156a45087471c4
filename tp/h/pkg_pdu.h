// Packet-protocol PDUs: the two header forms with their header options, the
// extension block (flag bytes, option list, padding) and its varints, the
// keep-alive, close and data bodies, the checksum prefix and the data
// sequence statistics of a receiving socket.
//
// Every codec writes at the write positions of a byte chain (walking on to
// the next node when one is full) and reads from its read positions. Wire
// integers are big-endian; varints carry 7 bits a byte, least significant
// group first.
//
// Results: 0 success; 2 a needed chain or data area is missing; 5 not found;
// 11 no room left (encoding) or fewer bytes than the field needs (decoding);
// 12 a locked node; 999 malformed, or a fixed field that could not be coded.
//
// PDU objects are built, coded and dropped on the thread that owns their
// socket; they are not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/platform/util/h/uuid.h"

namespace kpl {

struct msg_db_t;

namespace pdu_rc {
constexpr int ok = 0;
constexpr int missing = 2;
constexpr int not_found = 5;
constexpr int short_data = 11;
constexpr int locked = 12;
constexpr int malformed = 999;
}  // namespace pdu_rc

namespace pdu_type {
constexpr uint8_t connect_request = 1;
constexpr uint8_t connect_response = 2;
constexpr uint8_t keepalive = 3;
constexpr uint8_t keepalive_response = 4;
constexpr uint8_t data = 5;
constexpr uint8_t no_operation = 6;
constexpr uint8_t close = 7;
}  // namespace pdu_type

// The option type of the 64-byte authentication slot, in both option formats.
constexpr uint32_t pdu_auth_option = 5;
constexpr uint32_t pdu_auth_slot_size = 64;

// ---------------------------------------------------------------- varints

uint32_t varint_size(uint32_t v);
// 11 or 12 when the chain refuses the bytes; 2 without a chain.
int write_varint(uint32_t v, msg_db_t* chain);
// The read's failure code, or 999 when a sixth byte would be needed. Bits
// beyond the 32nd are dropped.
int read_varint(msg_db_t* chain, uint32_t& out);

// ---------------------------------------------------------------- padding

class tp_pdu_padding_t {
public:
    static constexpr uint32_t max_length = 65535;

    // 999 when `length` is above 65535 or bytes are already held; otherwise
    // keeps a copy of `bytes`, or `length` zero bytes when none are given.
    int set(uint32_t length, const uint8_t* bytes);
    uint32_t encoded_size() const;
    int encode(msg_db_t* chain) const;
    // 999 when the declared length is above 65535, 11 when fewer bytes follow.
    int decode(msg_db_t* chain);
    void clear();
    // 999 when n exceeds the length.
    int shrink(uint32_t n);

    uint32_t length() const { return length_; }
    bool has_bytes() const { return has_bytes_; }
    const uint8_t* data() const { return has_bytes_ ? bytes_.data() : nullptr; }
    uint8_t* data() { return has_bytes_ ? bytes_.data() : nullptr; }

private:
    uint32_t length_ = 0;
    bool has_bytes_ = false;
    std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------- extension block

class tp_pdu_extension_t {
public:
    static constexpr uint32_t max_flags = 16;
    static constexpr uint32_t max_options = 512;
    static constexpr uint32_t max_option_length = 65535;
    static constexpr uint8_t flag_options = 0x01;
    static constexpr uint8_t flag_padding = 0x02;
    static constexpr uint8_t flag_more = 0x80;

    struct option_t {
        uint32_t type = 0;
        std::vector<uint8_t> data;
    };

    // The bytes `encode` will write (1 for a block without flag bytes).
    uint32_t encoded_size() const;
    // Writes the block; a block without flag bytes gains the flag byte 0.
    // Records `marker_offset` (bytes in the chain so far) where the data of
    // an option of type 5 begins.
    int encode(msg_db_t* chain);
    // Reads a block, appending to the flags already held. The declared
    // option and padding lengths are checked against the bytes left before
    // anything is allocated.
    int decode(msg_db_t* chain);
    void clear();

    int get_flag(uint32_t i, uint8_t& out) const;
    uint32_t flag_count() const { return static_cast<uint32_t>(flags_.size()); }
    int append_flag(uint8_t byte);
    int set_flag(uint32_t i, uint8_t byte);
    void enable_padding();

    // 2 for missing data with a length, or data above 65535 bytes; 999 when
    // 512 options are held.
    int add_option(uint32_t type, const uint8_t* data, uint32_t length);
    // The first option whose type equals the low 8 bits of `type`, or null.
    const option_t* find_option(uint32_t type) const;
    // The option's data length, or 5 when absent.
    int option_length(uint32_t type, uint32_t& out) const;
    uint32_t option_count() const { return static_cast<uint32_t>(options_.size()); }
    const option_t& option(uint32_t i) const { return options_[i]; }

    int set_padding(uint32_t length, const uint8_t* bytes) { return padding_.set(length, bytes); }
    tp_pdu_padding_t& padding() { return padding_; }
    const tp_pdu_padding_t& padding() const { return padding_; }

    uint32_t marker_offset = 0;
    uint32_t marker_remaining = 0;
    bool marker_seen = false;

private:
    std::vector<uint8_t> flags_;
    std::vector<option_t> options_;
    tp_pdu_padding_t padding_;
};

// ---------------------------------------------------------------- headers

// One header option of the version-3 connect PDUs: type, length (0..255) and data.
struct pdu_header_option_t {
    uint8_t type = 0;
    uint8_t length = 0;
    uint8_t data[512] = {};
};

// The datagram header form (the type byte alone, the body runs to the end of
// the datagram), and the header options that the version-3 connect PDUs
// carry in their padding.
class tp_pdu_base_t {
public:
    virtual ~tp_pdu_base_t() = default;

    virtual int encode(msg_db_t* chain);
    virtual int decode(msg_db_t* chain);
    virtual bool has_header(uint32_t available) const { return available >= 1; }
    virtual bool has_body(uint32_t /*available*/) const { return true; }
    virtual uint32_t body_length(const msg_db_t* chain) const;
    virtual uint32_t header_size() const { return 1; }
    virtual void set(uint8_t type, uint16_t /*length*/) { type_ = type; }

    // Writes flag bytes, option count and options into `buffer`; answers the
    // number of bytes written (whatever fitted). An option of type 5 records
    // in `marker_offset` where its data begins.
    uint32_t write_options(uint8_t* buffer, uint32_t capacity);
    // Reads header options back; 0, 11 when the block is short. An option of
    // type 5 records the unread bytes at its data in `marker_remaining`.
    int read_options(const uint8_t* buffer, uint32_t length);

    uint8_t get_type() const { return type_; }
    void reset();
    bool find_option(uint8_t type, pdu_header_option_t& out) const;
    uint32_t option_count() const { return static_cast<uint32_t>(options_.size()); }
    bool get_flag(uint32_t i, uint8_t& out) const;
    void append_flag(uint8_t byte);
    void set_flag_byte(uint32_t i, uint8_t byte);
    // Keeps the flag bytes a chain linked by bit 7; 999 when byte i-1 cannot
    // take the link.
    int set_flag(uint32_t i, uint8_t bits);
    void add_option(const pdu_header_option_t& entry);
    uint32_t flag_count() const { return static_cast<uint32_t>(flags_.size()); }

    uint32_t marker_offset = 0;
    uint32_t marker_remaining = 0;
    bool marker_seen = false;

protected:
    uint8_t type_ = 0;
    std::vector<uint8_t> flags_;
    std::vector<pdu_header_option_t> options_;
};

// The byte-stream header form: type byte, then the 16-bit body length.
class pdu_with_length_t : public tp_pdu_base_t {
public:
    int encode(msg_db_t* chain) override;
    int decode(msg_db_t* chain) override;
    bool has_header(uint32_t available) const override { return available > 2; }
    bool has_body(uint32_t available) const override { return available >= length_; }
    uint32_t body_length(const msg_db_t* /*chain*/) const override { return length_; }
    uint32_t header_size() const override { return 3; }
    void set(uint8_t type, uint16_t length) override {
        type_ = type;
        length_ = length;
    }
    uint16_t length() const { return length_; }

private:
    uint16_t length_ = 0;
};

// The first two body bytes as a big-endian number without consuming them
// (the version of a connect request): 0 when fewer are present, 2 without a chain.
int peek_body_u16(const msg_db_t* chain, uint16_t& out);
// The big-endian number at body offset 8 (a keep-alive's channel id) when
// the body holds at least 12 bytes, else 0.
uint32_t peek_keepalive_channel(const msg_db_t* chain);

// ---------------------------------------------------------------- bodies

// Keep-alive (type 3): sequence, timestamp, channel id, and an extension
// block in the extended variant.
class pdu_keepalive_t {
public:
    pdu_keepalive_t(tp_pdu_base_t* header, bool extended);
    virtual ~pdu_keepalive_t() = default;

    // Sets the header to this PDU's type and body length and writes it, then
    // the body. A header failure is returned as is, a field failure as 999.
    int encode(msg_db_t* chain, uint32_t timestamp, uint32_t sequence, uint32_t channel_id);
    // Reads the body (the header is already consumed); 999 on a short read.
    int decode(msg_db_t* chain);
    uint32_t body_length() const;
    virtual uint8_t type() const { return pdu_type::keepalive; }

    tp_pdu_extension_t* extension() { return extension_.get(); }

    uint32_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t channel_id = 0;

protected:
    tp_pdu_base_t* header_;
    std::unique_ptr<tp_pdu_extension_t> extension_;
};

class pdu_keepalive_ext_t : public pdu_keepalive_t {
public:
    explicit pdu_keepalive_ext_t(tp_pdu_base_t* header) : pdu_keepalive_t(header, true) {}
};

// Keep-alive response (type 4): repeats the sequence and timestamp of the
// keep-alive it answers.
class pdu_keepalive_resp_t : public pdu_keepalive_t {
public:
    pdu_keepalive_resp_t(tp_pdu_base_t* header, bool extended = false) : pdu_keepalive_t(header, extended) {}
    pdu_keepalive_resp_t(tp_pdu_base_t* header, const pdu_keepalive_t& received, bool extended = false);
    uint8_t type() const override { return pdu_type::keepalive_response; }
    // The answer: the received sequence and timestamp, the responder's channel id.
    int encode_answer(msg_db_t* chain, uint32_t own_channel_id) {
        return encode(chain, timestamp, sequence, own_channel_id);
    }
};

class pdu_keepalive_resp_ext_t : public pdu_keepalive_resp_t {
public:
    explicit pdu_keepalive_resp_ext_t(tp_pdu_base_t* header) : pdu_keepalive_resp_t(header, true) {}
    pdu_keepalive_resp_ext_t(tp_pdu_base_t* header, const pdu_keepalive_t& received)
        : pdu_keepalive_resp_t(header, received, true) {}
};

// Close (type 7): the reason; the extended variant adds the sender's channel
// id and an extension block. The socket writes the header itself.
class pdu_close_t {
public:
    explicit pdu_close_t(tp_pdu_base_t* header) : header_(header) {}
    pdu_close_t(tp_pdu_base_t* header, uint32_t channel_id);
    int encode(msg_db_t* chain, uint32_t reason);
    int decode(msg_db_t* chain);
    uint32_t body_length() const;
    tp_pdu_extension_t* extension() { return extension_.get(); }
    tp_pdu_base_t* header() const { return header_; }

    uint32_t reason = 0;
    uint32_t channel_id = 0;

private:
    tp_pdu_base_t* header_;
    std::unique_ptr<tp_pdu_extension_t> extension_;
};

class pdu_close_ext_t : public pdu_close_t {
public:
    pdu_close_ext_t(tp_pdu_base_t* header, uint32_t channel_id) : pdu_close_t(header, channel_id) {}
};

// The fields in front of a data payload in extension mode: 16-bit sequence,
// channel id, extension block. The caller sets the header's type and body
// length (payload included) before `encode`.
class pdu_data_header_t {
public:
    explicit pdu_data_header_t(tp_pdu_base_t* header = nullptr) : header_(header) {}
    void set_header(tp_pdu_base_t* header) { header_ = header; }
    int encode(msg_db_t* chain, uint16_t sequence, uint32_t channel_id);
    int decode(msg_db_t* chain);
    uint32_t body_length() const { return 6 + extension_.encoded_size(); }
    tp_pdu_extension_t& extension() { return extension_; }

    uint16_t sequence = 0;
    uint32_t channel_id = 0;

private:
    tp_pdu_base_t* header_;
    tp_pdu_extension_t extension_;
};

// ---------------------------------------------------------------- checksum prefix

// The seed of a connection: its channel id run through the CRC steps over
// the 36 characters of the identifier text.
uint32_t checksum_seed(uint32_t channel_id, const uuid_t& uid);
// The prefix of a PDU: CRC of its first 16 bytes (all when shorter) from
// `seed`, without inversions, with the low 4 bits of the first byte (the
// flags) cleared. Big-endian on the wire.
uint32_t checksum_prefix(uint32_t seed, const uint8_t* pdu, uint32_t length);
// The same over the readable bytes of a chain.
uint32_t checksum_prefix(uint32_t seed, const msg_db_t* pdu);
// Writes the 4 prefix bytes of the PDU in `pdu` to `chain`.
int write_checksum_prefix(msg_db_t* chain, uint32_t seed, const msg_db_t* pdu);
// Consumes a received prefix and the filler its flag bit 3 announces (a
// length byte L, then L + 1 bytes); `prefix` gets the value with the flag
// bits cleared. 11 when the prefix or the filler is short.
int read_checksum_prefix(msg_db_t* chain, uint32_t& prefix);

// ---------------------------------------------------------------- sequence statistics

// Sequence numbers of the data PDUs that a socket received in extension mode.
struct seq_stat_t {
    uint16_t lowest = 0;
    uint16_t highest = 0;
    uint32_t received = 0;
    uint32_t out_of_order = 0;
    uint32_t max_gap = 0;
    bool fresh = true;

    void add(uint16_t s);
    // 255 before anything was received; else the percentage missing from
    // the span lowest..highest.
    uint32_t loss_percent() const;
    void reset() { *this = seq_stat_t{}; }
    void restart();
};

// True when a is newer than b: (a − b) mod 65536 lies in 1..32767.
inline bool seq16_newer(uint16_t a, uint16_t b) {
    const uint16_t d = static_cast<uint16_t>(a - b);
    return d >= 1 && d <= 32767;
}

}  // namespace kpl
