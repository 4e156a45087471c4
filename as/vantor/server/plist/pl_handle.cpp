/*
 * Wraps property-list values in plain functions that exchange raw handles, error codes and
 * malloc'ed buffers, and keeps C++ exceptions from reaching the caller. Incoming handles go
 * through held(), which checks the stored type, or through adopt() when the call takes ownership.
 * Work that may throw runs inside guarded() or a local try block, which turns the exception into a
 * code or a null result. Results leave as a handle released from its unique_ptr, as a pointer into
 * a container, or as a copy made by copyOut().
 */
#include "as/vantor/server/plist/pl_handle.h"

#include <cstring>
#include <new>
#include <string>
#include <typeinfo>

#include "as/vantor/server/plist/base64.h"
#include "as/vantor/server/plist/plist.h"

namespace {

using Plist::Array;
using Plist::Data;
using Plist::Dictionary;

// Takes ownership of a handle handed to the interface.
std::unique_ptr<boost::any> adopt(pl_handle handle) { return std::unique_ptr<boost::any>(handle); }

pl_handle makeHandle(boost::any value) noexcept {
    try {
        return std::make_unique<boost::any>(std::move(value)).release();
    } catch (...) {
        return nullptr;
    }
}

// The value held by a handle as T, or null for a null handle or another type.
template <typename T>
T* held(pl_handle handle) noexcept {
    // The pointer form of any_cast returns null on a mismatch instead of throwing. It matches the
    // exact type only: a held long long is not found as unsigned long long, nor an integer as
    // double.
    return handle == nullptr ? nullptr : boost::any_cast<T>(handle);
}

// malloc'ed copy of size bytes with `extra` zero bytes after them.
char* copyOut(const char* bytes, size_t size, size_t extra = 0) noexcept {
    // Asks for at least one byte, because malloc(0) may return null and null has to mean failure
    // here.
    char* buffer = static_cast<char*>(std::malloc(size + extra > 0 ? size + extra : 1));
    if (buffer == nullptr) return nullptr;
    if (size > 0) std::memcpy(buffer, bytes, size);
    if (extra > 0) std::memset(buffer + size, 0, extra);
    return buffer;
}

// Runs the operation and maps what it throws to a return code. A failed allocation shares
// kTooLarge with the size limits, and an unknown exception becomes kUnsupported.
template <typename Operation>
int guarded(Operation&& operation) noexcept {
    try {
        return operation();
    } catch (const Plist::Error& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return Plist::kTooLarge;
    } catch (...) {
        return Plist::kUnsupported;
    }
}

// The emptied heap object is deleted on return, and the value is freed too if push_back throws.
// The caller must therefore not touch the handle afterwards.
int appendOne(Array& array, pl_handle value) {
    const std::unique_ptr<boost::any> owned = adopt(value);
    if (owned) array.push_back(std::move(*owned));
    return Plist::kOk;
}

}  // namespace

int pl_parse(const void* data, int32_t length, pl_handle* out) noexcept {
    if (out == nullptr || length < 0) return Plist::kBadArgument;
    return guarded([&] {
        // Parsing fills a local value, which is freed if readBuffer throws; ownership passes to
        // the caller only after success.
        auto value = std::make_unique<boost::any>();
        Plist::readBuffer(static_cast<const char*>(data), static_cast<size_t>(length), *value);
        *out = value.release();
        return Plist::kOk;
    });
}

// The temporary unique_ptr deletes the value at the end of the statement, and a null handle does
// nothing. A borrowed handle must not come here, since its value belongs to the container.
void pl_free(pl_handle handle) noexcept { adopt(handle); }

int pl_kind(pl_handle handle) noexcept {
    if (handle == nullptr) return PL_NONE;
    const std::type_info& t = handle->type();
    if (t == typeid(bool)) return PL_BOOLEAN;
    if (t == typeid(long long) || t == typeid(unsigned long long)) return PL_INTEGER;
    if (t == typeid(double)) return PL_REAL;
    if (t == typeid(std::string)) return PL_STRING;
    if (t == typeid(Array)) return PL_ARRAY;
    if (t == typeid(Dictionary)) return PL_DICT;
    if (t == typeid(Plist::Date)) return PL_DATE;
    if (t == typeid(Data)) return PL_DATA;
    return PL_NONE;
}

pl_handle pl_dict_get(pl_handle dict, const char* key) noexcept {
    Dictionary* entries = held<Dictionary>(dict);
    if (entries == nullptr || key == nullptr) return nullptr;
    // The lookup may have to build a std::string from key, which can throw, and an exception
    // leaving a noexcept function would terminate the program.
    try {
        const auto it = entries->find(key);
        return it == entries->end() ? nullptr : &it->second;
    } catch (...) {
        return nullptr;
    }
}

