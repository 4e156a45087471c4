// Per-module logs: a ring of bytes per log module id, on the heap or in a
// named file mapping that other processes can read and that a later process
// continues, with a flood limiter per key and an optional mirror file.
//
// Layout of a mapped module log (little-endian): byte 0 wrapped (0 or 1),
// bytes 1-4 the next write offset within the data area, then the data area.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/platform/util/h/lock.h"
#include "compat/shm/named_mapping.h"

namespace kpl {

// A named file mapping with its whole view.
class shared_memory : public no_copy_T<shared_memory> {
public:
    shared_memory() = default;
    virtual ~shared_memory();

    // 10 already open, 2 without a name, 14 when the mapping neither exists
    // nor (with create) can be made, 12 when no view can be mapped. A mapping
    // this object created is zero-filled.
    int open(const char* name, uint32_t size, bool create);
    void close();

    bool created() const { return created_; }
    uint8_t* view() const { return view_; }
    // The size asked for, and the mapping's real size (from the system).
    uint32_t size() const { return size_; }
    uint32_t real_size() const { return static_cast<uint32_t>(mapping_.size()); }
    const std::string& name() const { return name_; }
    // The object name other processes open (see compat::named_mapping).
    const std::string& object_name() const { return mapping_.name(); }

private:
    bool created_ = false;
    compat::named_mapping mapping_;
    std::string name_;
    uint8_t* view_ = nullptr;
    uint32_t size_ = 0;
};

using log_writer_fn = void (*)(void* context, const char* bytes, uint32_t count);

// The ring of a module log.
class mlog_file {
public:
    static constexpr uint32_t header_size = 5;

    mlog_file() = default;
    virtual ~mlog_file();
    mlog_file(const mlog_file&) = delete;
    mlog_file& operator=(const mlog_file&) = delete;

    // 2 when size <= 5; 0 when already open; 9 when no data area results.
    // A mapped ring takes its capacity from the mapping's real size and reads
    // its header back.
    int open(uint32_t size, const char* name, bool create);
    void release();
    // 9 not open, 2 longer than the ring, 8 full with no_overwrite set.
    int write(const void* data, uint32_t n);
    // Keeps the newest n bytes at the start of the ring.
    int keep_tail(uint32_t n);
    // The ring in time order; 9 not open, 2 no writer, 7 empty.
    int dump(void* context, log_writer_fn writer) const;

    bool is_open() const { return data_ != nullptr; }
    uint32_t capacity() const { return capacity_; }
    uint32_t position() const { return position_; }
    uint32_t free_space() const { return capacity_ - position_; }
    bool wrapped() const { return is_open() && wrapped_; }
    bool mapped() const { return mapped_; }
    void set_no_overwrite(bool on) { no_overwrite_ = on; }
    bool no_overwrite() const { return no_overwrite_; }
    const shared_memory& mapping() const { return shm_; }

private:
    void write_header();
    void read_header();

    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t position_ = 0;
    bool wrapped_ = false;
    bool mapped_ = false;
    bool no_overwrite_ = false;
    shared_memory shm_;
    std::unique_ptr<uint8_t[]> heap_;
};

// Tokens per key: a burst of `capacity`, nothing back for `threshold` minutes
// after the last refill, then minutes² / threshold² tokens, and a full bucket
// from the minute whose refill would reach the capacity.
class rate_limiter : public no_copy_T<rate_limiter> {
public:
    struct bucket_t {
        uint32_t key = 0;
        int32_t tokens = 0;
        uint64_t last_refill_ms = 0;  // the wall clock
    };

    rate_limiter() { configure(20, 3); }
    virtual ~rate_limiter();
    virtual bool allow(uint32_t k1, uint32_t k2);
    // capacity -1: unlimited. Empties the buckets.
    virtual void configure(int32_t capacity, int32_t threshold);
    virtual int32_t refill(int64_t minutes);
    virtual void add_tokens(bucket_t& bucket, int32_t n);
    virtual bool take(bucket_t& bucket, int32_t n);

