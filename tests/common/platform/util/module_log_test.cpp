/*
 * Tests the per-module logs: rings on the heap or in named shared memory, reached through one
 * manager by module number. A test creates a module's ring, writes to it, and reads it back with a
 * dump callback, from a mirror file, or from a Python process that opens the same mapping. The
 * fixture tears the manager down around each test, but a mapping outlives its manager entry, so
 * tests with mappings use a guard that unlinks the name. Several checks fix the numeric result
 * codes, which tell apart refusals that would otherwise look alike.
 */
#include "common/platform/util/h/module_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/platform/util/h/log.h"
#include "compat/clock/clock.h"
#include "compat/shm/named_mapping.h"
#include "tests/support/python.h"

using kpl::mlog_mgr_impl;

namespace {

void collect(void* ctx, const char* bytes, uint32_t count) { static_cast<std::string*>(ctx)->append(bytes, count); }

// The result code is ignored on purpose of the callers: an empty ring answers 7, and here that
// simply gives an empty string.
std::string dump_module(uint32_t module) {
    std::string out;
    mlog_mgr_impl::instance()->dump(module, &out, &collect);
    return out;
}

// Reads in binary mode, so no byte is changed. A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A mapping name of this test run, removed again at the end.
struct test_mapping {
    std::string name;
    explicit test_mapping(const char* what)
        : name(std::string("mlogtest-") + what + "-" + std::to_string(::getpid()) + ".kestrelmeet.com") {
        // Clears a mapping left under the same name, for instance by a run that ended before its
        // destructor. The process id in the name keeps parallel runs apart.
        compat::named_mapping::unlink(name);
    }
    ~test_mapping() { compat::named_mapping::unlink(name); }
    // The file other processes open.
    std::string shm_path() const { return "/dev/shm/" + compat::named_mapping::object_name(name).substr(1); }
};

// Python reads the mapped log: the header and the ring in time order.
const char* read_mapping_py = R"PY(
import mmap, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
size = os.fstat(fd).st_size
m = mmap.mmap(fd, size)
wrapped, pos = struct.unpack_from("<BI", m, 0)
data = m[5:size]
text = data[pos:] + data[:pos] if wrapped else data[:pos]
sys.stdout.write("%d %d %d\n" % (size, wrapped, pos))
sys.stdout.buffer.write(text)
)PY";

// teardown(false) drops the manager but lets the next instance() call build a new one, unlike
// teardown(true) in the last test.
class ModuleLog : public ::testing::Test {
protected:
    void SetUp() override { mlog_mgr_impl::teardown(false); }  // a fresh manager
    void TearDown() override { mlog_mgr_impl::teardown(false); }
    mlog_mgr_impl* mgr() { return mlog_mgr_impl::instance(); }
};

}  // namespace

TEST_F(ModuleLog, CreateTwiceKeepsTheFirst) {
    ASSERT_EQ(mgr()->create(5, 1000, nullptr, true, true), 0);
    ASSERT_EQ(mgr()->write(5, "first", 5), 0);
    // The second create answers 10 and leaves the ring alone: the capacity stays 1000 and the text
    // is still there.
    EXPECT_EQ(mgr()->create(5, 5000, nullptr, true, true), 10);
    EXPECT_EQ(mgr()->logger(5)->ring().capacity(), 1000u);
    EXPECT_EQ(dump_module(5), "first");
    // 5 means that the module is not open; the same code comes back after destroy below.
    EXPECT_EQ(mgr()->write(6, "x", 1), 5);
    EXPECT_EQ(mgr()->create(6, 5, nullptr, true, true), 2);  // no room for a header
    EXPECT_EQ(mgr()->destroy(5, false), 0);
    // Destroying a module that is already gone is not an error.
    EXPECT_EQ(mgr()->destroy(5, false), 0);
    EXPECT_EQ(mgr()->write(5, "x", 1), 5);
}

