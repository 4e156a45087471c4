#include "common/platform/util/h/text_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bitset>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/sys_info.h"
#include "common/platform/util/h/to_text.h"
#include "common/platform/util/h/uuid.h"
#include "compat/clock/clock.h"

using kpl::text_stream_t;

namespace {

template <class T>
std::string stream_text(T v, uint32_t radix) {
    char buf[128];
    text_stream_t s(buf, sizeof buf);
    s.set_radix(radix);
    s << v;
    EXPECT_TRUE(s.ok());
    return s.text();
}

// What the C library prints for the same value.
template <class T>
std::string reference(T v, uint32_t radix) {
    using U = std::make_unsigned_t<T>;
    char buf[128];
    const unsigned long long bits = static_cast<U>(v);
    const int width = static_cast<int>(2 * sizeof(T));
    switch (radix) {
    case 2:
        return std::bitset<8 * sizeof(T)>(bits).to_string();
    case 8:
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                std::snprintf(buf, sizeof buf, "-%llo", 0ull - static_cast<unsigned long long>(static_cast<long long>(v)));
                return buf;
            }
        }
        std::snprintf(buf, sizeof buf, "%llo", bits);
        return buf;
    case 16:
        std::snprintf(buf, sizeof buf, "%0*llX", width, bits);
        return buf;
    case 256:
        std::snprintf(buf, sizeof buf, "%0*llx", width, bits);
        return buf;
    default:
        if constexpr (std::is_signed_v<T>)
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        else
            std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
        return buf;
    }
}

template <class T>
void check_type() {
    std::mt19937_64 rng(sizeof(T) * 7 + std::is_signed_v<T>);
    std::vector<T> values = {T(0), T(1), T(7), T(8), T(126), T(127), std::numeric_limits<T>::max(),
                             std::numeric_limits<T>::min(), static_cast<T>(254), static_cast<T>(255),
                             static_cast<T>(256), static_cast<T>(-1), static_cast<T>(-8), static_cast<T>(-127),
                             static_cast<T>(-128)};
    for (int i = 0; i < 200; ++i) values.push_back(static_cast<T>(rng() >> (rng() % 64)));
    for (T v : values)
        for (uint32_t radix : {2u, 8u, 10u, 16u, 256u})
            ASSERT_EQ(stream_text(v, radix), reference(v, radix))
                << "value " << static_cast<long long>(v) << " radix " << radix << " size " << sizeof(T);
}

}  // namespace

TEST(TextStreamIntegers, EveryRadixWidthAndSignAgainstSnprintf) {
    check_type<int8_t>();
    check_type<uint8_t>();
    check_type<int16_t>();
    check_type<uint16_t>();
    check_type<int32_t>();
    check_type<uint32_t>();
    check_type<int64_t>();
    check_type<uint64_t>();
}

TEST(TextStreamIntegers, DocumentedCases) {
    EXPECT_EQ(stream_text(uint8_t(255), 16), "FF");
    EXPECT_EQ(stream_text(uint32_t(255), 16), "000000FF");
    EXPECT_EQ(stream_text(uint8_t(255), 256), "ff");
    EXPECT_EQ(stream_text(uint32_t(255), 256), "000000ff");
    EXPECT_EQ(stream_text(int16_t(5), 2), std::string(13, '0') + "101");
    EXPECT_EQ(stream_text(int32_t(-8), 8), "-10");
    EXPECT_EQ(stream_text(int32_t(-1), 16), "FFFFFFFF");
    EXPECT_EQ(stream_text('A', 10), "65");  // char is a signed 8-bit number
    EXPECT_EQ(stream_text(static_cast<char>(-3), 10), "-3");
}

TEST(TextStreamIntegers, RoomDecidesAndOkFollowsTheLastAppend) {
    char buf[10];  // capacity 9
    text_stream_t s(buf, sizeof buf);
    s << "abcd";
    ASSERT_EQ(s.space(), 5u);
    s << int32_t(7);  // needs 12
    EXPECT_FALSE(s.ok());
    EXPECT_STREQ(buf, "abcd");
    s << uint8_t(7);  // needs 4
    EXPECT_TRUE(s.ok());
    EXPECT_STREQ(buf, "abcd7");
    EXPECT_EQ(s.length(), 5u);
}

