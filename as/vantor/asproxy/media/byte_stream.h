// ByteStream: integers and floating-point values read and written at a
// moving position in a caller's buffer, in network byte order unless told
// that the buffer is in the host's order. It owns nothing and checks no
// bounds: the caller guarantees that the buffer holds every byte it reads or
// writes (the cursor decoder checks each record's length first).
#pragma once

#include <cstdint>

class ByteStream {
public:
    explicit ByteStream(uint8_t* buffer) : buffer_(buffer) {}
    explicit ByteStream(const uint8_t* buffer) : buffer_(const_cast<uint8_t*>(buffer)) {}

    void SetNativeOrder(bool native) { native_ = native; }
    uint32_t Position() const { return position_; }
    // Sets the position and answers the previous one.
    uint32_t Seek(uint32_t position);
    ByteStream& Write(const void* source, uint32_t length);
    ByteStream& Read(void* destination, uint32_t length);
    // Reverses `length` bytes in place unless the stream is in native order.
    ByteStream& Swap(void* bytes, uint32_t length);

    ByteStream& WriteU8(uint8_t value);
    ByteStream& WriteU16(uint16_t value);
    ByteStream& WriteU32(uint32_t value);
    ByteStream& WriteU64(uint64_t value);
    ByteStream& WriteFloat(float value);
    ByteStream& WriteDouble(double value);
    ByteStream& ReadU8(uint8_t* value);
    ByteStream& ReadU16(uint16_t* value);
    ByteStream& ReadU32(uint32_t* value);
    ByteStream& ReadU64(uint64_t* value);

private:
    template <typename T>
    ByteStream& WriteValue(T value);
    template <typename T>
    ByteStream& ReadValue(T* value);

    uint8_t* buffer_;
    uint32_t position_ = 0;
    bool native_ = false;
};
