/*
 * Pins down how rvcCCfgParserBasic turns configuration text into entries and answers lookups.
 * Single lines go straight to ParseLine and ReadTextLine; whole inputs come from temporary files
 * through the constructor or from memory through LoadText, and are then queried under
 * "section:key". Files report their problems as diagnostics, while texts load without any. In
 * both, a malformed line is skipped, but an overlong one ends the load and keeps the entries
 * before it.
 */
#include "codec/util/cfg_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

using namespace ns_util;

namespace {
// The process id in the name keeps test processes running at once from overwriting each other's
// files. Binary mode writes newlines and embedded NUL bytes unchanged, and the stream closes on
// return, so the caller can open the file right away. The caller also removes it.
std::string write_cfg(const char* name, const std::string& text) {
    const std::string path = testing::TempDir() + "/cfg_" + std::to_string(getpid()) + "_" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

// Matches a whole diagnostic exactly, trailing newline included, not a part of one.
bool has_diagnostic(const rvcCCfgParserBasic& p, const std::string& text) {
    for (const auto& d : p.diagnostics())
        if (d == text) return true;
    return false;
}
}  // namespace

TEST(CodecCfgParser, LinesAreClassifiedAsWritten) {
    // The kinds are 1 for a syntax error, 2 for a blank line, 3 for a comment, 4 for a section and
    // 5 for a key with its value. Leading tabs are not stripped: "\tkey" keeps its tab, and a
    // comment mark after a tab is a syntax error. Quotes protect a semicolon, but blanks inside
    // double quotes are still trimmed and a missing closing quote is tolerated.
    const struct {
        std::string line;
        int32_t kind;
        std::string key, value;
    } cases[] = {
        {"Source_Width = 1280", 5, "source_width", "1280"},
        {"key = value ; note", 5, "key", "value"},
        {"key = \"a;b\"", 5, "key", "a;b"},
        {"key = 'x y'", 5, "key", "x y"},
        {"key = \"  a  \"", 5, "key", "a"},
        {"key = \"abc", 5, "key", "abc"},
        {"key =", 5, "key", ""},
        {"key = ;x", 5, "key", ""},
        {"key = #x", 5, "key", ""},
        {"key = \"\"", 5, "key", ""},
        {"key = ''", 5, "key", ""},
        {"\tkey = 1", 5, "\tkey", "1"},
        {"key value", 1, "", ""},
        {"= 5", 1, "", ""},
        {"[abc", 1, "", ""},
        {"\t# note", 1, "", ""},
        {"# note", 3, "", ""},
        {"; note", 3, "", ""},
        {"   ", 2, "", ""},
    };
    for (const auto& c : cases) {
        std::string section, key, value;
        EXPECT_EQ(rvcCCfgParserBasic::ParseLine(c.line.c_str(), section, key, value), c.kind) << c.line;
        // Key and value are compared for kind 5 only; the empty strings in the other rows are
        // placeholders.
        if (c.kind == 5) {
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
    std::string section = "keep", key, value;
    EXPECT_EQ(rvcCCfgParserBasic::ParseLine("[ Section_Basic ]", section, key, value), 4);
    EXPECT_EQ(section, "section_basic");
    // An empty section name is still classified as a section but leaves the caller's string as it
    // was, so the previous name stays in force.
    EXPECT_EQ(rvcCCfgParserBasic::ParseLine("[]", section, key, value), 4);
    EXPECT_EQ(section, "section_basic");
}

TEST(CodecCfgParser, FileEntriesSectionsContinuationsAndLookups) {
    const std::string path = write_cfg("basic.cfg",
                                       "top = 1\n"
                                       "[Section_Basic]\n"
                                       "Source_Width = 1280\n"
                                       "a = 1\\\n"
                                       "2\n"
                                       "b = 3\\\n"
                                       "\n"
                                       " \t \n"
                                       "dup = first\n"
                                       "dup = second\n"
                                       "hex = 0x10\n"
                                       "oct = 010\n"
                                       "neg = -7\n"
                                       "mixed = 12abc\n"
                                       "word = abc\n"
                                       "big = 99999999999\n"
                                       "real = 2.5e1\n"
                                       "empty =\n"
                                       "last = tail");
    rvcCCfgParserBasic p(path.c_str());
    EXPECT_TRUE(p.diagnostics().empty());
    // Entries before the first section header are stored under an empty section name, hence the
    // leading colon.
    EXPECT_EQ(p.GetInt(":top", 0), 1);
    EXPECT_EQ(p.GetInt("section_basic:source_width", 0), 1280);
    // Stored names are lowercased but the lookup text is not, so a mixed-case query misses and
    // gets the default.
    EXPECT_EQ(p.GetInt("Section_Basic:Source_Width", -1), -1);
    // A trailing backslash joins the next line without a separator: "1" and "2" become 12. For b
    // the joined line is empty, which leaves 3.
    EXPECT_EQ(p.GetInt("section_basic:a", 0), 12);
    EXPECT_EQ(p.GetInt("section_basic:b", 0), 3);
    // A repeated key is no error, and the later value wins.
    EXPECT_STREQ(p.GetString("section_basic:dup", nullptr), "second");
    const struct {
        const char* key;
        int32_t value;
    } ints[] = {{"hex", 16}, {"oct", 8}, {"neg", -7}, {"mixed", 12}, {"word", 0}, {"big", INT32_MAX}, {"empty", 0}};
    // The default 99 must not appear for a key that exists, even if its value is empty or not a
    // number; those give 0. Prefixes select the base (0x10 is 16, 010 is 8), "12abc" stops after
    // the digits, and 99999999999 is clamped to INT32_MAX.
    for (const auto& i : ints) EXPECT_EQ(p.GetInt((std::string("section_basic:") + i.key).c_str(), 99), i.value);
    EXPECT_DOUBLE_EQ(p.GetDouble("section_basic:real", 0), 25.0);
    EXPECT_DOUBLE_EQ(p.GetDouble("section_basic:empty", 7.0), 0.0);
    const char* def = "default";
    EXPECT_STREQ(p.GetString("section_basic:empty", def), "");
    // This compares pointers, not text: for an absent key the caller's own default pointer comes
    // back.
    EXPECT_EQ(p.GetString("section_basic:absent", def), def);
    EXPECT_STREQ(p.GetString("section_basic:last", def), "tail");
    EXPECT_EQ(p.LineOf("section_basic:source_width"), 3);
    unlink(path.c_str());
}

TEST(CodecCfgParser, BadLinesAreReportedWithTheirLineNumbers) {
    const std::string path = write_cfg("bad.cfg",
                                       "[s]\n"
                                       "good = 1\n"
                                       "key value\n"
                                       "# fine\n"
                                       "= 5\n"
                                       "[s]\n"
                                       "after = 2\n");
    rvcCCfgParserBasic p(path.c_str());
    // A syntax error yields two diagnostics, one with the path and the line number counted from 1,
    // and one echoing the line.
    EXPECT_TRUE(has_diagnostic(p, "syntax error in " + path + " (3):\n"));
    EXPECT_TRUE(has_diagnostic(p, "-> key value\n"));
    EXPECT_TRUE(has_diagnostic(p, "syntax error in " + path + " (5):\n"));
    // Reopening a section is reported, yet its entries still join the section, as the lookup of
    // s:after shows.
    EXPECT_TRUE(has_diagnostic(p, "duplicate section [s] in " + path + " (6)\n"));
    EXPECT_EQ(p.GetInt("s:good", 0), 1);
    EXPECT_EQ(p.GetInt("s:after", 0), 2);  // syntax errors never stop loading
    unlink(path.c_str());
}

TEST(CodecCfgParser, OverlongLinesAndNulBytesStopLoadingKeepingEarlierEntries) {
    const std::string longer = write_cfg("long.cfg", "a = 1\nb = " + std::string(1100, 'x') + "\nc = 3\n");
    rvcCCfgParserBasic p1(longer.c_str());
    EXPECT_TRUE(has_diagnostic(p1, "input line too long in " + longer + " (2)\n"));
    EXPECT_EQ(p1.GetInt(":a", 0), 1);
    // Nothing of the overlong line is kept, not even a shortened value, and c is lost because
    // reading stops there.
    EXPECT_EQ(p1.GetString(":b", nullptr), nullptr);
    EXPECT_EQ(p1.GetString(":c", nullptr), nullptr);

    const std::string fits = write_cfg("fits.cfg", "k = " + std::string(1018, 'y') + "\n");  // 1022 + newline
    rvcCCfgParserBasic p2(fits.c_str());
    EXPECT_TRUE(p2.diagnostics().empty());
    EXPECT_EQ(std::string(p2.GetString(":k", "")).size(), 1018u);

    // The NUL is appended as a character because a string built from a plain literal would end at
    // it. At the start of a line it is reported as a length error without a line number; inside a
    // line, as below, as a null byte with one.
    const std::string leading = write_cfg("nul1.cfg", std::string("a = 1\n") + '\0' + "b = 2\n");
    rvcCCfgParserBasic p3(leading.c_str());
    EXPECT_TRUE(has_diagnostic(p3, "file length error " + leading + "\n"));
    EXPECT_EQ(p3.GetInt(":a", 0), 1);
    EXPECT_EQ(p3.GetString(":b", nullptr), nullptr);

    const std::string inner = write_cfg("nul2.cfg", std::string("a = 1\nb = 2") + '\0' + "3\nc = 4\n");
    rvcCCfgParserBasic p4(inner.c_str());
    EXPECT_TRUE(has_diagnostic(p4, "null byte in " + inner + " (2)\n"));
    // The part before the NUL, "b = 2", is dropped too.
    EXPECT_EQ(p4.GetString(":b", nullptr), nullptr);

    // A file that cannot be opened leaves a usable, empty parser whose lookups return their
    // defaults.
    rvcCCfgParserBasic missing("/nonexistent/codec.cfg");
    EXPECT_TRUE(has_diagnostic(missing, "cannot open input file /nonexistent/codec.cfg\n"));
    EXPECT_EQ(missing.GetInt("any:key", 42), 42);
    for (const auto& f : {longer, fits, leading, inner}) unlink(f.c_str());
}

TEST(CodecCfgParser, TextsLoadSilentlyAndSetValueKeepsTheKeyAsGiven) {
    rvcCCfgParserBasic p;
    // The same kind of bad line that a file load reports is skipped here without a diagnostic, and
    // y and z after it still load.
    p.LoadText("[A]\nX = 1\n\nbad line\ny = 'q'\nz = last");
    EXPECT_TRUE(p.diagnostics().empty());
    EXPECT_EQ(p.GetInt("a:x", 0), 1);
    EXPECT_STREQ(p.GetString("a:y", nullptr), "q");
    EXPECT_STREQ(p.GetString("a:z", nullptr), "last");
    p.SetValue("Section:Key", "5");
    EXPECT_EQ(p.GetInt("Section:Key", 0), 5);
    // SetValue does not lowercase its key, so the lowercase spelling is a different, absent entry.
    EXPECT_EQ(p.GetInt("section:key", 0), 0);
    p.LoadText("");
    // Loading an empty text neither adds nor clears anything: x, y and z from the first text plus
    // the key set by hand make 4.
    EXPECT_EQ(p.entries().size(), 4u);
}

// ReadTextLine copies one line with its newline, at most n - 1 characters,
// and moves the cursor past what it copied.
TEST(CodecCfgParser, ReadTextLineCopiesOneLineWithinTheRoom) {
    struct read_case {
        const char* text;
        int32_t n;
        const char* copied;  // null: nothing read
        const char* rest;
    };
    const read_case cases[] = {
        {"a = 1\nb = 2\n", 64, "a = 1\n", "b = 2\n"},
        {"last", 64, "last", ""},
        {"\n\nx", 64, "\n", "\nx"},
        {"abcdef\n", 4, "abc", "def\n"},  // the room ends the copy
        {"ab\n", 4, "ab\n", ""},          // exactly the room
        {"x", 1, "", "x"},                // room for the terminator only
        {"", 64, nullptr, ""},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[64];
        // The filler makes a missing terminator visible, since the copied text would then run on
        // into '#' characters.
        std::memset(buffer, '#', sizeof buffer);
        const char* cursor = c.text;
        // Null means the text is used up. With room for the terminator only, the answer is the
        // buffer holding an empty string and the cursor stays put, so a loop waiting for null
        // needs n of at least 2 to get ahead.
        char* answer = rvcCCfgParserBasic::ReadTextLine(buffer, c.n, &cursor);
        if (!c.copied) {
            EXPECT_EQ(answer, nullptr);
        } else {
            ASSERT_EQ(answer, buffer);
            EXPECT_STREQ(buffer, c.copied);
        }
        // Checked in the null case too, where the cursor must not move.
        EXPECT_STREQ(cursor, c.rest);
    }
}

// A text read in lines of at most 1023 characters: a line that fits loads,
// one that does not ends the load (silently), keeping what came before.
TEST(CodecCfgParser, TextLinesLongerThanTheBufferEndTheLoad) {
    const std::string fits = "a = " + std::string(1018, 'x') + "\n";  // 1023 characters with the newline
    // One character more than the line before: 4 + 1019 + 1 = 1024.
    const std::string too_long = "b = " + std::string(1019, 'y') + "\n";
    rvcCCfgParserBasic p;
    p.LoadText((fits + too_long + "c = 3\n").c_str());
    EXPECT_EQ(std::string(p.GetString(":a", "")), std::string(1018, 'x'));
    EXPECT_STREQ(p.GetString(":b", "absent"), "absent");
    // The short line c would fit, so its absence shows that the load ended instead of skipping the
    // long line.
    EXPECT_STREQ(p.GetString(":c", "absent"), "absent");
    EXPECT_TRUE(p.diagnostics().empty());
}
