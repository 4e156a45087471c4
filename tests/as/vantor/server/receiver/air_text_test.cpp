// Cutting header values into trimmed parts (split_text) and trimming.
#include "as/vantor/server/transport/air_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AirText, SplitTextCutsAndTrimsEachPiece) {
    struct split_case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    };
    const std::vector<split_case> cases = {
        {"seq=1;rtptime=2", ";", {"seq=1", "rtptime=2"}},
        {" seq=1 ; rtptime=2 ", ";", {"seq=1", "rtptime=2"}},
        {"a;b;", ";", {"a", "b"}},            // nothing after the last separator: no piece
        {"a;;b", ";", {"a", "", "b"}},         // an empty piece between separators is kept
        {";a", ";", {"", "a"}},
        {"a, b, c", ", ", {"a", "b", "c"}},    // a separator of several characters
        {"no separator", ";", {"no separator"}},
        {"", ";", {}},
        {"whole", "", {"whole"}},
        {"a; \t", ";", {"a", ""}},            // a blank rest is not empty: kept, trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" by \"" + c.separator + "\"");
        std::vector<std::string> out{"kept"};
        split_text(c.text, c.separator, out);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(AirText, TrimTextRemovesWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_text(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim_text("   "), "");
    EXPECT_EQ(trim_text(""), "");
}

}  // namespace
