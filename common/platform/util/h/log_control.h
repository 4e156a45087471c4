// Log sinks with module ids and levels, the dated file logger, the log
// control table that routes records of up to 256 modules, and the monitor
// statistics writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/platform_util.h"

namespace kpl {

struct uuid_t;

// A log sink that takes records with a module id and a level.
class log_it {
public:
    virtual int write(uint32_t module, uint32_t level, const char* data, uint32_t length) = 0;
    virtual ~log_it() = default;
};

// Writes dated text files in the log folder: the log folder, the base name,
// "_", the date as YYYYMMDD, "_", a two-digit index, ".log". A new file starts
// after the first record of a new day and after the record that takes a file
// past its size limit; after the highest index the numbering starts again.
class logger_file_base_t : public log_it, public no_copy {
public:
    static constexpr uint32_t default_max_size = 40u * 1024 * 1024;
    static constexpr uint32_t default_max_index = 99;

    // 999 when no file can be opened.
    int write(uint32_t module, uint32_t level, const char* data, uint32_t length) override;
    ~logger_file_base_t() override;
    // Writes the block and flushes the stream, when all three are given.
    virtual void write_raw(std::FILE* stream, const char* data, uint32_t length);

    // 8 unless 1 MiB <= max_size <= 1 GiB and 9 <= max_index <= 99.
    int set_limits(uint32_t max_size, uint32_t max_index);

    // The current file's name, whether it is open, and what it holds.
    std::string current_path() const;
    bool is_open() const { return static_cast<bool>(file_); }
    uint32_t written() const { return written_; }
    uint32_t index() const { return index_; }
    const std::string& folder() const { return folder_; }

protected:
    // Without a base name: the program's name, "_" and the process id.
    explicit logger_file_base_t(const char* base_name);

private:
    int open_current();

    struct file_closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    std::string base_path_;
    std::string extension_ = "log";
    std::string folder_;
    uint32_t max_size_ = default_max_size;
    uint32_t written_ = 0;
    uint32_t index_ = 0;
    uint32_t max_index_ = default_max_index;
    std::unique_ptr<std::FILE, file_closer> file_;
    local_time_t date_;
};

class logger_file : public logger_file_base_t, public safe_class<logger_file, thread_mutex_recursive> {
public:
    explicit logger_file(const char* base_name) : logger_file_base_t(base_name) {}
};

// The process-wide routing table: up to 256 modules, each with a name, a
// highest level and, per level, two sinks (A enabled by flag bit 1, B by bit 0).
class log_control_t : public safe_class<log_control_t, thread_mutex_recursive>,
                      public safe_obj<log_control_t, thread_mutex_recursive> {
public:
    static constexpr uint32_t rows = 256;
    static constexpr uint32_t levels = 32;
    static constexpr uint32_t flag_sink_a = 2;
    static constexpr uint32_t flag_sink_b = 1;

    // Built on first use; null after teardown.
    static log_control_t* instance();
    static void teardown();

    // 2 when row > 255. Names the row, sets its highest level, the flags of
    // every level to 3 and sink A of levels 0 to max_level.
    int register_row(uint32_t row, const char* name, uint32_t max_level, log_it* sink);
    // Names module `id` in the process-wide table with every level up to the
    // table's default highest one (31) and no sink of its own; does nothing
    // once the table is torn down. Registering again is harmless.
    static void register_module(uint8_t id, const char* name);
    // Whether a record of `level` for `row` is wanted; gives the row's name and
    // the level's name. Applies the defaults once.
    bool check_level(uint32_t row, const char** out_name, uint32_t level, const char** out_level_name);
    // Every level of every row gets the default flags and sinks; 10 when done before.
    int apply_defaults();
    int reset_row(uint32_t row);
    int set_row_sink(uint32_t row, uint32_t level, log_it* sink);
    // Stores the process-wide default sink and flags and installs the sink in
    // every row and level (as sink A when flags has bit 1, else as sink B when
    // it has bit 0).
    void set_default_sink(log_it* sink, uint8_t flags);
    int set_row_flags(uint32_t row, uint32_t flags);
    // Routes one record; with `sink` only to that sink. 2 bad row or level,
    // 5 unregistered row, 0 (nothing written) above the row's highest level.
    int write(uint32_t row, uint32_t level, const char* data, uint32_t length, log_it* sink = nullptr);

    const char* level_name(uint32_t index);
    int set_level_name(uint32_t index, const char* name);
    // 255 turns all logging off.
    void set_level(uint8_t level);
    uint8_t get_level();

    // For inspection: the row's name (null when not registered) and highest level.
    const char* row_name(uint32_t row);
    int32_t row_max_level(uint32_t row);

    log_control_t();
    ~log_control_t() override;

private:
    struct level_entry {
        uint32_t flags = 1;
        log_it* sink_a = nullptr;
        log_it* sink_b = nullptr;
    };
    struct row_entry {
        int32_t id = -1;
        std::string name = "N/A";
        uint32_t max_level = 4;
        level_entry levels[32];
    };
    struct level_name_entry {
        uint32_t id;
        std::string name;
    };

    bool registered(uint32_t row) const { return row < rows && rows_[row].id == static_cast<int32_t>(row); }

    level_name_entry level_names_[32];
    std::unique_ptr<row_entry[]> rows_;
    bool off_ = false;
    uint8_t level_ = 32;
    bool defaults_applied_ = false;
};

// A process-wide file logger that other code may install (nothing in the host
// does); teardown_file_logger deletes it under its own lock.
void install_file_logger(std::unique_ptr<logger_file> logger);
logger_file* installed_file_logger();
void teardown_file_logger();

// Appends one comma-separated statistics line to the monitor file (module 19
// "MON"): the local time, the identifier (when not all zero), the text and
// trailing commas that keep every line at the same number of columns.
void write_monitor_record(const char* text, const uuid_t& identifier);
// The monitor file logger, null before the first line.
logger_file* monitor_logger();

}  // namespace kpl
