// The XML form: reading, writing and refusing.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/as/vantor/server/plist/plist_test_support.h"

namespace plist_test {
namespace {

std::string doc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

struct ReadCase {
    const char* name;
    std::string body;
    std::string canonical;
};

TEST(PlistXmlRead, Values) {
    const ReadCase cases[] = {
        {"repeated key keeps the last", "<dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict>",
         "{s6b;i2;}"},
        {"integer with blank and letters", "<integer> 42abc</integer>", "i42;"},
        {"integer without text", "<integer/>", "i0;"},
        {"integer clamps", "<integer>99999999999999999999</integer>", "i9223372036854775807;"},
        {"negative integer", "<integer>-9223372036854775808</integer>", "i-9223372036854775808;"},
        {"real 1e3", "<real>1e3</real>", "r408f400000000000;"},
        {"data with breaks", "<data>QUJD\n RA==</data>", "d41424344;"},
        {"data ends at padding", "<data>QUJD=RA==</data>", "d414243;"},
        {"date", "<date>2001-01-01T00:00:00Z</date>", "D978307200;"},
        {"string of blanks", "<string>  </string>", "s2020;"},
        {"string with entities", "<string>a&amp;b&#233;</string>", "s612662c3a9;"},
        {"cdata", "<string><![CDATA[<x>]]></string>", "s3c783e;"},
        {"empty string", "<string/>", "s;"},
        {"booleans in an indented array", "<array>\n\t<true/>\n\t<false/>\n</array>", "[tf]"},
        {"empty containers with layout", "<dict>\n</dict>", "{}"},
        {"comment between entries", "<dict><key>a</key><!-- note --><true/></dict>", "{s61;t}"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(canonical(read(doc(c.body))), c.canonical) << c.name;
        } catch (const Plist::Error& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

struct BadCase {
    const char* name;
    std::string text;
    int code;
    const char* message;  // exact, or null
};

std::string nested(int depth) {
    std::string body;
    for (int i = 0; i < depth; ++i) body += "<array>";
    for (int i = 0; i < depth; ++i) body += "</array>";
    return doc(body);
}

TEST(PlistXmlRead, MalformedDocumentsAreRefused) {
    const BadCase cases[] = {
        {"unclosed", doc("<dict><key>a</key>"), Plist::kXmlParse, nullptr},
        {"garbage", "<<<>>>", Plist::kXmlParse, nullptr},
        {"empty plist", doc(""), Plist::kXmlUnknownNode, "Plist: XML unknown node type "},
        {"no plist element", "<?xml version=\"1.0\"?><dict/>", Plist::kXmlUnknownNode,
         "Plist: XML unknown node type "},
        {"key followed by key", doc("<dict><key>a</key><key>b</key></dict>"), Plist::kXmlStructure,
         "Plist: XML dictionary value expected for key abut found another key node"},
        {"key without value", doc("<dict><key>a</key></dict>"), Plist::kXmlStructure,
         "Plist: XML dictionary value expected for key abut not found"},
        {"value without key", doc("<dict><true/></dict>"), Plist::kXmlStructure,
         "Plist: XML dictionary key expected but not found"},
        {"unknown element", doc("<uid>1</uid>"), Plist::kXmlUnknownNode, "Plist: XML unknown node type uid"},
        {"bad date", doc("<date>yesterday</date>"), Plist::kBadDate, nullptr},
        {"too deep", nested(Plist::kMaxDepth + 2), Plist::kTooDeep, nullptr},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(readCode(c.text, &message), c.code) << c.name << ": " << message;
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message) << c.name;
        }
    }
    EXPECT_EQ(readCode(nested(Plist::kMaxDepth)), Plist::kOk);
    EXPECT_EQ(readCode(""), Plist::kEmptyData);
    boost::any out;
    try {
        Plist::readBuffer(nullptr, 10, out);
        ADD_FAILURE() << "read a null buffer";
    } catch (const Plist::Error& e) {
        EXPECT_STREQ(e.what(), "Plist: Empty plist data");
    }
}

TEST(PlistXmlWrite, DocumentLayout) {
    Plist::Dictionary dict;
    dict["b"] = std::string("x<y");
    dict["a"] = Plist::Array{boost::any(true), boost::any(1.5), boost::any(-7LL)};
    Plist::Date date;
    date.setSeconds(978307200);
    dict["c"] = date;
    dict["d"] = Plist::Data{'A', 'B', 'C'};
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "\t<dict>\n"
        "\t\t<key>a</key>\n"
        "\t\t<array>\n"
        "\t\t\t<true />\n"
        "\t\t\t<real>1.5</real>\n"
        "\t\t\t<integer>-7</integer>\n"
        "\t\t</array>\n"
        "\t\t<key>b</key>\n"
        "\t\t<string>x&lt;y</string>\n"
        "\t\t<key>c</key>\n"
        "\t\t<date>2001-01-01T00:00:00Z</date>\n"
        "\t\t<key>d</key>\n"
        "\t\t<data>QUJD</data>\n"
        "\t</dict>\n"
        "</plist>\n";
    EXPECT_EQ(toXml(dict), expected);
}

TEST(PlistXmlWrite, RealsKeepEveryDigit) {
    for (const double v : {0.1, 3.141592653589793, -2.5e-300, 1e300, 5e-324}) {
        const boost::any back = read(toXml(v));
        EXPECT_EQ(boost::any_cast<double>(back), v);
    }
}

TEST(PlistXmlWrite, UnwritableTypesAreRefused) {
    for (const boost::any& value : {boost::any(7u), boost::any()}) {
        try {
            toXml(value);
            ADD_FAILURE() << "written";
        } catch (const Plist::Error& e) {
            EXPECT_EQ(e.code(), Plist::kCantSerialize);
            EXPECT_EQ(std::string(e.what()),
                      std::string("Plist Error: Can't serialize type ") + value.type().name());
        }
    }
}

TEST(PlistStreams, WriteAndReadThroughStreamsAndFiles) {
    TempDir dir;
    Plist::Dictionary dict{{"k", boost::any(std::string("v"))}};
    Plist::writeXml(dict, dir.path("a.plist").c_str());
    const std::string narrow = dir.path("b.plist");
    Plist::writeBinary(dict, std::wstring(narrow.begin(), narrow.end()).c_str());
    EXPECT_EQ(canonical(read(readFile(dir.path("a.plist")))), "{s6b;s76;}");
    EXPECT_EQ(readFile(dir.path("b.plist")), toBinary(dict));

    // A stream is read from its current position.
    std::istringstream in("junk" + toBinary(dict));
    in.seekg(4);
    boost::any out;
    Plist::readStream(in, out);
    EXPECT_EQ(canonical(out), "{s6b;s76;}");

    std::istringstream empty("");
    try {
        Plist::readStream(empty, out);
        ADD_FAILURE() << "read an empty stream";
    } catch (const Plist::Error& e) {
        EXPECT_STREQ(e.what(), "Can't read zero length data");
    }
    EXPECT_THROW(Plist::writeXml(dict, (dir.path("missing") + "/x.plist").c_str()), Plist::Error);
}

}  // namespace
}  // namespace plist_test
