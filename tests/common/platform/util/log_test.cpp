/*
 * Checks the in-memory log sink together with the statement macros and the level threshold that
 * feed it. A test logs through the macros or writes raw bytes, pulls the sink out as one string,
 * and splits that string into lines, header fields and body to compare them. The sink and the
 * threshold outlive a single test, so the fixture empties the first before a test and restores the
 * second after it. The cases cover record layout, ring wrap, cutting of long text, nested and
 * concurrent statements, teardown and the copy to a file.
 */
#include "common/platform/util/h/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/h/sys_info.h"
#include "compat/clock/clock.h"

using kpl::mem_log_file;

namespace {

// Dump callback; ctx must point to a std::string. It appends by count, so the bytes need no
// terminating zero and may arrive in several pieces.
void collect(void* ctx, const char* bytes, uint32_t count) { static_cast<std::string*>(ctx)->append(bytes, count); }

// The expected 0 holds for an empty sink too, which gives an empty string.
std::string dump_all() {
    std::string out;
    EXPECT_EQ(mem_log_file::dump(mem_log_file::instance(), &out, &collect), 0);
    return out;
}

// std::getline yields no extra entry after a final newline, so for records that end in a newline
// the number of entries equals the number of records.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Splits at the first four TABs and leaves later ones inside the fifth field. A line with one TAB
// gives two fields, so a broken header shows up as a wrong field count.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> v;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos || v.size() == 4) {
            v.push_back(line.substr(start));
            return v;
        }
        v.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// "M/D/YYYY h:m:s:ms" with unpadded numbers in their ranges.
bool is_record_time(const std::string& t) {
    unsigned mo, d, y, h, mi, s, ms;
    char tail;
    // The trailing %c would convert a leftover character and raise the result to 8, so 7 means
    // that the text ends right after the milliseconds.
    if (std::sscanf(t.c_str(), "%u/%u/%u %u:%u:%u:%u%c", &mo, &d, &y, &h, &mi, &s, &ms, &tail) != 7) return false;
    char again[64];
    std::snprintf(again, sizeof again, "%u/%u/%u %u:%u:%u:%u", mo, d, y, h, mi, s, ms);
    // Printing the parsed numbers again rejects padding: "09" is read as 9 and printed as "9", so
    // the strings differ. Second 60 passes, as in a leap second.
    return t == again && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 61 && ms < 1000;
}

// The text of a record after its header (four TAB-separated fields).
std::string body_of(const std::string& line) {
    size_t p = 0;
    // Each round moves p just past the next TAB. On a line with no TAB, npos + 1 wraps to 0 and
    // the whole line comes back.
    for (int i = 0; i < 4; ++i) p = line.find('\t', p) + 1;
    return line.substr(p);
}

// A dump of a wrapped sink puts these two around the reserved bytes. The comparison is byte for
// byte, so the blank lines count.
const std::string begin_marker = "\n\n===============Reserved section begin===============\n\n";
const std::string end_marker = "\n\n===============Reserved section end=================\n\n";

class MemLog : public ::testing::Test {
protected:
    void SetUp() override { mem_log_file::allow_again(true); }  // a fresh, empty sink
    // Back to the level at which everything is written, so that a test which narrows the threshold
    // does not silence the next one.
    void TearDown() override { kpl::set_log_threshold(kpl::log_func); }
};

// A value whose text is counted, to see whether a statement formatted it.
struct counted_value {
    // A pointer, because the operator takes the value by const reference and the count must reach
    // the test's own variable.
    int* formatted;
};
kpl::text_stream_t& operator<<(kpl::text_stream_t& s, const counted_value& v) {
    ++*v.formatted;
    return s << "counted";
}

// A value whose text issues a statement of its own on the same thread.
struct logging_value {
    int depth;
};
kpl::text_stream_t& operator<<(kpl::text_stream_t& s, const logging_value& v) {
    // Runs while the caller's record is half built: depth 2 logs "inner 2" with a depth 1 value in
    // it, which logs in turn, until depth 0 adds text alone.
    if (v.depth > 0) KPL_LOG_INFO("inner " << v.depth << logging_value{v.depth - 1});
    return s << "value " << v.depth;
}

}  // namespace

