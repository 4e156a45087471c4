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
        {"integer with blanks", "<integer> 42\n</integer>", "i42;"},
        {"integer with plus", "<integer>+7</integer>", "i7;"},
        {"minus zero", "<integer>-0</integer>", "i0;"},
        {"hexadecimal integer", "<integer>0x1F</integer>", "i31;"},
        {"hexadecimal upper case", "<integer>0XfF</integer>", "i255;"},
        {"negative integer", "<integer>-9223372036854775808</integer>", "i-9223372036854775808;"},
        {"2^63", "<integer>9223372036854775808</integer>", "i9223372036854775808;"},
        {"2^64 - 1", "<integer>18446744073709551615</integer>", "i18446744073709551615;"},
        {"hexadecimal 2^64 - 1", "<integer>0xFFFFFFFFFFFFFFFF</integer>", "i18446744073709551615;"},
        {"real 1e3", "<real>1e3</real>", "r408f400000000000;"},
        {"real with blanks and plus", "<real> +1.5 </real>", "r3ff8000000000000;"},
        {"real infinity", "<real>-infinity</real>", "rfff0000000000000;"},
        {"real inf", "<real>inf</real>", "r7ff0000000000000;"},
        {"real nan", "<real>nan</real>", "rnan;"},
        {"real beyond a double", "<real>1e400</real>", "r7ff0000000000000;"},
        {"real below a double", "<real>-1e-400</real>", "r8000000000000000;"},
        {"comment inside a string", "<string>a<!--x-->b</string>", "s6162;"},
        {"comments around a blank", "<string>a<!--x--> <!--y-->b</string>", "s612062;"},
        {"cdata inside a string", "<string>a<![CDATA[<b>]]>c</string>", "s613c623e63;"},
        {"comment inside a key", "<dict><key>k<!--x-->y</key><true/></dict>", "{s6b79;t}"},
        {"comment inside an integer", "<integer>1<!--x-->2</integer>", "i12;"},
        {"carriage return reference", "<string>a&#13;b</string>", "s610d62;"},
        {"character references", "<string>&#65;&#x42;&#x1F600;&quot;&apos;&gt;</string>", "s4142f09f988022273e;"},
        {"reference text in cdata", "<string><![CDATA[&#0;&foo;]]></string>", "s2623303b26666f6f3b;"},
        {"raw carriage return", "<string>a\r\nb\rc</string>", "s610a620a63;"},
        {"date in a leap year", "<date>2020-02-29T12:00:00Z</date>", "D1582977600;"},
        {"date before 1000", "<date>0999-06-01T12:00:00Z</date>", "D-30628670400;"},
        {"last date", "<date>9999-12-31T23:59:59Z</date>", "D253402300799;"},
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
        {"element inside a string", doc("<string>a<b/>c</string>"), Plist::kXmlStructure, nullptr},
        // Text that XML does not carry is refused, not cut or kept.
        {"reference to U+0000", doc("<string>a&#0;b</string>"), Plist::kXmlParse, nullptr},
        {"reference to U+0001 in a key", doc("<dict><key>&#x1;</key><true/></dict>"), Plist::kXmlParse, nullptr},
        {"reference to U+FFFE", doc("<string>&#xFFFE;</string>"), Plist::kXmlParse, nullptr},
        {"reference to a surrogate", doc("<string>&#xD800;</string>"), Plist::kXmlParse, nullptr},
        {"reference beyond U+10FFFF", doc("<string>&#x110000;</string>"), Plist::kXmlParse, nullptr},
        {"upper-case x reference", doc("<string>&#X41;</string>"), Plist::kXmlParse, nullptr},
        {"undefined entity", doc("<string>a&foo;b</string>"), Plist::kXmlParse, nullptr},
        {"unterminated reference", doc("<string>a&amp b</string>"), Plist::kXmlParse, nullptr},
        {"raw control character", doc("<string>a\x01" "b</string>"), Plist::kXmlParse, nullptr},
        {"malformed UTF-8", doc("<string>a\xFF" "b</string>"), Plist::kXmlParse, nullptr},
        {"element inside a key", doc("<dict><key>a<b/></key><true/></dict>"), Plist::kXmlStructure, nullptr},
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

