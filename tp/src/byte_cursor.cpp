/*
 * Writes and reads big-endian integers and length-prefixed data on message chains, and builds and
 * parses the tunnel request from them. The writer and the reader each keep a status that stays at
 * the first failure, so calls can be strung together and checked once at the end. Writes pass
 * through write_raw() and reads through read_bytes(), where that status is tested and updated.
 */
#include "tp/h/byte_cursor.h"
#include "common/platform/util/h/result.h"

#include <cstring>

#include "common/platform/util/h/msg_db.h"

namespace kpl {

namespace {

// Fills the free space of one node after another: 8 bytes into nodes with 3 and 10 free go in as 3
// and 5. Bytes already copied stay in place when the chain runs out or a locked node is met.
uint32_t append_bytes(msg_db_t* chain, const uint8_t* p, uint32_t n) {
    for (msg_db_t* node = chain; node && n > 0; node = node->next) {
        if (node->flags & msg_db_t::flag_write_locked) return rc::wrong_state;
        const uint32_t room = node->free_space();
        const uint32_t take = room < n ? room : n;
        if (take > 0) {
            std::memcpy(node->write_pos, p, take);
            node->write_pos += take;
            p += take;
            n -= take;
        }
    }
    return n > 0 ? 11 : 0;
}

// Shifting makes the result independent of the host's byte order: 0x1234 as 16 bits gives 0x12 by
// a shift of 8, then 0x34 by a shift of 0.
template <class T>
void put_be(uint8_t* out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
T get_be(const uint8_t* in) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | in[i]);
    return v;
}

}  // namespace

// Counts space in write-locked nodes too, so enough room does not by itself mean that
// append_bytes() will succeed. A null chain has none.
uint32_t chain_room(const msg_db_t* chain) {
    uint32_t room = 0;
    for (const msg_db_t* n = chain; n; n = n->next) room += n->free_space();
    return room;
}

void store_u64_be(uint64_t v, uint8_t out[8]) { put_be(out, v); }

// The buffers must be different: reversing in place would overwrite the first bytes before they
// are copied to the end.
void load_u64_swapped(const uint8_t in[8], uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = in[7 - i];
}

// ---------------------------------------------------------------- writer

byte_writer_t& byte_writer_t::write_raw(const void* p, uint32_t n) {
    // After a failure later writes do nothing. The length is tested before the pointer, so a null
    // pointer with length 0 is accepted.
    if (status != 0 || n == 0) return *this;
    if (!p) {
        status = 2;
        return *this;
    }
    status = append_bytes(chain, static_cast<const uint8_t*>(p), n);
    return *this;
}

byte_writer_t& byte_writer_t::write_u8(uint8_t v) { return write_raw(&v, 1); }

byte_writer_t& byte_writer_t::write_u16(uint16_t v) {
    uint8_t b[2];
    put_be(b, v);
    return write_raw(b, 2);
}

byte_writer_t& byte_writer_t::write_u32(uint32_t v) {
    uint8_t b[4];
    put_be(b, v);
    return write_raw(b, 4);
}

byte_writer_t& byte_writer_t::write_u64(uint64_t v) {
    uint8_t b[8];
    put_be(b, v);
    return write_raw(b, 8);
}

byte_writer_t& byte_writer_t::write_u64_pair(uint64_t hi, uint64_t lo) { return write_u64(hi).write_u64(lo); }

// The length comes first and no terminator follows: "abc" becomes 00 00 00 03 61 62 63, and an
// empty string is just four zero bytes.
byte_writer_t& byte_writer_t::write_string(const std::string& s) {
    write_u32(static_cast<uint32_t>(s.size()));
    return write_raw(s.data(), static_cast<uint32_t>(s.size()));
}

byte_writer_t& byte_writer_t::write_bytes(const void* p, uint32_t n) {
    if (status != 0) return *this;
    // Tested before the length is written; write_raw() would notice the null pointer too late,
    // with a prefix already in the chain.
    if (!p && n > 0) {
        status = 2;
        return *this;
    }
    write_u32(n);
    return write_raw(p, n);
}

// ---------------------------------------------------------------- reader

byte_reader_t& byte_reader_t::read_bytes(void* dst, uint32_t n) {
    if (status != 0 || n == 0) return *this;
    if (!chain) {
        status = 11;
        return *this;
    }
    status = static_cast<uint32_t>(msg_db_t::read(chain, dst, n, nullptr, true));
    return *this;
}

byte_reader_t& byte_reader_t::read_u8(uint8_t& out) { return read_bytes(&out, 1); }

byte_reader_t& byte_reader_t::read_u16(uint16_t& out) {
    // The zeroed buffer means that a read skipped after an earlier failure sets out to 0, so
    // callers must look at status to tell it from a real 0.
    uint8_t b[2] = {};
    read_bytes(b, 2);
    out = get_be<uint16_t>(b);
    return *this;
}

byte_reader_t& byte_reader_t::read_u32(uint32_t& out) {
    uint8_t b[4] = {};
    read_bytes(b, 4);
    out = get_be<uint32_t>(b);
    return *this;
}

byte_reader_t& byte_reader_t::read_u64(uint64_t& out) {
    uint8_t b[8] = {};
    read_bytes(b, 8);
    out = get_be<uint64_t>(b);
    return *this;
}

byte_reader_t& byte_reader_t::read_u64_pair(uint64_t& hi, uint64_t& lo) { return read_u64(hi).read_u64(lo); }

byte_reader_t& byte_reader_t::read_string(std::string& s) {
    uint32_t len = 0;
    read_u32(len);
    if (status != 0 || len == 0) return *this;
    // The length comes from the data, so it is compared with what the chain holds before that much
    // memory is allocated.
    if (msg_db_t::length(chain) < len) {
        status = 11;
        return *this;
    }
    std::string tmp(len, '\0');
    read_bytes(tmp.data(), len);
    // The target changes only after a complete read.
    if (status == 0) s.swap(tmp);
    return *this;
}

// -------------------------------------------------------- tunnel request

int tunnel_request_begin(msg_db_t* chain) {
    // tunnel_request_read() does not expect this leading byte, so a receiver has to consume it
    // first.
    byte_writer_t(chain).write_u8(0x43);
    return 0;
}

int tunnel_request_write(msg_db_t* chain, const std::string& target, const std::vector<uint32_t>& values) {
    const uint64_t need = target.size() + 4ull * values.size() + 8;
    if (chain_room(chain) < need) return rc::full;
    byte_writer_t w(chain);
    // The layout is a zero word, the length-prefixed target, the number of values and then the
    // values, which tunnel_request_read() takes in the same order.
    w.write_u32(0).write_string(target).write_u32(static_cast<uint32_t>(values.size()));
    for (uint32_t v : values) w.write_u32(v);
    return w.status != 0 ? 3 : 0;
}

int tunnel_request_read(msg_db_t* chain, std::string& target, std::vector<uint32_t>& values) {
    byte_reader_t r(chain);
    uint32_t zero = 0, n = 0;
    r.read_u32(zero).read_string(target).read_u32(n);
    if (r.status != 0) return 0;
    // Values are appended to whatever the vector holds. It grows as words are read instead of
    // being sized from n, so an inflated count ends in 507 when the data runs out, with the values
    // read so far kept.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        r.read_u32(v);
        if (r.status != 0) return 507;
        values.push_back(v);
    }
    return 0;
}

}  // namespace kpl
