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

namespace {

// The parts of a record header that repeat from record to record, kept as
// text per thread: the date and time up to the seconds (again when the second
// changes), and what follows the milliseconds (tag, process, thread, level;
// again when one of them changes). A record then copies two texts and writes
// one number instead of formatting ten.
struct header_cache_t {
    static constexpr uint32_t text_size = 192;
    local_time_t time{};  // millisecond 0
    bool time_valid = false;
    char time_text[64] = {};
    uint32_t time_length = 0;

    const char* tag = nullptr;
    const char* level = nullptr;
    char tag_copy[text_size] = {};  // the texts the pointers held when cached
    char level_copy[text_size] = {};
    uint32_t process = 0;
    uint32_t thread = 0;
    bool tail_valid = false;
    char tail_text[text_size] = {};
    uint32_t tail_length = 0;
};

bool same_time_to_second(const local_time_t& a, const local_time_t& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

// Whether `text` still reads as the copy kept of it (the pointers were
// compared already: a null text was null when cached).
bool same_text(const char* text, const char* copy) {
    if (text == nullptr) return true;
    const size_t n = ::strnlen(text, header_cache_t::text_size);
    return n < header_cache_t::text_size && std::memcmp(text, copy, n + 1) == 0;
}

bool fits_cache(const char* text) { return text == nullptr || ::strnlen(text, header_cache_t::text_size) < header_cache_t::text_size; }

void copy_text(char* to, const char* text) {
    if (text == nullptr) {
        to[0] = '\0';
        return;
    }
    std::memcpy(to, text, ::strnlen(text, header_cache_t::text_size) + 1);
}

}  // namespace

log_stream_t::log_stream_t(char* buffer, uint32_t size, const char* level, const char* tag)
    : text_stream_t(buffer, size) {
    thread_local header_cache_t cache;
    local_time_t now;
    header_time(now);
    const uint32_t process = get_process_id();
    const uint32_t thread = compat::current_thread_id();
    if (!cache.time_valid || !same_time_to_second(now, cache.time)) {
        text_stream_t t(cache.time_text, sizeof cache.time_text);
        // The date and time with the separator before the milliseconds.
        t << now.month << "/" << now.day << "/" << now.year << " " << now.hour << ":" << now.minute << ":"
          << now.second << ":";
        cache.time = now;
        cache.time_length = t.length();
        cache.time_valid = true;
    }
    if (!cache.tail_valid || tag != cache.tag || level != cache.level || process != cache.process ||
        thread != cache.thread || !same_text(tag, cache.tag_copy) || !same_text(level, cache.level_copy)) {
        cache.tail_valid = false;
        if (fits_cache(tag) && fits_cache(level)) {
            text_stream_t t(cache.tail_text, sizeof cache.tail_text);
            t << "\t";
            if (tag != nullptr) t << tag << "\t";
            t << "[" << process << ":" << thread << "]\t";
            if (level != nullptr) t << level << "\t";
            if (t.space() > 0) {
                cache.tail_length = t.length();
                cache.tag = tag;
                cache.level = level;
                cache.process = process;
                cache.thread = thread;
                copy_text(cache.tag_copy, tag);
                copy_text(cache.level_copy, level);
                cache.tail_valid = true;
            }
        }
    }
    // The cached texts whole, when they and the longest milliseconds fit;
    // otherwise (a long tag, a small buffer) piece by piece, cut where the
    // buffer ends.
    if (cache.tail_valid && cache.time_length + 6 + cache.tail_length < space()) {
        append(cache.time_text, cache.time_length);
        *this << now.millisecond;
        append(cache.tail_text, cache.tail_length);
        return;
    }
    *this << now << "\t";
    if (tag != nullptr) *this << tag << "\t";
    *this << "[" << process << ":" << thread << "]\t";
    if (level != nullptr) *this << level << "\t";
}

log_stream_t::~log_stream_t() = default;

}  // namespace kpl
