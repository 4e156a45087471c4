// The media graph's frame container and memory buffer, as the host reads a
// delivered frame: reference-counted objects with COM-style interface queries
// by 16-byte id, and typed values of the frame read by 16-byte key.
#pragma once

#include <cstdint>
#include <cstring>

namespace Orrery {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80000003);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000005);
inline constexpr HRESULT E_NOT_INITIALIZED = static_cast<HRESULT>(0x80000007);
inline constexpr HRESULT E_ATTRIBUTE_MISSING = static_cast<HRESULT>(0x80000201);

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const GUID& o) const { return std::memcmp(this, &o, sizeof(GUID)) == 0; }
};

// Keys of the values a frame carries.
inline constexpr GUID key_pixel_format{0x2CB90F9A, 0x6DCB, 0x4213, {0x8C, 0xD1, 0x22, 0x90, 0xC5, 0xFA, 0x11, 0x9C}};
inline constexpr GUID key_buffer{0xBD799430, 0xFE7B, 0x40E2, {0xB9, 0xE5, 0x72, 0x39, 0xDC, 0x18, 0x60, 0x21}};
inline constexpr GUID key_frame_size{0x0B969D46, 0xBE6A, 0x4F94, {0x92, 0xA4, 0x23, 0xC8, 0xF5, 0x49, 0x4C, 0xCB}};
inline constexpr GUID key_valid_rect{0x688C1827, 0x8345, 0x40F7, {0x9A, 0x5C, 0xC3, 0x3C, 0xC4, 0x38, 0xB8, 0x40}};

inline constexpr GUID IID_IMemoryBuffer{0x114D347C, 0xE890, 0x418D, {0x81, 0xC8, 0x28, 0x41, 0x41, 0xBE, 0x2E, 0x97}};

// Pixel format value of an I420 picture.
inline constexpr int32_t pixel_format_i420 = 1;

class IUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

// A block of memory from a pool; returns to its pool on the last release.
class IMemoryBuffer : public IUnknown {
public:
    virtual uint32_t GetLength() = 0;
    virtual uint8_t* GetData() = 0;

protected:
    ~IMemoryBuffer() = default;
};

// A frame: typed values by key. A missing value leaves the output unchanged
// and answers E_ATTRIBUTE_MISSING.
class IContainer : public IUnknown {
public:
    virtual HRESULT GetInt32(const GUID& key, int32_t* value) = 0;
    virtual HRESULT GetUInt64(const GUID& key, uint64_t* value) = 0;
    // Copies the value's bytes when it has exactly `size` bytes.
    virtual HRESULT GetBlob(const GUID& key, void* data, uint32_t size) = 0;
    // The object stored under the key, referenced.
    virtual HRESULT GetObject(const GUID& key, IUnknown** object) = 0;

protected:
    ~IContainer() = default;
};

}  // namespace Orrery