TEST(TextStreamText, CutTerminatedAndHex) {
    char buf[16];
    text_stream_t s(buf, sizeof buf);
    s << "abcdefghijklmnopqrst";
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.length(), 15u);
    EXPECT_STREQ(buf, "abcdefghijklmno");
    EXPECT_EQ(buf[15], '\0');

    char big[64];
    text_stream_t h(big, sizeof big);
    h.set_radix(16);
    h << "A";
    EXPECT_STREQ(big, "4100");

    text_stream_t r(big, sizeof big);
    r.append("xyz", 3).append(nullptr, 3);
    EXPECT_STREQ(big, "xyz");
    char tiny[4];
    text_stream_t t(tiny, sizeof tiny);
    t.append("abcd", 4);  // does not fit: nothing
    EXPECT_EQ(t.length(), 0u);
    t.append("abc", 3);  // fills the space exactly
    EXPECT_STREQ(tiny, "abc");

    text_stream_t b(big, sizeof big);
    b << true << " " << false;
    EXPECT_STREQ(big, "true false");
}

TEST(TextStreamText, PointerUuidChainWordsWide) {
    char buf[128];
    text_stream_t s(buf, sizeof buf);
    s.set_radix(8);
    s << reinterpret_cast<const void*>(uintptr_t{0x1a2b});
    EXPECT_STREQ(buf, "0x0000000000001a2b");
    EXPECT_EQ(s.radix(), 8u);

    kpl::uuid_t id{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
    s.reset();
    s << id;
    EXPECT_STREQ(buf, "01234567-89AB-CDEF-FEDC-BA9876543210");

    kpl::msg_db_t* c = kpl::msg_db_t::new_instance(3, "\x01\xab\xff", 3, 1);
    ASSERT_EQ(kpl::msg_db_t::append(c, kpl::msg_db_t::new_instance(1, "\x10", 1, 1)), 0);
    s.reset();
    s << static_cast<const kpl::msg_db_t*>(c);
    kpl::msg_db_t::release(c);
    EXPECT_STREQ(buf, "01ABFF10");
    EXPECT_EQ(s.radix(), 10u);

    s.reset();
    s << kpl::ipv6_words{{0xfe80, 0, 0, 0, 0x1, 0x22, 0x333, 0xabcd}};
    EXPECT_STREQ(buf, "FE80:0000:0000:0000:0001:0022:0333:ABCD");

    s.reset();
    s << L"h\u0141i" << u"j\u0142";
    EXPECT_EQ(std::string(buf, s.length()), std::string("h\x41ij\x42"));
}

TEST(TextStreamFloat, FixedDecimalsAgainstSnprintf) {
    std::mt19937 rng(99);
    for (int i = 0; i < 5000; ++i) {
        double mag = std::pow(10.0, static_cast<int>(rng() % 10) - 3);
        double v = (static_cast<double>(rng()) / 4294967296.0 - 0.5) * mag;
        // Stay away from ties: the third (float) or fifth (double) decimal must not be a 5 on the edge.
        float fv = static_cast<float>(v);
        double f100 = std::fabs(static_cast<double>(fv)) * 100;
        if (std::fabs(f100 - std::floor(f100) - 0.5) < 1e-3) continue;
        char want[64], got[64];
        std::snprintf(want, sizeof want, "%.2f", static_cast<double>(fv));
        text_stream_t s(got, sizeof got);
        s << fv;
        if (std::string(want) == "-0.00") continue;  // negative values that round to zero keep their sign
        ASSERT_STREQ(got, want) << fv;

        double d10k = std::fabs(v) * 10000;
        if (std::fabs(d10k - std::floor(d10k) - 0.5) < 1e-3) continue;
        std::snprintf(want, sizeof want, "%.4f", v);
        text_stream_t d(got, sizeof got);
        d << v;
        ASSERT_STREQ(got, want) << v;
    }
}

TEST(TextStreamFloat, DocumentedCasesLargeValuesAndRoom) {
    auto f = [](auto v) {
        char buf[400];
        text_stream_t s(buf, sizeof buf);
        s << v;
        return std::string(buf);
    };
    EXPECT_EQ(f(3.14159f), "3.14");
    EXPECT_EQ(f(-0.5f), "-0.50");
    EXPECT_EQ(f(1.999f), "2.00");
    EXPECT_EQ(f(-1.999f), "-2.00");
    EXPECT_EQ(f(2.5), "2.5000");
    EXPECT_EQ(f(4294967296.0f), "4294967296.00");
    char want[400];
    std::snprintf(want, sizeof want, "%.2f", 1e300);
    EXPECT_EQ(f(1e300), want);

    char buf[6];  // capacity 5
    text_stream_t s(buf, sizeof buf);
    s << 12.5f;  // "12.50" needs 6 with the NUL
    EXPECT_EQ(s.length(), 0u);
    s << 2.5f;
    EXPECT_STREQ(buf, "2.50");
}

TEST(ToText, TooSmallOutputAnswers3AndStaysUntouched) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    uint32_t len = 4;
    EXPECT_EQ(kpl::to_text_dec(int32_t(-12345), buf, &len), 3);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(std::string(buf, 8), "########");
    len = 2;
    EXPECT_EQ(kpl::to_text_hex(uint16_t(1), buf, &len), 3);
    EXPECT_EQ(len, 5u);
    len = 3;
    EXPECT_EQ(kpl::to_text_dec(3.25f, buf, &len), 3);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(buf, 8), "########");
    EXPECT_EQ(kpl::to_text_dec(int32_t(1), nullptr, &len), 2);
    len = 8;
    EXPECT_EQ(kpl::to_text_oct(uint8_t(8), buf, &len), 0);
    EXPECT_STREQ(buf, "10");
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(kpl::text_len_dec(int64_t(-100)), 5u);
    EXPECT_EQ(kpl::ui8_dict_t::decimal()[0].len, 2u);
    EXPECT_EQ(std::string(kpl::ui8_dict_t::binary()[5], 8), "00000101");
}

