// Our property lists against Python's plistlib, in both forms and both directions.
#include <gtest/gtest.h>

#include <map>
#include <cctype>
#include <sstream>

#include "as/vantor/server/crypto/digest.h"
#include "as/vantor/server/plist/pl_handle.h"
#include "tests/as/vantor/server/plist/plist_test_support.h"
#include "tests/support/hex.h"

namespace plist_test {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Our dates keep whole seconds: what plistlib reads as s + f/10^6 (with
// 0 <= f < 10^6, so s is the floor) must read here as s.
std::string wholeSeconds(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] != 'D') continue;
        size_t j = i + 1;
        if (j < text.size() && text[j] == '-') ++j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        out.append(text, i + 1, j - i - 1);
        i = j - 1;
        if (j + 7 < text.size() && text[j] == '.' && text[j + 7] == ';') i = j + 6;  // drop ".ffffff"
    }
    return out;
}

struct FormCase {
    const char* name;
    std::string (*write)(const boost::any&);
    bool controlCharacters;  // XML cannot carry control characters
};

const FormCase kForms[] = {{"binary", toBinary, true}, {"xml", toXml, false}};

class PlistOracle : public ::testing::TestWithParam<FormCase> {};

// Random trees written by us: plistlib reads them as the same values, and
// reads back equal what plistlib writes of them in either form.
TEST_P(PlistOracle, OurListsReadEqualByPlistlib) {
    const FormCase& form = GetParam();
    constexpr int kTrees = 60;
    TempDir dir;
    std::mt19937_64 rng(20260513);
    std::vector<std::string> expected, canonArgs = {"canon"}, toXmlArgs = {"convert", "xml"},
                                       toBinArgs = {"convert", "binary"};
    for (int i = 0; i < kTrees; ++i) {
        TreeOptions options;
        options.controlCharacters = form.controlCharacters;
        const boost::any tree = randomTree(rng, options);
        expected.push_back(canonical(tree));
        const std::string ours = dir.path("ours" + std::to_string(i));
        writeFile(ours, form.write(tree));
        canonArgs.push_back(ours);
        toBinArgs.push_back(ours);
        toBinArgs.push_back(dir.path("bin" + std::to_string(i)));
        if (!form.controlCharacters) {
            toXmlArgs.push_back(ours);
            toXmlArgs.push_back(dir.path("xml" + std::to_string(i)));
        }
    }
    const auto canon = runOracle(canonArgs);
    ASSERT_EQ(canon.status, 0);
    const std::vector<std::string> got = lines(canon.out);
    ASSERT_EQ(got.size(), expected.size());
    for (int i = 0; i < kTrees; ++i) EXPECT_EQ(got[i], expected[i]) << form.name << " tree " << i;

    // plistlib's rewrite of our lists (it merges equal scalars, 0.0 with -0.0
    // too, so the expected text is what plistlib reads of its own file).
    ASSERT_EQ(runOracle(toBinArgs).status, 0);
    if (!form.controlCharacters) {
        ASSERT_EQ(runOracle(toXmlArgs).status, 0);
    }
    for (const char* kind : {"bin", "xml"}) {
        if (form.controlCharacters && std::string(kind) == "xml") continue;
        std::vector<std::string> args = {"canon"};
        for (int i = 0; i < kTrees; ++i) args.push_back(dir.path(kind + std::to_string(i)));
        const auto theirs = runOracle(args);
        ASSERT_EQ(theirs.status, 0);
        const std::vector<std::string> want = lines(theirs.out);
        ASSERT_EQ(want.size(), expected.size());
        for (int i = 0; i < kTrees; ++i)
            EXPECT_EQ(canonical(read(readFile(dir.path(kind + std::to_string(i))))), want[i]) << kind << i;
    }
}

