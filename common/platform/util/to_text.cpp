/*
 * Turns integers, floats and doubles into NUL-terminated decimal, octal, binary or hexadecimal
 * text in a caller's buffer. The integer paths format into a 72-byte scratch array and hand a
 * pointer and a length to emit, which holds the buffer rules; floating-point values pass through
 * format_fixed before they reach emit. Integer decimal and binary text share one table built on
 * first use. A macro stamps out the integer overloads, and the text_len functions give the buffer
 * size a value needs, terminator included.
 */
#include "common/platform/util/h/to_text.h"
#include "common/platform/util/h/result.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace kpl {

namespace {

struct byte_tables {
    ui8_dict_t::decimal_entry decimal[256];
    char binary[256][8];
    byte_tables() {
        for (unsigned v = 0; v < 256; ++v) {
            int n = std::snprintf(decimal[v].text, sizeof decimal[v].text, "%u", v);
            // len counts the NUL: 7 is stored with len 2 and 255 with len 4, so a reader that
            // wants only the digits subtracts one.
            decimal[v].len = static_cast<uint32_t>(n) + 1;
            // The highest bit comes first, so 5 becomes 00000101. A row has no NUL and must be
            // copied by its fixed length of 8.
            for (int bit = 0; bit < 8; ++bit) binary[v][bit] = (v & (0x80u >> bit)) ? '1' : '0';
        }
    }
};

// Built once, on first use; C++ guarantees a thread-safe one-time construction.
const byte_tables& tables() {
    static const byte_tables t;
    return t;
}

// Writes `text` (n characters) and a NUL into buf when it fits.
int emit(const char* text, uint32_t n, char* buf, uint32_t* in_out_len) {
    if (buf == nullptr || in_out_len == nullptr) return rc::bad_argument;
    uint32_t size = *in_out_len;
    *in_out_len = n + 1;
    // The needed size is already stored, so a refused caller can read it back and retry. For "255"
    // n is 3: a size of 3 is refused with 4 reported, and a size of 4 succeeds.
    if (size < n + 1) return rc::full;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return 0;
}

template <class T>
using unsigned_of = std::make_unsigned_t<T>;

// Magnitude of a value as an unsigned number of the same width, and its sign.
template <class T>
unsigned_of<T> magnitude(T v, bool& negative) {
    using U = unsigned_of<T>;
    if constexpr (std::is_signed_v<T>) {
        negative = v < 0;
        // Subtracting from zero in the unsigned type covers the lowest value, which has no
        // positive counterpart: int8_t -128 becomes 128.
        return negative ? static_cast<U>(U(0) - static_cast<U>(v)) : static_cast<U>(v);
    } else {
        negative = false;
        return v;
    }
}

// Text into a scratch area (the longest form is 64 binary digits); returns
// its length and sets `out` to its first character.
template <class T>
uint32_t format_dec(T v, char (&scratch)[72], const char*& out) {
    bool negative = false;
    auto m = magnitude(v, negative);
    char* end = scratch + sizeof scratch;
    char* p = end;
    if (m < 255) {
        // Small magnitudes come from the byte table.
        const auto& e = tables().decimal[m];
        p -= e.len - 1;
        std::memcpy(p, e.text, e.len - 1);
    } else {
        uint64_t x = m;
        do {
            *--p = static_cast<char>('0' + x % 10);
            x /= 10;
        } while (x != 0);
    }
    if (negative) *--p = '-';
    out = p;
    return static_cast<uint32_t>(end - p);
}

template <class T>
uint32_t format_oct(T v, char (&scratch)[72], const char*& out) {
    // Octal text is a sign and a magnitude, so -8 gives "-10", while binary and hex show the two's
    // complement bits.
    bool negative = false;
    uint64_t x = magnitude(v, negative);
    char* end = scratch + sizeof scratch;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + (x & 7));
        x >>= 3;
    } while (x != 0);
    if (negative) *--p = '-';
    out = p;
    return static_cast<uint32_t>(end - p);
}

template <class T>
uint32_t format_bin(T v, char (&scratch)[72], const char*& out) {
    using U = unsigned_of<T>;
    // The cast keeps the type's own width: int8_t -1 gives eight ones, not 64.
    U bits = static_cast<U>(v);
    constexpr int bytes = sizeof(T);
    for (int i = 0; i < bytes; ++i) {
        unsigned byte = static_cast<unsigned>((static_cast<uint64_t>(bits) >> (8 * (bytes - 1 - i))) & 0xFF);
        std::memcpy(scratch + 8 * i, tables().binary[byte], 8);
    }
    out = scratch;
    return 8 * bytes;
}

template <class T>
uint32_t format_hex(T v, bool lower, char (&scratch)[72], const char*& out) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    using U = unsigned_of<T>;
    // Going through U makes the widening add zeros instead of copies of the sign bit.
    uint64_t bits = static_cast<U>(v);
    constexpr int n = 2 * sizeof(T);
    // The width is fixed and leading zeros stay: uint16_t 10 is read with shifts 12, 8, 4 and 0
    // and gives 000A.
    for (int i = 0; i < n; ++i) scratch[i] = digits[(bits >> (4 * (n - 1 - i))) & 0xF];
    out = scratch;
    return n;
}