TEST(LogStream, HeaderFromTheInjectedLocalClock) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    compat::manual_clock clock(0, 1796288707042000);  // 2026-12-03 09:05:07.042 UTC
    compat::scoped_clock_source use(clock);
    char buf[2049];
    kpl::log_stream_t s(buf, sizeof buf, "INFO", "TARN");
    s << "hello";
    char want[128];
    std::snprintf(want, sizeof want, "12/3/2026 9:5:7:42\tTARN\t[%u:%u]\tINFO\thello", kpl::get_process_id(),
                  static_cast<unsigned>(::gettid()));
    EXPECT_STREQ(buf, want);

    kpl::log_stream_t bare(buf, sizeof buf, nullptr, nullptr);
    std::snprintf(want, sizeof want, "12/3/2026 9:5:7:42\t[%u:%u]\t", kpl::get_process_id(),
                  static_cast<unsigned>(::gettid()));
    EXPECT_STREQ(buf, want);

}

// Headers of successive records on one thread, each against the text formatted
// from scratch: the parts a thread keeps between records must follow every
// change of time, tag, level and tag text.
TEST(LogStream, SuccessiveHeadersFollowEveryChange) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    compat::manual_clock clock(0, 1796288707042000);  // 2026-12-03 09:05:07.042 UTC
    compat::scoped_clock_source use(clock);
    char tag_buffer[16] = "ONE";
    struct step {
        int64_t advance_us;
        const char* level;
        const char* tag;
        const char* rewrite_tag;  // new text for tag_buffer before the record
        const char* time;
    };
    const step steps[] = {
        {0, "INFO", "TARN", nullptr, "12/3/2026 9:5:7:42"},
        {1000, "INFO", "TARN", nullptr, "12/3/2026 9:5:7:43"},
        {957000, "INFO", "TARN", nullptr, "12/3/2026 9:5:8:0"},  // next second
        {0, "ERROR", "TARN", nullptr, "12/3/2026 9:5:8:0"},
        {0, "ERROR", nullptr, nullptr, "12/3/2026 9:5:8:0"},
        {0, nullptr, tag_buffer, nullptr, "12/3/2026 9:5:8:0"},
        {0, nullptr, tag_buffer, "TWO", "12/3/2026 9:5:8:0"},  // same address, new text
        {3'600'000'000, "INFO", tag_buffer, nullptr, "12/3/2026 10:5:8:0"},
        {999000, "DEBUG", "TARN", nullptr, "12/3/2026 10:5:8:999"},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.time);
        clock.set_wall_time_us(clock.wall_time_us() + st.advance_us);
        if (st.rewrite_tag) std::snprintf(tag_buffer, sizeof tag_buffer, "%s", st.rewrite_tag);
        char want[256];
        int n = std::snprintf(want, sizeof want, "%s\t", st.time);
        if (st.tag) n += std::snprintf(want + n, sizeof want - n, "%s\t", st.tag);
        n += std::snprintf(want + n, sizeof want - n, "[%u:%u]\t", kpl::get_process_id(),
                           static_cast<unsigned>(::gettid()));
        if (st.level) std::snprintf(want + n, sizeof want - n, "%s\t", st.level);
        char buf[2049];
        kpl::log_stream_t s(buf, sizeof buf, st.level, st.tag);
        EXPECT_STREQ(buf, want);
    }
}

TEST(LogStream, GmtTime) {
    char buf[64];
    kpl::local_time_t t;
    t.year = 2026, t.month = 1, t.day = 2, t.hour = 3, t.minute = 4, t.second = 5, t.millisecond = 6;
    text_stream_t g(buf, sizeof buf);
    g << kpl::gmt_time_ref{t};
    EXPECT_STREQ(buf, "1/2/2026 3:4:5:6 GMT");
}
