// Frames and parameter sets: bags of typed values keyed by 16-byte ids.
//
// A container has no lock: one thread fills it, then LockStore makes it
// read-only and it may be read by several threads at once.
#pragma once

#include <cstdint>
#include <map>

#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

// The tag of a typed value.
enum class ValueTag : int32_t {
    empty = 0,
    boolean = 1,
    int32 = 2,
    uint64 = 3,
    float32 = 4,
    float64 = 5,
    blob = 6,    // uint32 length in the payload, the bytes in `data`, owned
    object = 7,  // IKplUnknown*, one reference owned
    pointer = 8, // raw pointer, not owned
};

// A typed value. Values handed out by a container are copies the receiver
// clears with ClearValue when done.
struct ContainerValue {
    int32_t tag;
    union {
        uint8_t b;
        int32_t i32;
        uint64_t u64;
        float f;
        double d;
        uint32_t length;
        IKplUnknown* object;
        void* pointer;
        uint8_t raw[8];
    } payload;
    uint8_t* data;
};

// Frees a blob's bytes or releases an object, then zeroes the value.
void ClearValue(ContainerValue* value);
// Clears the target, then copies: a blob gets its own bytes, an object a
// further reference; a tag outside 0 to 8 leaves the target empty. False
// (target left empty) when a blob cannot be copied.
bool CopyValue(ContainerValue* target, const ContainerValue& source);
void ZeroValue(ContainerValue* value);

inline constexpr IID IID_IContainer{0xEC4CCD7B, 0xF1B5, 0x41FA, {0xB4, 0x46, 0x56, 0x22, 0x15, 0x16, 0x5A, 0x3F}};

class IContainer : public IKplUnknown {
public:
    virtual ErrorCode GetItem(const IID& key, ContainerValue* out) = 0;
    virtual ErrorCode SetItem(const IID& key, const ContainerValue* value) = 0;
    virtual ErrorCode GetItemType(const IID& key, int32_t* tag) = 0;
    virtual ErrorCode GetItemByIndex(uint32_t index, IID* key, ContainerValue* out) = 0;
    virtual ErrorCode GetCount(int32_t* count) = 0;
    virtual ErrorCode CopyAllItemsTo(IContainer* target) = 0;
    virtual ErrorCode DeleteAllItems() = 0;
    virtual ErrorCode DeleteItem(const IID& key) = 0;
    virtual ErrorCode LockStore() = 0;
    virtual ErrorCode GetBool(const IID& key, bool* out) = 0;
    virtual ErrorCode SetBool(const IID& key, bool value) = 0;
    virtual ErrorCode GetInt32(const IID& key, int32_t* out) = 0;
    virtual ErrorCode SetInt32(const IID& key, int32_t value) = 0;
    virtual ErrorCode GetUInt64(const IID& key, uint64_t* out) = 0;
    virtual ErrorCode SetUInt64(const IID& key, uint64_t value) = 0;
    virtual ErrorCode GetFloat(const IID& key, float* out) = 0;
    virtual ErrorCode SetFloat(const IID& key, float value) = 0;
    virtual ErrorCode GetDouble(const IID& key, double* out) = 0;
    virtual ErrorCode SetDouble(const IID& key, double value) = 0;
    virtual ErrorCode GetBlobSize(const IID& key, uint32_t* size) = 0;
    // 0x80000203 when the buffer is smaller than the blob; `length` may be null.
    virtual ErrorCode GetBlob(const IID& key, void* buffer, uint32_t buffer_size, uint32_t* length) = 0;
    virtual ErrorCode SetBlob(const IID& key, const void* data, uint32_t length) = 0;
    // The stored object's answer to QueryInterface.
    virtual ErrorCode GetUnknown(const IID& key, const IID& iid, void** out) = 0;
    virtual ErrorCode SetUnknown(const IID& key, IKplUnknown* object) = 0;
    virtual ErrorCode GetPointer(const IID& key, void** out) = 0;
    virtual ErrorCode SetPointer(const IID& key, void* pointer) = 0;

protected:
    ~IContainer() = default;
};

// Orders keys by their 16 stored bytes, unsigned, greatest first: the order of
// GetItemByIndex, CopyAllItemsTo and the serialised form.
struct KeyOrderDescending {
    bool operator()(const IID& a, const IID& b) const { return std::memcmp(&a, &b, sizeof(IID)) > 0; }
};

class CContainer final : public CKplUnknown, public IContainer {
public:
    CContainer() = default;
    ~CContainer() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode GetItem(const IID& key, ContainerValue* out) override;
    ErrorCode SetItem(const IID& key, const ContainerValue* value) override;
    ErrorCode GetItemType(const IID& key, int32_t* tag) override;
    ErrorCode GetItemByIndex(uint32_t index, IID* key, ContainerValue* out) override;
    ErrorCode GetCount(int32_t* count) override;
    ErrorCode CopyAllItemsTo(IContainer* target) override;
    ErrorCode DeleteAllItems() override;
    ErrorCode DeleteItem(const IID& key) override;
    ErrorCode LockStore() override;
    ErrorCode GetBool(const IID& key, bool* out) override;
    ErrorCode SetBool(const IID& key, bool value) override;
    ErrorCode GetInt32(const IID& key, int32_t* out) override;
    ErrorCode SetInt32(const IID& key, int32_t value) override;
    ErrorCode GetUInt64(const IID& key, uint64_t* out) override;
    ErrorCode SetUInt64(const IID& key, uint64_t value) override;
    ErrorCode GetFloat(const IID& key, float* out) override;
    ErrorCode SetFloat(const IID& key, float value) override;
    ErrorCode GetDouble(const IID& key, double* out) override;
    ErrorCode SetDouble(const IID& key, double value) override;
    ErrorCode GetBlobSize(const IID& key, uint32_t* size) override;
    ErrorCode GetBlob(const IID& key, void* buffer, uint32_t buffer_size, uint32_t* length) override;
    ErrorCode SetBlob(const IID& key, const void* data, uint32_t length) override;
    ErrorCode GetUnknown(const IID& key, const IID& iid, void** out) override;
    ErrorCode SetUnknown(const IID& key, IKplUnknown* object) override;
    ErrorCode GetPointer(const IID& key, void** out) override;
    ErrorCode SetPointer(const IID& key, void* pointer) override;

    // Unlocks and empties (the only way back from LockStore).
    void Reset();

private:
    // The stored value of the key when it has the tag; a failure code otherwise.
    ErrorCode Find(const IID& key, ValueTag tag, const ContainerValue** value) const;
    template <class T, class Read>
    ErrorCode ReadTyped(const IID& key, ValueTag tag, T* out, Read read) const;
    ErrorCode StoreTyped(const IID& key, const ContainerValue& value);
    void Clear();

    std::map<IID, ContainerValue, KeyOrderDescending> items_;
    bool locked_ = false;
};

// A new, empty, open container (0x80000003 for a null out).
ErrorCode CreateContainer(IContainer** out);
bool CreateContainerBool(IContainer** out);
void ResetContainer(CContainer* container);
// GetInt32; the value is stored only on success.
ErrorCode GetAttributeInt32(IContainer* container, const IID& key, int32_t* out);

}  // namespace Orrery
