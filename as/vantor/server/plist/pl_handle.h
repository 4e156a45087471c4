// Handle interface over the property-list library, for the request handlers.
//
// A handle is the address of a property-list value. Owned handles come from
// pl_parse and pl_new_*; they are released with pl_free or handed over to
// pl_dict_set / pl_array_append, which always take them. Borrowed handles
// (pl_dict_get, pl_array_get) point into their container and stay valid while
// it is unchanged. Buffers returned through out-pointers are allocated with
// malloc and released by the caller with free (pl_buffer does that).
//
// No operation throws. Operations that return int give 0 on success or a
// Plist::ErrorCode (plist_error.h); kWrongKind when the handle does not hold
// the kind the operation needs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace boost {
class any;
}

using pl_handle = boost::any*;

enum pl_kind_code : int {
    PL_BOOLEAN = 0,
    PL_INTEGER = 1,  // long long, or unsigned long long for 2^63 .. 2^64 - 1
    PL_REAL = 2,
    PL_STRING = 3,
    PL_ARRAY = 4,
    PL_DICT = 5,
    PL_DATE = 6,
    PL_DATA = 7,
    PL_NONE = 8,  // null handle, empty value, or a type the readers never produce
};

// Parses a binary or XML property list into a new owned handle. On failure
// *out is left unchanged and the error code is returned.
int pl_parse(const void* data, int32_t length, pl_handle* out) noexcept;
void pl_free(pl_handle handle) noexcept;
int pl_kind(pl_handle handle) noexcept;

pl_handle pl_dict_get(pl_handle dict, const char* key) noexcept;
// Stores (a replacement for) the entry under key; a null value is skipped.
int pl_dict_set(pl_handle dict, const char* key, pl_handle value) noexcept;
pl_handle pl_array_get(pl_handle array, uint32_t index) noexcept;
// Appends one value, or count values from an array of handles; null values are skipped.
int pl_array_append(pl_handle array, pl_handle value) noexcept;
int pl_array_append(pl_handle array, const pl_handle* values, uint32_t count) noexcept;

// Getters: nothing is written when the out-pointer is null.
// pl_get_int gives kIntegerRange for an integer above INT64_MAX and
// pl_get_uint for a negative one (nothing written); both take either held form.
int pl_get_int(pl_handle handle, int64_t* value) noexcept;
int pl_get_uint(pl_handle handle, uint64_t* value) noexcept;
int pl_get_bool(pl_handle handle, uint8_t* value) noexcept;
int pl_get_real(pl_handle handle, double* value) noexcept;
int pl_get_data(pl_handle handle, char** buffer, uint32_t* length) noexcept;
// Zero-terminated copy, cut at an inner zero byte.
int pl_get_string(pl_handle handle, char** text) noexcept;
// Seconds since 2001-01-01T00:00:00Z (as 32 bits); microseconds are 0.
int pl_get_date(pl_handle handle, int32_t* seconds, int32_t* microseconds) noexcept;

pl_handle pl_new_dict() noexcept;
pl_handle pl_new_array() noexcept;
pl_handle pl_new_int(int64_t value) noexcept;
pl_handle pl_new_uint(uint64_t value) noexcept;  // held as long long when it fits
pl_handle pl_new_bool(int32_t value) noexcept;
pl_handle pl_new_real(double value) noexcept;
pl_handle pl_new_string(const char* text) noexcept;
// Null when bytes is null or length is not positive.
pl_handle pl_new_data(const void* bytes, int32_t length) noexcept;

// Binary property list of the value in an allocated buffer.
int pl_to_binary(pl_handle handle, char** buffer, uint32_t* length) noexcept;

// Decoded bytes and their count; null when length is null.
char* pl_base64_decode(const char* text, uint32_t* length) noexcept;
// Base64 text of *length bytes; *length becomes the text's length. The text is
// followed by a zero that the length does not count. Null when a pointer is
// null or the text would be empty.
char* pl_base64_encode(const void* bytes, uint32_t* length) noexcept;

struct pl_handle_deleter {
    void operator()(pl_handle handle) const noexcept { pl_free(handle); }
};
using pl_owned = std::unique_ptr<boost::any, pl_handle_deleter>;

struct pl_buffer_deleter {
    void operator()(void* buffer) const noexcept { std::free(buffer); }
};
template <typename T>
using pl_buffer = std::unique_ptr<T, pl_buffer_deleter>;
