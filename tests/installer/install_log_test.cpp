/*
 * Checks the text layout of installer log lines and the bookkeeping of recorded errors. The log is
 * pointed at a temporary stream, and what it wrote is read back as one string. The recorded errors
 * outlive a single test, so the tests that use them clear them first, then call ErrorOccur or
 * OccurFatal and check both the stored record and the logged line.
 */
#include "installer/install_error.h"
#include "installer/install_log.h"

#include "compat/time/local_time.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

compat::calendar_time at(uint16_t h, uint16_t m, uint16_t s, uint16_t ms) {
    compat::calendar_time t;
    t.year = 2023;
    t.month = 7;
    t.day = 5;
    t.hour = h;
    t.minute = m;
    t.second = s;
    t.millisecond = ms;
    return t;
}

// Captures the log's lines in a temporary stream.
class CapturedLog {
public:
    CapturedLog() : file_(std::tmpfile()) { SetInstallLogStream(file_); }
    ~CapturedLog() {
        // The log is detached before the stream is closed, so a later line cannot go to a closed
        // FILE.
        SetInstallLogStream(nullptr);
        std::fclose(file_);
    }
    std::string text() {
        // Pending output must reach the file before it is read from the start. Reading runs to end
        // of file, after which the log may write again.
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

private:
    std::FILE* file_;
};

}  // namespace

TEST(InstallLog, LinePrefixAndTimeStampLayout) {
    const auto t = at(9, 4, 7, 5);
    // Hours, minutes and seconds are padded to two digits, but 5 ms stays ".5"; the time stamp
    // below pads nothing.
    EXPECT_EQ(InstallLogPrefix(4120, 7256, 0, t), "[4120:7256 ] [  INFO ] [09:04:07.5] ");
    EXPECT_EQ("[Main] stop, current time: [" + LogTimeStamp(t) + "]", "[Main] stop, current time: [2023/7/5-9:4:7]");
    EXPECT_EQ(InstallLogPrefix(1, 2, 1, at(23, 59, 59, 999)), "[1:2 ] [WARNING] [23:59:59.999] ");
}

TEST(InstallLog, LevelTags) {
    EXPECT_EQ(InstallLogLevelTag(0), "[  INFO ]");
    EXPECT_EQ(InstallLogLevelTag(1), "[WARNING]");
    EXPECT_EQ(InstallLogLevelTag(2), "[ ERROR ]");
    EXPECT_EQ(InstallLogLevelTag(3), "[ FATAL ]");
    EXPECT_EQ(InstallLogLevelTag(7), "[ FATAL ]");
    EXPECT_EQ(InstallLogLevelTag(-1), "[ FATAL ]");
}

TEST(InstallLog, WholeLinesWithWideAndNarrowPieces) {
    CapturedLog log;
    InstallLogLine(7) << "[Test] narrow " << 42 << " wide " << std::u16string_view(u"\u00e4");
    const std::string text = log.text();
    EXPECT_NE(text.find("[ FATAL ] ["), std::string::npos) << text;
    EXPECT_NE(text.find("[Test] narrow 42 wide \xC3\xA4\n"), std::string::npos) << text;
}

TEST(InstallErrors, RepeatedLastCodeIsRecordedOnce) {
    ResetInstallErrors();
    CapturedLog log;
    InstallErrorRecord untouched;
    // 77 is a marker: with no error recorded, the call returns false and must leave the caller's
    // record alone.
    untouched.code = 77;
    EXPECT_FALSE(GetLastInstallError(untouched));
    EXPECT_EQ(untouched.code, 77u);

    ErrorOccur(10003, 4, "first");
    ErrorOccur(10003, 4, "again");
    EXPECT_EQ(InstallErrorCount(), 1u);
    ErrorOccur(10004, 2, "other", 5, u"/opt/x");
    // A repeat is measured against the latest entry. Code 10003 returns after 10004, so it is
    // stored again and the count becomes 3.
    ErrorOccur(10003, 4, "back", 0, u"ref");
    EXPECT_EQ(InstallErrorCount(), 3u);

    InstallErrorRecord last;
    ASSERT_TRUE(GetLastInstallError(last));
    EXPECT_EQ(last.code, 10003u);
    EXPECT_EQ(last.context, 4u);
    EXPECT_EQ(last.reference, u"ref");

    const std::string text = log.text();
    EXPECT_NE(text.find("[ ERROR ]"), std::string::npos);
    EXPECT_NE(text.find("[ErrorOccur] Code:10004 ctx:2 MSG:other System Error Code:5 Ref str:/opt/x\n"),
              std::string::npos)
        << text;
}

TEST(InstallErrors, FatalRecordIsSeparate) {
    ResetInstallErrors();
    CapturedLog log;
    ErrorOccur(10006, 6, nullptr);
    // Code 10020 and context 11 come from OccurFatal itself, and the last ordinary error stays
    // 10006.
    OccurFatal("broken", 9, u"x");
    InstallErrorRecord fatal;
    ASSERT_TRUE(GetFatalInstallError(fatal));
    EXPECT_EQ(fatal.code, 10020u);
    EXPECT_EQ(fatal.context, 11u);
    EXPECT_EQ(fatal.systemError, 9u);
    InstallErrorRecord last;
    ASSERT_TRUE(GetLastInstallError(last));
    EXPECT_EQ(last.code, 10006u);
    const std::string text = log.text();
    EXPECT_NE(text.find("MSG:NULL "), std::string::npos) << text;
    EXPECT_NE(text.find("[OccurFatal] Code:10020 ctx:11 MSG:broken"), std::string::npos) << text;
}
