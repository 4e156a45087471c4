/*
 * Encodes and decodes the acknowledgement and data packets of the rlb layer. An acknowledgement
 * block is a count byte followed by 16-bit values in pairs, each pair being the first and last
 * number of a range. A data packet puts an optional time stamp and its own number before such a
 * block, and the extended forms add two reserved words and an extension. The caller handles the
 * type byte separately, through read_rlb_type(), before it decodes the rest.
 */
#include "tp/h/rlb_packets.h"

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/byte_cursor.h"

namespace kpl {

rlb_ack_t::rlb_ack_t(uint32_t capacity, uint8_t type) : rlb_pkg_t(type), capacity_(capacity), values_(capacity, 0) {}

int rlb_ack_t::encode(msg_db_t* chain) {
    byte_writer_t w(chain);
    w.write_u8(count_);
    for (uint32_t i = 0; i < count_; ++i) w.write_u16(values_[i]);
    return 0;
}

int rlb_ack_t::decode(msg_db_t* chain) {
    byte_reader_t r(chain);
    uint8_t n = 0;
    r.read_u8(n);
    if (r.status != 0) return rlb_rc::truncated;
    // Values come in pairs, so an odd count is refused. count_ still has its old value at this
    // point, whereas a failure in the loop below sets it to 0.
    if (n >= capacity_ || (n & 1) != 0) return rlb_rc::bad_block;
    for (uint32_t i = 0; i < n; ++i) {
        r.read_u16(values_[i]);
        if (r.status != 0) {
            count_ = 0;
            return rlb_rc::truncated;
        }
    }
    count_ = n;
    return 0;
}

void rlb_ack_t::reset() {
    count_ = 0;
    reserved[0] = reserved[1] = 0;
}

int rlb_ack_t::push_range(uint16_t first, uint16_t last) {
    // The count byte must stay below the capacity (and below 256).
    if (uint32_t{count_} + 2 >= capacity_) return rlb_rc::full;
    // With a capacity of 256 the last pair goes in at count 252 and makes it 254, so such a block
    // holds at most 127 ranges.
    values_[count_] = first;
    values_[count_ + 1] = last;
    count_ = static_cast<uint8_t>(count_ + 2);
    return 0;
}

bool rlb_ack_t::acknowledges(uint16_t seq) const {
    for (uint32_t i = 0; i + 1 < count_; i += 2) {
        // Both differences are taken modulo 65536, so a range may cross the wrap. For 65534 to 1
        // the span is 3: number 0 lies 2 from the start and is covered, number 5 lies 7 from it
        // and is not.
        const uint16_t span = static_cast<uint16_t>(values_[i + 1] - values_[i]);
        if (static_cast<uint16_t>(seq - values_[i]) <= span) return true;
    }
    return false;
}

int rlb_ack_ext_t::encode(msg_db_t* chain) {
    rlb_ack_t::encode(chain);
    if (count_ > 0) {
        byte_writer_t w(chain);
        w.write_u16(reserved[0]).write_u16(reserved[1]);
    }
    return extension_.encode(chain);
}

int rlb_ack_ext_t::decode(msg_db_t* chain) {
    const int rc = rlb_ack_t::decode(chain);
    if (rc != 0) return rc;
    // encode() writes the reserved words only for a block with values. Reading them after an empty
    // block would eat into the extension.
    if (count_ > 0) {
        byte_reader_t r(chain);
        r.read_u16(reserved[0]).read_u16(reserved[1]);
        if (r.status != 0) return rlb_rc::truncated;
    }
    extension_.clear();
    return extension_.decode(chain);
}

void rlb_ack_ext_t::reset() {
    rlb_ack_t::reset();
    extension_.clear();
}

int rlb_data_t::encode_header(msg_db_t* chain, uint16_t seq, bool with_timestamp) {
    byte_writer_t w(chain);
    if (with_timestamp) w.write_u16(static_cast<uint16_t>(get_ticks()));
    w.write_u16(seq);
    return w.status == 0 ? 0 : rlb_rc::full;
}

namespace {

int decode_data_with(rlb_ack_t& block, msg_db_t* chain, uint16_t& timestamp, uint16_t& seq, bool with_timestamp) {
    byte_reader_t r(chain);
    if (with_timestamp) r.read_u16(timestamp);
    r.read_u16(seq);
    const bool fields_ok = r.status == 0;
    // The block is decoded even if the fields before it could not be read, and its error code
    // takes precedence over theirs.
    const int rc = block.decode(chain);
    if (rc != 0) return rc;
    return fields_ok ? 0 : rlb_rc::bad_block;
}

}  // namespace

int rlb_data_t::decode_data(msg_db_t* chain, uint16_t& timestamp, uint16_t& seq, bool with_timestamp) {
    return decode_data_with(*this, chain, timestamp, seq, with_timestamp);
}

int rlb_data_ext_t::decode_data(msg_db_t* chain, uint16_t& timestamp, uint16_t& seq, bool with_timestamp) {
    return decode_data_with(ack_, chain, timestamp, seq, with_timestamp);
}

int read_rlb_type(msg_db_t* chain, uint8_t& type) {
    if (!chain || msg_db_t::length(chain) == 0) return rlb_rc::short_data;
    // The read has to move past the type byte, because the decoders start at the byte after it.
    return msg_db_t::read(chain, &type, 1, nullptr, true);
}

}  // namespace kpl