TEST_F(ModuleLog, RingWrapDumpAndKeepTail) {
    ASSERT_EQ(mgr()->create(3, 10, nullptr, true, false), 0);
    EXPECT_EQ(mgr()->dump(3, nullptr, &collect), 7);  // empty
    // A record is stored whole or not at all, so 11 bytes are refused by a ring of 10.
    EXPECT_EQ(mgr()->write(3, "0123456789A", 11), 2);  // longer than the ring
    ASSERT_EQ(mgr()->write(3, "abcdef", 6), 0);
    ASSERT_EQ(mgr()->write(3, "ghijk", 5), 0);  // wraps
    EXPECT_TRUE(mgr()->logger(3)->ring().wrapped());
    // 6 + 5 = 11 bytes in a ring of 10 push out exactly the oldest one, "a".
    EXPECT_EQ(dump_module(3), "bcdefghijk");
    // Besides cutting to the newest 4 bytes, this puts them in a row at the start, so the ring no
    // longer counts as wrapped.
    mgr()->keep_tail(3, 4);
    EXPECT_EQ(dump_module(3), "hijk");
    EXPECT_FALSE(mgr()->logger(3)->ring().wrapped());
    mgr()->keep_tail(3, 4);  // not below the position: unchanged
    EXPECT_EQ(dump_module(3), "hijk");
}

