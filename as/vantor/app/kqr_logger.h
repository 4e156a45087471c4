// The utility library's loggers on the logging framework, and the log bridge
// that turns the host's printf-style messages into INFO records of the base
// runtime's per-module log.
#pragma once

#include "as/vantor/app/kqr_log_logger.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Owns a Logger and answers its delegate questions: formatter and filter,
// nothing else (so a LoggerWrapper alone builds no handler).
class LoggerWrapper : public ILoggerDelegate {
public:
    LoggerWrapper() : logger_(std::make_unique<Logger>()) {}
    ~LoggerWrapper() override { logger_->Uninit(); }

    bool Open() { return open_ = logger_->Init(this); }
    void Close() {
        logger_->Uninit();
        open_ = false;
    }
    void Log(const LogRecord& record) { logger_->Log(record); }
    void Write(const std::string& text) { logger_->Write(text); }
    void Flush() { logger_->Flush(); }
    bool IsOpen() const { return open_; }

    bool UseFormatter() override { return true; }
    bool UseFilter() override { return true; }
    log_plugin* GetPlugin() override { return nullptr; }
    bool GetFileConfig(LogFileConfig&) override { return false; }
    bool GetNetConfig(LogNetConfig&) override { return false; }
    bool GetConsoleConfig(LogConsoleConfig&) override { return false; }
    int32_t GetLevel() override { return 3; }

protected:
    std::unique_ptr<Logger> logger_;
    std::atomic<bool> open_{false};
};

// A LoggerWrapper with a file configuration (once set) and a console handler.
class kqr_logger : public LoggerWrapper {
public:
    void SetFileConfig(const std::string& folder, const std::string& name, bool roll, bool append,
                       const std::string& extension, int32_t max_size, int32_t file_count);
    void set_memory_mode(bool on) { memory_mode_ = on; }
    void set_memory_threshold(int32_t bytes) { memory_threshold_ = bytes; }
    bool memory_mode() const { return memory_mode_; }
    int32_t memory_threshold() const { return memory_threshold_; }

    log_plugin* GetPlugin() override { return plugin_; }
    bool GetFileConfig(LogFileConfig& out) override;
    bool GetConsoleConfig(LogConsoleConfig&) override { return true; }

    // printf-style message of the host: an INFO record of the module log the
    // bridge opened (nothing while it is closed); at most 1024 characters.
    static void write_fmt(const char* source_path, const char* function, int32_t level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

private:
    log_plugin* plugin_ = nullptr;  // nothing sets it
    std::unique_ptr<LogFileConfig> file_config_;
    bool memory_mode_ = false;
    int32_t memory_threshold_ = 0;
};

// A file logger named from a prefix, the local time and the process id; its
// folder is the settings' log folder.
class kqr_file_logger : public kqr_logger {
public:
    kqr_file_logger(std::string name, std::string prefix, std::string extension, int32_t max_size,
                    int32_t file_count);
    ~kqr_file_logger() override { Close(); }

    // "" for an empty prefix, else "prefix-YYYYMMDD-hhmmss-pid-name".
    std::string file_name() const;
    std::string file_name_with_extension() const { return file_name() + "." + extension_; }
    std::string log_folder() const;
    bool configure(bool roll, bool append);
    bool ensure_open();
    // The tag is the time since the previous record (or construction) in ms.
    void log(const void* context1, const void* context2, int32_t level, const char* message);
    void write(const std::string& text);
    void log_if_open(const void* context1, const void* context2, int32_t level, const char* message);
    void write_if_open(const std::string& text);

private:
    std::string name_, prefix_, extension_;
    int32_t max_size_, file_count_;
};

// Milliseconds between laps, and the calling thread's kernel and user times.
class kqr_stopwatch {
public:
    kqr_stopwatch();
    static kqr_stopwatch& instance();
    void restart();
    double lap_ms();
    // Differences since the last call, in 100-ns units.
    void thread_times(int32_t& kernel, int32_t& user);

    // Counts per second of the performance counter (the monotonic clock's
    // nanoseconds here).
    double frequency() const { return frequency_; }

private:
    const double frequency_;
    std::atomic<int64_t> last_count_;  // the counter at the last lap (or restart)
    int64_t last_kernel_ = 0;
    int64_t last_user_ = 0;
};

// The tag text of a record: "%11f" of the milliseconds.
std::string kqr_lap_tag(double ms);

// ------------------------------------------------------------ log bridge ---

// The bridge's base: opens nothing, writes nowhere.
class util_lib_wrapper {
public:
    virtual bool can_open() { return true; }
    virtual void after_close() {}
    virtual void open(int32_t, bool) {}
    virtual void close() {}
    virtual void write(int32_t, uint32_t, const char*) {}

protected:
    constexpr util_lib_wrapper() = default;
    ~util_lib_wrapper() = default;  // the process-wide bridge is never destroyed
};

class kqr_static_util_wrapper final : public util_lib_wrapper {
public:
    constexpr kqr_static_util_wrapper() = default;
    // Opens module `id`'s 1 MiB log (in its named mapping when asked).
    void open(int32_t id, bool with_log_name) override;
    void close() override;
    void write(int32_t zero, uint32_t sequence, const char* text) override;

    int32_t module_id() const { return module_id_.load(std::memory_order_acquire); }
    std::atomic<int32_t> state{-1};  // -1 closed, else the module opened by type
    std::atomic<uint32_t> sequence{0};

private:
    std::atomic<int32_t> module_id_{-1};
    std::atomic<bool> with_log_name_{false};
};

// The process-wide bridge (statically initialised).
kqr_static_util_wrapper& kqr_util_wrapper();

// Sets the settings up for this program and opens the bridge: type 0 module
// 12, type 1 module 11 with its log name, type 2 module 21 with its log name.
void kqr_log_init(const char* data_root, int32_t log_type);
void kqr_log_open_type(int32_t log_type);
void kqr_log_uninit();
