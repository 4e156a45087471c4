// The installer's log: one line format, written to one stream (standard error,
// which start-up redirects into the log file). A line is built in memory and
// written with one call, so lines of two threads never interleave.
//
//   [pid:tid ] [  INFO ] [09:04:07.5] [Main] start, current time: [2023/7/5-9:4:7]
//
// Texts that may carry a credential go through MaskCredentials first
// (installer/credential_mask.h); this layer writes what it is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace compat {
struct calendar_time;
}

enum class InstallLogLevel : int { Info = 0, Warning = 1, Error = 2, Fatal = 3 };

// "[  INFO ]", "[WARNING]", "[ ERROR ]", and "[ FATAL ]" for every other value.
std::string_view InstallLogLevelTag(int level);

// The start of a line: "[pid:tid ] <tag> [HH:MM:SS.ms] ".
std::string InstallLogPrefix(uint32_t pid, uint32_t tid, int level, const compat::calendar_time& now);

// Local time as "year/month/day-hour:minute:second", every number unpadded.
std::string LogTimeStamp(const compat::calendar_time& now);
std::string LogTimeStamp();

// Where lines go; standard error when never set. The stream is not owned.
void SetInstallLogStream(std::FILE* stream);

// One log line (InstallLogBegin at construction, InstallLogEnd at destruction):
//   InstallLogLine(InstallLogLevel::Info) << "[Main] start, current time: [" << LogTimeStamp() << "]";
class InstallLogLine {
public:
    explicit InstallLogLine(int level);
    explicit InstallLogLine(InstallLogLevel level) : InstallLogLine(static_cast<int>(level)) {}
    ~InstallLogLine();
    InstallLogLine(const InstallLogLine&) = delete;
    InstallLogLine& operator=(const InstallLogLine&) = delete;

    InstallLogLine& operator<<(std::string_view text);
    InstallLogLine& operator<<(const char* text) { return *this << std::string_view(text ? text : "NULL"); }
    InstallLogLine& operator<<(std::u16string_view text);
    InstallLogLine& operator<<(long long number);
    InstallLogLine& operator<<(int number) { return *this << static_cast<long long>(number); }
    InstallLogLine& operator<<(unsigned number) { return *this << static_cast<long long>(number); }

private:
    int level_;
    std::string line_;
};