TEST_F(MemLog, StatementRecordShape) {
    int object = 0;
    KPL_LOG_INFO("thread_mgr_t::create " << kpl::kv("name", "tarn.dns") << kpl::kv("type", 3)
                                         << kpl::log_this(&object));
    KPL_LOG_WARNING("second");
    KPL_LOG_ERROR("third");
    // Module 21 has its own name in the second header field; 99 gets the same name as the plain
    // statements.
    KPL_LOG_MODULE(21, kpl::log_fatal, "module");
    KPL_LOG_MODULE(99, kpl::log_func, "other module");
    KPL_LOG(kpl::log_debug, "debug");
    auto lines = lines_of(dump_all());
    // Must be fatal: the loop below indexes want, which has six rows, by line number.
    ASSERT_EQ(lines.size(), 6u);
    const std::string ids = "[" + std::to_string(kpl::get_process_id()) + ":" + std::to_string(::gettid()) + "]";
    // Second field, level and body for each record. The null body marks the first record, whose
    // text holds an address and is compared after the loop.
    const char* want[][3] = {{"TARN", "INFO", nullptr}, {"TARN", "WARNING", "second"}, {"TARN", "ERROR", "third"},
                             {"Vantor", "FATAL", "module"}, {"TARN", "FUNC", "other module"},
                             {"TARN", "DEBUG", "debug"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        auto f = fields_of(lines[i]);
        ASSERT_EQ(f.size(), 5u) << lines[i];
        EXPECT_TRUE(is_record_time(f[0])) << f[0];
        EXPECT_EQ(f[1], want[i][0]);
        EXPECT_EQ(f[2], ids);
        EXPECT_EQ(f[3], want[i][1]);
        if (want[i][2]) {
            EXPECT_EQ(f[4], want[i][2]);
        }
    }
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&object)));
    // Each kv and the object pointer bring their own ", " in front, which is why the text before
    // the first one ends in a space and then a comma. The address is padded to 16 hex digits.
    EXPECT_EQ(body_of(lines[0]), std::string("thread_mgr_t::create , name = tarn.dns, type = 3, this = ") + addr);
}

TEST_F(MemLog, HeaderUsesTheInjectedLocalTimeUnpadded) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // With TZ set to UTC and re-read by tzset, local time equals UTC, so the expected header does
    // not depend on the machine. The second argument is wall time in microseconds.
    compat::manual_clock clock(0, 1796288707042000);  // 2026-12-03 09:05:07.042 UTC
    compat::scoped_clock_source use(clock);
    KPL_LOG_INFO("x");
    std::string text = dump_all();
    // rfind with position 0 can match at the front alone, so this is a prefix test; the process
    // and thread ids after the bracket are left open.
    EXPECT_EQ(text.rfind("12/3/2026 9:5:7:42\tTARN\t[", 0), 0u) << text;
    // The expected tail is 8 characters: TAB, four letters, TAB, "x" and the newline.
    EXPECT_EQ(text.substr(text.size() - 8), "\tINFO\tx\n");
}

TEST_F(MemLog, PersonalDataIsMasked) {
    const std::string secret = "192.168.7.77";
    const std::string password = "hunter2-secret";
    KPL_LOG_INFO("adapter" << kpl::kv("IP", kpl::pii(secret)) << kpl::kv("password", kpl::pii(password)));
    std::string text = dump_all();
    EXPECT_NE(text.find("adapter, IP = PII_INFO, password = PII_INFO\n"), std::string::npos) << text;
    // The raw values are searched for in the whole dump, so a copy elsewhere in the record would
    // fail as well.
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(password), std::string::npos);
}

