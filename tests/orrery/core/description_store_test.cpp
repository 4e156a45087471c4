/*
 * Checks how a whitelist document is read and queried, from XML to section texts, from those to
 * entries, and from entries to answers for a pair of numbers. Extraction is compared with what
 * Python's ElementTree finds in the same documents, so a Python interpreter is needed, while
 * entries and queries have fixed expectations. A document that qualifies replaces the whole
 * content of a store, and one that does not leaves it alone. Readers on other threads may query
 * during a replacement. The process-wide store has to be untouched when its test begins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orrery/orrery/source/core/description_store.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

namespace {

using namespace Orrery;

// The tests refer to these by position, so a new document belongs at the end. Numbers 0 and 3 are
// also loaded into stores, and 4, 5, 6, 8, 9 and 11 serve as documents that do not qualify. To
// qualify, a document must be well formed, have protocol as its root with the exact name, and
// carry a ver other than 0, so the -4 of number 10 is accepted. Within a section the last item
// with the right name and a value wins, and a later section without such an item does not erase an
// earlier one.
const char* const kDocuments[] = {
    // 0: all four sections
    R"(<?xml version="1.0"?>
<protocol name="orrery description" ver="3">
  <node name="camera preset"><ele name="orrery standard whitelist" value="46d:85e;*:1a2b"/></node>
  <node name="camera intelligent zoom"><ele name="orrery standard whitelist" value="*:*"/></node>
  <node name="camera people count"><ele name="orrery standard whitelist" value="0xAB:CD"/></node>
  <node name="camera whiteboard"><ele name="orrery standard whitelist" value="1:2;3:4;"/></node>
</protocol>)",
    // 1: entities and character references
    R"(<protocol name="orrery&#32;description" ver="1">
  <node name="camera preset"><ele name="orrery standard whitelist" value="&#x31;a:&#66;;&lt;:&gt;;&amp;:&quot;&apos;"/></node>
</protocol>)",
    // 2: comments everywhere, text and other elements
    R"(<!-- head --><protocol name="orrery description" ver="7"><!-- inside -->
  text <other name="camera preset"><ele name="orrery standard whitelist" value="bad:1"/></other>
  <node name="camera whiteboard"><!-- c --><ele name="orrery standard whitelist" value="5:6"/>tail<![CDATA[x]]></node>
  <node name="camera unknown"><ele name="orrery standard whitelist" value="7:8"/></node>
</protocol><!-- end -->)",
    // 3: repeated sections and items: the last qualifying item wins
    R"(<protocol name="orrery description" ver="2">
  <node name="camera preset"><ele name="orrery standard whitelist" value="1:1"/>
    <ele name="orrery standard whitelist" value="2:2"/><ele name="other" value="3:3"/></node>
  <node name="camera preset"><ele name="orrery standard whitelist" value="4:4"/></node>
  <node name="camera people count"><ele name="orrery standard whitelist" value="9:9"/></node>
  <node name="camera people count"><ele name="unrelated" value="a:a"/></node>
</protocol>)",
    // 4: no ver
    R"(<protocol name="orrery description"><node name="camera preset"><ele name="orrery standard whitelist" value="1:1"/></node></protocol>)",
    // 5: ver 0
    R"(<protocol name="orrery description" ver="0"><node name="camera preset"><ele name="orrery standard whitelist" value="1:1"/></node></protocol>)",
    // 6: another protocol name
    R"(<protocol name="orrery descriptions" ver="1"><node name="camera preset"><ele name="orrery standard whitelist" value="1:1"/></node></protocol>)",
    // 7: elements without name or value are skipped
    R"(<protocol name="orrery description" ver="5">
  <node><ele name="orrery standard whitelist" value="1:1"/></node>
  <node name="camera preset"><ele value="2:2"/><ele name="orrery standard whitelist"/>
    <ele name="orrery standard whitelist" value="3:3"/><ele name="orrery standard whitelist"/></node>
  <node name="camera whiteboard"><ele name="orrery standard whitelist"/></node>
</protocol>)",
    // 8: malformed
    R"(<protocol name="orrery description" ver="1"><node name="camera preset"></protocol>)",
    // 9: protocol not at the top
    R"(<root><protocol name="orrery description" ver="1"><node name="camera preset"><ele name="orrery standard whitelist" value="1:1"/></node></protocol></root>)",
    // 10: spaces kept in values, negative ver
    R"(<protocol name="orrery description" ver="-4">
  <node name="camera intelligent zoom"><ele name="orrery standard whitelist" value="  12 : 34 ;;x:y:z;nocolon"/></node>
</protocol>)",
    // 11: empty
    "",
};

// What Python's ElementTree extracts: "NONE", or the four section texts in hex
// ("-" for an empty one).
const char* const kOracle = R"PY(
import sys, xml.etree.ElementTree as ET
names = ["camera preset", "camera intelligent zoom", "camera people count", "camera whiteboard"]
for path in sys.argv[1:]:
    text = open(path, encoding="utf-8").read()
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        print("NONE"); continue
    ver = root.get("ver")
    if root.tag != "protocol" or root.get("name") != "orrery description" or ver is None or int(ver) == 0:
        print("NONE"); continue
    out = [""] * 4
    for node in root:
        if node.tag != "node" or node.get("name") not in names:
            continue
        for ele in node:
            if ele.tag == "ele" and ele.get("name") == "orrery standard whitelist" and ele.get("value") is not None:
                out[names.index(node.get("name"))] = ele.get("value")
    print("OK " + " ".join(s.encode().hex() or "-" for s in out))
)PY";

// The expected texts come from a second parser and are not written out by hand, which covers
// entities, comments and CDATA without this test having to restate the XML rules. The script
// prints one line for each file, in the order of the paths.
TEST(DescriptionStore, SectionTextsEqualWhatElementTreeExtracts) {
    std::vector<std::string> paths;
    const test_support::temp_dir folder;
    const std::string& dir = folder.path();
    for (size_t i = 0; i < std::size(kDocuments); ++i) {
        paths.push_back(dir + "/description_" + std::to_string(i) + ".xml");
        // Binary mode keeps the bytes as they are, so both parsers see the same text.
        FILE* f = std::fopen(paths.back().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(kDocuments[i], f);
        std::fclose(f);
    }
    const auto r = test_support::run_python(kOracle, paths);
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines;
    SplitString('\n', r.out, &lines);
    // The output ends in a line break, and splitting there leaves an empty last part: 12 documents
    // give 13 parts. Hence the check for at least as many, which also protects the indexing below.
    ASSERT_GE(lines.size(), std::size(kDocuments));
    for (size_t i = 0; i < std::size(kDocuments); ++i) {
        // The order of the sections has to match the list of names in the script, as the texts are
        // compared by position.
        std::string texts[kWhitelistSections];
        std::string ours = "NONE";
        if (ExtractWhitelistTexts(kDocuments[i], texts)) {
            ours = "OK";
            for (const auto& t : texts) {
                ours += ' ';
                // Hex keeps spaces and quotes inside a value from being confused with the
                // separators, and the dash marks an empty text, as in the script.
                ours += t.empty() ? std::string("-")
                                  : test_support::to_hex(reinterpret_cast<const uint8_t*>(t.data()), t.size());
            }
        }
        EXPECT_EQ(ours, lines[i]) << "document " << i;
    }
}

TEST(DescriptionStore, ListSyntax) {
    struct Case {
        const char* text;
        std::vector<WhitelistEntry> expected;
    };
    // An entry needs exactly one colon, so "nocolon", "a:b:c" and the empty piece are dropped,
    // while a lone ":" counts as 0:0. Numbers are hex with an optional 0x, and reading stops at
    // the first other character: "12zz" is 0x12 and "q" is 0. A value one past 32 bits comes out
    // as 0. Only a bare "*" is a wildcard, shown by a has flag of 0, whereas "**" is read as the
    // number 0. Duplicates are kept.
    const Case cases[] = {
        {"*:*", {{0, 0, 0, 0}}},
        {"*:1a2b", {{0, 0, 1, 0x1A2B}}},
        {"46d:85e;", {{1, 0x46D, 1, 0x85E}}},
        {"0xAB:CD;ab:cd", {{1, 0xAB, 1, 0xCD}, {1, 0xAB, 1, 0xCD}}},
        {"nocolon;a:b:c;;:", {{1, 0, 1, 0}}},
        {"", {}},
        {"  12 : 34 ", {{1, 0x12, 1, 0x34}}},
        {"12zz:q", {{1, 0x12, 1, 0}}},
        {"ffffffff:100000000", {{1, 0xFFFFFFFF, 1, 0}}},
        {"**:*", {{1, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        const auto got = ParseWhitelist(c.text);
        // The loop indexes both lists by the length of one, so unequal lengths must end the test
        // here.
        ASSERT_EQ(got.size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].hasFirst, c.expected[i].hasFirst) << c.text;
            EXPECT_EQ(got[i].first, c.expected[i].first) << c.text;
            EXPECT_EQ(got[i].hasSecond, c.expected[i].hasSecond) << c.text;
            EXPECT_EQ(got[i].second, c.expected[i].second) << c.text;
        }
    }
    std::vector<std::string> parts;
    // Splitting never yields fewer than one part, even for an empty text. The second call reuses
    // the vector and replaces what it held, otherwise four parts would be left.
    SplitString(';', "", &parts);
    EXPECT_EQ(parts, std::vector<std::string>{""});
    SplitString(';', ";a;", &parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"", "a", ""}));
}

// The process-wide store: empty at first, replaced whole by each qualifying
// document, untouched by the others.
TEST(DescriptionStore, QueriesOfTheProcessStore) {
    // An empty list matches nothing, not even 0, 0. These checks hold only while nothing in this
    // process has parsed into the shared store, so another test that needs a store should create
    // its own, as the concurrent one does.
    EXPECT_FALSE(IsInCameraPresetWhitelist(0, 0));
    EXPECT_FALSE(IsInAutoFramingWhitelist(1, 2));
    EXPECT_FALSE(IsInPeopleCountWhitelist(0xAB, 0xCD));
    EXPECT_FALSE(IsInWhiteboardWhitelist(1, 2));

    DescriptionStore& store = GetDescriptionStore();
    ParseDescription(store, kDocuments[0]);
    struct Case {
        bool (*query)(uint32_t, uint32_t);
        uint32_t first, second;
        bool expected;
    };
    // A wildcard frees one side only: "*:1a2b" accepts 0x1234 with 0x1A2B. Both numbers must come
    // from the same entry and in order, so 2, 3 fails against "1:2;3:4", and 0xCD, 0xAB fails
    // against "0xAB:CD". The auto framing query reads the "camera intelligent zoom" section, whose
    // "*:*" accepts any pair.
    const Case after_first[] = {
        {IsInCameraPresetWhitelist, 0x46D, 0x85E, true},  {IsInCameraPresetWhitelist, 0x46D, 0x85F, false},
        {IsInCameraPresetWhitelist, 0x1234, 0x1A2B, true}, {IsInAutoFramingWhitelist, 7, 9, true},
        {IsInPeopleCountWhitelist, 0xAB, 0xCD, true},      {IsInPeopleCountWhitelist, 0xCD, 0xAB, false},
        {IsInWhiteboardWhitelist, 3, 4, true},             {IsInWhiteboardWhitelist, 2, 3, false},
    };
    for (const Case& c : after_first) EXPECT_EQ(c.query(c.first, c.second), c.expected) << c.first;

    // These cover a missing or zero ver, a wrong name, malformed XML, a wrong root and an empty
    // text, followed by a null pointer.
    for (int bad : {4, 5, 6, 8, 9, 11}) ParseDescription(store, kDocuments[bad]);
    ParseDescription(store, nullptr);
    EXPECT_TRUE(IsInWhiteboardWhitelist(1, 2)) << "documents that do not qualify change nothing";

    ParseDescription(store, kDocuments[3]);
    // The new document has no zoom or whiteboard section, and those lists are now empty: the
    // content is replaced, not merged. In the preset list 4:4 has displaced the earlier 2:2.
    const Case after_repeat[] = {
        {IsInCameraPresetWhitelist, 4, 4, true}, {IsInCameraPresetWhitelist, 2, 2, false},
        {IsInAutoFramingWhitelist, 7, 9, false}, {IsInPeopleCountWhitelist, 9, 9, true},
        {IsInWhiteboardWhitelist, 1, 2, false},
    };
    for (const Case& c : after_repeat) EXPECT_EQ(c.query(c.first, c.second), c.expected) << c.first;
}

// Queries on other threads see the old or the new lists, never a half-built
// one (run under ThreadSanitizer with the graph label).
TEST(DescriptionStore, ConcurrentParseAndQuery) {
    DescriptionStore store;
    std::atomic<bool> stop{false};
    std::atomic<int> hits{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // This pair is listed in document 0 but not in 3, so the answer changes as the
            // documents alternate. How often it is found depends on timing, which is why the count
            // is not checked.
            if (store.Contains(WhitelistSection::kCameraPreset, 0x46D, 0x85E)) hits.fetch_add(1);
        }
    });
    // The last round has i = 199, which is odd, so document 3 is the one left in the store for the
    // check at the end.
    for (int i = 0; i < 200; ++i) ParseDescription(store, kDocuments[i % 2 == 0 ? 0 : 3]);
    stop.store(true);
    // The reader uses the store and both atomics by reference, so it has to finish before they go
    // out of scope.
    reader.join();
    EXPECT_TRUE(store.Contains(WhitelistSection::kPeopleCount, 9, 9));
}

}  // namespace