// Trees built and written by plistlib (with its sharing of equal objects) read equal.
TEST_P(PlistOracle, PlistlibListsReadEqual) {
    const FormCase& form = GetParam();
    constexpr int kTrees = 60;
    TempDir dir;
    const auto run = runOracle({"generate", "7", std::to_string(kTrees), form.name, dir.path("g")});
    ASSERT_EQ(run.status, 0);
    std::vector<std::string> expected = lines(run.out);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kTrees));
    for (std::string& text : expected) text = wholeSeconds(text);
    for (int i = 0; i < kTrees; ++i) {
        const std::string file = readFile(dir.path("g" + std::to_string(i)));
        boost::any value;
        try {
            value = read(file);
        } catch (const Plist::Error& e) {
            ADD_FAILURE() << form.name << " list " << i << ": " << e.what();
            continue;
        }
        EXPECT_EQ(canonical(value), expected[i]) << form.name << " list " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PlistOracle, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// The dictionary a = 1: our bytes are the published ones and plistlib's.
TEST(PlistOracleExample, SmallDictionaryIsByteIdentical) {
    const std::string expected =
        bytes({0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0xD1, 0x01, 0x02, 0x51, 0x61, 0x10, 0x01,
               0x08, 0x0B, 0x0D, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x03,
               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F});
    Plist::Dictionary dict;
    dict["a"] = 1LL;
    const std::string ours = toBinary(dict);
    EXPECT_EQ(ours, expected);

    TempDir dir;
    writeFile(dir.path("ours"), ours);
    ASSERT_EQ(runOracle({"convert", "binary", dir.path("ours"), dir.path("theirs")}).status, 0);
    EXPECT_EQ(readFile(dir.path("theirs")), expected);
    EXPECT_EQ(canonical(read(expected)), canonical(dict));
}

// The canonical text, or "#" and its SHA-256 when longer than 200 characters,
// as the oracle's fixtures command prints it.
std::string shortCanonical(const boost::any& value) {
    const std::string text = canonical(value);
    if (text.size() <= 200) return text;
    uint8_t hash[32];
    if (!digest(digest_algo::sha256, hash, {byte_view(text)})) return "?";
    return "#" + test_support::to_hex(hash, sizeof hash);
}

// Lists that plistlib writes (unsigned 64-bit integers in their 16-byte and
// XML forms, dates with fractions of a second and before 1000, equal values
// shared between many references) read back as plistlib reads them.
TEST(PlistOracleFixtures, PeerListsReadBackExactly) {
    TempDir dir;
    const auto run = runOracle({"fixtures", dir.path("")});
    ASSERT_EQ(run.status, 0);
    std::map<std::string, std::string> expected;
    for (const std::string& line : lines(run.out)) {
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        expected[line.substr(0, blank)] = wholeSeconds(line.substr(blank + 1));
    }
    ASSERT_EQ(expected.size(), 12u);
    for (const auto& [name, want] : expected) {
        std::string message;
        const std::string file = readFile(dir.path(name));
        ASSERT_EQ(readCode(file, &message), Plist::kOk) << name << ": " << message;
        EXPECT_EQ(shortCanonical(read(file)), want) << name;
    }
    // The fractions are really dropped by rounding down, before 1970 too.
    EXPECT_EQ(expected["date_half_before_1970"], "[D-1;]");
    EXPECT_EQ(expected["date_fraction_2020"], "[D1588334400;]");

    // Through the handle interface: the connection id of a SETUP body is above 2^63.
    const std::string setup = readFile(dir.path("setup_ids"));
    pl_handle handle = nullptr;
    ASSERT_EQ(pl_parse(setup.data(), static_cast<int32_t>(setup.size()), &handle), Plist::kOk);
    const pl_owned root(handle);
    pl_handle id = pl_dict_get(root.get(), "streamConnectionID");
    EXPECT_EQ(pl_kind(id), PL_INTEGER);
    uint64_t unsignedId = 0;
    int64_t signedId = 7;
    EXPECT_EQ(pl_get_uint(id, &unsignedId), Plist::kOk);
    EXPECT_EQ(unsignedId, 0xF1E2D3C4B5A69788ULL);
    EXPECT_EQ(pl_get_int(id, &signedId), Plist::kIntegerRange);
    EXPECT_EQ(signedId, 7);
    EXPECT_EQ(pl_get_int(pl_dict_get(root.get(), "type"), &signedId), Plist::kOk);
    EXPECT_EQ(signedId, 110);
}

Plist::Date dateAt(int64_t seconds) {
    Plist::Date date;
    date.setSeconds(seconds);
    return date;
}

// What we write of the same kinds reads in plistlib as we meant it, in both forms.
TEST(PlistOracleFixtures, OurListsOfPeerValuesReadExactlyByPlistlib) {
    Plist::Dictionary common{
        {"u63", boost::any(9223372036854775808ULL)},
        {"umax", boost::any(18446744073709551615ULL)},
        {"usmall", boost::any(5ULL)},
        {"min", boost::any(static_cast<long long>(INT64_MIN))},
        {"max", boost::any(static_cast<long long>(INT64_MAX))},
        {"before 1970", boost::any(dateAt(-1))},
        {"year 999", boost::any(dateAt(-30628670400))},   // 0999-06-01T12:00:00Z
        {"year 1", boost::any(dateAt(-62135596800))},     // 0001-01-01T00:00:00Z
        {"year 9999", boost::any(dateAt(253402300799))},  // 9999-12-31T23:59:59Z
        {"cr", boost::any(std::string("a\rb\r\nc\r"))},
        {"key\rwith cr", boost::any(std::string("\t\n"))},
        {"markup", boost::any(std::string("<&>]]>\"'"))},
        // The last characters XML carries on each side of its gaps.
        {"edges", boost::any(std::string("\x20\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"))},
    };
    // Text that only the binary form carries.
    Plist::Dictionary binaryOnly = common;
    binaryOnly["zero inside"] = std::string("a\0b", 3);
    binaryOnly["controls"] = std::string("\x01\x1f\x7f");
    binaryOnly["nonchars"] = std::string("\xEF\xBF\xBE\xEF\xBF\xBF");
    binaryOnly[std::string("k\0ey", 4)] = true;

    TempDir dir;
    writeFile(dir.path("xml"), toXml(common));
    writeFile(dir.path("bin"), toBinary(binaryOnly));
    const auto run = runOracle({"canon", dir.path("xml"), dir.path("bin")});
    ASSERT_EQ(run.status, 0);
    const std::vector<std::string> got = lines(run.out);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], canonical(common));
    EXPECT_EQ(got[1], canonical(binaryOnly));
    // And we read our own lists back unchanged.
    EXPECT_EQ(canonical(read(readFile(dir.path("xml")))), canonical(common));
    EXPECT_EQ(canonical(read(readFile(dir.path("bin")))), canonical(binaryOnly));
}

// Unsigned values from 2^63 take the 16-byte form, byte for byte as plistlib writes it.
TEST(PlistOracleFixtures, UnsignedIntegersAreWrittenAsPlistlibWritesThem) {
    const Plist::Array values{boost::any(9223372036854775808ULL), boost::any(18446744073709551615ULL),
                              boost::any(42ULL), boost::any(-1LL)};
    const std::string ours = toBinary(values);
    TempDir dir;
    writeFile(dir.path("ours"), ours);
    ASSERT_EQ(runOracle({"convert", "binary", dir.path("ours"), dir.path("theirs")}).status, 0);
    EXPECT_EQ(test_support::to_hex(ours.data(), ours.size()),
              test_support::to_hex(readFile(dir.path("theirs")).data(), readFile(dir.path("theirs")).size()));
}

}  // namespace
}  // namespace plist_test
