// Formatters and the level filter of the logging framework.
#pragma once

#include "as/vantor/app/kqr_log_types.h"

class Formatter : public IFormatter {
public:
    // A copy of the message.
    std::string Format(const LogRecord& record) override;
    // "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "" for -1, else "UNKNOWN".
    std::string LevelName(int32_t level) override;
};

// "[year-mm-dd-hh:mm:ss:mmm]", " [pid]" when asked, " [tid]", " [tag]" when
// there is one, then " " + message + "\r\n". Ids are right-aligned in 5
// columns; the level is not part of the text.
class TextFormatter final : public Formatter {
public:
    explicit TextFormatter(bool show_pid) : show_pid_(show_pid) {}
    std::string Format(const LogRecord& record) override;
    bool show_pid() const { return show_pid_; }

private:
    const bool show_pid_;
};

class LevelFilter final : public IFilter {
public:
    void SetLevel(int32_t level) { level_ = level; }
    int32_t level() const { return level_; }
    // Every record passes, whatever its level.
    bool IsFiltered(int32_t) override { return false; }

private:
    int32_t level_ = 3;
};
