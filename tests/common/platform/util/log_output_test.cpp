// The log output a user switches on: how the setting reads, where it comes
// from (the environment before the registry), and which records it writes.
#include "common/platform/util/h/log_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include "common/platform/util/h/log.h"
#include "compat/registry/registry.h"
#include "tests/support/temp_files.h"

namespace {

// A setting reads where, then level, then categories, parted by colons, and letter case doesn't
// matter in the first two. Without a level it means debug. An empty category list is fine and
// reads like "*", but an empty level, as in "stderr:", is refused.
TEST(LogOutput, SettingTexts) {
    const struct {
        const char* text;
        bool ok;
        kpl::log_output_where where;
        uint32_t level;
        const char* categories;
    } cases[] = {
        {"", true, kpl::log_output_where::off, kpl::log_debug, ""},
        {"off", true, kpl::log_output_where::off, kpl::log_debug, ""},
        {"stderr", true, kpl::log_output_where::standard_error, kpl::log_debug, ""},
        {"FILE", true, kpl::log_output_where::file, kpl::log_debug, ""},
        {"file:info", true, kpl::log_output_where::file, kpl::log_info, ""},
        {"stderr:Warning:AirPlay,Pairing", true, kpl::log_output_where::standard_error, kpl::log_warning,
         "AirPlay,Pairing"},
        {"stderr:func:*", true, kpl::log_output_where::standard_error, kpl::log_func, ""},
        {"stderr:error:", true, kpl::log_output_where::standard_error, kpl::log_error, ""},
        {"syslog", false, {}, 0, ""},
        {"stderr:loud", false, {}, 0, ""},
        {"stderr:", false, {}, 0, ""},
        {"1", false, {}, 0, ""},
    };
    for (const auto& c : cases) {
        kpl::log_output_config_t out;
        // 99 is a marker that no case expects. If a refused text leaves it in place, the parser
        // didn't touch the caller's settings.
        out.level = 99;
        ASSERT_EQ(kpl::parse_log_output(c.text, out), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(out.level, 99u) << c.text << ": left unchanged";
            continue;
        }
        EXPECT_EQ(out.where, c.where) << c.text;
        EXPECT_EQ(out.level, c.level) << c.text;
        EXPECT_EQ(out.categories, c.categories) << c.text;
    }
}

TEST(LogOutput, TheEnvironmentComesBeforeTheRegistry) {
    test_support::temp_dir config;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
    // A value set in the shell that runs the tests would win over the registry and hide what is
    // checked here.
    unsetenv("VANTOR_LOG");
    EXPECT_EQ(kpl::log_output_setting().where, kpl::log_output_where::off) << "nothing set";

    compat::registry::key key;
    ASSERT_EQ(key.create(compat::registry::root{}, "Software\\Tarnweb"), 0);
    ASSERT_EQ(key.set_string("VantorLog", u"stderr:info:AirPlay"), 0);
    kpl::log_output_config_t c = kpl::log_output_setting();
    EXPECT_EQ(c.where, kpl::log_output_where::standard_error);
    EXPECT_EQ(c.level, kpl::log_info);
    EXPECT_EQ(c.categories, "AirPlay");

    // The environment replaces the registry's setting as a whole and is not merged with it. "file"
    // alone brings back level debug and no categories, although the registry still names info and
    // AirPlay.
    ASSERT_EQ(setenv("VANTOR_LOG", "file", 1), 0);
    c = kpl::log_output_setting();
    EXPECT_EQ(c.where, kpl::log_output_where::file);
    EXPECT_EQ(c.level, kpl::log_debug);
    EXPECT_EQ(c.categories, "");
    unsetenv("VANTOR_LOG");
    unsetenv("XDG_CONFIG_HOME");
}

TEST(LogOutput, LevelsCategoriesAndSkippedThreadsOnStandardError) {
    kpl::log_output_config_t c;
    // The categories are written in mixed case on purpose: "airplay" must match the tag that the
    // records show as AirPlay.
    ASSERT_TRUE(kpl::parse_log_output("stderr:info:airplay,Host", c));
    testing::internal::CaptureStderr();
    ASSERT_EQ(kpl::start_log_output(c), 0);
    // Each text says what should become of it, so one search for "dropped" at the end covers all
    // the refused records.
    KPL_LOG_TAGGED(kpl::log_info, kpl::log_category::airplay, "taken-info-airplay");
    KPL_LOG_TAGGED(kpl::log_debug, kpl::log_category::airplay, "dropped-debug-airplay");
    KPL_LOG_TAGGED(kpl::log_error, kpl::log_category::host, "taken-error-host");
    // An error passes the level limit, so only the missing category can stop this one.
    KPL_LOG_TAGGED(kpl::log_error, kpl::log_category::pairing, "dropped-error-pairing");
    KPL_LOG_INFO("dropped-info-tarn");
    std::thread([] {
        // Affects the calling thread only. The same record from the main thread would pass both
        // the level and the category.
        kpl::log_output_skip_this_thread();
        KPL_LOG_TAGGED(kpl::log_error, kpl::log_category::airplay, "dropped-skipped-thread");
    }).join();
    kpl::stop_log_output();
    // Logged before the capture is read, so a record that got through after the stop would show up
    // below.
    KPL_LOG_TAGGED(kpl::log_error, kpl::log_category::airplay, "dropped-after-stop");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(kpl::log_output_on());
    EXPECT_NE(out.find("\tAirPlay\t"), std::string::npos) << out;
    EXPECT_NE(out.find("taken-info-airplay\n"), std::string::npos) << out;
    EXPECT_NE(out.find("taken-error-host\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
}

// A diagnostic line reaches standard error exactly once: bare while no
// output is on, as a record of its tag when the output is standard error.
TEST(LogOutput, StandardErrorDiagnosticsAreWrittenOnce) {
    testing::internal::CaptureStderr();
    // The line break is added by the function, not by the format.
    kpl::log_or_stderr(kpl::log_category::airplay, "bare line %d", 1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "bare line 1\n");

    kpl::log_output_config_t c;
    ASSERT_TRUE(kpl::parse_log_output("stderr", c));
    testing::internal::CaptureStderr();
    ASSERT_EQ(kpl::start_log_output(c), 0);
    kpl::log_or_stderr(kpl::log_category::airplay, "record line %d", 2);
    kpl::stop_log_output();
    out = testing::internal::GetCapturedStderr();
    const size_t at = out.find("record line 2\n");
    ASSERT_NE(at, std::string::npos) << out;
    // Searching on from just past the first match finds a second copy, with or without a line
    // break after it.
    EXPECT_EQ(out.find("record line 2", at + 1), std::string::npos) << out;
    EXPECT_NE(out.find("\tAirPlay\t"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO"), std::string::npos) << out;
}

// Threads that log while the output is started and stopped again and again:
// a stop waits for the writes in flight before it closes the file, so no line
// goes to a closed (or reused) descriptor and every written line is whole.
TEST(LogOutput, StartAndStopWhileThreadsLog) {
    test_support::temp_dir state;
    ASSERT_EQ(setenv("XDG_STATE_HOME", state.path().c_str(), 1), 0);
    kpl::log_output_config_t c;
    ASSERT_TRUE(kpl::parse_log_output("file:debug:LivePlay", c));
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&done] {
            // Relaxed order is enough because the flag only ends the loop and guards no other
            // data. The joins below order everything else.
            while (!done.load(std::memory_order_relaxed))
                KPL_LOG_DEBUG_IN(kpl::log_category::live_play, "whole-line-" << 123456789);
        });
    }
    // The many short rounds make it likely that a stop meets a write in progress.
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(kpl::start_log_output(c), 0);
        kpl::stop_log_output();
    }
    done = true;
    // The writers are joined before the file is read and before c and done go out of scope.
    for (auto& w : writers) w.join();
    const std::string text = test_support::read_text_file(kpl::log_output_file_path());
    // "whole-line-123456789" is 20 characters long, so the 20 before each line break must match it
    // exactly. A line torn or mixed with another thread's would fail.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        ASSERT_EQ(text.compare(end - 20, 20, "whole-line-123456789"), 0) << text.substr(at, end - at);
    // An empty file is accepted, since it's possible that no write falls between a start and its
    // stop. Otherwise the last line must be complete.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    unsetenv("XDG_STATE_HOME");
}

TEST(LogOutput, TheFileIsPrivateAndAppendedTo) {
    test_support::temp_dir state;
    ASSERT_EQ(setenv("XDG_STATE_HOME", state.path().c_str(), 1), 0);
    kpl::log_output_config_t c;
    ASSERT_TRUE(kpl::parse_log_output("file", c));
    // Each round opens the file anew. Finding both texts afterwards shows that the second start
    // kept what the first one wrote.
    for (const char* text : {"first-start", "second-start"}) {
        ASSERT_EQ(kpl::start_log_output(c), 0);
        KPL_LOG_DEBUG_IN(kpl::log_category::live_play, text);
        kpl::stop_log_output();
    }
    const std::string path = kpl::log_output_file_path();
    ASSERT_EQ(path, state.path() + "/vantor/vantor.log");
    const std::string text = test_support::read_text_file(path);
    EXPECT_NE(text.find("first-start\n"), std::string::npos) << text;
    EXPECT_NE(text.find("second-start\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves only the permission bits, and 0600 lets the owner read and write and gives
    // group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unsetenv("XDG_STATE_HOME");
}

}  // namespace