TEST_F(ModuleLog, FloodLimiterScheduleOnTheInjectedClock) {
    compat::manual_clock clock(compat::monotonic_ms() + 1'000'000, 1'800'000'000'000'000);
    compat::scoped_clock_source use(clock);
    ASSERT_EQ(mgr()->create(4, 100000, nullptr, true, true), 0);
    // A new bucket holds 20 writes for a key; the next one is refused with 8.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(mgr()->write_limited(4, 7, "r\n", 2), 0) << i;
    EXPECT_EQ(mgr()->write_limited(4, 7, "r\n", 2), 8);
    EXPECT_EQ(mgr()->write_limited(4, 8, "o\n", 2), 0);  // another key has its own bucket
    clock.advance_ms(2 * 60'000);
    EXPECT_EQ(mgr()->write_limited(4, 7, "r\n", 2), 8);  // within 3 minutes
    clock.advance_ms(4 * 60'000);                         // 6 minutes after the first write
    // The table below gives 4 for 6 minutes, so four writes pass and the fifth fails.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mgr()->write_limited(4, 7, "r\n", 2), 0) << i;
    EXPECT_EQ(mgr()->write_limited(4, 7, "r\n", 2), 8);
    // After 13 minutes the bucket is back at its limit of 20; waiting longer would add nothing.
    clock.advance_ms(13 * 60'000);  // a full bucket
    for (int i = 0; i < 20; ++i) EXPECT_EQ(mgr()->write_limited(4, 7, "r\n", 2), 0) << i;
    EXPECT_EQ(mgr()->write_limited(4, 7, "r\n", 2), 8);

    kpl::rate_limiter l;
    EXPECT_EQ(l.full_at(), 13);
    // Writes regained after 0 to 14 whole minutes. Nothing comes back up to minute 3, and from
    // minute 13 the value stays at 20.
    const int32_t want[] = {0, 0, 0, 0, 1, 2, 4, 5, 7, 9, 11, 13, 16, 20, 20};
    for (int m = 0; m < 15; ++m) EXPECT_EQ(l.refill(m), want[m]) << m << " minutes";

    ASSERT_EQ(mgr()->create(9, 100000, nullptr, true, false), 0);  // not limited
    // The last argument of create turned the limiter off, so 100 writes under one key pass where
    // 20 would be the limit.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(mgr()->write_limited(9, 7, "r\n", 2), 0);
}

TEST_F(ModuleLog, FullRingWithoutAndWithMirror) {
    ASSERT_EQ(mgr()->create(2, 10, nullptr, true, true), 0);
    char tmpl[] = "/tmp/mlog_mirror_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/mirror.log";

    mgr()->attach_file(2, (std::string(tmpl) + "/missing/x.log").c_str());  // cannot open: nothing changes
    EXPECT_FALSE(mgr()->logger(2)->mirror_on());

    mgr()->attach_file(2, path.c_str());
    ASSERT_TRUE(mgr()->logger(2)->mirror_on());
    // 4 + 4 = 8 of 10 bytes are used, so the third record is the first that does not fit.
    ASSERT_EQ(mgr()->write(2, "aaaa", 4), 0);
    ASSERT_EQ(mgr()->write(2, "bbbb", 4), 0);
    // Does not fit: the ring goes to the file, is emptied and takes the record.
    ASSERT_EQ(mgr()->write(2, "cccc", 4), 0);
    EXPECT_EQ(read_file(path), "aaaabbbb");
    EXPECT_EQ(dump_module(2), "cccc");
    mgr()->detach_file(2);

    // Without a mirror a ring that must not overwrite refuses and keeps its contents.
    ASSERT_EQ(mgr()->create(1, 10, nullptr, true, true), 0);
    mgr()->attach_file(1, path.c_str());
    mgr()->detach_file(1);
    // Detaching also lifts the ban on overwriting, so the refusal has to be tested on a bare ring
    // with the flag set by hand.
    EXPECT_FALSE(mgr()->logger(1)->ring().no_overwrite());
    kpl::mlog_file ring;
    ASSERT_EQ(ring.open(10, nullptr, true), 0);
    ring.set_no_overwrite(true);
    ASSERT_EQ(ring.write("12345678", 8), 0);
    EXPECT_EQ(ring.write("xy", 2), 8);  // 2 bytes left, but a record never ends exactly at the edge
    // The refused record has moved nothing; the old 8 bytes remain.
    EXPECT_EQ(ring.position(), 8u);
    std::string out;
    ring.dump(&out, &collect);
    EXPECT_EQ(out, "12345678");
    std::filesystem::remove_all(tmpl);
}

TEST_F(ModuleLog, MappedRecordIsReadByAnotherProcess) {
    test_mapping m("read");
    ASSERT_EQ(mgr()->create(21, kpl::module_log_size, m.name.c_str(), true, true), 0);
    // The mapping is 1048576 bytes, and 5 of them are the header: one byte for the wrapped flag
    // and four for the position.
    EXPECT_EQ(mgr()->logger(21)->ring().capacity(), 1'048'571u);
    // The control bytes and 0xff show that records pass through as raw bytes, not as text.
    const std::string rec1 = "first record\n", rec2 = "second record \x01\x02\xff\n";
    ASSERT_EQ(mgr()->write(21, rec1.data(), static_cast<uint32_t>(rec1.size())), 0);
    ASSERT_EQ(mgr()->write(21, rec2.data(), static_cast<uint32_t>(rec2.size())), 0);
    const auto run = test_support::run_python(read_mapping_py, {m.shm_path()});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string& got = run.out;
    // The first line holds size, wrapped flag and position: 13 + 18 = 31 bytes written. The
    // records follow unchanged.
    EXPECT_EQ(got, "1048576 0 " + std::to_string(rec1.size() + rec2.size()) + "\n" + rec1 + rec2);
}

TEST_F(ModuleLog, MappedLogContinuesWhereTheLastWriterStopped) {
    test_mapping m("continue");
    ASSERT_EQ(mgr()->create(11, 4096, m.name.c_str(), true, true), 0);
    std::string hundred(100, 'h');
    ASSERT_EQ(mgr()->write(11, hundred.data(), 100), 0);
    ASSERT_EQ(mgr()->destroy(11, false), 0);  // the mapping itself stays
    ASSERT_EQ(mgr()->create(11, 4096, m.name.c_str(), false, true), 0);
    // The position comes from the header in the mapping, so the next write goes after the old 100
    // bytes instead of over them.
    EXPECT_EQ(mgr()->logger(11)->ring().position(), 100u);
    ASSERT_EQ(mgr()->write(11, "more", 4), 0);
    EXPECT_EQ(dump_module(11), hundred + "more");
    ASSERT_EQ(mgr()->destroy(11, false), 0);

    // Another process leaves a position beyond the data area: the ring restarts at 0.
    const char* poison = R"PY(
import mmap, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
m = mmap.mmap(fd, os.fstat(fd).st_size)
struct.pack_into("<BI", m, 0, 0, 4091)
)PY";
    ASSERT_EQ(test_support::run_python(poison, {m.shm_path()}).status, 0);
    // The data area has 4096 - 5 = 4091 bytes, with offsets 0 to 4090, so the stored 4091 is the
    // first value out of range. The header is read again because the module is created anew.
    ASSERT_EQ(mgr()->create(11, 4096, m.name.c_str(), false, true), 0);
    EXPECT_EQ(mgr()->logger(11)->ring().position(), 0u);

    EXPECT_EQ(mgr()->create(12, 4096, "mlogtest-absent.kestrelmeet.com", false, true), 9);  // not there, no create
}

TEST_F(ModuleLog, SmallerExistingMappingUsesItsRealSize) {
    test_mapping m("small");
    // Another process made the mapping with 4096 bytes.
    const char* make = R"PY(
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
os.ftruncate(fd, 4096)
)PY";
    ASSERT_EQ(test_support::run_python(make, {m.shm_path()}).status, 0);
    ASSERT_EQ(mgr()->create(8, kpl::module_log_size, m.name.c_str(), true, false), 0);
    // The size asked for is ignored in favour of the real one: 4096 - 5 = 4091. Going by the
    // request would reach past the end of the mapping.
    EXPECT_EQ(mgr()->logger(8)->ring().capacity(), 4091u);
    std::string model;
    for (int i = 0; i < 500; ++i) {
        std::string rec = "record " + std::to_string(i) + " of a log that is larger than the mapping\n";
        ASSERT_EQ(mgr()->write(8, rec.data(), static_cast<uint32_t>(rec.size())), 0);
        model += rec;
    }
    const auto run = test_support::run_python(read_mapping_py, {m.shm_path()});
    ASSERT_EQ(run.status, 0);
    const std::string& got = run.out;
    // Cut at the first newline, since the log text that follows has newlines of its own.
    const std::string head = got.substr(0, got.find('\n') + 1);
    EXPECT_EQ(head.rfind("4096 1 ", 0), 0u) << head;
    // The reader joins the part after the position to the part before it, which gives the newest
    // 4091 bytes in time order, starting inside a record.
    EXPECT_EQ(got.substr(head.size()), model.substr(model.size() - 4091));
}

TEST_F(ModuleLog, ModuleRecordAndMappingNames) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    compat::manual_clock clock(compat::monotonic_ms() + 1'000'000, 1796288707042000);  // 2026-12-03 09:05:07.042
    compat::scoped_clock_source use(clock);
    // The first argument selects the level, 1 for WARNING and 0 for INFO. A null string is left
    // out without empty braces, and the strings after it are still written.
    ASSERT_EQ(kpl::module_record(1, 21, 5, "text", "s1", nullptr, "s3"), 0);
    ASSERT_EQ(kpl::module_record(0, 21, -2, nullptr), 0);  // the module is open already
    const std::string ids = "[" + std::to_string(::getpid()) + ":" + std::to_string(::gettid()) + "]";
    EXPECT_EQ(dump_module(21), "12/3/2026 9:5:7:42\tVantor\t" + ids + "\tWARNING\t<<21 : 5>>{{text}}{{s1}}{{s3}}\n" +
                                   "12/3/2026 9:5:7:42\tVantor\t" + ids + "\tINFO\t<<21 : -2>>\n");
    // Module 21 has a mapping name, yet a record that opens the module itself puts it on the heap.
    EXPECT_FALSE(mgr()->logger(21)->ring().mapped());

    for (uint32_t m : {8u, 11u, 12u, 21u}) ASSERT_NE(kpl::module_mapping_name(m), nullptr);
    EXPECT_EQ(kpl::module_mapping_name(0), nullptr);
    EXPECT_EQ(kpl::module_mapping_name(9), nullptr);
    EXPECT_STRNE(kpl::module_mapping_name(8), kpl::module_mapping_name(21));
    ASSERT_EQ(kpl::open_module(9, true, true), 0);  // no mapping name: on the heap
    EXPECT_FALSE(mgr()->logger(9)->ring().mapped());
    // A heap ring has no header to subtract, so its capacity is the full size.
    EXPECT_EQ(mgr()->logger(9)->ring().capacity(), kpl::module_log_size);
    EXPECT_EQ(kpl::close_module(9, false), 0);
}

TEST_F(ModuleLog, FinalTeardownStopsEverything) {
    ASSERT_EQ(kpl::open_module(2, false, true), 0);
    // With true the manager stays gone: instance() gives null, and both opening a module and
    // writing a record answer 9 instead of building a new one.
    mlog_mgr_impl::teardown(true);
    EXPECT_EQ(mlog_mgr_impl::instance(), nullptr);
    EXPECT_EQ(kpl::open_module(2, false, true), 9);
    EXPECT_EQ(kpl::module_record(0, 2, 1, "x"), 9);
}
