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

struct parse_case {
    const char* name;
    std::string data;
    int result;
    found strings;
};

TEST(DmapParser, ReportsStringsUnderTheirNames) {
    const std::string track = item("asal", "Album") + item("asar", "Artist") + item("minm", "Title");
    const std::vector<parse_case> cases = {
        {"listing item with album, artist and title", item("mlit", track), 0,
         {{"daap.songalbum", "Album"}, {"daap.songartist", "Artist"}, {"dmap.itemname", "Title"}}},
        {"known container wrapping a listing item", item("mlcl", item("mlit", item("minm", "T"))), 0,
         {{"dmap.itemname", "T"}}},
        {"unknown container descended into", item("zzzz", item("asal", "Inside")), 0, {{"daap.songalbum", "Inside"}}},
        {"unknown printable item is a string under its code", item("qqqq", "hi"), 0, {{"qqqq", "hi"}}},
        {"unknown binary item is a number, not reported", item("qqqq", std::string("\x01\x02", 2)), 0, {}},
        {"version as major.minor", item("apro", std::string("\x00\x03\x00\x0c", 4)), 0, {{"apro", "3.12"}}},
        {"numbers are not reported", item("mstt", std::string("\x00\x00\x00\xc8", 4)), 0, {}},
        {"item running past the end", item("minm", "Title").substr(0, 10), -1, {}},
        {"trailing bytes shorter than a header", item("minm", "T") + "abc", -1, {{"dmap.itemname", "T"}}},
        {"values before a failure stay reported", item("asal", "A") + item("minm", "Title").substr(0, 9), -1,
         {{"daap.songalbum", "A"}}},
        {"empty data", "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        found got;
        const int rc = dmap_parse(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(),
                                  [&](std::string_view n, std::string_view v) { got.emplace_back(n, v); });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(got, c.strings);
    }
}

TEST(DmapParser, NestingDeeperThanTheLimitFails) {
    std::string data = item("minm", "deep");
    for (int i = 0; i <= dmap_max_depth; ++i) data = item("mlcl", data);
    EXPECT_EQ(dmap_parse(reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr), -1);
}

TEST(DmapParser, VersionNumberAndTextAgree) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u", dmap_version / 1000000, dmap_version / 1000 % 1000,
                  dmap_version % 1000);
    EXPECT_STREQ(text, dmap_version_text);
}

}  // namespace