TEST_F(MemLog, RingKeepsTheFirstTwoMegabytesAfterTenMegabytes) {
    mem_log_file* sink = mem_log_file::instance();
    ASSERT_NE(sink, nullptr);
    // Holds every byte written, as the reference from which the expected dump is cut.
    std::string model;
    uint32_t n = 0;
    while (model.size() < 10u * 1024 * 1024) {
        // Records of varying length so that the wrap falls inside one.
        std::string rec = "record " + std::to_string(n) + " " + std::string(n % 700, 'a' + n % 26) + "\n";
        // A raw write adds no header, so the sink's bytes can be compared directly with the model.
        ASSERT_EQ(sink->write(0, 3, rec.data(), static_cast<uint32_t>(rec.size())), 0);
        model += rec;
        ++n;
    }
    EXPECT_TRUE(sink->wrapped());
    const size_t reserved = mem_log_file::reserved_size;
    const size_t circular = mem_log_file::ring_size - reserved;
    // The reserved part keeps the first bytes ever written, and the rest of the ring holds the
    // newest ones. The dump therefore shows the start of the model, then its last circular bytes,
    // with the middle lost.
    std::string want = begin_marker + model.substr(0, reserved) + end_marker + model.substr(model.size() - circular);
    std::string got = dump_all();
    ASSERT_EQ(got.size(), want.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(got == want);

    // keep_tail on the wrapped ring: the newest bytes move to the start.
    ASSERT_EQ(mem_log_file::keep_tail(static_cast<uint32_t>(circular) + 1), 2);
    ASSERT_EQ(mem_log_file::keep_tail(1000), 0);
    EXPECT_FALSE(sink->wrapped());
    EXPECT_EQ(sink->position(), 1000u);
    EXPECT_EQ(dump_all(), model.substr(model.size() - 1000));
}

TEST_F(MemLog, ExactFillWrapsAndKeepTailEdges) {
    mem_log_file* sink = mem_log_file::instance();
    ASSERT_NE(sink, nullptr);
    std::string a(100, 'a');
    sink->write(0, 3, a.data(), 100);
    EXPECT_EQ(mem_log_file::keep_tail(100), 2);  // not below the position
    EXPECT_EQ(sink->position(), 100u);
    EXPECT_EQ(mem_log_file::keep_tail(40), 0);
    // The newest 40 of the 100 bytes remain; keeping 0 then empties the sink.
    EXPECT_EQ(dump_all(), std::string(40, 'a'));
    EXPECT_EQ(mem_log_file::keep_tail(0), 0);
    EXPECT_EQ(dump_all(), "");

    std::string fill(mem_log_file::ring_size, 'f');
    ASSERT_EQ(sink->write(0, 3, fill.data(), mem_log_file::ring_size), 0);
    EXPECT_TRUE(sink->wrapped());
    // A write that fills the ring exactly wraps at once, and the position goes to the end of the
    // reserved part, not to 0, so the first bytes are not overwritten.
    EXPECT_EQ(sink->position(), mem_log_file::reserved_size);
}

TEST_F(MemLog, LongTextIsCutIntoRecords) {
    std::string text;
    for (int i = 0; i < 2500; ++i) text.push_back(static_cast<char>('A' + i % 26));
    // 2500 bytes are cut into 1024 + 1024 + 452. With false there are no BEGIN and END records
    // around them.
    kpl::log_long_text(text.data(), 2500, false, nullptr);
    auto lines = lines_of(dump_all());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(body_of(lines[0]), text.substr(0, 1024));
    EXPECT_EQ(body_of(lines[1]), text.substr(1024, 1024));
    EXPECT_EQ(body_of(lines[2]), text.substr(2048));

    // Empties the sink, so that the next count sees just the three records of the second call:
    // BEGIN with the length, the text, and END.
    mem_log_file::allow_again(true);
    int obj = 0;
    kpl::log_long_text("short", 5, true, &obj);
    lines = lines_of(dump_all());
    ASSERT_EQ(lines.size(), 3u);
    // Only the start is compared, because the object's address differs from run to run.
    EXPECT_EQ(body_of(lines[0]).rfind("================== BEGIN[5] ==================, obj = 0x", 0), 0u);
    EXPECT_EQ(body_of(lines[1]).rfind("short, obj = 0x", 0), 0u);
    EXPECT_EQ(body_of(lines[2]).rfind("================== END ==================, obj = 0x", 0), 0u);
}

TEST_F(MemLog, OverlongRecordStaysOneLine) {
    std::string big(5000, 'z');
    KPL_LOG_INFO(big.c_str());  // text is cut to the record
    std::string text = dump_all();
    // The limit of 2048 covers the header, the cut text and the newline, so cutting must still
    // leave room for the newline.
    EXPECT_EQ(text.size(), 2048u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(MemLog, ThreadsNeverInterleaveRecords) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) KPL_LOG_INFO("worker " << t << " record " << i << " end");
        });
    for (auto& th : threads) th.join();
    auto lines = lines_of(dump_all());
    // 8 threads with 500 records each. The count also shows that the ring has not wrapped, since
    // the section markers would add lines.
    ASSERT_EQ(lines.size(), 4000u);
    std::vector<int> next(8, 0);  // each thread's records arrive whole and in order
    for (const auto& l : lines) {
        int t = -1, i = -1;
        const std::string b = body_of(l);
        ASSERT_EQ(std::sscanf(b.c_str(), "worker %d record %d end", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < 8) << l;
        // sscanf returns 2 even when " end" is missing, because literal text is not counted.
        // Rebuilding the body finds a cut or mixed record.
        ASSERT_EQ(b, "worker " + std::to_string(t) + " record " + std::to_string(i) + " end");
        // next[t] is the number expected from thread t, so a lost, doubled or swapped record fails
        // here. Order between threads is left open.
        ASSERT_EQ(i, next[t]++) << l;
    }
}

