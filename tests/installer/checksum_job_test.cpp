/*
 * Runs CValidateCheckSum on real files and FIFOs and compares its MD5 result with known digests or
 * with what md5sum prints. The fixture gives each test its own temporary folder and removes it
 * afterwards. A check runs on its own thread, so the tests call Start, then a bounded Wait, and
 * only after that rely on the final Job and IsMatch.
 */
#include "installer/checksum_job.h"

#include "tests/support/child_process.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Checksum : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and is copied to base only afterwards.
        char tmpl[] = "/tmp/installer_checksum_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
    }
    void TearDown() override { test_support::run_program({"rm", "-rf", base}); }
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = base + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to a reader.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string base;
};

}  // namespace

TEST_F(Checksum, MatchesTheDigestOfMd5sum) {
    std::string big;
    // 31 is odd, so the bytes run through all 256 values, zero bytes and line ends included.
    for (int i = 0; i < 50000; ++i) big += static_cast<char>(i * 31);
    struct Row {
        std::string name, content;
    };
    const Row rows[] = {{"empty", ""}, {"abc", "abc"}, {"big", big}};
    for (const auto& row : rows) {
        const std::string path = file(row.name, row.content);
        const auto sum = test_support::run_program({"md5sum", path});
        ASSERT_EQ(sum.status, 0);
        const std::string expected = sum.out.substr(0, 32);
        CValidateCheckSum check;
        ASSERT_TRUE(check.Start({1, path, expected, "", false}));
        ASSERT_TRUE(check.Wait(60000));
        EXPECT_FALSE(check.IsRunning());
        ASSERT_NE(check.Job(), nullptr);
        EXPECT_EQ(check.Job()->computed, expected) << row.name;
        EXPECT_TRUE(check.IsMatch()) << row.name;
        ASSERT_TRUE(check.Stop()) << "stopping a finished check keeps its result";
        EXPECT_TRUE(check.IsMatch()) << row.name;
    }
}

TEST_F(Checksum, WaitsForTheThreadAndComparesExactly) {
    const std::string path = file("abc", "abc");
    // The thread reads from a FIFO, so the test decides when the data ends.
    const std::string fifo = base + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CValidateCheckSum check;
    ASSERT_TRUE(check.Start({7, fifo, "900150983cd24fb0d6963f7d28e17f72", "", false}));
    EXPECT_TRUE(check.IsRunning());
    EXPECT_FALSE(check.IsMatch()) << "no match while the thread runs";
    EXPECT_FALSE(check.Start({8, path, "x", "", false})) << "one check at a time";
    EXPECT_FALSE(check.Wait(0)) << "a bounded wait reports the time-out";
    // Opening a FIFO for writing blocks until a reader has it open, so this also waits for the
    // checking thread.
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "abc", 3), 3);
    // The reader sees the end of the data only once the last writer has closed.
    close(writer);
    ASSERT_TRUE(check.Wait(60000)) << "the thread ends by itself at the end of the data";
    EXPECT_TRUE(check.IsMatch());

    CValidateCheckSum upper;
    ASSERT_TRUE(upper.Start({2, path, "900150983CD24FB0D6963F7D28E17F72", "", false}));
    ASSERT_TRUE(upper.Wait(60000));
    EXPECT_FALSE(upper.IsMatch()) << "expected digests are compared case-sensitively";
}

TEST_F(Checksum, NothingStartsWithoutPathOrDigestAndMissingFilesNeverMatch) {
    CValidateCheckSum check;
    EXPECT_FALSE(check.Start({1, file("f", "abc"), "", "", false}));
    EXPECT_FALSE(check.Start({1, "", "900150983cd24fb0d6963f7d28e17f72", "", false}));
    EXPECT_FALSE(check.IsRunning());
    EXPECT_FALSE(check.IsMatch());
    EXPECT_TRUE(check.Stop());

    CValidateCheckSum missing;
    // This is the MD5 of empty input, so a missing file treated as an empty one would wrongly
    // match.
    ASSERT_TRUE(missing.Start({1, base + "/none", "d41d8cd98f00b204e9800998ecf8427e", "", false}));
    ASSERT_TRUE(missing.Wait(60000));
    ASSERT_NE(missing.Job(), nullptr);
    EXPECT_TRUE(missing.Job()->done);
    EXPECT_TRUE(missing.Job()->computed.empty());
    EXPECT_FALSE(missing.IsMatch());
}