int pl_dict_set(pl_handle dict, const char* key, pl_handle value) noexcept {
    return guarded([&] {
        // Taken before the checks, so the value is freed on the error returns as well.
        std::unique_ptr<boost::any> owned = adopt(value);
        Dictionary* entries = held<Dictionary>(dict);
        if (entries == nullptr) return int{Plist::kWrongKind};
        if (key == nullptr) return int{Plist::kBadArgument};
        // Replacing an entry destroys its old contents, so handles borrowed from inside the old
        // value become invalid.
        if (owned) (*entries)[key] = std::move(*owned);
        return int{Plist::kOk};
    });
}

pl_handle pl_array_get(pl_handle array, uint32_t index) noexcept {
    Array* elements = held<Array>(array);
    if (elements == nullptr || index >= elements->size()) return nullptr;
    return &(*elements)[index];
}

int pl_array_append(pl_handle array, pl_handle value) noexcept { return pl_array_append(array, &value, 1); }

int pl_array_append(pl_handle array, const pl_handle* values, uint32_t count) noexcept {
    return guarded([&] {
        Array* elements = held<Array>(array);
        // Every handle passed in is taken, also when the call fails.
        if (values == nullptr) return count == 0 ? int{Plist::kOk} : int{Plist::kBadArgument};
        // A wrong kind is not returned at once, because the loop still has to release the handles.
        int result = elements == nullptr ? int{Plist::kWrongKind} : int{Plist::kOk};
        for (uint32_t i = 0; i < count; ++i) {
            // After a failure the remaining values are only freed. If the second of three runs out
            // of memory, the first stays in the array, appendOne() has freed the second, and the
            // third is freed here.
            if (result != Plist::kOk) {
                adopt(values[i]);
                continue;
            }
            try {
                appendOne(*elements, values[i]);
            } catch (const std::bad_alloc&) {
                result = Plist::kTooLarge;
            }
        }
        return result;
    });
}

int pl_get_int(pl_handle handle, int64_t* value) noexcept {
    if (const long long* v = held<long long>(handle)) {
        if (value != nullptr) *value = *v;
        return Plist::kOk;
    }
    // The unsigned form is held only for integers from 2^63 up, so finding it means the value
    // can't fit int64_t.
    return held<unsigned long long>(handle) != nullptr ? Plist::kIntegerRange : Plist::kWrongKind;
}

int pl_get_uint(pl_handle handle, uint64_t* value) noexcept {
    if (const unsigned long long* v = held<unsigned long long>(handle)) {
        if (value != nullptr) *value = *v;
        return Plist::kOk;
    }
    const long long* v = held<long long>(handle);
    if (v == nullptr) return Plist::kWrongKind;
    // Negative values are refused before the cast, which would turn -1 into 2^64 - 1.
    if (*v < 0) return Plist::kIntegerRange;
    if (value != nullptr) *value = static_cast<uint64_t>(*v);
    return Plist::kOk;
}

int pl_get_bool(pl_handle handle, uint8_t* value) noexcept {
    const bool* v = held<bool>(handle);
    if (v == nullptr) return Plist::kWrongKind;
    if (value != nullptr) *value = *v ? 1 : 0;
    return Plist::kOk;
}

int pl_get_real(pl_handle handle, double* value) noexcept {
    const double* v = held<double>(handle);
    if (v == nullptr) return Plist::kWrongKind;
    if (value != nullptr) *value = *v;
    return Plist::kOk;
}

int pl_get_data(pl_handle handle, char** buffer, uint32_t* length) noexcept {
    const Data* v = held<Data>(handle);
    if (v == nullptr) return Plist::kWrongKind;
    // The kind is checked first, so a call with a null buffer serves as a pure type test.
    if (buffer == nullptr) return Plist::kOk;
    if (length == nullptr || v->size() > UINT32_MAX) return Plist::kBadArgument;
    // Empty data still yields a buffer to free, with length 0. Both outputs are set only once the
    // copy exists.
    char* copy = copyOut(v->data(), v->size());
    if (copy == nullptr) return Plist::kTooLarge;
    *buffer = copy;
    *length = static_cast<uint32_t>(v->size());
    return Plist::kOk;
}

int pl_get_string(pl_handle handle, char** text) noexcept {
    const std::string* v = held<std::string>(handle);
    if (v == nullptr) return Plist::kWrongKind;
    if (text == nullptr) return Plist::kOk;
    // The caller gets no length, so the copy ends at the first zero byte, and the one extra byte
    // terminates it.
    char* copy = copyOut(v->c_str(), std::strlen(v->c_str()), 1);
    if (copy == nullptr) return Plist::kTooLarge;
    *text = copy;
    return Plist::kOk;
}

