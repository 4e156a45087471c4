// Bounded text builder over a caller's buffer, and the log record that every
// logging call of the base runtime fills.
//
// The stream never allocates (except for the wide-string and identifier forms)
// and never writes past its buffer; the last byte of the buffer always holds a
// NUL. Integers are written in the stream's radix: 2, 8, 10, 16 (upper-case
// hex) or 256 (lower-case hex).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/platform_util.h"

namespace kpl {

struct msg_db_t;
struct uuid_t;

// A time appended with " GMT" after it.
struct gmt_time_ref {
    const local_time_t& time;
};

// Eight 16-bit words of an IPv6 address, each printed as 4 upper-case hex
// digits joined by ":".
struct ipv6_words {
    uint16_t words[8];
};

class text_stream_t : public no_copy {
public:
    // size is the whole buffer; the text holds at most size - 1 characters.
    text_stream_t(char* buffer, uint32_t size);
    virtual ~text_stream_t();
    // Back to empty text, radix 10, ok.
    virtual void reset();

    void set_radix(uint32_t radix) { radix_ = radix; }
    uint32_t radix() const { return radix_; }
    // Whether the most recent integer append had room.
    bool ok() const { return ok_; }
    uint32_t length() const { return capacity_ - space_; }
    uint32_t space() const { return space_; }
    uint32_t capacity() const { return capacity_; }
    const char* text() const { return buffer_; }
    std::string_view view() const { return {buffer_, length()}; }

    text_stream_t& operator<<(char v) { return put_int(static_cast<int8_t>(v)); }
    text_stream_t& operator<<(signed char v) { return put_int(static_cast<int8_t>(v)); }
    text_stream_t& operator<<(unsigned char v) { return put_int(static_cast<uint8_t>(v)); }
    text_stream_t& operator<<(short v) { return put_int(static_cast<int16_t>(v)); }
    text_stream_t& operator<<(unsigned short v) { return put_int(static_cast<uint16_t>(v)); }
    text_stream_t& operator<<(int v) { return put_int(static_cast<int32_t>(v)); }
    text_stream_t& operator<<(unsigned v) { return put_int(static_cast<uint32_t>(v)); }
    text_stream_t& operator<<(long v) { return put_int(static_cast<int64_t>(v)); }
    text_stream_t& operator<<(unsigned long v) { return put_int(static_cast<uint64_t>(v)); }
    text_stream_t& operator<<(long long v) { return put_int(static_cast<int64_t>(v)); }
    text_stream_t& operator<<(unsigned long long v) { return put_int(static_cast<uint64_t>(v)); }
    text_stream_t& operator<<(bool v);
    text_stream_t& operator<<(const char* s);
    text_stream_t& operator<<(const std::string& s) { return append(s.data(), static_cast<uint32_t>(s.size())); }
    text_stream_t& operator<<(std::string_view s) { return append(s.data(), static_cast<uint32_t>(s.size())); }
    text_stream_t& operator<<(const void* p);
    text_stream_t& operator<<(float v);
    text_stream_t& operator<<(double v);
    text_stream_t& operator<<(const local_time_t& t);
    text_stream_t& operator<<(const gmt_time_ref& t);
    text_stream_t& operator<<(const uuid_t& id);
    text_stream_t& operator<<(const msg_db_t* chain);
    text_stream_t& operator<<(const ipv6_words& a);
    text_stream_t& operator<<(const wchar_t* s);
    text_stream_t& operator<<(const std::wstring& s);
    text_stream_t& operator<<(const char16_t* s);
    text_stream_t& operator<<(const std::u16string& s);

    // Raw bytes: in radix 16 and 256 each byte as two hex digits while space
    // is left; otherwise copied only when all of them fit.
    text_stream_t& append(const void* bytes, uint32_t len);

private:
    template <class T>
    text_stream_t& put_int(T v);
    void put_fixed(double v, bool is_float);
    // Copies n characters that are known to fit and terminates the text.
    void put_raw(const char* s, uint32_t n);
    // Copies text as far as it fits, whatever the radix.
    void put_literal(const char* s);

    char* buffer_;
    uint32_t capacity_;
    char* write_;
    uint32_t space_;
    uint32_t radix_ = 10;
    bool ok_ = true;
    char empty_[1] = {0};
};

// Each operator also exists as a free function that takes the stream first.
template <class T>
text_stream_t& append_value(text_stream_t& s, const T& v) {
    return s << v;
}

// A text stream that starts with the header of a log record: the local time,
// a TAB, the tag and a TAB (when given), "[pid:tid]" and a TAB, the level and
// a TAB (when given).
class log_stream_t : public text_stream_t {
public:
    log_stream_t(char* buffer, uint32_t size, const char* level, const char* tag);
    ~log_stream_t() override;
};

}  // namespace kpl
