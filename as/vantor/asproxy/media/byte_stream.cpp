#include "as/vantor/asproxy/media/byte_stream.h"

#include <cstring>
#include <utility>

uint32_t ByteStream::Seek(uint32_t position) { return std::exchange(position_, position); }

ByteStream& ByteStream::Write(const void* source, uint32_t length) {
    if (length == 0) return *this;
    std::memcpy(buffer_ + position_, source, length);
    position_ += length;
    return *this;
}

ByteStream& ByteStream::Read(void* destination, uint32_t length) {
    if (length == 0) return *this;
    std::memcpy(destination, buffer_ + position_, length);
    position_ += length;
    return *this;
}

ByteStream& ByteStream::Swap(void* bytes, uint32_t length) {
    if (native_) return *this;
    auto* p = static_cast<uint8_t*>(bytes);
    for (uint32_t i = 0; i < length / 2; ++i) std::swap(p[i], p[length - 1 - i]);
    return *this;
}

template <typename T>
ByteStream& ByteStream::WriteValue(T value) {
    uint8_t copy[sizeof(T)];
    std::memcpy(copy, &value, sizeof(T));
    Swap(copy, sizeof(T));
    return Write(copy, sizeof(T));
}

template <typename T>
ByteStream& ByteStream::ReadValue(T* value) {
    Read(value, sizeof(T));
    return Swap(value, sizeof(T));
}

ByteStream& ByteStream::WriteU8(uint8_t value) { return Write(&value, 1); }
ByteStream& ByteStream::WriteU16(uint16_t value) { return WriteValue(value); }
ByteStream& ByteStream::WriteU32(uint32_t value) { return WriteValue(value); }
ByteStream& ByteStream::WriteU64(uint64_t value) { return WriteValue(value); }
ByteStream& ByteStream::WriteFloat(float value) { return WriteValue(value); }
ByteStream& ByteStream::WriteDouble(double value) { return WriteValue(value); }
ByteStream& ByteStream::ReadU8(uint8_t* value) { return Read(value, 1); }
ByteStream& ByteStream::ReadU16(uint16_t* value) { return ReadValue(value); }
ByteStream& ByteStream::ReadU32(uint32_t* value) { return ReadValue(value); }
ByteStream& ByteStream::ReadU64(uint64_t* value) { return ReadValue(value); }