// If either pointer is null, neither field is written. The subtraction is done in uint64_t, where
// it wraps instead of overflowing a signed type; a date one minute after the 2001 epoch gives 60.
int pl_get_date(pl_handle handle, int32_t* seconds, int32_t* microseconds) noexcept {
    const Plist::Date* v = held<Plist::Date>(handle);
    if (v == nullptr) return Plist::kWrongKind;
    if (seconds == nullptr || microseconds == nullptr) return Plist::kOk;
    // Wraps outside the 32-bit range, as the callers expect a 32-bit field.
    *seconds = static_cast<int32_t>(static_cast<uint64_t>(v->seconds()) -
                                    static_cast<uint64_t>(Plist::Date::kAppleEpochOffset));
    *microseconds = 0;
    return Plist::kOk;
}

pl_handle pl_new_dict() noexcept { return makeHandle(Dictionary()); }
pl_handle pl_new_array() noexcept { return makeHandle(Array()); }
// The cast matters: where int64_t is long, the value would otherwise be stored under a type that
// held<long long>() and pl_kind() don't match.
pl_handle pl_new_int(int64_t value) noexcept { return makeHandle(static_cast<long long>(value)); }
// makeInteger picks the held form: 5 becomes long long, which pl_get_int can read, and 2^63 stays
// unsigned long long.
pl_handle pl_new_uint(uint64_t value) noexcept { return makeHandle(Plist::makeInteger({value, true})); }
// The comparison yields a real bool; storing the int32_t itself would give a handle of kind
// PL_NONE.
pl_handle pl_new_bool(int32_t value) noexcept { return makeHandle(value != 0); }
pl_handle pl_new_real(double value) noexcept { return makeHandle(value); }

pl_handle pl_new_string(const char* text) noexcept {
    if (text == nullptr) return nullptr;
    // Building the string and wrapping it in boost::any both happen before makeHandle is entered,
    // so its own try block doesn't cover them.
    try {
        return makeHandle(std::string(text));
    } catch (...) {
        return nullptr;
    }
}

pl_handle pl_new_data(const void* bytes, int32_t length) noexcept {
    if (bytes == nullptr || length <= 0) return nullptr;
    try {
        const char* p = static_cast<const char*>(bytes);
        return makeHandle(Data(p, p + length));
    } catch (...) {
        return nullptr;
    }
}

int pl_to_binary(pl_handle handle, char** buffer, uint32_t* length) noexcept {
    // Tested before the handle, so a call without out-pointers succeeds and serializes nothing,
    // even for a null handle.
    if (buffer == nullptr || length == nullptr) return Plist::kOk;
    if (handle == nullptr) return Plist::kCantSerialize;
    return guarded([&] {
        std::vector<char> bytes;
        Plist::writeBinary(*handle, bytes);
        // The length is reported in 32 bits, so a larger result is refused rather than truncated.
        if (bytes.size() > UINT32_MAX) return int{Plist::kTooLarge};
        char* copy = copyOut(bytes.data(), bytes.size());
        if (copy == nullptr) return int{Plist::kTooLarge};
        *buffer = copy;
        *length = static_cast<uint32_t>(bytes.size());
        return int{Plist::kOk};
    });
}

char* pl_base64_decode(const char* text, uint32_t* length) noexcept {
    if (text == nullptr || length == nullptr) return nullptr;
    try {
        const Data bytes = Plist::base64Decode(text);
        char* copy = copyOut(bytes.data(), bytes.size());
        // *length is written only on success. An empty result still gives a non-null buffer, so
        // null always means failure.
        if (copy != nullptr) *length = static_cast<uint32_t>(bytes.size());
        return copy;
    } catch (...) {
        return nullptr;
    }
}

// *length is the byte count on entry and the text length on return: 3 bytes give 4 characters in a
// 5-byte buffer. It is left unchanged when null is returned.
char* pl_base64_encode(const void* bytes, uint32_t* length) noexcept {
    if (bytes == nullptr || length == nullptr || *length == 0) return nullptr;
    try {
        const std::string text = Plist::base64Encode(static_cast<const unsigned char*>(bytes), *length);
        // Base64 makes at least four characters from three bytes, so an input count that fits 32
        // bits can give a text length that doesn't.
        if (text.size() > UINT32_MAX) return nullptr;
        char* copy = copyOut(text.data(), text.size(), 1);
        if (copy != nullptr) *length = static_cast<uint32_t>(text.size());
        return copy;
    } catch (...) {
        return nullptr;
    }
}
