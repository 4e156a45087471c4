/*
 * Builds one log line in memory and writes it when its InstallLogLine is destroyed. The
 * constructor starts line_ with the prefix, the << operators append to it, and the destructor adds
 * the newline, writes and flushes. The only shared state is g_stream, loaded in the destructor, so
 * a line goes to the stream set when it ends, not when it began.
 */
#include "installer/install_log.h"

#include "compat/kernel/thread.h"
#include "compat/time/local_time.h"
#include "installer/std_string.h"

#include <atomic>
#include <unistd.h>

namespace {

// Null stands for stderr, which the destructor substitutes at write time.
std::atomic<std::FILE*> g_stream{nullptr};

}  // namespace

std::string_view InstallLogLevelTag(int level) {
    switch (level) {
        case 0: return "[  INFO ]";
        case 1: return "[WARNING]";
        case 2: return "[ ERROR ]";
        default: return "[ FATAL ]";
    }
}

std::string InstallLogPrefix(uint32_t pid, uint32_t tid, int level, const compat::calendar_time& now) {
    char buffer[96];
    // Milliseconds are unpadded, so 5 ms after 09:04:07 prints as 09:04:07.5, which is not half a
    // second. The tag is a string_view, hence the explicit length.
    std::snprintf(buffer, sizeof buffer, "[%u:%u ] %.*s [%02u:%02u:%02u.%u] ", pid, tid,
                  static_cast<int>(InstallLogLevelTag(level).size()), InstallLogLevelTag(level).data(),
                  unsigned{now.hour}, unsigned{now.minute}, unsigned{now.second}, unsigned{now.millisecond});
    return buffer;
}

std::string LogTimeStamp(const compat::calendar_time& now) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%u/%u/%u-%u:%u:%u", unsigned{now.year}, unsigned{now.month},
                  unsigned{now.day}, unsigned{now.hour}, unsigned{now.minute}, unsigned{now.second});
    return buffer;
}

std::string LogTimeStamp() { return LogTimeStamp(compat::local_time(false)); }

void SetInstallLogStream(std::FILE* stream) { g_stream.store(stream, std::memory_order_release); }

InstallLogLine::InstallLogLine(int level)
    : level_(level),
      line_(InstallLogPrefix(static_cast<uint32_t>(getpid()), compat::current_thread_id(), level,
                             compat::local_time(true))) {}

InstallLogLine::~InstallLogLine() {
    line_.push_back('\n');
    std::FILE* stream = g_stream.load(std::memory_order_acquire);
    if (stream == nullptr) stream = stderr;
    std::fwrite(line_.data(), 1, line_.size(), stream);
    std::fflush(stream);
    // Levels below 0 or above 2 count as fatal, matching the default tag; stderr is flushed too
    // because the line may have gone elsewhere.
    if (level_ >= static_cast<int>(InstallLogLevel::Fatal) || level_ < 0) std::fflush(stderr);
}

InstallLogLine& InstallLogLine::operator<<(std::string_view text) {
    line_.append(text);
    return *this;
}

InstallLogLine& InstallLogLine::operator<<(std::u16string_view text) {
    line_.append(ToUtf8(text));
    return *this;
}

InstallLogLine& InstallLogLine::operator<<(long long number) {
    line_.append(std::to_string(number));
    return *this;
}
