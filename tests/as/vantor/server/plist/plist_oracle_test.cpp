// Our property lists against Python's plistlib, in both forms and both directions.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/as/vantor/server/plist/plist_test_support.h"

namespace plist_test {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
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
    const std::vector<std::string> expected = lines(run.out);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kTrees));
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

}  // namespace
}  // namespace plist_test
