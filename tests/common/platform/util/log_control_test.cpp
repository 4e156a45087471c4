/*
 * Checks how log records travel from a module's row in a routing table to its sinks, and how file
 * loggers name, fill and change their files. The routing tests mostly use a table of their own
 * with sinks that keep records in memory. The file tests run in a temporary data folder, and those
 * that depend on dates put a manual clock in place before they create a logger. The process-wide
 * table is shared by the tests in one run, so a row added there can outlive its test.
 */
#include "common/platform/util/h/log_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/sys_info.h"
#include "common/platform/util/h/uuid.h"
#include "compat/clock/clock.h"

namespace fs = std::filesystem;
using kpl::log_control_t;

namespace {

// Keeps each record as module/level:text, so a level 2 write of "warn" by module 7 becomes
// "7/2:warn". The text is cut by length, not by a terminating zero. The value of answer is what
// write() returns.
struct recording_sink : kpl::log_it {
    std::vector<std::string> records;
    int answer = 0;
    int write(uint32_t module, uint32_t level, const char* data, uint32_t length) override {
        records.push_back(std::to_string(module) + "/" + std::to_string(level) + ":" + std::string(data, length));
        return answer;
    }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Wall time in microseconds of a local date and time (TZ is UTC in these tests).
int64_t wall_us(int y, int mo, int d, int h, int mi, int s, int ms) {
    std::tm t{};
    // tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    // The cast comes before the multiplication to keep the product in 64 bits. timegm reads the
    // fields as UTC whatever TZ says.
    return static_cast<int64_t>(::timegm(&t)) * 1'000'000 + ms * 1000;
}

// A temporary application-data folder and the UTC zone for the whole test.
class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/log_control_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(root_);
    }
    std::string logs() const { return root_ + "/KTXMeetings/logs/"; }
    std::string root_;
};

}  // namespace

TEST(LogControl, RoutingTable) {
    log_control_t c;
    recording_sink a, b;
    EXPECT_EQ(c.register_row(300, "X", 3, &a), 2);
    EXPECT_EQ(c.write(7, 1, "x", 1), 5);  // not registered
    // The level range is checked before the row is looked up: module 7 is still unregistered, yet
    // level 32 answers 2 and not 5.
    EXPECT_EQ(c.write(7, 32, "x", 1), 2);
    EXPECT_EQ(c.write(256, 1, "x", 1), 2);

    ASSERT_EQ(c.register_row(7, "NET", 3, &a), 0);
    EXPECT_STREQ(c.row_name(7), "NET");
    EXPECT_EQ(c.write(7, 2, "warn", 4), 0);
    // A dropped record also answers 0, so the caller can't tell it from a written one.
    EXPECT_EQ(c.write(7, 4, "debug", 5), 0);  // above the highest level: dropped
    ASSERT_EQ(a.records, (std::vector<std::string>{"7/2:warn"}));

    // The second sink joins the first instead of replacing it, as the "both" record below shows.
    ASSERT_EQ(c.set_row_sink(7, 1, &b), 0);
    EXPECT_EQ(c.set_row_sink(7, 32, &b), 2);
    EXPECT_EQ(c.set_row_sink(8, 1, &b), 5);
    c.write(7, 1, "both", 4);
    EXPECT_EQ(a.records.back(), "7/1:both");
    EXPECT_EQ(b.records, (std::vector<std::string>{"7/1:both"}));
    ASSERT_EQ(c.set_row_flags(7, 1), 0);  // sink B only
    c.write(7, 1, "b only", 6);
    // Still the two records "warn" and "both", so the flag kept this write from sink A.
    EXPECT_EQ(a.records.size(), 2u);
    EXPECT_EQ(b.records.back(), "7/1:b only");
    ASSERT_EQ(c.set_row_flags(7, 2), 0);  // sink A only
    c.write(7, 1, "a only", 6);
    EXPECT_EQ(a.records.back(), "7/1:a only");
    EXPECT_EQ(b.records.size(), 2u);

    recording_sink direct;
    direct.answer = 42;
    // A sink passed with the call receives the record, and its own answer comes back to the
    // caller.
    EXPECT_EQ(c.write(7, 1, "direct", 6, &direct), 42);
    EXPECT_EQ(direct.records, (std::vector<std::string>{"7/1:direct"}));

    EXPECT_EQ(c.register_row(19, "MON", 3, nullptr), 0);
    // The row's limit of 3 holds for a passed sink too: level 4 is dropped and direct keeps its
    // single record.
    EXPECT_EQ(c.write(19, 4, "x", 1, &direct), 0);
    EXPECT_EQ(direct.records.size(), 1u);

    EXPECT_EQ(c.reset_row(7), 0);
    // The first reset emptied the row, so a second finds nothing registered, while 999 is refused
    // as out of range.
    EXPECT_EQ(c.reset_row(7), 5);
    EXPECT_EQ(c.reset_row(999), 2);
    EXPECT_EQ(c.write(7, 1, "gone", 4), 5);
}

