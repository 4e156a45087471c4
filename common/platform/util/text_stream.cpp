#include "common/platform/util/h/text_stream.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/sys_info.h"
#include "common/platform/util/h/to_text.h"
#include "common/platform/util/h/uuid.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "compat/time/local_time.h"

namespace kpl {

namespace {

// The room an integer append needs (text plus NUL), by radix.
template <class T>
uint32_t room_for(T v, uint32_t radix) {
    constexpr uint32_t bits = 8 * sizeof(T);
    switch (radix) {
    case 2:
        return bits + 1;
    case 8:
        return text_len_oct(v);
    case 16:
    case 256:
        return bits / 4 + 1;
    default:
        if constexpr (sizeof(T) == 1) return std::is_signed_v<T> ? 5 : 4;
        if constexpr (sizeof(T) == 2) return 7;
        if constexpr (sizeof(T) == 4) return 12;
        return 21;
    }
}

template <class T>
int convert(T v, uint32_t radix, char* buf, uint32_t* len) {
    switch (radix) {
    case 2:
        return to_text_bin(v, buf, len);
    case 8:
        return to_text_oct(v, buf, len);
    case 16:
        return to_text_hex(v, buf, len);
    case 256:
        return to_text_hex_lower(v, buf, len);
    default:
        return to_text_dec(v, buf, len);
    }
}

}  // namespace

text_stream_t::text_stream_t(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        buffer = empty_;
        size = 1;
    }
    buffer_ = buffer;
    capacity_ = size - 1;
    text_stream_t::reset();
}

text_stream_t::~text_stream_t() = default;

void text_stream_t::reset() {
    write_ = buffer_;
    space_ = capacity_;
    radix_ = 10;
    buffer_[0] = '\0';
    buffer_[capacity_] = '\0';
    ok_ = true;
}

template <class T>
text_stream_t& text_stream_t::put_int(T v) {
    uint32_t need = room_for(v, radix_);
    ok_ = space_ >= need;
    if (!ok_) return *this;
    uint32_t len = space_;
    if (convert(v, radix_, write_, &len) == 0) {
        write_ += len - 1;
        space_ -= len - 1;
    }
    return *this;
}

template text_stream_t& text_stream_t::put_int(int8_t);
template text_stream_t& text_stream_t::put_int(uint8_t);
template text_stream_t& text_stream_t::put_int(int16_t);
template text_stream_t& text_stream_t::put_int(uint16_t);
template text_stream_t& text_stream_t::put_int(int32_t);
template text_stream_t& text_stream_t::put_int(uint32_t);
template text_stream_t& text_stream_t::put_int(int64_t);
template text_stream_t& text_stream_t::put_int(uint64_t);

void text_stream_t::put_raw(const char* s, uint32_t n) {
    std::memcpy(write_, s, n);
    write_ += n;
    space_ -= n;
    *write_ = '\0';
}

text_stream_t& text_stream_t::operator<<(bool v) {
    // The byte itself decides: only 1 is true.
    unsigned char byte;
    std::memcpy(&byte, &v, 1);
    return *this << (byte == 1 ? "true" : "false");
}

text_stream_t& text_stream_t::operator<<(const char* s) {
    if (s == nullptr) return *this;
    if (radix_ == 16 || radix_ == 256) {
        // Every character, the terminating NUL included, as two hex digits.
        for (const char* p = s;; ++p) {
            if (space_ == 0) break;
            *this << static_cast<int8_t>(*p);
            if (*p == '\0') break;
        }
        return *this;
    }
    put_literal(s);
    return *this;
}

text_stream_t& text_stream_t::append(const void* bytes, uint32_t len) {
    if (bytes == nullptr || len == 0) return *this;
    const auto* b = static_cast<const unsigned char*>(bytes);
    if (radix_ == 16 || radix_ == 256) {
        for (uint32_t i = 0; i < len && space_ > 0; ++i) *this << static_cast<uint8_t>(b[i]);
        return *this;
    }
    if (len > space_) return *this;
    std::memcpy(write_, b, len);
    write_ += len;
    space_ -= len;
    if (space_ > 0) *write_ = '\0';
    return *this;
}

