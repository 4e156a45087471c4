/*
 * Checks how settings are loaded from and stored in an ini file, using Python's configparser as an
 * independent reader and writer. The fixture makes a fresh home with the ini folder in place, and
 * each test then goes through the shared kqr_settings instance, through kqr_ini_file directly, or
 * both. Because that instance outlives a test, a test must call setup, set_data_root or parse_rect
 * before it relies on the values. Where a truly unused instance matters, the test starts a child
 * process that prints what it read.
 */
#include "as/vantor/app/kqr_ini_file.h"
#include "as/vantor/app/kqr_logger.h"
#include "as/vantor/app/kqr_settings.h"
#include "tests/as/vantor/app/host_test_support.h"
#include "tests/support/child_role.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

namespace {

// A fresh process reading the settings as the host does at start.
int child_read_settings(const std::string&) {
    kqr_settings& s = kqr_settings::instance();
    s.setup("vantor", "/opt/vantor/vantor", "");
    std::printf("log=%d\n", s.log_enabled() ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

// The initialiser runs during static initialisation, before the tests, and ties the name given to
// spawn_role to the function the child runs.
const int roles = test_support::dispatch_child_roles({{"read_settings", child_read_settings}});

using host_test::read_file;

class settings_test : public host_test::temp_home {
protected:
    void SetUp() override {
        // The base set-up comes first because the paths below are built on root_. The folder has
        // to be made here, since writing a setting does not create it.
        temp_home::SetUp();
        std::filesystem::create_directories(root_ + "/data/KTXMeetings/data");
        ini_ = root_ + "/data/KTXMeetings/data/Tarnweb.ini";
    }
    // Runs Python with the ini path bound to `ini`.
    test_support::run_result python(const std::string& body) {
        // The path is pasted into a single-quoted Python literal, so it must hold no quote or
        // backslash.
        return test_support::run_python("import configparser\nini = '" + ini_ + "'\n" + body);
    }
    std::string ini_;
};

TEST_F(settings_test, reads_what_configparser_wrote) {
    const auto run = python(
        "c = configparser.ConfigParser()\n"
        "c['AS'] = {'framerate': '-5', 'mouserate': '30', 'lastsharerect': '10,20,300,400',\n"
        "           'capturemode': '-3', 'showstat': '1', 'log': '0', 'dumpimg': '2', 'log2mem': '1'}\n"
        "c['FenwickChat'] = {'com.client.langid': '1031'}\n"
        "with open(ini, 'w') as f: c.write(f)\n");
    ASSERT_EQ(run.status, 0);
    kqr_settings& s = kqr_settings::instance();
    s.setup("vantor", "/opt/vantor/vantor", "");
    EXPECT_EQ(s.ini_path(), ini_);  // XDG_DATA_HOME + KTXMeetings + data
    EXPECT_EQ(s.data_root(), root_ + "/data/KTXMeetings");
    EXPECT_EQ(s.module_name(), "vantor");
    EXPECT_EQ(s.frame_rate(), 1);  // negative reads as 1
    EXPECT_EQ(s.mouse_rate(), 30);
    int32_t x, y, w, h;
    s.last_share_rect(x, y, w, h);
    EXPECT_EQ((std::vector<int32_t>{x, y, w, h}), (std::vector<int32_t>{10, 20, 300, 400}));
    // The file stores x, y, width and height, while share_rect gives edges: 10 + 300 = 310 and 20
    // + 400 = 420.
    EXPECT_EQ(s.share_rect().right, 310);
    EXPECT_EQ(s.share_rect().bottom, 420);
    EXPECT_EQ(s.capture_mode(false), 0);  // -3 is read back as 0
    EXPECT_TRUE(s.show_stat());
    EXPECT_FALSE(s.log_enabled());
    // The file holds 2 here, so a flag is on for values other than 1 too. The audio flag below is
    // not in the file and reads as off.
    EXPECT_TRUE(s.dump_img());
    EXPECT_FALSE(s.dump_audio());
    EXPECT_TRUE(s.log_to_memory());
    ASSERT_NE(s.logger(), nullptr);
    EXPECT_TRUE(s.logger()->IsOpen());
    EXPECT_TRUE(s.logger()->memory_mode());
    // 10 * 1024 * 1024.
    EXPECT_EQ(s.logger()->memory_threshold(), 10485760);
    EXPECT_EQ(s.start_stamp().size(), 17u);  // "[YYYYMMDD-hhmmss]"
    EXPECT_EQ(s.log_folder(), "");           // nothing sets it
    EXPECT_EQ(kqr_ini_file(ini_).get_int("FenwickChat", "com.client.langid", 1033), 1031);
}

TEST_F(settings_test, rectangles_need_four_numbers) {
    kqr_settings& s = kqr_settings::instance();
    struct row {
        const char* text;
        std::vector<int32_t> xywh;
    } rows[] = {
        {"1,2,3,4", {1, 2, 3, 4}},
        {" -5, 7 ,10,20", {-5, 7, 10, 20}},
        {"1,2,3", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"a,b,c,d", {0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        // A failed parse must overwrite the previous rectangle: "1,2,3" follows a row that left
        // -5,7,10,20 behind and still has to read as four zeros.
        s.parse_rect(r.text);
        int32_t x, y, w, h;
        s.last_share_rect(x, y, w, h);
        EXPECT_EQ((std::vector<int32_t>{x, y, w, h}), r.xywh) << r.text;
    }
}

TEST_F(settings_test, our_writes_read_back_with_configparser_and_keep_the_rest) {
    host_test::write_file(ini_,
                          "; comment kept\r\n[FenwickChat]\r\ncom.client.langid=1033\r\n\r\n[AS]\r\nFrameRate = 25\r\n");
    kqr_settings& s = kqr_settings::instance();
    // Tells the shared instance which folder to use, so that the two setters below write into this
    // test's ini file.
    s.set_data_root(root_ + "/data/KTXMeetings");
    s.set_last_share_rect(5, 6, 70, 80);
    s.set_log_index("tp", 2);
    kqr_ini_file ini(ini_);
    EXPECT_TRUE(ini.set_int("AS", "framerate", 30));  // same key, other case: replaced in place
    EXPECT_TRUE(ini.set_string("New Section", "key", "value with spaces"));
    const auto run = python(
        "c = configparser.ConfigParser()\n"
        "c.read(ini)\n"
        "print(c['AS']['lastsharerect'], c['AS']['tp_logindex'], c['AS']['framerate'],\n"
        "      c['FenwickChat']['com.client.langid'], c['New Section']['key'], sep='|')\n"
        "print(len(c['AS']))\n");
    EXPECT_EQ(run.status, 0);
    // The final 3 counts the keys of [AS]: framerate, lastsharerect and tp_logindex. A second
    // framerate line would instead make configparser stop with a duplicate key error.
    EXPECT_EQ(run.out, "5,6,70,80|2|30|1033|value with spaces\n3\n");
    const std::string text = read_file(ini_);
    // rfind with position 0 is a starts-with test: the comment and its CRLF ending survived the
    // writes.
    EXPECT_EQ(text.rfind("; comment kept\r\n", 0), 0u);
    EXPECT_EQ(s.log_index("tp"), 2);
    EXPECT_EQ(s.log_index(""), 0);
}

TEST_F(settings_test, ini_reader_follows_the_profile_rules) {
    host_test::write_file(ini_,
                          "[as]\n"
                          "Name =   padded value   \n"
                          "quoted = \"  in quotes \"\n"
                          "number = 42abc\n"
                          "word = abc\n"
                          "negative = -17\n"
                          "name = second match loses\n"
                          "spaces =    \n"
                          "; hidden = 1\n"
                          "[Other]\n"
                          "number = 7\n");
    kqr_ini_file ini(ini_);
    // Section and key match without regard to case, and of "Name" and the later "name" the first
    // one wins.
    EXPECT_EQ(ini.get_string("AS", "name", "d"), "padded value");
    EXPECT_EQ(ini.get_string("AS", "quoted", "d"), "in quotes");
    EXPECT_EQ(ini.get_string("AS", "missing", "fallback"), "fallback");
    // A value of blanks only counts as missing, and the fallback is trimmed as well.
    EXPECT_EQ(ini.get_string("AS", "spaces", "  fb  "), "fb");
    EXPECT_EQ(ini.get_string("AS", "hidden", "none"), "none");
    EXPECT_EQ(ini.get_int("AS", "number", 5), 42);
    // The default is for absent keys only: text without leading digits reads as 0, while "42abc"
    // above gives 42.
    EXPECT_EQ(ini.get_int("AS", "word", 5), 0);
    EXPECT_EQ(ini.get_int("AS", "negative", 5), -17);
    EXPECT_EQ(ini.get_int("AS", "absent", 5), 5);
    EXPECT_EQ(ini.get_int("other", "NUMBER", 5), 7);
    // A string made up only of the trimmed character comes back unchanged, not empty.
    EXPECT_EQ(kqr_trim("   ", ' '), "   ");
    EXPECT_EQ(kqr_trim("  a b  ", ' '), "a b");
    const std::string long_value(400, 'v');
    ASSERT_TRUE(ini.set_string("AS", "long", long_value.c_str()));
    // A read returns at most 255 characters, so the 400 written come back cut short.
    EXPECT_EQ(ini.get_string("AS", "long", ""), std::string(255, 'v'));
}

TEST_F(settings_test, writes_that_would_change_the_file_structure_are_refused) {
    host_test::write_file(ini_, "[AS]\nlog=1\n");
    kqr_ini_file ini(ini_);
    struct row {
        const char* section;
        const char* key;
        const char* value;
    } rows[] = {
        {"AS", nullptr, "1"},         {"AS", "log", nullptr},       {"", "log", "1"},
        {"AS", "log", "1\n[Evil]"},   {"AS", "a=b", "1"},           {"AS", "[x", "1"},
        {"A]S", "k", "v"},            {"AS", "k\r", "v"},
    };
    for (const auto& r : rows) EXPECT_FALSE(ini.set_string(r.section, r.key, r.value)) << (r.key ? r.key : "null");
    // The refused writes must leave the file byte for byte as it was. A line break in a value, for
    // instance, would have started a new [Evil] section.
    EXPECT_EQ(read_file(ini_), "[AS]\nlog=1\n");
    // The folder is not created for a write.
    kqr_ini_file nowhere(root_ + "/missing/Tarnweb.ini");
    EXPECT_FALSE(nowhere.set_int("AS", "x", 1));
}

// Reading the settings before their folder exists must leave the folder's
// place free: once the folder is made, a setting written there is read back
// by the next process.
TEST_F(settings_test, a_read_before_the_folder_exists_leaves_room_for_it) {
    const std::string folder = root_ + "/data/KTXMeetings/data";
    std::filesystem::remove_all(folder);
    // A child is used because the shared instance in this process may already have been set up by
    // another test.
    auto first = test_support::spawn_role("read_settings");
    std::string line;
    ASSERT_TRUE(first.read_line(line, 30000));
    EXPECT_EQ(line, "log=0");
    EXPECT_EQ(first.wait(), 0);
    struct stat st{};
    // lstat also finds a dangling link, which stat would report as missing.
    EXPECT_NE(::lstat(folder.c_str(), &st), 0) << "something was made in the folder's place";

    // create_directory returns true only if it made the folder, so this also fails when something
    // already sits there.
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_TRUE(kqr_ini_file(ini_).set_int("AS", "log", 1));
    auto second = test_support::spawn_role("read_settings");
    ASSERT_TRUE(second.read_line(line, 30000));
    EXPECT_EQ(line, "log=1");
    EXPECT_EQ(second.wait(), 0);
}

TEST_F(settings_test, a_share_rectangle_whose_far_edge_does_not_fit_is_clamped) {
    host_test::write_file(ini_, "[AS]\nlastsharerect=2147483600,-2147483648,100,-1\n");
    kqr_settings& s = kqr_settings::instance();
    s.setup("vantor", "/opt/vantor/vantor", "");
    // 2147483600 + 100 is above the largest 32-bit value, and -2147483648 - 1 is below the
    // smallest, so each edge stops at its limit instead of wrapping round.
    EXPECT_EQ(s.share_rect().right, INT32_MAX);
    EXPECT_EQ(s.share_rect().bottom, INT32_MIN);
}

}  // namespace