// Module registration goes to the process-wide table, with every level open
// and, when repeated, changes nothing.
TEST(LogControl, RegisterModuleNamesAProcessWideRow) {
    log_control_t* control = log_control_t::instance();
    ASSERT_NE(control, nullptr);
    log_control_t::register_module(201, "MODTEST");
    log_control_t::register_module(201, "MODTEST");
    EXPECT_STREQ(control->row_name(201), "MODTEST");
    EXPECT_EQ(control->row_max_level(201), 31);
    // The table outlives this test, so the row is given back.
    EXPECT_EQ(control->reset_row(201), 0);
}

TEST(LogControl, LevelsNamesAndDefaults) {
    log_control_t c;
    const char* names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "FUNC"};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_STREQ(c.level_name(i), names[i]);
    // A valid level without a name reads "N/A". Level 32 is outside the range and gives a null
    // pointer instead.
    EXPECT_STREQ(c.level_name(6), "N/A");
    EXPECT_EQ(c.level_name(32), nullptr);
    EXPECT_EQ(c.set_level_name(32, "X"), 8);
    EXPECT_EQ(c.set_level_name(6, nullptr), 0);

    recording_sink a, dflt;
    c.register_row(1, "UTIL", 4, &a);
    const char* row = nullptr;
    const char* level = nullptr;
    EXPECT_FALSE(c.check_level(1, &row, 5, &level));  // above the row's level
    EXPECT_FALSE(c.check_level(2, &row, 1, &level));  // not registered
    // The row was registered with sink a and level 4. The next check swaps in dflt, which is why
    // the write below reaches dflt alone.
    c.set_default_sink(&dflt, 3);
    ASSERT_TRUE(c.check_level(1, &row, 3, &level));
    EXPECT_STREQ(row, "UTIL");
    EXPECT_STREQ(level, "INFO");
    EXPECT_EQ(c.apply_defaults(), 10);  // applied once, by the first check
    c.write(1, 3, "x", 1);
    EXPECT_TRUE(a.records.empty());  // defaults replaced the row's sink
    EXPECT_EQ(dflt.records.size(), 1u);

    // This limit applies on top of the row's own: level 3 passed a moment ago and is now refused,
    // while 2 still passes.
    c.set_level(2);
    EXPECT_FALSE(c.check_level(1, &row, 3, &level));
    EXPECT_TRUE(c.check_level(1, &row, 2, &level));
    // 255 doesn't open more levels but closes them all, including level 0.
    c.set_level(255);
    EXPECT_EQ(c.get_level(), 255);
    for (uint32_t l = 0; l < 32; ++l) EXPECT_FALSE(c.check_level(1, &row, l, &level));
    c.set_level(3);
    EXPECT_EQ(c.get_level(), 3);
}