// Values whose text is not what their element needs are refused, never read
// as 0 or normalised into another value.
TEST(PlistXmlRead, MalformedValuesAreRefused) {
    const struct {
        const char* element;
        const char* text;
        int code;
    } cases[] = {
        {"integer", "abc", Plist::kXmlValue},
        {"integer", "1.5", Plist::kXmlValue},
        {"integer", "42abc", Plist::kXmlValue},
        {"integer", "", Plist::kXmlValue},
        {"integer", "  ", Plist::kXmlValue},
        {"integer", "1 2", Plist::kXmlValue},
        {"integer", "--1", Plist::kXmlValue},
        {"integer", "+-1", Plist::kXmlValue},
        {"integer", "0x", Plist::kXmlValue},
        {"integer", "0xG", Plist::kXmlValue},
        {"integer", "-0x1F", Plist::kXmlValue},
        {"integer", "1e3", Plist::kXmlValue},
        {"integer", "18446744073709551616", Plist::kIntegerRange},
        {"integer", "99999999999999999999", Plist::kIntegerRange},
        {"integer", "-9223372036854775809", Plist::kIntegerRange},
        {"integer", "0x10000000000000000", Plist::kIntegerRange},
        {"real", "abc", Plist::kXmlValue},
        {"real", "", Plist::kXmlValue},
        {"real", "1e", Plist::kXmlValue},
        {"real", "1.5.5", Plist::kXmlValue},
        {"real", "0x1p3", Plist::kXmlValue},
        {"real", "1.5x", Plist::kXmlValue},
        {"real", "++1", Plist::kXmlValue},
        {"date", "2020-13-45T25:61:61Z", Plist::kBadDate},
        {"date", "2021-02-29T00:00:00Z", Plist::kBadDate},
        {"date", "2020-04-31T00:00:00Z", Plist::kBadDate},
        {"date", "2020-01-01T24:00:00Z", Plist::kBadDate},
        {"date", "2020-01-01T00:60:00Z", Plist::kBadDate},
        {"date", "2020-01-01T00:00:60Z", Plist::kBadDate},
        {"date", "2020-00-01T00:00:00Z", Plist::kBadDate},
        {"date", "2020-01-00T00:00:00Z", Plist::kBadDate},
        {"date", "0000-01-01T00:00:00Z", Plist::kBadDate},
        {"date", "2020-1-01T00:00:00Z", Plist::kBadDate},
        {"date", "2020-01-01T00:00:00", Plist::kBadDate},
        {"date", "2020-01-01T00:00:00Z0", Plist::kBadDate},
        {"date", "2020-01-01 00:00:00Z", Plist::kBadDate},
        {"date", "+020-01-01T00:00:00Z", Plist::kBadDate},
        {"date", "", Plist::kBadDate},
    };
    for (const auto& c : cases) {
        const std::string text =
            doc("<array><true/><" + std::string(c.element) + ">" + c.text + "</" + c.element + "></array>");
        std::string message;
        EXPECT_EQ(readCode(text, &message), c.code) << c.element << " '" << c.text << "': " << message;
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

// CR is written as a character reference (raw, every reader would give LF);
// text that XML 1.0 cannot carry is refused instead of written into a
// document that other readers reject, or cut at a zero byte.
TEST(PlistXmlWrite, TextThatXmlCannotCarryIsRefused) {
    EXPECT_NE(toXml(std::string("a\rb")).find("<string>a&#13;b</string>"), std::string::npos);
    EXPECT_NE(toXml(std::string("<&>\t\n")).find("<string>&lt;&amp;&gt;\t\n</string>"), std::string::npos);
    EXPECT_EQ(boost::any_cast<std::string>(read(toXml(std::string("\r\n\r")))), "\r\n\r");
    // The last characters XML carries around the gaps.
    const std::string edges = "\x20\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    EXPECT_EQ(boost::any_cast<std::string>(read(toXml(edges))), edges);

    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"zero byte", std::string("a\0b", 3)},
        {"control 01", "a\x01"},
        {"control 1F", "\x1F"},
        {"U+FFFE", "\xEF\xBF\xBE"},
        {"U+FFFF", "x\xEF\xBF\xBFy"},
        {"lone byte FF", "a\xFF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"overlong slash", "\xC0\xAF"},
        {"truncated sequence", "\xE2\x82"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        for (const bool asKey : {false, true}) {
            const boost::any value = asKey ? boost::any(Plist::Dictionary{{c.text, boost::any(true)}})
                                           : boost::any(Plist::Array{boost::any(1LL), boost::any(c.text)});
            try {
                toXml(value);
                ADD_FAILURE() << c.name << (asKey ? " as key" : "") << ": written";
            } catch (const Plist::Error& e) {
                EXPECT_EQ(e.code(), Plist::kNotXmlText) << c.name;
            }
            // The binary form carries it (invalid UTF-8 aside, which it leaves out).
            EXPECT_NO_THROW(toBinary(value)) << c.name;
        }
    }
}

TEST(PlistXmlWrite, DatesHaveFourDigitYears) {
    const struct {
        int64_t seconds;
        const char* text;  // null: no XML form
    } cases[] = {
        {-30628670400, "0999-06-01T12:00:00Z"},
        {-62135596800, "0001-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-86400, "1969-12-31T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {-62135596801, nullptr},
        {253402300800, nullptr},
    };
    for (const auto& c : cases) {
        Plist::Date date;
        date.setSeconds(c.seconds);
        if (c.text == nullptr) {
            EXPECT_THROW(date.text(), Plist::Error) << c.seconds;
            EXPECT_THROW(toXml(date), Plist::Error) << c.seconds;
            EXPECT_EQ(boost::any_cast<Plist::Date>(read(toBinary(date))).seconds(), c.seconds);
            continue;
        }
        EXPECT_EQ(date.text(), c.text);
        Plist::Date back;
        back.fromText(c.text);
        EXPECT_EQ(back.seconds(), c.seconds) << c.text;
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
