/*
 * Runs the settings code against a real ini file in a temporary folder, which XDG_DATA_HOME points
 * to for the length of a test. Most tests write the file, load or read it, and compare the numbers
 * and strings that come out. The cases cover absent and unknown values, format rules, the limit on
 * a section's length, and writing back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orrery/orrery/source/core/settings.h"
#include "tests/support/temp_files.h"

namespace {

using namespace Orrery;
namespace fs = std::filesystem;

// A private application-data folder for the test, with the settings file.
class Settings : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        home_ = dir_.path();
        // The folder has to exist before WriteIni, since an ofstream doesn't create directories
        // and would drop the text without an error.
        fs::create_directories(home_ / "KTXMeetings" / "data");
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // next read sees the full text.
    void WriteIni(const std::string& text) { std::ofstream(home_ / "KTXMeetings" / "data" / "orrery.ini") << text; }

    test_support::temp_dir dir_;
    fs::path home_;
};

TEST_F(Settings, NoFileLeavesEverythingUnset) {
    CSettings settings;
    ASSERT_TRUE(settings.Load());
    const SettingsRecord& r = settings.Record();
    EXPECT_EQ(r.capture_method, 0);
    EXPECT_EQ(r.render_method, 0);
    EXPECT_EQ(r.flip_render, 0);
    EXPECT_EQ(r.presenter, 0);
    EXPECT_TRUE(r.device_methods.empty());
    EXPECT_TRUE(r.format_white_list.empty());
    EXPECT_EQ(ReadSetting("render", "method"), kNotSet);
}

TEST_F(Settings, WordsMatchWithoutCase) {
    // Words become numbers, with 0 for unset or unknown, so MF is 2 as the capture method. The
    // per-device list counts from 0 (ds 0, mf 1) and drops entries with an unknown word, so cam
    // two is missing.
    WriteIni(
        "[video capture]\nmethod = MF\nmjpg decode=tj\n"
        "[render]\nmethod=gdi\nd3dapi=10\nfliprender=Enable\nmipmap=disable\ncustomblt=maybe\npresenter=Luma\n"
        "[as view]\nlightcursormode=enable\n"
        "[video capture method]\ncam one = ds\ncam two = xx\ncam three= mf\n");
    CSettings settings;
    settings.Load();
    const SettingsRecord& r = settings.Record();
    EXPECT_EQ(r.capture_method, 2);
    EXPECT_EQ(r.mjpeg_decoder, 1);
    EXPECT_EQ(r.render_method, 2);
    EXPECT_EQ(r.d3d_version, 0) << "10 is no version";
    EXPECT_EQ(r.flip_render, 1);
    EXPECT_EQ(r.mipmap, 2);
    EXPECT_EQ(r.custom_blt, 0);
    EXPECT_EQ(r.presenter, 2) << "the window presenter's choice";
    EXPECT_EQ(r.light_cursor_mode, 1);
    ASSERT_EQ(r.device_methods.size(), 2u);
    EXPECT_EQ(r.device_methods[0], (std::pair<std::string, int32_t>{"cam one", 0}));
    EXPECT_EQ(r.device_methods[1], (std::pair<std::string, int32_t>{"cam three", 1}));
}

TEST_F(Settings, FormatRulesNeedFourWellFormedFields) {
    // The second rule ends in a comma, which makes an empty fourth field; the last has only three
    // fields and is dropped without affecting the others.
    const auto rules = ParseFormatRules("ds,i420,640,480;mf,*,*,;ds,nv12,320");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].method, 0);
    EXPECT_EQ(rules[0].format, 1);
    EXPECT_EQ(rules[0].width, 640u);
    EXPECT_TRUE(rules[1].any_format);
    EXPECT_TRUE(rules[1].any_width);
    EXPECT_FALSE(rules[1].any_height);
    EXPECT_EQ(rules[1].height, 0u) << "an empty field reads as 0";
    EXPECT_TRUE(ParseFormatRules("ds,i420,12a0,480").empty());
    EXPECT_TRUE(ParseFormatRules("xx,i420,1,1").empty());
    EXPECT_TRUE(ParseFormatRules("ds,rgb16,1,1").empty());
    EXPECT_EQ(PixelFormatFromName("MJPG"), static_cast<int32_t>(0x80000000));
    EXPECT_EQ(PixelFormatFromName("IYUV"), 1);

    WriteIni("[video capture format white list]\nCam A = ds,i420,640,480;mf,*,*,*;ds,nv12,1\n");
    CSettings settings;
    settings.Load();
    ASSERT_EQ(settings.Record().format_white_list.size(), 1u);
    EXPECT_EQ(settings.Record().format_white_list[0].device, "Cam A");
    EXPECT_EQ(settings.Record().format_white_list[0].rules.size(), 2u);
}

TEST_F(Settings, ASectionTooLongForTheBufferIsIgnored) {
    std::string section = "[video capture method]\n";
    const std::string line = std::string(90, 'k') + "=ds\n";  // 93 characters and a terminator
    for (int i = 0; i < 176; ++i) section += line;             // 16,544 characters
    WriteIni(section);
    EXPECT_TRUE(ReadSection("video capture method").empty());
    // The same line alone is read, so it was the sum that was too long and not the line.
    WriteIni("[video capture method]\n" + line);
    EXPECT_EQ(ReadSection("video capture method").size(), 1u);

    // The edge: lines with a terminator each taking 16,381 characters are
    // read, one more character makes the section too long.
    std::string body;
    // 1,637 x 10 = 16,370, and the last line adds 7 + 3 + 1 = 11 to reach 16,381. Equal keys stay
    // separate entries, which gives 1,638.
    for (int i = 0; i < 1637; ++i) body += "kkkkkk=ds\n";          // 10 with the terminator
    WriteIni("[video capture method]\n" + body + "kkkkkkk=ds\n");  // 16,381
    EXPECT_EQ(ReadSection("video capture method").size(), 1638u);
    WriteIni("[video capture method]\n" + body + "kkkkkkkk=ds\n");  // 16,382
    EXPECT_TRUE(ReadSection("video capture method").empty());
}

TEST_F(Settings, WritersRemoveTheKeyForUnknownValues) {
    ASSERT_TRUE(CSettings::WriteRenderMethod(2));
    EXPECT_EQ(ReadSetting("render", "method"), "gdi");
    // 7 has no word, so the key is removed and the call still succeeds.
    ASSERT_TRUE(CSettings::WriteRenderMethod(7));
    EXPECT_EQ(ReadSetting("render", "method"), kNotSet);
    std::string path;
    // A parent reference is refused in the folder as well as in the file name.
    EXPECT_FALSE(GetDataFilePath("..", "orrery.ini", &path));
    EXPECT_FALSE(GetDataFilePath("data", "../x", &path));
}

}  // namespace
