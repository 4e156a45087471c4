/*
 * Checks the logging classes from formatted line to bytes on disk, the bridge that sends
 * printf-style messages to a module log, and the thread wrapper. The file tests work in a
 * temporary tree and read the results back from disk, often after the handler's scope has ended.
 * Settings, the module log and the table of threads are shared by the whole process, so tests set
 * up or clear what they touch. Tests that depend on time install a manual clock, while the worker
 * threads are steered through atomics, which the test sets or polls.
 */
#include "as/vantor/app/kqr_logger.h"
#include "as/vantor/app/kqr_memory_handler.h"
#include "as/vantor/app/kqr_settings.h"
#include "as/vantor/app/kqr_thread.h"
#include "common/platform/util/h/module_log.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "compat/kernel/wait.h"
#include "compat/window/queue.h"
#include "tests/as/vantor/app/host_test_support.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using host_test::read_file;

// Local time is UTC for these tests, and the wall clock is ours.
class utc_clock : public ::testing::Test {
protected:
    // tzset makes the C library read TZ again; without it a conversion to local time may go on
    // using the zone loaded earlier.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Declared before source_, which refers to it, so the clock is built first and destroyed last.
    // The wall time is in microseconds: the final 123'000 gives the 123 ms in the expected text.
    compat::manual_clock clock_{0, 1'700'000'000'123'000};  // 2023-11-14 22:13:20.123 UTC
    compat::scoped_clock_source source_{clock_};
};

// Pads the id with blanks to at least five places: 42 gives "[   42]", while a longer id widens
// the field.
std::string id5(long id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%5ld]", id);
    return buf;
}

// One record goes through all rows, so only the tag and the process id switch vary. An empty tag
// leaves out its brackets entirely, and the line end comes from the formatter, not the message.
TEST_F(utc_clock, text_formatter_lays_out_time_ids_tag_and_message) {
    LogRecord record;
    record.message = "hello";
    const std::string tid = id5(static_cast<long>(compat::current_thread_id()));
    const std::string pid = id5(static_cast<long>(::getpid()));
    struct row {
        bool show_pid;
        const char* tag;
        std::string expected;
    } rows[] = {
        {false, "", "[2023-11-14-22:13:20:123] " + tid + " hello\r\n"},
        {true, "", "[2023-11-14-22:13:20:123] " + pid + " " + tid + " hello\r\n"},
        {false, "  12.500000", "[2023-11-14-22:13:20:123] " + tid + " [  12.500000] hello\r\n"},
    };
    for (const auto& r : rows) {
        record.tag = r.tag;
        EXPECT_EQ(TextFormatter(r.show_pid).Format(record), r.expected);
    }
}

// Level -1 has an empty name, while other values outside 0 to 4 read UNKNOWN. The filter stores
// its level, 3 at first, yet even after SetLevel(0) it lets level 99 through.
TEST(log_framework, level_names_and_the_filter_that_drops_nothing) {
    Formatter f;
    const std::pair<int32_t, const char*> names[] = {{0, "FATAL"}, {1, "ERROR"},  {2, "WARNING"}, {3, "INFO"},
                                                      {4, "DEBUG"}, {-1, ""},      {5, "UNKNOWN"}, {-7, "UNKNOWN"}};
    for (const auto& [level, name] : names) EXPECT_EQ(f.LevelName(level), name) << level;
    LevelFilter filter;
    EXPECT_EQ(filter.level(), 3);
    filter.SetLevel(0);
    for (int32_t level : {-1, 0, 1, 3, 4, 99}) EXPECT_FALSE(filter.IsFiltered(level));
    EXPECT_EQ(kqr_lap_tag(12.5), "  12.500000");
}

// Open needs at least one handler to succeed. The plain wrapper has none, while kqr_logger brings
// a console handler even when no file is configured.
TEST(log_framework, a_delegate_without_handlers_leaves_the_logger_closed) {
    LoggerWrapper bare;
    EXPECT_FALSE(bare.Open());
    EXPECT_FALSE(bare.IsOpen());
    bare.Write("dropped");  // ignored, no crash
    kqr_logger console;
    EXPECT_TRUE(console.Open());  // console handler only
    console.Write("nowhere");
    console.Close();
    EXPECT_FALSE(console.IsOpen());
}