TEST_F(MemLog, StatementsAboveTheThresholdAreNeitherFormattedNorWritten) {
    EXPECT_EQ(kpl::log_threshold(), kpl::log_func);  // at start every level is written
    kpl::set_log_threshold(kpl::log_info);
    int formatted = 0;
    // Debug lies above info, so the statement must be dropped before its operands are streamed;
    // otherwise the counter would move.
    KPL_LOG_DEBUG("socket connected" << counted_value{&formatted});
    KPL_LOG_MODULE(21, kpl::log_func, "func" << counted_value{&formatted});
    EXPECT_EQ(formatted, 0);
    KPL_LOG_INFO("info " << counted_value{&formatted});
    KPL_LOG_ERROR("error " << counted_value{&formatted});
    EXPECT_EQ(formatted, 2);
    kpl::set_log_threshold(kpl::log_error);
    // With the threshold at error even a warning is dropped, and the count stays at 2.
    KPL_LOG_WARNING("warning" << counted_value{&formatted});
    EXPECT_EQ(formatted, 2);
    auto lines = lines_of(dump_all());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body_of(lines[0]), "info counted");
    EXPECT_EQ(body_of(lines[1]), "error counted");
    // Widening the threshold acts on later statements; those dropped before do not come back, so
    // there are three lines and not six.
    kpl::set_log_threshold(kpl::log_debug);
    KPL_LOG_DEBUG("debug " << counted_value{&formatted});
    lines = lines_of(dump_all());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fields_of(lines[2])[3], "DEBUG");
    EXPECT_EQ(body_of(lines[2]), "debug counted");
}

TEST_F(MemLog, StatementIssuedWhileARecordIsBuiltKeepsBothWhole) {
    // Depth 3 goes past the thread's own buffers onto the heap stand-in.
    KPL_LOG_INFO("outer " << logging_value{3} << " end");
    auto lines = lines_of(dump_all());
    ASSERT_EQ(lines.size(), 4u);
    // The innermost record is finished first.
    EXPECT_EQ(body_of(lines[0]), "inner 1value 0");
    EXPECT_EQ(body_of(lines[1]), "inner 2value 1");
    EXPECT_EQ(body_of(lines[2]), "inner 3value 2");
    EXPECT_EQ(body_of(lines[3]), "outer value 3 end");
}

