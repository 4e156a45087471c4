// Handlers of the logging framework: where formatted records go.
#pragma once

#include "as/vantor/app/kqr_log_types.h"

#include <cstdio>
#include <memory>
#include <string>

class Handler : public IHandler {
public:
    // The logger's formatter and filter (borrowed; either may be null).
    void attach(IFormatter* formatter, IFilter* filter) {
        formatter_ = formatter;
        filter_ = filter;
    }
    void Write(const std::string& text) override { Emit(text, kqr_level_text); }
    // Nothing when the filter drops the record; else the formatted text (the
    // bare message without a formatter) goes to Emit.
    void Publish(const LogRecord& record) override;
    void Flush() override {}
    virtual void Emit(const std::string& text, int32_t level);

protected:
    IFormatter* formatter_ = nullptr;
    IFilter* filter_ = nullptr;
};

// Both write nowhere.
class ConsoleHandler final : public Handler {};
class NetHandler final : public Handler {};

class PluginHandler final : public Handler {
public:
    explicit PluginHandler(log_plugin* sink) : sink_(sink) {}
    void Emit(const std::string& text, int32_t level) override;

private:
    log_plugin* sink_;  // not owned
};

// A file with an optional size limit and numbered rolling files. The file
// number of a rolling handler is kept in the ini file (see kqr_settings) so
// that the next run goes on with the next file.
class FileHandler final : public Handler {
public:
    explicit FileHandler(const LogFileConfig& config);
    ~FileHandler() override;

    // Opens the file the configuration and the rolling index give; false when
    // a file is open already, or none could be opened.
    bool Open();
    // folder\name.ext, or folder\name-n.ext when file_count is not 1 and n is
    // not 0; false for an empty name or a path of 256 characters or more.
    bool MakeFileName(int32_t n, std::string& out) const;
    void Emit(const std::string& text, int32_t level) override;

    bool is_open() const { return file_ != nullptr; }
    int32_t current_size() const { return current_size_; }
    const std::string& path() const { return path_; }

private:
    struct file_closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    // Opens `path` like fopen's "wb" or "r+b" (files are created with mode 0600).
    bool open_path(const std::string& path, bool keep);
    int32_t next_index(int32_t n) const { return n < config_.file_count - 1 ? n + 1 : 0; }

    LogFileConfig config_;
    std::unique_ptr<std::FILE, file_closer> file_;
    std::string path_;
    int32_t current_size_ = 0;
};