class file_logging : public host_test::temp_home {
protected:
    void SetUp() override {
        // The base class goes first, since the paths below are built on root_.
        temp_home::SetUp();
        std::filesystem::create_directories(root_ + "/KTXMeetings/data");
        std::filesystem::create_directories(root_ + "/logs");
        // The settings object outlives a single test, so it is pointed at this test's tree before
        // a handler reads or stores a log index.
        kqr_settings::instance().set_data_root(root_ + "/KTXMeetings");
    }
    LogFileConfig config(const char* name, bool roll, int32_t max_size, int32_t file_count, bool append = false) {
        LogFileConfig c;
        c.folder = root_ + "/logs";
        c.name = name;
        c.extension = "log";
        c.roll = roll;
        c.max_size = max_size;
        c.file_count = file_count;
        c.append = append;
        return c;
    }
    std::string log_path(const std::string& file) { return root_ + "/logs/" + file; }
};

TEST_F(file_logging, rolling_files_follow_the_persisted_index) {
    // With three files, a stored index of 2 moves on to (2 + 1) % 3 = 0. Opening the handler
    // already stores the new index, before anything is written.
    kqr_settings::instance().set_log_index("roll", 2);
    FileHandler h(config("roll", true, 10, 3));
    ASSERT_TRUE(h.is_open());
    // Index 2 was persisted, so this run starts at 0 (the plain name).
    EXPECT_EQ(h.path(), log_path("roll.log"));
    EXPECT_EQ(kqr_settings::instance().log_index("roll"), 0);
    const char* expected[] = {"roll-1.log", "roll-2.log", "roll.log"};
    for (int i = 0; i < 3; ++i) {
        // The filler tops the current file up to exactly 10 bytes. After the first pass the file
        // already holds the "x" that opened it, so nine zeros are enough, and the next "x" would
        // be byte 11.
        h.Emit(std::string(static_cast<std::size_t>(10 - h.current_size()), '0'), -1);  // fills the file
        h.Emit("x", -1);  // does not fit: the next file
        EXPECT_EQ(h.path(), log_path(expected[i]));
        EXPECT_EQ(kqr_settings::instance().log_index("roll"), (i + 1) % 3);
    }
    // The third roll came back to the file filled in the first pass. Finding only "x" shows that a
    // reused file is emptied first.
    EXPECT_EQ(read_file(log_path("roll.log")), "x");
    EXPECT_EQ(read_file(log_path("roll-1.log")), "x000000000");

    // The index is in the ini file, section "AS", as another reader sees it.
    const auto run = test_support::run_python(
        "import configparser\n"
        "c = configparser.ConfigParser()\n"
        "c.read('" + kqr_settings::instance().ini_path() + "')\n"
        "print(c['AS']['roll_logIndex'])\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "0\n");
}

TEST_F(file_logging, one_rolling_file_wraps_in_place_and_no_roll_grows) {
    {
        // With a single file there is no next one: 20 + 20 bytes exceed 32, so the second record
        // starts again at offset 0. The file keeps its full 32 bytes, with blanks in the 12 after
        // the record.
        FileHandler h(config("wrap", true, 32, 1));
        h.Emit(std::string(20, 'A'), 3);
        h.Emit(std::string(20, 'B'), 3);
        EXPECT_EQ(h.current_size(), 20);
    }
    EXPECT_EQ(read_file(log_path("wrap.log")), std::string(20, 'B') + std::string(12, ' '));
    {
        // Without rolling, the size limit of 8 and the count of 5 have no effect: four records of
        // 10 bytes give 40 bytes in one file.
        FileHandler h(config("grow", false, 8, 5));
        for (int i = 0; i < 4; ++i) h.Emit("0123456789", 3);
    }
    EXPECT_EQ(read_file(log_path("grow.log")).size(), 40u);
    struct stat st{};
    ASSERT_EQ(::stat(log_path("grow.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A name that gives no path, and a path too long for the system.
    FileHandler unnamed(config("", false, 0, 1));
    EXPECT_FALSE(unnamed.is_open());
    // Linux file systems commonly limit a file name to 255 bytes, so 300 characters make the open
    // itself fail.
    FileHandler too_long(config(std::string(300, 'n').c_str(), false, 0, 1));
    EXPECT_FALSE(too_long.is_open());
}

TEST_F(file_logging, append_continues_the_file_and_shows_the_process_id) {
    host_test::write_file(log_path("app.log"), "before\r\n");
    kqr_logger logger;
    logger.SetFileConfig(root_ + "/logs", "app", false, true, "log", 1 << 20, 1);
    ASSERT_TRUE(logger.Open());
    LogRecord record;
    record.message = "after";
    logger.Log(record);
    logger.Close();
    const std::string text = read_file(log_path("app.log"));
    ASSERT_EQ(text.rfind("before\r\n", 0), 0u);
    const std::string rest = text.substr(8);
    // "[yyyy-mm-dd-hh:mm:ss:mmm] [  pid] [  tid] after\r\n"
    ASSERT_GT(rest.size(), 26u);
    // The time field fills offsets 0 to 24 and a blank follows, so the process id's bracket is at
    // 26 and its padded digits start at 27. The size check above keeps that offset within the
    // string.
    EXPECT_EQ(rest.substr(0, 1), "[");
    EXPECT_EQ(rest.substr(24, 3), "] [");
    long pid = 0, tid = 0;
    char tail[16] = {};
    // %ld skips the padding blanks before an id, and %15s leaves room for the NUL in tail.
    ASSERT_EQ(std::sscanf(rest.c_str() + 27, "%ld] [%ld] %15s", &pid, &tid, tail), 3) << rest;
    EXPECT_EQ(pid, static_cast<long>(::getpid()));
    EXPECT_EQ(std::string(tail), "after");
    EXPECT_EQ(rest.substr(rest.size() - 8), " after\r\n");
}

TEST_F(file_logging, memory_handler_with_threshold_zero_delivers_every_record) {
    auto c = config("mem", false, 1 << 20, 1);
    c.memory = true;
    c.memory_threshold = 0;
    std::string expected;
    {
        // The inner block destroys the handler before the file is read, so records still held in
        // memory have been written by then. The comparison covers both completeness and order.
        MemoryHandler h(c);
        ASSERT_TRUE(h.file_open());
        for (int i = 0; i < 200; ++i) {
            const std::string record = "record " + std::to_string(i) + "\n";
            h.Write(record);
            expected += record;
        }
    }
    EXPECT_EQ(read_file(log_path("mem.log")), expected);
}

TEST_F(file_logging, file_logger_names_and_never_opens_without_a_folder) {
    kqr_file_logger named("tp", "vantor", "dat", 67108864, 1);
    const std::string name = named.file_name();
    // "vantor-YYYYMMDD-hhmmss-pid-tp"
    ASSERT_EQ(name.substr(0, 7), "vantor-") << name;
    // The prefix takes 7 characters, so eight date digits fill 7 to 14 and six time digits fill 16
    // to 21. The first non-digits must therefore be at 15 and 22.
    EXPECT_EQ(name.find_first_not_of("0123456789", 7), 15u);
    EXPECT_EQ(name[15], '-');
    EXPECT_EQ(name.find_first_not_of("0123456789", 16), 22u);
    EXPECT_EQ(name.substr(22), "-" + std::to_string(::getpid()) + "-tp");
    EXPECT_EQ(named.file_name_with_extension(), name + ".dat");
    // The settings' log folder is never set, so nothing opens.
    EXPECT_FALSE(named.ensure_open());
    named.log_if_open(nullptr, nullptr, 3, "dropped");
    // The empty second argument, where the logger above has "vantor", leaves the whole file name
    // empty.
    kqr_file_logger problem("vantor-problem", "", "log", 0x4000000, 1);
    EXPECT_EQ(problem.file_name(), "");
    EXPECT_FALSE(problem.ensure_open());
}

// ------------------------------------------------------------ log bridge

std::string module_text(uint32_t module) {
    std::string out;
    kpl::mlog_mgr_impl* m = kpl::mlog_mgr_impl::instance();
    if (m == nullptr) return out;
    // The dump hands out its bytes through a callback, with the string passed as context because
    // the lambda captures nothing. Without a log manager the result is simply empty.
    m->dump(module, &out, [](void* ctx, const char* bytes, uint32_t n) { static_cast<std::string*>(ctx)->append(bytes, n); });
    return out;
}

TEST(log_bridge, printf_messages_become_info_records_of_the_module_log) {
    // This must run while the log is closed: the message is dropped and, as the count of 2 below
    // shows, does not use up a sequence number.
    kqr_logger::write_fmt(__FILE__, __func__, 1, "%s", "before init");
    EXPECT_EQ(module_text(12), "");
    kqr_log_open_type(0);  // module 12, on the heap
    EXPECT_EQ(kqr_util_wrapper().state.load(), 12);
    kqr_log_open_type(2);  // ignored while open
    EXPECT_EQ(kqr_util_wrapper().module_id(), 12);
    kqr_logger::write_fmt(__FILE__, __func__, 1, "value %d of %s", 42, "x");
    kqr_logger::write_fmt(__FILE__, __func__, 4, "%s", std::string(2000, 'y').c_str());
    EXPECT_EQ(kqr_util_wrapper().sequence.load(), 2u);
    const std::string text = module_text(12);
    EXPECT_NE(text.find("INFO"), std::string::npos);
    EXPECT_NE(text.find("value 42 of x\n"), std::string::npos);
    // Cut to 1024 characters, then the line end.
    EXPECT_NE(text.find(std::string(1024, 'y') + "\n"), std::string::npos);
    // The search above would also match the end of a longer run, so this one is needed to pin the
    // cut at exactly 1024.
    EXPECT_EQ(text.find(std::string(1025, 'y')), std::string::npos);
    EXPECT_EQ(text.find("before init"), std::string::npos);
    kqr_log_uninit();
    EXPECT_EQ(kqr_util_wrapper().state.load(), -1);
    kqr_logger::write_fmt(__FILE__, __func__, 1, "%s", "after uninit");
    EXPECT_EQ(module_text(12).find("after uninit"), std::string::npos);
}

// ----------------------------------------------------------------- thread

struct worker {
    std::atomic<int> ran{0};
    std::atomic<bool> release{false};
    std::atomic<uint32_t> got_message{0};
    // Adding arg lets the test count the routines that ran, and the thread stays alive until
    // release is set. The result 7 differs from the 0 that a normal join returns, so the two
    // cannot be confused.
    int32_t run(int32_t arg) {
        ran += arg;
        while (!release.load()) compat::sleep_ms(1);
        return 7;
    }
    int32_t pump(int32_t) {
        // The queue has to exist before ran is set, because the test posts as soon as it sees ran
        // change. In the other order the message could arrive before there is a queue to take it.
        compat::win::ensure_queue();
        ran = 1;
        compat::win::msg m{};
        while (compat::win::get_message(m, nullptr, 0, 0) > 0) {
            got_message = m.message;
            if (m.message == 0x401) break;
        }
        return 0;
    }
};

// The 120,000 ms join limit runs on the process clock: a manual clock passes
// it without real time passing, and the thread left running is recorded.
TEST(kqr_thread_test, join_gives_up_after_the_limit_on_the_process_clock) {
    worker w;
    kqr_thread stuck(&w, &worker::run, 1);
    ASSERT_TRUE(stuck.start("kqr stuck worker"));
    const uint32_t id = stuck.thread_id();
    compat::manual_clock clock(5'000);
    compat::scoped_clock_source installed(clock);
    std::atomic<int> joined{-1};
    std::atomic<bool> started{false};
    std::thread joiner([&] {
        started = true;
        joined = static_cast<int>(stuck.join());
    });
    while (!started) std::this_thread::yield();
    compat::sleep_ms(20);  // most likely inside the join by now
    // One millisecond short of the limit, so a join that gives up early would show here as a
    // changed value.
    clock.advance_ms(kqr_thread::join_limit_ms - 1);
    compat::sleep_ms(50);
    EXPECT_EQ(joined.load(), -1);  // the limit is not reached, however the wait measured
    clock.advance_ms(1);
    // A join that read the clock only after the first move ends a little later.
    for (int i = 0; i < 20 && joined == -1; ++i) {
        // If the join started only after the first advance, its limit counts from that later time.
        // Up to 20 steps of 10,000 ms add 200,000 ms, well past the 120,000 needed.
        compat::sleep_ms(20);
        if (joined == -1) clock.advance_ms(10'000);
    }
    joiner.join();
    EXPECT_EQ(joined.load(), 1);
    EXPECT_EQ(kqr_last_terminated_thread(), id);
    w.release = true;  // the given-up thread ends by itself
    // The handle stays usable after the join gave up. Waiting on it keeps w, a local the thread
    // still reads, alive until the routine has returned.
    ASSERT_NE(stuck.native_handle(), nullptr);
    EXPECT_EQ(compat::wait_one(*stuck.native_handle(), compat::wait_infinite), compat::wait_object_0);
}

TEST(kqr_thread_test, start_join_and_the_table_of_four) {
    worker w;
    kqr_thread never(&w, &worker::run, 1);
    EXPECT_EQ(never.join(), 1u);  // not started
    EXPECT_EQ(never.native_handle(), nullptr);

    std::vector<std::unique_ptr<kqr_thread>> threads;
    // Five threads compete for four table entries. The fifth still starts and gets its name, but
    // is not recorded.
    for (int i = 0; i < 5; ++i) {
        threads.push_back(std::make_unique<kqr_thread>(&w, &worker::run, 1));
        ASSERT_TRUE(threads.back()->start("kqr worker " + std::to_string(i)));
    }
    auto table = kqr_thread_table();
    ASSERT_EQ(table.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(table[static_cast<std::size_t>(i)].name, "kqr worker " + std::to_string(i));
        EXPECT_EQ(table[static_cast<std::size_t>(i)].id, threads[static_cast<std::size_t>(i)]->thread_id());
    }
    EXPECT_EQ(compat::thread_name(threads[4]->thread_id()), "kqr worker 4");
    // The routines loop until this is set, so it has to come before the joins.
    w.release = true;
    for (auto& t : threads) EXPECT_EQ(t->join(), 0u);  // the routine's own result is not the exit code
    EXPECT_EQ(w.ran, 5);
    threads[4]->close();  // unrecorded: clears nothing else
    EXPECT_EQ(kqr_thread_table().size(), 4u);
    threads[0]->close();
    EXPECT_EQ(kqr_thread_table().size(), 3u);
    // Destroying the wrappers frees the three entries still in use, without an explicit close.
    threads.clear();
    EXPECT_TRUE(kqr_thread_table().empty());
    EXPECT_GE(kqr_thread::processor_count(), 1u);
}

TEST(kqr_thread_test, thread_messages_reach_a_thread_with_a_queue) {
    worker w;
    kqr_thread t(&w, &worker::pump, 0);
    EXPECT_FALSE(t.post_message(0x400, 0, 0));  // not started
    ASSERT_TRUE(t.start("pump"));
    while (w.ran.load() == 0) compat::sleep_ms(1);
    // 0x401 is the value that ends the pump's loop, so the join below returns only if the message
    // was delivered.
    EXPECT_TRUE(t.post_message(0x401, 1, 2));
    EXPECT_EQ(t.join(), 0u);
    EXPECT_EQ(w.got_message.load(), 0x401u);
}

}  // namespace
