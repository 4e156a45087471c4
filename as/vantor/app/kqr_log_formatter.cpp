/*
 * Turns a log record into the text that handlers emit, either the bare message or a line with
 * time, ids and tag in front. Nothing is kept between calls, and the time and ids are those of the
 * moment and thread that call Format.
 */
#include "as/vantor/app/kqr_log_formatter.h"

#include "compat/kernel/thread.h"
#include "compat/time/local_time.h"

#include <unistd.h>

#include <cstdio>

// A null message becomes an empty text, since a std::string must not be built from a null pointer.
std::string Formatter::Format(const LogRecord& record) { return record.message != nullptr ? record.message : ""; }

std::string Formatter::LevelName(int32_t level) {
    switch (level) {
    case 0:
        return "FATAL";
    case 1:
        return "ERROR";
    case 2:
        return "WARNING";
    case 3:
        return "INFO";
    case 4:
        return "DEBUG";
    case -1:
        return "";
    default:
        return "UNKNOWN";
    }
}

std::string TextFormatter::Format(const LogRecord& record) {
    const compat::calendar_time t = compat::local_time(true);
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%d-%02d-%02d-%02d:%02d:%02d:%03d]", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    std::string out = buf;
    if (show_pid_) {
        std::snprintf(buf, sizeof buf, " [%5ld]", static_cast<long>(::getpid()));
        out += buf;
    }
    // buf is reused because the earlier pieces are already in out; thread 42 adds " [   42]".
    std::snprintf(buf, sizeof buf, " [%5ld]", static_cast<long>(compat::current_thread_id()));
    out += buf;
    if (!record.tag.empty()) out += " [" + record.tag + "]";
    out += " ";
    out += record.message != nullptr ? record.message : "";
    out += "\r\n";
    return out;
}