template <class T>
int dec(T v, char* buf, uint32_t* len) {
    // p will point into s, so emit has to copy the text before this function returns.
    char s[72];
    const char* p;
    uint32_t n = format_dec(v, s, p);
    return emit(p, n, buf, len);
}
template <class T>
int oct(T v, char* buf, uint32_t* len) {
    char s[72];
    const char* p;
    uint32_t n = format_oct(v, s, p);
    return emit(p, n, buf, len);
}
template <class T>
int bin(T v, char* buf, uint32_t* len) {
    char s[72];
    const char* p;
    uint32_t n = format_bin(v, s, p);
    return emit(p, n, buf, len);
}
template <class T>
int hex(T v, bool lower, char* buf, uint32_t* len) {
    char s[72];
    const char* p;
    uint32_t n = format_hex(v, lower, s, p);
    return emit(p, n, buf, len);
}

// Fixed-point text with `decimals` digits after the point.
uint32_t format_fixed(double v, int decimals, double limit, char* out, uint32_t out_size) {
    double a = std::fabs(v);
    // The comparison is negated so that NaN, which fails every ordering test, lands here too.
    // Below the limit the whole part fits uint64_t.
    if (!(a < limit)) {  // large magnitudes, infinities and NaN
        int n = std::snprintf(out, out_size, "%.2f", v);
        return n < 0 ? 0 : static_cast<uint32_t>(n);
    }
    const uint64_t scale = decimals == 2 ? 100 : 10000;
    double ip = std::floor(a);
    uint64_t whole = static_cast<uint64_t>(ip);
    uint64_t frac = static_cast<uint64_t>(std::llround((a - ip) * static_cast<double>(scale)));
    // Rounding can reach a full unit: 1.999 with two decimals gives 100 hundredths, which becomes
    // 0 with a carry, so the text is 2.00.
    if (frac >= scale) {
        frac -= scale;
        whole += 1;
    }
    char tmp[48];
    char* end = tmp + sizeof tmp;
    char* p = end;
    // A fixed count of digits keeps the zeros of a small fraction: 5 hundredths are written as 05.
    for (int i = 0; i < decimals; ++i) {
        *--p = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    *--p = '.';
    do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    // The sign comes from v and not from the rounded digits: -0.001 gives -0.00, while negative
    // zero gives 0.00.
    if (v < 0) *--p = '-';
    uint32_t n = static_cast<uint32_t>(end - p);
    if (n < out_size) std::memcpy(out, p, n);
    if (out_size > 0) out[n < out_size ? n : out_size - 1] = '\0';
    return n;
}

constexpr double two_31 = 2147483648.0;
constexpr double two_63 = 9223372036854775808.0;

int fixed(double v, int decimals, double limit, char* buf, uint32_t* len) {
    if (buf == nullptr || len == nullptr) return rc::bad_argument;
    // The largest finite double has 309 digits before the point; with the sign, the point and two
    // decimals that is 313 characters.
    char tmp[400];
    uint32_t n = format_fixed(v, decimals, limit, tmp, sizeof tmp);
    if (n >= sizeof tmp) n = sizeof tmp - 1;
    return emit(tmp, n, buf, len);
}

}  // namespace

const ui8_dict_t::decimal_entry* ui8_dict_t::decimal() { return tables().decimal; }
const char (*ui8_dict_t::binary())[8] { return tables().binary; }

// Decimal and octal lengths depend on the value, so text_len runs the formatter for them; binary
// and hex lengths follow from the type alone, 33 and 9 for 32 bits.
#define KPL_TO_TEXT_DEFINE(T)                                                                   \
    int to_text_dec(T v, char* b, uint32_t* l) { return dec(v, b, l); }                        \
    int to_text_oct(T v, char* b, uint32_t* l) { return oct(v, b, l); }                        \
    int to_text_bin(T v, char* b, uint32_t* l) { return bin(v, b, l); }                        \
    int to_text_hex(T v, char* b, uint32_t* l) { return hex(v, false, b, l); }                 \
    int to_text_hex_lower(T v, char* b, uint32_t* l) { return hex(v, true, b, l); }            \
    uint32_t text_len_dec(T v) { char s[72]; const char* p; return format_dec(v, s, p) + 1; }  \
    uint32_t text_len_oct(T v) { char s[72]; const char* p; return format_oct(v, s, p) + 1; }  \
    uint32_t text_len_bin(T) { return 8 * sizeof(T) + 1; }                                     \
    uint32_t text_len_hex(T) { return 2 * sizeof(T) + 1; }                                     \
    uint32_t text_len_hex_lower(T) { return 2 * sizeof(T) + 1; }

KPL_TO_TEXT_DEFINE(int8_t)
KPL_TO_TEXT_DEFINE(uint8_t)
KPL_TO_TEXT_DEFINE(int16_t)
KPL_TO_TEXT_DEFINE(uint16_t)
KPL_TO_TEXT_DEFINE(int32_t)
KPL_TO_TEXT_DEFINE(uint32_t)
KPL_TO_TEXT_DEFINE(int64_t)
KPL_TO_TEXT_DEFINE(uint64_t)
#undef KPL_TO_TEXT_DEFINE

int to_text_dec(float v, char* buf, uint32_t* len) { return fixed(v, 2, two_31, buf, len); }
// The two overloads differ in digits as well as range: 1.5f gives 1.50 and 1.5 gives 1.5000.
int to_text_dec(double v, char* buf, uint32_t* len) { return fixed(v, 4, two_63, buf, len); }

uint32_t text_len_dec(float v) {
    char tmp[400];
    uint32_t n = format_fixed(v, 2, two_31, tmp, sizeof tmp);
    return n + 1;
}
uint32_t text_len_dec(double v) {
    char tmp[400];
    uint32_t n = format_fixed(v, 4, two_63, tmp, sizeof tmp);
    return n + 1;
}

}  // namespace kpl