TEST_F(LogFiles, RollsAtFortyMegabytesAndAtMidnight) {
    // The clock starts ten minutes before midnight. Its monotonic part begins ahead of the real
    // one, so time doesn't step back when the clock is swapped in.
    compat::manual_clock clock(compat::monotonic_ms() + 1'000'000, wall_us(2026, 12, 3, 23, 50, 0, 0));
    compat::scoped_clock_source use(clock);
    {
        kpl::logger_file f("unit");
        const std::string day1 = logs() + "unit_20261203_";
        EXPECT_EQ(f.current_path(), day1 + "00.log");
        ASSERT_TRUE(fs::exists(day1 + "00.log"));

        const std::string mb(1024 * 1024, 'm');
        // 40 writes of 1,048,576 bytes make 41,943,040, which only reaches the limit. A roll needs
        // more than that.
        for (int i = 0; i < 40; ++i) ASSERT_EQ(f.write(0, 0, mb.data(), static_cast<uint32_t>(mb.size())), 0);
        EXPECT_EQ(f.written(), 40u * 1024 * 1024);  // exactly the limit: same file
        EXPECT_EQ(f.current_path(), day1 + "00.log");
        // The size is checked after the write, so a file can pass the limit by its last record.
        // Here it ends at 41,943,042 bytes, and the count starts again at 0 for file 01.
        ASSERT_EQ(f.write(0, 0, "x\n", 2), 0);  // past the limit: written here, then the next file
        EXPECT_EQ(fs::file_size(day1 + "00.log"), 40u * 1024 * 1024 + 2);
        EXPECT_EQ(f.current_path(), day1 + "01.log");
        EXPECT_EQ(f.written(), 0u);

        ASSERT_EQ(f.write(0, 0, "before midnight\n", 16), 0);
        clock.advance_ms(10 * 60 * 1000);  // 00:00:00 on the 4th
        // The date change also takes effect after a write. The first record past midnight
        // therefore closes the old day's file, and the second opens the new day's, numbered from
        // 00 again.
        ASSERT_EQ(f.write(0, 0, "first after midnight\n", 21), 0);
        ASSERT_EQ(f.write(0, 0, "second after midnight\n", 22), 0);
        EXPECT_EQ(read_file(day1 + "01.log"), "before midnight\nfirst after midnight\n");
        EXPECT_EQ(read_file(logs() + "unit_20261204_00.log"), "second after midnight\n");
        EXPECT_EQ(f.set_limits(1000, 50), 8);
        // Beside 1048576, a second value of 8 is refused and 9 is accepted, so the lower bound
        // lies between them.
        EXPECT_EQ(f.set_limits(1048576, 8), 8);
        EXPECT_EQ(f.set_limits(1048576, 9), 0);
    }
    // Without a base name: the program's name and the process id.
    kpl::logger_file g(nullptr);
    char exe[256];
    uint32_t len = sizeof exe;
    ASSERT_EQ(kpl::get_exe_name(exe, &len), 0);
    // The manual clock still stands at midnight, hence the date of the 4th.
    EXPECT_EQ(g.current_path(),
              logs() + exe + "_" + std::to_string(kpl::get_process_id()) + "_20261204_00.log");
}

TEST_F(LogFiles, InstalledFileLogger) {
    EXPECT_EQ(kpl::installed_file_logger(), nullptr);
    // The installed logger is owned by the platform code from here on. Callers only borrow the
    // pointer, which must not be used after the teardown.
    kpl::install_file_logger(std::make_unique<kpl::logger_file>("installed"));
    ASSERT_NE(kpl::installed_file_logger(), nullptr);
    EXPECT_EQ(kpl::installed_file_logger()->write(0, 3, "x\n", 2), 0);
    kpl::teardown_file_logger();
    EXPECT_EQ(kpl::installed_file_logger(), nullptr);
}

TEST_F(LogFiles, UnopenableFolderAnswers999) {
    // A file where the folder should be.
    fs::create_directories(root_ + "/KTXMeetings");
    // The temporary stream closes at the end of this statement, so the blocking file exists before
    // the logger tries to open its folder.
    std::ofstream(root_ + "/KTXMeetings/logs") << "not a folder";
    kpl::logger_file f("unit");
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.write(0, 0, "x", 1), 999);
    // A second write fails in the same way as the first.
    EXPECT_EQ(f.write(0, 0, "x", 1), 999);
}

TEST_F(LogFiles, MonitorLines) {
    compat::manual_clock clock(compat::monotonic_ms() + 1'000'000, wall_us(2026, 12, 3, 9, 5, 7, 42));
    compat::scoped_clock_source use(clock);
    log_control_t* control = log_control_t::instance();
    ASSERT_NE(control, nullptr);
    kpl::write_monitor_record(",rlb,send,10,20", kpl::uuid_t{});
    // The first number prints as 01234567-89AB-CDEF and the second as 1122-334455667788. The
    // all-zero id above leaves its column empty.
    kpl::write_monitor_record(",rlb,recv", kpl::uuid_t{0x0123456789ABCDEFull, 0x1122334455667788ull});
    EXPECT_STREQ(control->row_name(19), "MON");
    kpl::logger_file* m = kpl::monitor_logger();
    ASSERT_NE(m, nullptr);
    char exe[256];
    uint32_t len = sizeof exe;
    ASSERT_EQ(kpl::get_exe_name(exe, &len), 0);
    const std::string path =
        logs() + "monitor_" + exe + "_" + std::to_string(kpl::get_process_id()) + "_20261203_00.log";
    EXPECT_EQ(m->current_path(), path);
    // The logger is still open here, so the records must already have reached the file. Date and
    // time parts carry no leading zeros: 09:05:07 and 42 ms read 9:5:7:42.
    EXPECT_EQ(read_file(path), "12/3/2026 9:5:7:42,,rlb,send,10,20" + std::string(18, ',') + "\n" +
                                   "12/3/2026 9:5:7:42,01234567-89AB-CDEF-1122-334455667788,,rlb,recv" +
                                   std::string(17, ',') + "\n");
}
