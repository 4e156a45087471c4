// The records, configurations and interfaces of the utility library's small
// logging framework. Records carry 8-bit text that is written unchanged.
// Objects are owned through std::unique_ptr: what the system releases
// through a Release operation is destroyed by its owner here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Levels: 0 FATAL, 1 ERROR, 2 WARNING, 3 INFO, 4 DEBUG; -1 a ready text.
inline constexpr int32_t kqr_level_text = -1;

struct LogRecord {
    int32_t level = 3;
    const void* context1 = nullptr;  // the owner's own; never read here
    const void* context2 = nullptr;
    const char* message = "";        // not owned
    std::string tag;                 // may be empty
};

// Paths are UTF-8 ('\' is read as a separator, see compat::path_join).
struct LogFileConfig {
    std::string folder;
    std::string name;
    std::string extension;
    int32_t max_size = 0;
    int32_t file_count = 1;
    bool roll = false;    // size limit and persisted rolling index
    bool append = false;  // continue an existing file; also shows the process id
    bool memory = false;  // buffer in memory, written by a flush thread
    int32_t memory_threshold = 0;
};

// The framework receives these but never reads them.
struct LogNetConfig {};
struct LogConsoleConfig {};

// A sink a plug-in offers: one operation.
class log_plugin {
public:
    virtual ~log_plugin() = default;
    virtual void write(const std::string& text, int32_t level) = 0;
};

class ILoggerDelegate {
public:
    virtual ~ILoggerDelegate() = default;
    virtual bool UseFormatter() = 0;
    virtual bool UseFilter() = 0;
    virtual log_plugin* GetPlugin() = 0;
    virtual bool GetFileConfig(LogFileConfig& out) = 0;
    virtual bool GetNetConfig(LogNetConfig& out) = 0;
    virtual bool GetConsoleConfig(LogConsoleConfig& out) = 0;
    virtual int32_t GetLevel() = 0;
};

class IFormatter {
public:
    virtual ~IFormatter() = default;
    virtual std::string Format(const LogRecord& record) = 0;
    virtual std::string LevelName(int32_t level) = 0;
};

class IFilter {
public:
    virtual ~IFilter() = default;
    // True drops the record.
    virtual bool IsFiltered(int32_t level) = 0;
};

class IHandler {
public:
    virtual ~IHandler() = default;
    virtual void Write(const std::string& text) = 0;
    virtual void Publish(const LogRecord& record) = 0;
    virtual void Flush() = 0;
};

class ILogger {
public:
    virtual ~ILogger() = default;
    virtual bool Init(ILoggerDelegate* delegate) = 0;
    virtual void Uninit() = 0;
    virtual void Write(const std::string& text) = 0;
    virtual void Log(const LogRecord& record) = 0;
    virtual void Flush() = 0;
};
