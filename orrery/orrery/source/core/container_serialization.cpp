/*
 * Turns a tree of containers into one flat run of bytes and builds it again from such bytes.
 * Writing walks the items twice: SizeOf measures them and refuses what has no written form, then
 * WriteItems fills the space without bounds checks, so the container must not change between the
 * two passes. Reading goes through Parse and ParseItem, which check each length against the
 * remaining input before using it. Both directions recurse for nested containers. Cloning a buffer
 * and the single-key getters at the end stand apart from this path.
 */
#include "orrery/orrery/source/core/container_serialization.h"

#include <cstring>
#include <limits>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

namespace {

// Parse refuses input that carries another number here, so changing it makes data already written
// unreadable to this code.
constexpr uint8_t kVersion = 1;
// 16 bytes of key and 4 of tag, matching the first two writes in WriteItem; an int32 item
// therefore takes 20 + 4 = 24 bytes.
constexpr uint32_t kItemHead = 20;  // key + tag

// An item's value as it is handed out by index, cleared when done.
class HeldValue {
public:
    // Zeroing must come first, because the destructor clears the value even when GetItemByIndex
    // failed and put nothing in it.
    HeldValue() { ZeroValue(&value_); }
    ~HeldValue() { ClearValue(&value_); }
    // A copy would make two holders clear the same value.
    HeldValue(const HeldValue&) = delete;
    HeldValue& operator=(const HeldValue&) = delete;
    ContainerValue* get() { return &value_; }
    const ContainerValue& operator*() const { return value_; }

private:
    ContainerValue value_;
};

// Declared early because ItemSize and SizeOf call each other for nested containers.
bool SizeOf(IContainer* container, uint64_t* size, int depth);

// The bytes an item takes, or false when it cannot be written.
bool ItemSize(const ContainerValue& value, uint64_t* size, int depth) {
    switch (static_cast<ValueTag>(value.tag)) {
        case ValueTag::boolean: *size = kItemHead + 1; return true;
        case ValueTag::int32:
        case ValueTag::float32: *size = kItemHead + 4; return true;
        case ValueTag::uint64:
        case ValueTag::float64: *size = kItemHead + 8; return true;
        // The sum is made in 64 bits, so a length close to the 32-bit limit cannot wrap to a small
        // size. A 10-byte blob takes 20 + 4 + 10 = 34 bytes.
        case ValueTag::blob: *size = kItemHead + 4 + uint64_t{value.payload.length}; return true;
        case ValueTag::object: {
            IKplUnknown* object = value.payload.object;
            if (object == nullptr) return false;
            com_ptr<IMemoryBuffer> buffer;
            // The buffer interface is tried before the container interface, and WriteItem uses the
            // same order, so an object that answers to both is measured and written in the same
            // form.
            if (Succeeded(object->QueryInterface(IID_IMemoryBuffer, buffer.put_void())) && buffer) {
                uint32_t length = 0;
                // After the head come a 16-byte mark and a 4-byte length: a 100-byte buffer takes
                // 20 + 16 + 4 + 100 = 140 bytes.
                buffer->GetLength(&length);
                *size = kItemHead + 16 + 4 + uint64_t{length};
                return true;
            }
            com_ptr<IContainer> nested;
            if (Succeeded(object->QueryInterface(IID_IContainer, nested.put_void())) && nested) {
                uint64_t nested_size = 0;
                // The nested size already includes that container's own 21-byte header, so an
                // empty nested container costs 20 + 21 = 41 bytes.
                if (!SizeOf(nested.get(), &nested_size, depth + 1)) return false;
                *size = kItemHead + nested_size;
                return true;
            }
            return false;
        }
        default: return false;
    }
}

bool SizeOf(IContainer* container, uint64_t* size, int depth) {
    // The outermost container has depth 0, so 17 levels pass in all. The limit also ends the
    // recursion for a container that holds itself.
    if (container == nullptr || depth > kMaxSerializedNesting) return false;
    int32_t count = 0;
    container->GetCount(&count);
    uint64_t total = kSerializedHeaderSize;
    uint32_t index = 0;
    for (;; ++index) {
        IID key{};
        HeldValue value;
        // Any result but ok ends the walk, whether the items ran out or a read failed; the
        // comparison with the count below tells the two apart.
        if (container->GetItemByIndex(index, &key, value.get()) != err::ok) break;
        uint64_t item = 0;
        if (!ItemSize(*value, &item, depth)) return false;
        total += item;
        // Checked after each item so the result fits the 32-bit sizes used by the callers.
        if (total > std::numeric_limits<uint32_t>::max()) return false;
    }
    // WriteItems puts the count in the header but writes the items it meets. With a count of 3 and
    // only 2 items reached, a reader would look for a third item that is not there.
    if (index != static_cast<uint32_t>(count)) return false;
    *size = total;
    return true;
}

// Returns the next write position, which lets calls be chained. Nothing is checked against the end
// of the space. The length test keeps a null source, possible for empty data, away from memcpy.
uint8_t* Put(uint8_t* out, const void* bytes, size_t length) {
    if (length != 0) std::memcpy(out, bytes, length);
    return out + length;
}

// The argument's type decides how many bytes go out: one for kVersion, four for a uint32_t count.
// Changing a type at a call changes the format.
template <class T>
uint8_t* PutValue(uint8_t* out, T value) {
    return Put(out, &value, sizeof(value));  // little-endian on this platform
}

uint8_t* WriteItems(IContainer* container, uint8_t* out);

// Expects a value that ItemSize has accepted, and each case must write exactly the number of bytes
// counted there.
uint8_t* WriteItem(const IID& key, const ContainerValue& value, uint8_t* out) {
    out = Put(out, &key, sizeof(key));
    out = PutValue<int32_t>(out, value.tag);
    switch (static_cast<ValueTag>(value.tag)) {
        // Any non-zero value is stored as 1.
        case ValueTag::boolean: return PutValue<uint8_t>(out, value.payload.b != 0 ? 1 : 0);
        case ValueTag::int32: return PutValue(out, value.payload.i32);
        case ValueTag::float32: return PutValue(out, value.payload.f);
        case ValueTag::uint64: return PutValue(out, value.payload.u64);
        case ValueTag::float64: return PutValue(out, value.payload.d);
        case ValueTag::blob:
            out = PutValue(out, value.payload.length);
            return Put(out, value.data, value.payload.length);
        case ValueTag::object: {
            com_ptr<IMemoryBuffer> buffer;
            if (Succeeded(value.payload.object->QueryInterface(IID_IMemoryBuffer, buffer.put_void())) && buffer) {
                uint8_t* data = nullptr;
                uint32_t length = 0;
                buffer->GetData(&data);
                buffer->GetLength(&length);
                // This mark stands where a nested container has its own format mark, so the reader
                // can tell the two kinds apart from the first 16 bytes after the tag.
                out = Put(out, &IID_IMemoryBuffer, sizeof(IID));
                out = PutValue(out, length);
                return Put(out, data, length);
            }
            com_ptr<IContainer> nested;
            // ItemSize has already obtained this interface from the same object during the sizing
            // pass.
            value.payload.object->QueryInterface(IID_IContainer, nested.put_void());
            return WriteItems(nested.get(), out);
        }
        default: return out;
    }
}

// Writes a header of 16 + 1 + 4 = 21 bytes, which is kSerializedHeaderSize, then the items, and
// returns the position after the last one.
uint8_t* WriteItems(IContainer* container, uint8_t* out) {
    int32_t count = 0;
    container->GetCount(&count);
    out = Put(out, &IID_IContainer, sizeof(IID));
    out = PutValue(out, kVersion);
    out = PutValue(out, static_cast<uint32_t>(count));
    for (uint32_t index = 0;; ++index) {
        IID key{};
        HeldValue value;
        if (container->GetItemByIndex(index, &key, value.get()) != err::ok) break;
        out = WriteItem(key, *value, out);
    }
    return out;
}

// A bounded reader over the input.
class Reader {
public:
    // The reader only points into the caller's bytes, which must outlive it.
    Reader(const uint8_t* data, uint32_t length) : at_(data), end_(data + length) {}
    // Compares against the bytes left instead of adding n to the pointer, so a huge n cannot
    // overflow it: with 10 bytes left, 0xFFFFFFFF is simply refused.
    bool Has(uint64_t n) const { return static_cast<uint64_t>(end_ - at_) >= n; }
    // Copies with memcpy because values in the input need not be aligned. On failure neither the
    // position nor the target changes.
    template <class T>
    bool Take(T* value) {
        if (!Has(sizeof(T))) return false;
        std::memcpy(value, at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    // Does no check itself; a successful Has must come first.
    const uint8_t* Skip(uint64_t n) {
        const uint8_t* start = at_;
        at_ += n;
        return start;
    }
    const uint8_t* At() const { return at_; }
    uint32_t Remaining() const { return static_cast<uint32_t>(end_ - at_); }
    // Takes the end that a nested Parse returned, which lies within the same input.
    void MoveTo(const uint8_t* at) { at_ = at; }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

const uint8_t* Parse(const uint8_t* data, uint32_t length, IContainer** out, int depth,
                     com_ptr<IMemoryBufferAllocator>& allocator);

// Reads one item and stores it in the container. A false result ends the whole parse, as the start
// of the next item is then unknown.
bool ParseItem(Reader& reader, IContainer* container, int depth, com_ptr<IMemoryBufferAllocator>& allocator) {
    IID key{};
    int32_t tag = 0;
    if (!reader.Take(&key) || !reader.Take(&tag)) return false;
    switch (static_cast<ValueTag>(tag)) {
        case ValueTag::boolean: {
            uint8_t b = 0;
            return reader.Take(&b) && container->SetBool(key, b != 0) == err::ok;
        }
        case ValueTag::int32: {
            int32_t v = 0;
            return reader.Take(&v) && container->SetInt32(key, v) == err::ok;
        }
        case ValueTag::float32: {
            float v = 0;
            return reader.Take(&v) && container->SetFloat(key, v) == err::ok;
        }
        case ValueTag::uint64: {
            uint64_t v = 0;
            return reader.Take(&v) && container->SetUInt64(key, v) == err::ok;
        }
        case ValueTag::float64: {
            double v = 0;
            return reader.Take(&v) && container->SetDouble(key, v) == err::ok;
        }
        case ValueTag::blob: {
            uint32_t n = 0;
            if (!reader.Take(&n) || !reader.Has(n)) return false;
            return container->SetBlob(key, reader.Skip(n), n) == err::ok;
        }
        case ValueTag::object: {
            if (!reader.Has(sizeof(IID))) return false;
            IID mark{};
            // The mark is only peeked at: a nested Parse must start on it, while the buffer branch
            // skips it itself.
            std::memcpy(&mark, reader.At(), sizeof(mark));
            if (mark == IID_IMemoryBuffer) {
                reader.Skip(sizeof(IID));
                uint32_t n = 0;
                // The length is checked before the allocation, so a short input that claims a 4 GB
                // buffer asks for no memory.
                if (!reader.Take(&n) || !reader.Has(n)) return false;
                // Created at the first buffer met and shared by reference with all nesting levels,
                // so input without buffers creates no allocator.
                if (!allocator && CMemoryBufferAllocator::Create(64, allocator.put()) != err::ok) return false;
                com_ptr<IMemoryBuffer> buffer;
                if (allocator->Alloc(n, buffer.put()) != err::ok) return false;
                uint8_t* data = nullptr;
                buffer->GetData(&data);
                if (n != 0) std::memcpy(data, reader.Skip(n), n);
                return container->SetUnknown(key, buffer.get()) == err::ok;
            }
            com_ptr<IContainer> nested;
            // No size is stored for a nested container, so Parse gets all the remaining bytes and
            // its returned end shows where the next item starts. It also rejects any mark that is
            // not the container's.
            const uint8_t* end = Parse(reader.At(), reader.Remaining(), nested.put(), depth + 1, allocator);
            if (end == nullptr) return false;
            reader.MoveTo(end);
            return container->SetUnknown(key, nested.get()) == err::ok;
        }
        // An unknown tag gives no length to skip by, so reading cannot go on.
        default: return false;
    }
}

const uint8_t* Parse(const uint8_t* data, uint32_t length, IContainer** out, int depth,
                     com_ptr<IMemoryBufferAllocator>& allocator) {
    if (data == nullptr || out == nullptr || depth > kMaxSerializedNesting) return nullptr;
    Reader reader(data, length);
    IID mark{};
    uint8_t version = 0;
    uint32_t count = 0;
    if (!reader.Take(&mark) || !reader.Take(&version) || !reader.Take(&count)) return nullptr;
    if (!(mark == IID_IContainer) || version != kVersion) return nullptr;
    com_ptr<IContainer> container;
    if (CreateContainer(container.put()) != err::ok) return nullptr;
    // The count needs no check beforehand: an item takes at least 21 bytes, so a count that is too
    // large fails once the input runs out.
    for (uint32_t i = 0; i < count; ++i) {
        // The partly filled container is released on return and the caller's pointer stays
        // untouched.
        if (!ParseItem(reader, container.get(), depth, allocator)) return nullptr;
    }
    *out = container.detach();
    return reader.At();
}

ErrorCode GetInt(IContainer* frame, const IID& key, int32_t* out) {
    if (frame == nullptr || out == nullptr) return err::invalid_argument;
    int32_t value = 0;
    const ErrorCode result = frame->GetInt32(key, &value);
    if (Failed(result)) return result;
    *out = value;
    return result;
}

}  // namespace

// The cast loses nothing, since SizeOf refuses totals above the 32-bit limit. It also refuses a
// null container.
bool GetSerializedSize(IContainer* container, uint32_t* size) {
    uint64_t total = 0;
    if (size == nullptr || !SizeOf(container, &total, 0)) return false;
    *size = static_cast<uint32_t>(total);
    return true;
}

// Does not measure again: the caller needs a successful GetSerializedSize for the same, unchanged
// container first.
uint8_t* WriteSerialized(IContainer* container, uint8_t* out) {
    if (container == nullptr || out == nullptr) return nullptr;
    return WriteItems(container, out);
}

bool SerializeContainer(IContainer* container, IMemoryBufferAllocator* allocator, IMemoryBuffer** out) {
    uint32_t size = 0;
    if (allocator == nullptr || out == nullptr || !GetSerializedSize(container, &size)) return false;
    com_ptr<IMemoryBuffer> buffer;
    if (allocator->Alloc(size, buffer.put()) != err::ok) return false;
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    WriteItems(container, data);
    *out = buffer.detach();
    return true;
}

bool SerializeContainerToBuffer(IContainer* container, IMemoryBuffer** out) {
    com_ptr<IMemoryBufferAllocator> allocator;
    if (CMemoryBufferAllocator::Create(64, allocator.put()) != err::ok) return false;
    return SerializeContainer(container, allocator.get(), out);
}

const uint8_t* ParseSerialized(const uint8_t* data, uint32_t length, IContainer** out) {
    com_ptr<IMemoryBufferAllocator> allocator;
    return Parse(data, length, out, 0, allocator);
}

bool DeserializeContainer(IMemoryBuffer* buffer, IContainer** out) {
    if (buffer == nullptr) return false;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    buffer->GetData(&data);
    buffer->GetLength(&length);
    return ParseSerialized(data, length, out) != nullptr;
}

bool CloneMemoryBuffer(IMemoryBufferAllocator* allocator, IMemoryBuffer* source, IMemoryBuffer** out) {
    if (allocator == nullptr || source == nullptr || out == nullptr) return false;
    com_ptr<IMemoryBuffer> checked;
    if (Failed(source->QueryInterface(IID_IMemoryBuffer, checked.put_void())) || !checked) return false;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    checked->GetData(&data);
    checked->GetLength(&length);
    // An empty source is refused here, whereas the serializer accepts a buffer of length 0.
    if (data == nullptr || length == 0) return false;
    com_ptr<IMemoryBuffer> copy;
    if (allocator->Alloc(length, copy.put()) != err::ok) return false;
    uint8_t* target = nullptr;
    copy->GetData(&target);
    std::memcpy(target, data, length);
    copy->SetLength(length);
    *out = copy.detach();
    return true;
}

ErrorCode GetFrameFormat(IContainer* frame, int32_t* out) { return GetInt(frame, key::video_format, out); }
ErrorCode GetFrameInt_1A591F00(IContainer* frame, int32_t* out) { return GetInt(frame, key::video_rotation, out); }
ErrorCode GetASFrameInt_C70395AF(IContainer* frame, int32_t* out) { return GetInt(frame, key::as_format, out); }
ErrorCode GetFrameInt_B2F3410C(IContainer* frame, int32_t* out) { return GetInt(frame, key::cursor_stride, out); }
ErrorCode GetFrameInt_B7DACB8C(IContainer* frame, int32_t* out) { return GetInt(frame, key::audio_layout, out); }

ErrorCode GetAttributeByte(IContainer* frame, const IID& key, uint8_t* out) {
    int32_t value = 0;
    // GetInt only sees the local variable, so the caller's pointer has to be tested here.
    if (out == nullptr) return err::invalid_argument;
    const ErrorCode result = GetInt(frame, key, &value);
    // Higher bits are dropped: 300 is stored as 44.
    if (Succeeded(result)) *out = static_cast<uint8_t>(value);
    return result;
}

ErrorCode GetASFramePointer(IContainer* frame, void** out) {
    if (frame == nullptr || out == nullptr) return err::invalid_argument;
    void* value = nullptr;
    const ErrorCode result = frame->GetPointer(key::as_pointer, &value);
    if (Succeeded(result)) *out = value;
    return result;
}

}  // namespace Orrery
