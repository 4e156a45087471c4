// Big-endian cursors over byte chains with a sticky status: the first
// failure is kept and every later operation on the same cursor does nothing,
// so a whole message is encoded or decoded and the status tested once.
// Status: 0 ok, 2 no source bytes, 11 too little room / too few bytes,
// 12 a write-locked (writer) or read-locked (reader) node.
//
// Also the tunnel request, the first message of a connection through a
// tunnel endpoint: 0x43, u32 0, u32 L, L bytes of target text, u32 N,
// N × u32 values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/h/uuid.h"

namespace kpl {

struct msg_db_t;

class byte_writer_t {
public:
    explicit byte_writer_t(msg_db_t* chain) : chain(chain) {}

    byte_writer_t& write_u8(uint8_t v);
    byte_writer_t& write_u16(uint16_t v);
    byte_writer_t& write_u32(uint32_t v);
    byte_writer_t& write_u64(uint64_t v);
    byte_writer_t& write_u64_pair(uint64_t hi, uint64_t lo);
    byte_writer_t& write_uuid(const uuid_t& id) { return write_u64_pair(id.first, id.second); }
    // u32 length, then the bytes (nothing more for an empty text).
    byte_writer_t& write_string(const std::string& s);
    // u32 n, then n bytes; status 2 for null bytes with n > 0.
    byte_writer_t& write_bytes(const void* p, uint32_t n);
    // n bytes without a length; status 2 for null bytes with n > 0.
    byte_writer_t& write_raw(const void* p, uint32_t n);
    // Names used by the packet-protocol layers.
    byte_writer_t& put_u8(uint8_t v) { return write_u8(v); }
    byte_writer_t& put_u16(uint16_t v) { return write_u16(v); }

    msg_db_t* chain;
    uint32_t status = 0;
};
using block_writer_t = byte_writer_t;

class byte_reader_t {
public:
    explicit byte_reader_t(msg_db_t* chain) : chain(chain) {}

    byte_reader_t& read_u8(uint8_t& out);
    byte_reader_t& read_u16(uint16_t& out);
    byte_reader_t& read_u32(uint32_t& out);
    byte_reader_t& read_u64(uint64_t& out);
    byte_reader_t& read_u64_pair(uint64_t& hi, uint64_t& lo);
    byte_reader_t& read_uuid(uuid_t& id) { return read_u64_pair(id.first, id.second); }
    byte_reader_t& read_bytes(void* dst, uint32_t n);
    byte_reader_t& read_string(std::string& s);

    msg_db_t* chain;
    uint32_t status = 0;
};

void store_u64_be(uint64_t v, uint8_t out[8]);
void load_u64_swapped(const uint8_t in[8], uint8_t out[8]);
// Free room of a chain: for each node, block end minus write position.
uint32_t chain_room(const msg_db_t* chain);

// Appends 0x43; always 0.
int tunnel_request_begin(msg_db_t* chain);
// 3 without room for L + 4N + 8 bytes or when writing fails, else 0.
int tunnel_request_write(msg_db_t* chain, const std::string& target, const std::vector<uint32_t>& values);
// Reads what follows the first byte; 507 when a value cannot be read.
int tunnel_request_read(msg_db_t* chain, std::string& target, std::vector<uint32_t>& values);

}  // namespace kpl