text_stream_t& text_stream_t::operator<<(const void* p) {
    put_literal("0x");
    uint32_t saved = radix_;
    radix_ = 256;
    put_int(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
    radix_ = saved;
    return *this;
}

void text_stream_t::put_fixed(double v, bool is_float) {
    const double limit = is_float ? 2147483648.0 : 9223372036854775808.0;
    if (!(std::fabs(v) < limit)) {
        // Large magnitudes: the C library's bounded formatting into the space
        // left; the text is always terminated.
        if (space_ == 0) return;
        int n = std::snprintf(write_, space_, "%.2f", v);
        if (n < 0) {
            *write_ = '\0';
            return;
        }
        uint32_t written = static_cast<uint32_t>(std::strlen(write_));
        write_ += written;
        space_ -= written;
        return;
    }
    uint32_t len = space_;
    int rc = is_float ? to_text_dec(static_cast<float>(v), write_, &len) : to_text_dec(v, write_, &len);
    if (rc == 0) {
        write_ += len - 1;
        space_ -= len - 1;
    }
}

text_stream_t& text_stream_t::operator<<(float v) {
    put_fixed(v, true);
    return *this;
}

text_stream_t& text_stream_t::operator<<(double v) {
    put_fixed(v, false);
    return *this;
}

void text_stream_t::put_literal(const char* s) {
    put_raw(s, static_cast<uint32_t>(::strnlen(s, space_)));
}

// Separators are text in every radix; only the numbers follow the radix.
text_stream_t& text_stream_t::operator<<(const local_time_t& t) {
    *this << t.month;
    put_literal("/");
    *this << t.day;
    put_literal("/");
    *this << t.year;
    put_literal(" ");
    *this << t.hour;
    put_literal(":");
    *this << t.minute;
    put_literal(":");
    *this << t.second;
    put_literal(":");
    *this << t.millisecond;
    return *this;
}

text_stream_t& text_stream_t::operator<<(const gmt_time_ref& t) {
    *this << t.time;
    put_literal(" GMT");
    return *this;
}

text_stream_t& text_stream_t::operator<<(const uuid_t& id) {
    std::string text;
    uuid_t::to_string(id, text);
    return append(text.data(), static_cast<uint32_t>(text.size()));
}

text_stream_t& text_stream_t::operator<<(const msg_db_t* chain) {
    uint32_t saved = radix_;
    radix_ = 16;
    for (const msg_db_t* n = chain; n != nullptr && ok_; n = n->next) {
        for (const uint8_t* p = n->read_pos; p != nullptr && p < n->write_pos; ++p) {
            *this << static_cast<uint8_t>(*p);
            if (!ok_) break;
        }
    }
    radix_ = saved;
    return *this;
}

text_stream_t& text_stream_t::operator<<(const ipv6_words& a) {
    uint32_t saved = radix_;
    radix_ = 16;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) put_literal(":");
        *this << a.words[i];
    }
    radix_ = saved;
    return *this;
}

text_stream_t& text_stream_t::operator<<(const wchar_t* s) {
    if (s == nullptr) return *this;
    return *this << std::wstring(s);
}

text_stream_t& text_stream_t::operator<<(const std::wstring& s) {
    std::string narrow(s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) narrow[i] = static_cast<char>(static_cast<uint32_t>(s[i]) & 0xFF);
    return append(narrow.data(), static_cast<uint32_t>(narrow.size()));
}

text_stream_t& text_stream_t::operator<<(const char16_t* s) {
    if (s == nullptr) return *this;
    return *this << std::u16string(s);
}

text_stream_t& text_stream_t::operator<<(const std::u16string& s) {
    std::string narrow(s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) narrow[i] = static_cast<char>(s[i] & 0xFF);
    return append(narrow.data(), static_cast<uint32_t>(narrow.size()));
}

namespace {

// The local time of a record header. The C library's conversion takes a lock
// of the whole process, so each thread keeps the calendar fields of the last
// second it converted and adds the milliseconds; a new second, or a new clock
// source, converts again.
void header_time(local_time_t& out) {
    struct cache_t {
        uint64_t generation = ~uint64_t{0};
        int64_t second = 0;
        local_time_t fields;
    };
    thread_local cache_t cache;
    const uint64_t generation = compat::clock_generation();  // before the reading
    const int64_t us = compat::wall_time_us();
    int64_t second = us / 1'000'000;
    int64_t rest_us = us % 1'000'000;
    if (rest_us < 0) {
        rest_us += 1'000'000;
        --second;
    }
    if (generation != cache.generation || second != cache.second) {
        compat::calendar_time c;
        if (!compat::local_time_at(second * 1'000'000, c)) {
            get_local_time(out, true);
            return;
        }
        cache.fields = {c.year, c.month, c.day, c.hour, c.minute, c.second, 0, c.weekday};
        cache.second = second;
        cache.generation = generation;
    }
    out = cache.fields;
    out.millisecond = static_cast<uint16_t>(rest_us / 1000);
}

}  // namespace

log_stream_t::log_stream_t(char* buffer, uint32_t size, const char* level, const char* tag)
    : text_stream_t(buffer, size) {
    local_time_t now;
    header_time(now);
    *this << now << "\t";
    if (tag != nullptr) *this << tag << "\t";
    *this << "[" << get_process_id() << ":" << compat::current_thread_id() << "]\t";
    if (level != nullptr) *this << level << "\t";
}

log_stream_t::~log_stream_t() = default;

}  // namespace kpl
