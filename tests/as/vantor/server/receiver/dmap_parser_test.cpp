// The DMAP tagged-metadata parser on hand-built items: which strings reach
// the callback under which names, and when the parse fails.
#include "as/vantor/server/negotiation/dmap_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// One item: 4-byte code, 32-bit big-endian length, value.
std::string item(const char* code, const std::string& value) {
    const uint32_t n = uint32_t(value.size());
    std::string out(code, 4);
    out += char(n >> 24);
    out += char(n >> 16);
    out += char(n >> 8);
    out += char(n);
    return out + value;
}

using found = std::vector<std::pair<std::string, std::string>>;

// Every callback of the record, each event written as one text.
struct recorder {
    std::vector<std::string> events;
    found strings;
    dmap_callbacks callbacks() {
        dmap_callbacks cb;
        cb.user = this;
        cb.on_container_start = [](void* u, std::string_view n) { self(u).add("start " + std::string(n)); };
        cb.on_container_end = [](void* u, std::string_view n) { self(u).add("end " + std::string(n)); };
        cb.on_unsigned = [](void* u, std::string_view n, uint32_t v) {
            self(u).add("u " + std::string(n) + " " + std::to_string(v));
        };
        cb.on_signed = [](void* u, std::string_view n, int32_t v) {
            self(u).add("s " + std::string(n) + " " + std::to_string(v));
        };
        cb.on_64bit = [](void* u, std::string_view n, uint64_t v) {
            self(u).add("64 " + std::string(n) + " " + std::to_string(v));
        };
        cb.on_date = [](void* u, std::string_view n, uint32_t v) {
            self(u).add("date " + std::string(n) + " " + std::to_string(v));
        };
        cb.on_string = [](void* u, std::string_view n, std::string_view v) {
            self(u).strings.emplace_back(n, v);
            self(u).add("str " + std::string(n) + " " + std::string(v));
        };
        cb.on_data = [](void* u, std::string_view n, const uint8_t*, size_t len) {
            self(u).add("data " + std::string(n) + " " + std::to_string(len));
        };
        return cb;
    }
    static recorder& self(void* u) { return *static_cast<recorder*>(u); }
    void add(std::string e) { events.push_back(std::move(e)); }
    int parse(const std::string& data) {
        return dmap_parse(callbacks(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
};

struct parse_case {
    const char* name;
    std::string data;
    int result;
    found strings;
};

TEST(DmapParser, ReportsStringsUnderTheirNames) {
    const std::string track = item("asal", "Album") + item("asar", "Artist") + item("minm", "Title");
    const std::vector<parse_case> cases = {
        {"listing item with album, artist and title",
         item("mlit", track),
         0,
         {{"daap.songalbum", "Album"}, {"daap.songartist", "Artist"}, {"dmap.itemname", "Title"}}},
        {"known container wrapping a listing item",
         item("mlcl", item("mlit", item("minm", "T"))),
         0,
         {{"dmap.itemname", "T"}}},
        {"unknown container descended into", item("zzzz", item("asal", "Inside")), 0, {{"daap.songalbum", "Inside"}}},
        {"unknown printable item is a string under its code", item("qqqq", "hi"), 0, {{"qqqq", "hi"}}},
        {"unknown binary item is a number, not reported", item("qqqq", std::string("\x01\x02", 2)), 0, {}},
        {"version as major.minor", item("apro", std::string("\x00\x03\x00\x0c", 4)), 0, {{"apro", "3.12"}}},
        {"numbers are not reported", item("mstt", std::string("\x00\x00\x00\xc8", 4)), 0, {}},
        {"item running past the end", item("minm", "Title").substr(0, 10), -1, {}},
        {"trailing bytes shorter than a header", item("minm", "T") + "abc", -1, {{"dmap.itemname", "T"}}},
        {"values before a failure stay reported",
         item("asal", "A") + item("minm", "Title").substr(0, 9),
         -1,
         {{"daap.songalbum", "A"}}},
        {"empty data", "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder r;
        EXPECT_EQ(r.parse(c.data), c.result);
        EXPECT_EQ(r.strings, c.strings);
    }
}

TEST(DmapParser, NestingDeeperThanTheLimitFails) {
    std::string data = item("minm", "deep");
    for (int i = 0; i <= dmap_max_depth; ++i) data = item("mlcl", data);
    EXPECT_EQ(dmap_parse(dmap_callbacks{}, reinterpret_cast<const uint8_t*>(data.data()), data.size()), -1);
}

TEST(DmapParser, EveryValueReachesTheCallbackOfItsKind) {
    const struct {
        const char* name;
        std::string data;
        std::vector<std::string> events;
    } cases[] = {
        {"unsigned of 1, 2 and 4 bytes",
         item("mstt", "\xc8") + item("caps", std::string("\x01\x02", 2)) +
             item("mikd", std::string("\x00\x00\x01\x00", 4)),
         {"u mstt 200", "u caps 258", "u mikd 256"}},
        {"signed integers keep their sign",
         item("asrv", "\xfe") + item("msto", std::string("\xff\xff\xff\x9c", 4)),
         {"s asrv -2", "s msto -100"}},
        {"8-byte integers go to the 64-bit callback",
         item("mper", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)),
         {"64 mper 72623859790382856"}},
        {"other integer lengths are data", item("miid", std::string("\x00\x00\x01", 3)), {"data miid 3"}},
        {"dates are 4-byte seconds", item("asda", std::string("\x5f\x5e\x10\x00", 4)), {"date asda 1600000000"}},
        {"data items", item("aeCD", "xyz"), {"data aeCD 3"}},
        {"containers open and close around their items",
         item("mlcl", item("mlit", item("minm", "T") + item("mstt", "\x01"))),
         {"start mlcl", "start mlit", "str dmap.itemname T", "u mstt 1", "end mlit", "end mlcl"}},
        {"a failing child fails its parent before the end",
         item("mlcl", item("minm", "Title").substr(0, 9)),
         {"start mlcl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder r;
        r.parse(c.data);
        EXPECT_EQ(r.events, c.events);
    }
}

TEST(DmapParser, VersionNumberAndTextAgree) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u", dmap_version / 1000000, dmap_version / 1000 % 1000,
                  dmap_version % 1000);
    EXPECT_STREQ(text, dmap_version_text);
}

}  // namespace
