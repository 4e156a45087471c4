/*
 * Implements a store of typed values keyed by id, in which blobs and objects are owned by the
 * entry holding them. The typed setters build a temporary value and go through SetItem, which
 * stores a deep copy; typed getters go through Find, which demands the exact tag, and read in
 * place. CopyValue and ClearValue hold the ownership rules, so entries must be copied and dropped
 * through them. Once LockStore has run, setting and deleting fail until Reset, while reading still
 * works.
 */
#include "orrery/orrery/source/core/container.h"

#include <cstdlib>
#include <new>

namespace Orrery {

void ZeroValue(ContainerValue* value) { std::memset(value, 0, sizeof(*value)); }

// Only blobs and objects own anything. Zeroing afterwards makes a second call harmless, as the tag
// is then empty.
void ClearValue(ContainerValue* value) {
    if (value->tag == static_cast<int32_t>(ValueTag::blob)) {
        std::free(value->data);
    } else if (value->tag == static_cast<int32_t>(ValueTag::object) && value->payload.object != nullptr) {
        value->payload.object->Release();
    }
    ZeroValue(value);
}

bool CopyValue(ContainerValue* target, const ContainerValue& source) {
    // Without this test, clearing the target would destroy the source before it is copied.
    if (target == &source) return true;
    ClearValue(target);
    // A tag this store does not know has no copy rule: the target stays empty.
    if (source.tag < static_cast<int32_t>(ValueTag::empty) || source.tag > static_cast<int32_t>(ValueTag::pointer)) {
        return true;
    }
    // Starts as a plain copy, then replaces what must not be shared. Working on a local keeps the
    // target empty if the allocation fails, and an empty blob ends up with a null data pointer.
    ContainerValue copy = source;
    if (source.tag == static_cast<int32_t>(ValueTag::blob)) {
        copy.data = nullptr;
        if (source.payload.length != 0) {
            copy.data = static_cast<uint8_t*>(std::malloc(source.payload.length));
            if (copy.data == nullptr) return false;
            std::memcpy(copy.data, source.data, source.payload.length);
        }
    } else if (source.tag == static_cast<int32_t>(ValueTag::object) && source.payload.object != nullptr) {
        source.payload.object->AddRef();
    }
    *target = copy;
    return true;
}

CContainer::~CContainer() { Clear(); }

void CContainer::Clear() {
    // ContainerValue has no destructor, so erasing map entries alone would leak their blobs and
    // object references.
    for (auto& item : items_) ClearValue(&item.second);
    items_.clear();
}

ErrorCode CContainer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The cast picks the IContainer base, whose address differs from that of the CKplUnknown base;
    // other ids are left to CKplUnknown.
    if (iid == IID_IContainer) return Answer(static_cast<IContainer*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

// Hands out a pointer into the map, valid until that entry is set or erased. Tags are not
// converted: an int32 read as uint64 is a type mismatch, not a widened number.
ErrorCode CContainer::Find(const IID& key, ValueTag tag, const ContainerValue** value) const {
    const auto it = items_.find(key);
    if (it == items_.end()) return err::item_not_found;
    if (it->second.tag != static_cast<int32_t>(tag)) return err::item_type_mismatch;
    *value = &it->second;
    return err::ok;
}

ErrorCode CContainer::GetItem(const IID& key, ContainerValue* out) {
    // The out value is treated as raw memory and overwritten, not released, so a caller reusing
    // one has to call ClearValue on it first.
    ZeroValue(out);
    const auto it = items_.find(key);
    if (it == items_.end()) return err::item_not_found;
    return CopyValue(out, it->second) ? err::ok : err::out_of_memory;
}

ErrorCode CContainer::SetItem(const IID& key, const ContainerValue* value) {
    if (locked_) return err::failed;
    if (value == nullptr) return err::invalid_argument;
    // Finds the entry or adds a placeholder in one lookup. The placeholder is zeroed so that the
    // ClearValue further down finds nothing to free.
    auto [it, inserted] = items_.try_emplace(key);
    if (inserted) ZeroValue(&it->second);
    if (&it->second == value) return err::ok;
    // Copy first, so that a value that refers to the stored one survives.
    ContainerValue copy;
    ZeroValue(&copy);
    if (!CopyValue(&copy, *value)) {
        // Removes the placeholder, so a failed set leaves no empty key behind; an existing entry
        // still has its old value at this point.
        if (inserted) items_.erase(it);
        return err::out_of_memory;
    }
    // The old value goes only now that the copy exists. A value with a tag outside the known range
    // was copied as empty, so its key is stored with tag 0.
    ClearValue(&it->second);
    it->second = copy;
    return err::ok;
}

ErrorCode CContainer::GetItemType(const IID& key, int32_t* tag) {
    if (tag == nullptr) return err::invalid_argument;
    const auto it = items_.find(key);
    if (it == items_.end()) return err::item_not_found;
    *tag = it->second.tag;
    return err::ok;
}

ErrorCode CContainer::GetItemByIndex(uint32_t index, IID* key, ContainerValue* out) {
    ZeroValue(out);
    if (index >= items_.size()) return err::nothing;
    auto it = items_.begin();
    // Map iterators step one at a time, so the cost grows with the index. Positions shift when
    // keys are added or deleted, so do neither while walking by index.
    std::advance(it, index);
    if (key != nullptr) *key = it->first;
    return CopyValue(out, it->second) ? err::ok : err::out_of_memory;
}

ErrorCode CContainer::GetCount(int32_t* count) {
    if (count != nullptr) *count = static_cast<int32_t>(items_.size());
    return err::ok;
}

ErrorCode CContainer::CopyAllItemsTo(IContainer* target) {
    if (target == nullptr) return err::invalid_argument;
    // Copying onto itself must stop here, since the next step empties the target.
    if (target == this) return err::ok;
    const ErrorCode emptied = target->DeleteAllItems();
    if (Failed(emptied)) return emptied;
    for (const auto& item : items_) {
        // A failure midway leaves the target with the items copied so far. This container is only
        // read, so it may be locked.
        const ErrorCode set = target->SetItem(item.first, &item.second);
        if (Failed(set)) return set;
    }
    return err::ok;
}

ErrorCode CContainer::DeleteAllItems() {
    if (locked_) return err::failed;
    Clear();
    return err::ok;
}

ErrorCode CContainer::DeleteItem(const IID& key) {
    if (locked_) return err::failed;
    const auto it = items_.find(key);
    if (it == items_.end()) return err::item_not_found;
    // Erasing does not free what the value owns, so it is cleared first.
    ClearValue(&it->second);
    items_.erase(it);
    return err::ok;
}

ErrorCode CContainer::LockStore() {
    locked_ = true;
    return err::ok;
}

void CContainer::Reset() {
    locked_ = false;
    // Clear does not look at the lock; DeleteAllItems makes that check for outside callers.
    Clear();
}

ErrorCode CContainer::StoreTyped(const IID& key, const ContainerValue& value) {
    const ErrorCode result = SetItem(key, &value);
    // Collapses every non-failure code to ok, so callers of the typed setters can compare with
    // err::ok.
    return Failed(result) ? result : err::ok;
}

namespace {

ContainerValue Typed(ValueTag tag) {
    ContainerValue value;
    // Zeroes the whole payload, so a bool, which fills one byte of the union, leaves no stray
    // bytes in the others.
    ZeroValue(&value);
    value.tag = static_cast<int32_t>(tag);
    return value;
}

}  // namespace

// Typed getters read in place and touch the out value only on success.
template <class T, class Read>
ErrorCode CContainer::ReadTyped(const IID& key, ValueTag tag, T* out, Read read) const {
    const ContainerValue* value = nullptr;
    const ErrorCode found = Find(key, tag, &value);
    if (Failed(found)) return found;
    // Tested after the lookup, so a missing key or wrong tag is reported ahead of a null out
    // pointer.
    if (out == nullptr) return err::invalid_argument;
    *out = read(value->payload);
    return err::ok;
}

ErrorCode CContainer::GetBool(const IID& key, bool* out) {
    return ReadTyped(key, ValueTag::boolean, out, [](const auto& p) { return p.b != 0; });
}
ErrorCode CContainer::GetInt32(const IID& key, int32_t* out) {
    return ReadTyped(key, ValueTag::int32, out, [](const auto& p) { return p.i32; });
}
ErrorCode CContainer::GetUInt64(const IID& key, uint64_t* out) {
    return ReadTyped(key, ValueTag::uint64, out, [](const auto& p) { return p.u64; });
}
ErrorCode CContainer::GetFloat(const IID& key, float* out) {
    return ReadTyped(key, ValueTag::float32, out, [](const auto& p) { return p.f; });
}
ErrorCode CContainer::GetDouble(const IID& key, double* out) {
    return ReadTyped(key, ValueTag::float64, out, [](const auto& p) { return p.d; });
}
ErrorCode CContainer::GetBlobSize(const IID& key, uint32_t* size) {
    return ReadTyped(key, ValueTag::blob, size, [](const auto& p) { return p.length; });
}

ErrorCode CContainer::SetBool(const IID& key, bool v) {
    ContainerValue value = Typed(ValueTag::boolean);
    value.payload.b = v ? 1 : 0;
    return StoreTyped(key, value);
}
ErrorCode CContainer::SetInt32(const IID& key, int32_t v) {
    ContainerValue value = Typed(ValueTag::int32);
    value.payload.i32 = v;
    return StoreTyped(key, value);
}
ErrorCode CContainer::SetUInt64(const IID& key, uint64_t v) {
    ContainerValue value = Typed(ValueTag::uint64);
    value.payload.u64 = v;
    return StoreTyped(key, value);
}
ErrorCode CContainer::SetFloat(const IID& key, float v) {
    ContainerValue value = Typed(ValueTag::float32);
    value.payload.f = v;
    return StoreTyped(key, value);
}
ErrorCode CContainer::SetDouble(const IID& key, double v) {
    ContainerValue value = Typed(ValueTag::float64);
    value.payload.d = v;
    return StoreTyped(key, value);
}

ErrorCode CContainer::GetBlob(const IID& key, void* buffer, uint32_t buffer_size, uint32_t* length) {
    const ContainerValue* value = nullptr;
    const ErrorCode found = Find(key, ValueTag::blob, &value);
    if (Failed(found)) return found;
    // Fails without writing the length; GetBlobSize tells how large the buffer must be.
    if (buffer_size < value->payload.length) return err::buffer_too_small;
    if (value->payload.length != 0) {
        // An empty blob needs no buffer, so null is refused only when there are bytes to copy.
        if (buffer == nullptr) return err::invalid_argument;
        std::memcpy(buffer, value->data, value->payload.length);
    }
    if (length != nullptr) *length = value->payload.length;
    return err::ok;
}

ErrorCode CContainer::SetBlob(const IID& key, const void* data, uint32_t length) {
    // Null with length 0 is allowed and stores an empty blob.
    if (data == nullptr && length != 0) return err::invalid_argument;
    ContainerValue value = Typed(ValueTag::blob);
    value.payload.length = length;
    // Borrowed for the copy SetItem makes.
    value.data = static_cast<uint8_t*>(const_cast<void*>(data));
    return StoreTyped(key, value);
}

ErrorCode CContainer::GetUnknown(const IID& key, const IID& iid, void** out) {
    const ContainerValue* value = nullptr;
    const ErrorCode found = Find(key, ValueTag::object, &value);
    if (Failed(found)) return found;
    if (out == nullptr) return err::null_out;
    // A null object can be stored under the object tag; it is found here but has no interface to
    // give.
    if (value->payload.object == nullptr) {
        *out = nullptr;
        return err::no_interface;
    }
    return value->payload.object->QueryInterface(iid, out);
}

ErrorCode CContainer::SetUnknown(const IID& key, IKplUnknown* object) {
    ContainerValue value = Typed(ValueTag::object);
    // The local value is never cleared: it took no reference, and releasing one would unbalance
    // the caller's count.
    value.payload.object = object;  // SetItem's copy takes the container's reference
    return StoreTyped(key, value);
}

ErrorCode CContainer::GetPointer(const IID& key, void** out) {
    if (out == nullptr) return err::null_out;
    const ContainerValue* value = nullptr;
    const ErrorCode found = Find(key, ValueTag::pointer, &value);
    if (Failed(found)) return found;
    *out = value->payload.pointer;
    return err::ok;
}

ErrorCode CContainer::SetPointer(const IID& key, void* pointer) {
    ContainerValue value = Typed(ValueTag::pointer);
    value.payload.pointer = pointer;
    return StoreTyped(key, value);
}

ErrorCode CreateContainer(IContainer** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* container = new (std::nothrow) CContainer();
    if (container == nullptr) return err::out_of_memory;
    // This temporary reference keeps the object alive across QueryInterface and is given back
    // below, whether or not the query succeeds.
    container->AddRef();
    const ErrorCode result = container->QueryInterface(IID_IContainer, reinterpret_cast<void**>(out));
    container->Release();
    return result;
}

bool CreateContainerBool(IContainer** out) { return CreateContainer(out) == err::ok; }

void ResetContainer(CContainer* container) {
    if (container != nullptr) container->Reset();
}

ErrorCode GetAttributeInt32(IContainer* container, const IID& key, int32_t* out) {
    if (container == nullptr || out == nullptr) return err::invalid_argument;
    // Reading into a local keeps the caller's value intact even if another IContainer
    // implementation writes its out value on failure.
    int32_t value = 0;
    const ErrorCode result = container->GetInt32(key, &value);
    if (Succeeded(result)) *out = value;
    return result;
}

}  // namespace Orrery
