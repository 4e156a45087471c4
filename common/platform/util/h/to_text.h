// Number-to-text conversion of the base runtime and the byte-value text tables.
//
// Every conversion writes into a caller buffer with an in-out length: on entry
// the buffer size, on return the length needed including the terminating NUL.
// Results: 0 done, 2 no buffer or no length, 3 buffer too small (the buffer is
// left untouched). Each conversion has a companion `text_len_*` that answers
// the needed length (text plus NUL) without writing.
#pragma once

#include <cstdint>

namespace kpl {

// Two process-wide tables indexed by a byte value, each built once on first use.
class ui8_dict_t {
public:
    struct decimal_entry {
        char text[4];   // up to three digits and a NUL
        uint32_t len;   // length counting the NUL ("0" has 2)
    };
    // 256 entries: decimal text of every byte value.
    static const decimal_entry* decimal();
    // 256 entries of 8 characters: the bits of the value, most significant first,
    // as '0'/'1' (no NUL).
    static const char (*binary())[8];
};

#define KPL_TO_TEXT_DECLARE(T)                                   \
    int to_text_dec(T v, char* buf, uint32_t* in_out_len);       \
    int to_text_oct(T v, char* buf, uint32_t* in_out_len);       \
    int to_text_bin(T v, char* buf, uint32_t* in_out_len);       \
    int to_text_hex(T v, char* buf, uint32_t* in_out_len);       \
    int to_text_hex_lower(T v, char* buf, uint32_t* in_out_len); \
    uint32_t text_len_dec(T v);                                  \
    uint32_t text_len_oct(T v);                                  \
    uint32_t text_len_bin(T v);                                  \
    uint32_t text_len_hex(T v);                                  \
    uint32_t text_len_hex_lower(T v);

// Hexadecimal and binary text always has the full width of the type (the bits
// as stored); octal and decimal text is the fewest digits with "-" for
// negative values.
KPL_TO_TEXT_DECLARE(int8_t)
KPL_TO_TEXT_DECLARE(uint8_t)
KPL_TO_TEXT_DECLARE(int16_t)
KPL_TO_TEXT_DECLARE(uint16_t)
KPL_TO_TEXT_DECLARE(int32_t)
KPL_TO_TEXT_DECLARE(uint32_t)
KPL_TO_TEXT_DECLARE(int64_t)
KPL_TO_TEXT_DECLARE(uint64_t)
#undef KPL_TO_TEXT_DECLARE

// Fixed-point text: an optional "-", the integer part, "." and exactly 2
// (float) or 4 (double) decimals, rounded to nearest. Meant for magnitudes
// below 2^31 (float) and 2^63 (double); larger values and non-numbers are
// written with the C library's "%.2f" (both types).
int to_text_dec(float v, char* buf, uint32_t* in_out_len);
int to_text_dec(double v, char* buf, uint32_t* in_out_len);
uint32_t text_len_dec(float v);
uint32_t text_len_dec(double v);

}  // namespace kpl