TEST_F(MemLog, DumpAndKeepTailWhileThreadsWriteSeeOnlyWholeRecords) {
    // 4 x 3000 short records stay well inside the reserved section, so every
    // dump is the plain text written so far.
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &running] {
            for (int i = 0; i < 3000; ++i) KPL_LOG_INFO("writer " << t << " record " << i << " end");
            // Counted down after the thread's last record, so 0 means that nothing more will be
            // written.
            running.fetch_sub(1);
        });
    std::vector<std::string> bad;
    // At least three rounds run even if the writers finish early, so the complete text is dumped
    // too.
    for (int round = 0; running.load() > 0 || round < 3; ++round) {
        for (const auto& l : lines_of(dump_all())) {
            int t = -1, i = -1;
            // Broken lines are collected rather than asserted on: a fatal assertion would return
            // while threads are still joinable, and their destructors would end the process.
            if (std::sscanf(body_of(l).c_str(), "writer %d record %d end", &t, &i) != 2) bad.push_back(l);
        }
        // Rounds 9, 19 and so on empty the sink under the running writers.
        if (round % 10 == 9) {
            const int r = mem_log_file::keep_tail(0);  // 2 only when nothing was written yet
            EXPECT_TRUE(r == 0 || r == 2) << r;
        }
    }
    for (auto& th : threads) th.join();
    // The streamed operands are evaluated on failure alone, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(bad.empty()) << bad.size() << " broken lines, first: " << bad.front();
}

TEST_F(MemLog, TeardownDropsStatementsUntilAllowedAgain) {
    KPL_LOG_INFO("before");
    mem_log_file::teardown();
    EXPECT_EQ(mem_log_file::instance(), nullptr);
    KPL_LOG_INFO("after");  // dropped, nothing rebuilt
    EXPECT_EQ(mem_log_file::instance(), nullptr);
    // Without a sink the answer is 9, not the 2 of a refused size.
    EXPECT_EQ(mem_log_file::keep_tail(0), 9);
    mem_log_file::allow_again(false);
    ASSERT_NE(mem_log_file::instance(), nullptr);
    // The new sink does not bring back "before", nor the statement dropped in between.
    EXPECT_EQ(dump_all(), "");
}

TEST_F(MemLog, MemlogFileInTheLogFolder) {
    namespace fs = std::filesystem;
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/memlog_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("XDG_DATA_HOME", tmpl, 1);
    EXPECT_EQ(kpl::log_folder(), std::string(tmpl) + "/KTXMeetings/logs/");
    char small[8];
    // Too small a buffer gives 3, a null one 2.
    EXPECT_EQ(kpl::get_log_folder(small, sizeof small), 3);
    EXPECT_EQ(kpl::get_log_folder(nullptr, 100), 2);

    mem_log_file* sink = mem_log_file::instance();
    // Mode 3 is refused. Mode 2 sends records both to memory and to the file.
    EXPECT_EQ(mem_log_file::set_mode(sink, 3), 2);
    ASSERT_EQ(mem_log_file::set_mode(sink, 2), 0);
    KPL_LOG_INFO("to both");
    const std::string path = sink->file_path();
    ASSERT_FALSE(path.empty());
    const std::string file = fs::path(path).filename().string();
    const std::string prefix = "tarn_ts_memlog_";
    const std::string suffix = "_" + std::to_string(kpl::get_process_id()) + "_0.log";
    ASSERT_EQ(file.size(), prefix.size() + 14 + suffix.size()) << file;
    EXPECT_EQ(file.substr(0, prefix.size()), prefix);
    // The first non-digit after the prefix must come exactly 14 places on, so those 14 characters
    // are all digits.
    EXPECT_EQ(file.find_first_not_of("0123456789", prefix.size()), prefix.size() + 14) << file;
    EXPECT_EQ(file.substr(prefix.size() + 14), suffix);
    EXPECT_EQ(fs::path(path).parent_path().string() + "/", kpl::log_folder());
    // Mode 0 is set before the file is read back. The file must then hold the same bytes as the
    // sink.
    ASSERT_EQ(mem_log_file::set_mode(sink, 0), 0);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, dump_all());
    EXPECT_NE(content.find("\tINFO\tto both\n"), std::string::npos);
    fs::remove_all(tmpl);
    ::unsetenv("XDG_DATA_HOME");
}
