// The packets of the reliable datagram layer, each carried whole as the
// payload of one packet-protocol data PDU:
//   ACK  0x0A, then an acknowledgement block;
//   DATA 0x0D (or 0x52 for a retransmission with complemented payload),
//        [u16 timestamp], u16 seq, an acknowledgement block, the payload.
// Acknowledgement block: u8 count (even), count × u16 values taken as
// inclusive circular pairs (first, last); the extended form adds, when count
// is above 0, a reserved pair of u16, and always a packet-protocol extension
// block. Integers big-endian.
//
// These objects only code packets; they are created and used on the
// connection's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "tp/h/pkg_pdu.h"

namespace kpl {

struct msg_db_t;

namespace rlb_type {
constexpr uint8_t ack = 0x0A;
constexpr uint8_t data = 0x0D;
constexpr uint8_t data_complemented = 0x52;
}  // namespace rlb_type

namespace rlb_rc {
constexpr int ok = 0;
constexpr int full = 3;
constexpr int short_data = 11;
constexpr int bad_block = 15;
constexpr int truncated = 999;
}  // namespace rlb_rc

// Base of every packet object: the type byte written in front of the packet.
class rlb_pkg_t {
public:
    explicit rlb_pkg_t(uint8_t type) : type_(type) {}
    virtual ~rlb_pkg_t() = default;
    rlb_pkg_t(const rlb_pkg_t&) = default;
    rlb_pkg_t& operator=(const rlb_pkg_t&) = default;
    uint8_t type() const { return type_; }

protected:
    uint8_t type_;
};

// An acknowledgement block of at most capacity − 1 values.
class rlb_ack_t : public rlb_pkg_t {
public:
    explicit rlb_ack_t(uint32_t capacity = 256, uint8_t type = rlb_type::ack);

    // Writes count and values; the caller's chain has room for any block.
    virtual int encode(msg_db_t* chain);
    // 15 when the count is odd or not below the capacity (values left
    // unread); 999 when the chain ends before the count or a value.
    virtual int decode(msg_db_t* chain);
    virtual void reset();

    // Appends a pair; 3 (nothing appended) when the block would no longer
    // stay below its capacity.
    int push_range(uint16_t first, uint16_t last);
    // True when a pair of the block covers `seq` in circular order.
    bool acknowledges(uint16_t seq) const;

    uint32_t capacity() const { return capacity_; }
    uint8_t count() const { return count_; }
    uint16_t value(uint32_t i) const { return values_[i]; }
    uint16_t reserved[2] = {0, 0};

protected:
    uint32_t capacity_;
    uint8_t count_ = 0;
    std::vector<uint16_t> values_;
};

// The extended block: capacity 256, the reserved pair and an extension block.
class rlb_ack_ext_t : public rlb_ack_t {
public:
    rlb_ack_ext_t() : rlb_ack_t(256, rlb_type::ack) {}
    int encode(msg_db_t* chain) override;
    int decode(msg_db_t* chain) override;
    void reset() override;
    tp_pdu_extension_t& extension() { return extension_; }

private:
    tp_pdu_extension_t extension_;
};

// The DATA header; its own block (capacity 32) is the piggybacked one.
class rlb_data_t : public rlb_ack_t {
public:
    rlb_data_t() : rlb_ack_t(32, rlb_type::data) {}
    // Writes [timestamp] and seq (not the type byte, not the block); 3 without room.
    virtual int encode_header(msg_db_t* chain, uint16_t seq, bool with_timestamp);
    // After the type byte: [timestamp], seq, then the block. The block's
    // error first, else 15 when the timestamp or seq is missing, else 0 with
    // the chain standing at the payload.
    virtual int decode_data(msg_db_t* chain, uint16_t& timestamp, uint16_t& seq, bool with_timestamp);
    // The block to apply after decode_data.
    virtual rlb_ack_t* ack_part() { return this; }
};

// The DATA header with an extended piggybacked block.
class rlb_data_ext_t : public rlb_data_t {
public:
    void reset() override { ack_.reset(); }
    int decode_data(msg_db_t* chain, uint16_t& timestamp, uint16_t& seq, bool with_timestamp) override;
    rlb_ack_t* ack_part() override { return &ack_; }

private:
    rlb_ack_ext_t ack_;
};

// Consumes the type byte of a received packet; 11 on an empty chain.
int read_rlb_type(msg_db_t* chain, uint8_t& type);

}  // namespace kpl
