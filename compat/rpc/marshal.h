// Little-endian marshalling of call payloads. The writer appends; the reader
// checks every length against what is left before it reads, and once a read
// failed it stays failed (ok() false) and answers zeros and empty values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace compat::rpc {

class marshal_writer {
public:
    explicit marshal_writer(std::vector<uint8_t>& out) : out_(out) {}
    void put_u8(uint8_t v) { out_.push_back(v); }
    void put_u16(uint16_t v);
    void put_u32(uint32_t v);
    void put_u64(uint64_t v);
    void put_i32(int32_t v) { put_u32(static_cast<uint32_t>(v)); }
    void put_bytes(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    // A u32 count followed by the bytes.
    void put_counted_bytes(std::span<const uint8_t> bytes);
    // A nullable byte array: u8 present flag, then (when present) a counted array.
    void put_unique_bytes(const uint8_t* data, uint32_t length);
    // A u32 count of UTF-16 code units, then the units.
    void put_u16string(std::u16string_view text);

private:
    std::vector<uint8_t>& out_;
};

class marshal_reader {
public:
    explicit marshal_reader(std::span<const uint8_t> in) : in_(in) {}
    uint8_t get_u8();
    uint16_t get_u16();
    uint32_t get_u32();
    uint64_t get_u64();
    int32_t get_i32() { return static_cast<int32_t>(get_u32()); }
    // `count` bytes, or an empty span (and failed) when fewer are left.
    std::span<const uint8_t> get_bytes(std::size_t count);
    std::span<const uint8_t> get_counted_bytes();
    // A nullable array: `present` tells whether it was given.
    std::span<const uint8_t> get_unique_bytes(bool& present);
    std::u16string get_u16string();

    bool ok() const { return ok_; }
    std::size_t remaining() const { return in_.size() - pos_; }
    // True when everything was read and nothing failed.
    bool finished() const { return ok_ && pos_ == in_.size(); }

private:
    bool need(std::size_t n);

    std::span<const uint8_t> in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace compat::rpc
