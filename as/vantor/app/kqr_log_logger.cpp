/*
 * Builds the handlers a delegate asks for and passes each text or record to them in the order they
 * were added. lock_ guards the list and is held during the whole round, so calls from several
 * threads do not mix. The handlers borrow the formatter and filter, which must therefore be
 * created before them and destroyed after them.
 */
#include "as/vantor/app/kqr_log_logger.h"

#include "as/vantor/app/kqr_memory_handler.h"

bool Logger::Init(ILoggerDelegate* delegate) {
    if (initialised_) return true;
    if (delegate == nullptr) return false;
    LogFileConfig config;
    if (delegate->UseFormatter()) {
        // The formatter is needed before the file handler is built, so the file configuration is
        // asked for once here, just for its append flag, and again below.
        LogFileConfig probe;
        formatter_ = std::make_unique<TextFormatter>(delegate->GetFileConfig(probe) && probe.append);
    }
    if (delegate->UseFilter()) {
        filter_ = std::make_unique<LevelFilter>();
        filter_->SetLevel(delegate->GetLevel());
    }
    if (log_plugin* plugin = delegate->GetPlugin()) {
        // Pushed directly instead of through AddHandler, so the plug-in gets bare messages of
        // every level.
        auto handler = std::make_unique<PluginHandler>(plugin);  // without formatter or filter
        compat::section_guard guard(lock_);
        handlers_.push_back(std::move(handler));
    }
    if (delegate->GetFileConfig(config)) {
        if (config.memory) {
            AddHandler(std::make_unique<MemoryHandler>(config));
        } else {
            AddHandler(std::make_unique<FileHandler>(config));
        }
    }
    LogNetConfig net;
    if (delegate->GetNetConfig(net)) AddHandler(std::make_unique<NetHandler>());
    LogConsoleConfig console;
    if (delegate->GetConsoleConfig(console)) AddHandler(std::make_unique<ConsoleHandler>());
    bool any = false;
    {
        compat::section_guard guard(lock_);
        any = !handlers_.empty();
    }
    // Set last, so Write and Log do nothing until the list is complete; with no handler it stays
    // false and Init can be tried again.
    initialised_ = any;
    return any;
}

void Logger::AddHandler(std::unique_ptr<Handler> handler) {
    if (!handler) return;
    // The pointers are copied now; a handler added before Init has made the formatter and filter
    // would keep null ones.
    handler->attach(formatter_.get(), filter_.get());
    compat::section_guard guard(lock_);
    handlers_.push_back(std::move(handler));
}

void Logger::Uninit() {
    if (!initialised_) {
        // Whatever a failed Init built is dropped as well.
        formatter_.reset();
        filter_.reset();
        return;
    }
    // Cleared before the list, so new calls return early; a thread already waiting for lock_ then
    // finds an empty list.
    initialised_ = false;
    {
        compat::section_guard guard(lock_);
        handlers_.clear();
    }
    formatter_.reset();
    filter_.reset();
}

void Logger::Write(const std::string& text) {
    if (!initialised_) return;
    compat::section_guard guard(lock_);
    for (auto& h : handlers_) h->Write(text);
}

void Logger::Log(const LogRecord& record) {
    if (!initialised_) return;
    compat::section_guard guard(lock_);
    for (auto& h : handlers_) h->Publish(record);
}

void Logger::Flush() {
    if (!initialised_) return;
    compat::section_guard guard(lock_);
    for (auto& h : handlers_) h->Flush();
}