    int32_t capacity() const { return capacity_; }
    int32_t full_at() const { return full_at_; }

private:
    int32_t capacity_ = 20;
    int32_t threshold_ = 3;
    double factor_ = 0;
    int32_t full_at_ = 0;
    std::map<uint32_t, bucket_t> buckets_;
};

// One module's log: its ring, limiter and mirror file.
class mlog_logger {
public:
    mlog_logger() = default;
    virtual ~mlog_logger();
    mlog_logger(const mlog_logger&) = delete;
    mlog_logger& operator=(const mlog_logger&) = delete;

    virtual int open(uint32_t module, uint32_t size, const char* mapping_name, bool create, bool limited);
    virtual int close();
    virtual int keep_tail(uint32_t n);
    // 8 when the limiter refuses the key, else as write.
    virtual int write_limited(uint32_t key, const void* data, uint32_t n);
    // Into the ring. A full ring with a mirror is appended to the mirror file,
    // emptied, and then takes the record.
    virtual int write(const void* data, uint32_t n);

    void attach_file(const char* path);
    void detach_file();
    int dump(void* context, log_writer_fn writer) const { return ring_.dump(context, writer); }
    const mlog_file& ring() const { return ring_; }
    bool mirror_on() const { return mirror_on_; }

private:
    int flush_to_mirror();

    struct file_closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    mlog_file ring_;
    std::unique_ptr<std::FILE, file_closer> mirror_;
    rate_limiter limiter_;
    bool mirror_on_ = false;
    std::string mirror_path_;
    uint32_t limiter_key_ = 0;
};

// The manager interface.
class it_mlog_mgr {
public:
    virtual ~it_mlog_mgr() = default;
    virtual int create(uint32_t module, uint32_t size, const char* mapping_name, bool create, bool limited) = 0;
    virtual int destroy(uint32_t module, bool flag) = 0;
    virtual void keep_tail(uint32_t module, uint32_t n) = 0;
    virtual void attach_file(uint32_t module, const char* path) = 0;
    virtual void detach_file(uint32_t module) = 0;
    virtual int write_limited(uint32_t module, uint32_t key, const void* data, uint32_t n) = 0;
    virtual int write(uint32_t module, const void* data, uint32_t n) = 0;
    virtual int dump(uint32_t module, void* context, log_writer_fn writer) = 0;
};

// Every operation holds the manager lock for its whole duration. An absent
// module answers 5 unless said otherwise.
class mlog_mgr_impl : public no_copy_T<mlog_mgr_impl>, public it_mlog_mgr {
public:
    // Built on first use; null once finally torn down.
    static mlog_mgr_impl* instance();
    // Deletes the manager; with final set it is never built again.
    static void teardown(bool final);

    // 10 when the module has a logger already.
    int create(uint32_t module, uint32_t size, const char* mapping_name, bool create, bool limited) override;
    int destroy(uint32_t module, bool flag) override;
    void keep_tail(uint32_t module, uint32_t n) override;
    void attach_file(uint32_t module, const char* path) override;
    void detach_file(uint32_t module) override;
    int write_limited(uint32_t module, uint32_t key, const void* data, uint32_t n) override;
    int write(uint32_t module, const void* data, uint32_t n) override;
    int dump(uint32_t module, void* context, log_writer_fn writer) override;
    // The module's logger (null when absent); for inspection under the caller's care.
    const mlog_logger* logger(uint32_t module);

    mlog_mgr_impl() = default;
    ~mlog_mgr_impl() override;

private:
    std::map<uint32_t, std::unique_ptr<mlog_logger>> loggers_;
};

// Size of every module log of this program.
inline constexpr uint32_t module_log_size = 1024 * 1024;

// The mapping name of modules 8, 11, 12 and 21; null for the others.
const char* module_mapping_name(uint32_t module);
// Opens the module's 1 MiB log (under its mapping name when asked and it has one).
int open_module(uint32_t module, bool use_mapping_name, bool create);
int close_module(uint32_t module, bool flag);
// Builds one record ("<<module : code>>" and "{{...}}" for each text given)
// with the module's tag and writes it into the module's log, opening it when
// needed. Type 1 WARNING, 2 ERROR, else INFO.
int module_record(uint32_t type, uint32_t module, int32_t code, const char* text, const char* s1 = nullptr,
                  const char* s2 = nullptr, const char* s3 = nullptr, const char* s4 = nullptr);

}  // namespace kpl
