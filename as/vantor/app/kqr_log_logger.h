// The logger of the logging framework: a list of handlers sharing one
// formatter and one filter, built from what its delegate asks for.
#pragma once

#include "as/vantor/app/kqr_log_formatter.h"
#include "as/vantor/app/kqr_log_handlers.h"
#include "compat/kernel/critical_section.h"
#include "compat/kernel/thread_annotations.h"

#include <atomic>
#include <memory>
#include <vector>

class Logger final : public ILogger {
public:
    Logger() = default;
    ~Logger() override { Uninit(); }

    // True when initialised (already, or now with at least one handler).
    bool Init(ILoggerDelegate* delegate) override;
    void Uninit() override;
    void Write(const std::string& text) override;
    void Log(const LogRecord& record) override;
    void Flush() override;
    void AddHandler(std::unique_ptr<Handler> handler) VANTOR_EXCLUDES(lock_);

    bool initialised() const { return initialised_.load(std::memory_order_acquire); }
    std::size_t handler_count() const VANTOR_EXCLUDES(lock_) {
        compat::section_guard guard(lock_);
        return handlers_.size();
    }

private:
    mutable compat::critical_section lock_{4000};
    std::vector<std::unique_ptr<Handler>> handlers_ VANTOR_GUARDED_BY(lock_);
    std::atomic<bool> initialised_{false};  // read by the logging threads
    std::unique_ptr<TextFormatter> formatter_;
    std::unique_ptr<LevelFilter> filter_;
};
