// The process-wide memory log and the log statement.
//
// Every log statement of the base runtime and the transport library builds
// its record with log_stream_t and hands it to mem_log_file: an 8 MiB ring in
// memory whose first 2 MiB, once written, are kept.
//
// A statement costs nothing when its level is above the threshold (one
// relaxed load, before any lock or formatting). Otherwise it formats into a
// buffer of the calling thread, with no lock held, and then hands the finished
// record over: the ring gives each record its own byte range with one atomic
// step and the copies of several threads run side by side, so a statement
// never waits on another thread's formatting or copy. The log lock guards only
// the sink's life and the rare whole-ring operations (dump, keep_tail, mode
// changes, teardown), which wait until the copies in flight are done.
//
//   KPL_LOG_INFO("thread_mgr_t::create " << kpl::kv("name", name) << kpl::log_this(this));
//   KPL_LOG_ERROR("socket_io_t::open failed" << kpl::kv("err", err));
//   KPL_LOG_INFO("adapter " << kpl::kv("IP", kpl::pii(addr)));   // written as PII_INFO
//
// Values are name-and-value pairs (", name = value"), the object as
// ", this = 0x..."; personal data and secrets go through kpl::pii(), which
// writes the marker "PII_INFO" instead of the value.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/platform/util/h/lock.h"
#include "common/platform/util/h/text_stream.h"

namespace kpl {

// Log levels (the number passed to the sinks).
enum log_level_t : uint32_t {
    log_fatal = 0,
    log_error = 1,
    log_warning = 2,
    log_info = 3,
    log_debug = 4,
    log_func = 5,
};

// "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "FUNC"; null above 5.
const char* log_level_text(uint32_t level);
// The tag of a log module id ("App", "Video", ... "Ringlet"); "TARN" for any
// other id.
const char* log_module_tag(uint32_t module);
// The tag of every base-runtime and transport statement.
inline constexpr const char* tarn_tag = "TARN";
// Categories (the tags) of the receivers' and the media outlets' statements;
// a user's log setting names them to pick what is written (log_output.h).
namespace log_category {
inline constexpr const char* airplay = "AirPlay";           // the AirPlay servers and their requests
inline constexpr const char* negotiation = "Negotiation";   // stream set-up between sender and host
inline constexpr const char* pairing = "Pairing";           // pairing and PIN checks (never the PIN)
inline constexpr const char* media_port = "MediaPort";      // the media ports a stream opens
inline constexpr const char* live_play = "LivePlay";        // the playback pipeline
inline constexpr const char* screen_share = "ScreenShare";  // the screen-share proxy
inline constexpr const char* audio = "Audio";               // the audio engine's trace
inline constexpr const char* codec = "Codec";               // the codec's trace
inline constexpr const char* media_graph = "Orrery";        // the media graph's trace and log
inline constexpr const char* host = "Host";                 // the host's file logger
}  // namespace log_category
// Size of the stack buffer every statement builds its record in.
inline constexpr uint32_t log_record_size = 2049;

// The most verbose level that is written; a statement above it is skipped
// before it formats anything. FUNC at start, so every statement that exists
// is written; a program or a test lowers it to keep only the records it
// wants.
inline std::atomic<uint32_t> log_threshold_value{log_func};
inline uint32_t log_threshold() { return log_threshold_value.load(std::memory_order_relaxed); }
inline void set_log_threshold(uint32_t level) { log_threshold_value.store(level, std::memory_order_relaxed); }
inline bool log_enabled(uint32_t level) { return level <= log_threshold(); }

// The log lock: recursive; guards the sink's life and its whole-ring
// operations. Statements do not take it (see above).
void log_lock_enter();
void log_lock_leave();
class log_lock_guard_t {
public:
    log_lock_guard_t() { log_lock_enter(); }
    ~log_lock_guard_t() { log_lock_leave(); }
    log_lock_guard_t(const log_lock_guard_t&) = delete;
    log_lock_guard_t& operator=(const log_lock_guard_t&) = delete;
};

// The process-wide memory log.
class mem_log_file : public no_copy_T<mem_log_file> {
public:
    static constexpr uint32_t ring_size = 8u * 1024 * 1024;
    static constexpr uint32_t reserved_size = 2u * 1024 * 1024;

    using writer_fn = void (*)(void* context, const char* bytes, uint32_t count);

    // The sink, built on first use; null once torn down.
    static mem_log_file* instance();
    // Deletes the sink and marks it torn down: later statements are dropped.
    static void teardown();
    // Optionally tears down, then lets the next instance() build a new sink.
    static void allow_again(bool teardown_first);
    // 0 ring only (the start), 1 memlog file only, 2 both. 2 for a mode above 2.
    static int set_mode(mem_log_file* sink, uint32_t mode);
    // The ring's contents in time order through writer; 2 without writer,
    // 9 without a ring.
    static int dump(mem_log_file* sink, void* context, writer_fn writer);
    // Keeps only the newest n bytes, moved to the start of the ring.
    // 9 without a sink; 2 when n is too large.
    static int keep_tail(uint32_t n);

    // Writes one record (module and level are not used by this sink); 0.
    // Any thread; records of several threads never interleave.
    virtual int write(uint32_t module, uint32_t level, const char* data, uint32_t length);
    virtual ~mem_log_file();

    // The next write offset and whether the ring has wrapped, as of the
    // writes that have finished.
    uint32_t position() const;
    bool wrapped() const { return written_.load(std::memory_order_acquire) >= size_; }
    uint32_t size() const { return size_; }
    uint32_t reserved() const { return reserved_; }
    // The path of the open memlog file, empty when none.
    const std::string& file_path() const { return file_path_; }

private:
    friend void commit_record(uint32_t level, const char* data, uint32_t length);

    mem_log_file();
    // Takes the record's byte range and copies it there; any thread, inside
    // the ring gate.
    int write_ring(const char* data, uint32_t n);
    // The ring offset of a count of bytes written since the ring was empty.
    uint32_t offset_of(uint64_t written) const;
    // Writes with the whole ring held (file modes).
    int write_exclusive(const char* data, uint32_t length);
    int open_file();
    int keep_tail_locked(uint32_t n);

    struct file_closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    std::unique_ptr<char[]> ring_;
    uint32_t size_ = ring_size;
    uint32_t reserved_ = reserved_size;
    // Bytes handed out since the ring was last empty: the position and the
    // wrapped flag follow from it. On a cache line of its own, as every
    // statement of every thread adds to it.
    alignas(64) std::atomic<uint64_t> written_{0};
    char pad_[64 - sizeof(std::atomic<uint64_t>)] = {};
    std::unique_ptr<std::FILE, file_closer> file_;
    std::string file_path_;
};

// The log folder: the application-data folder followed by
// "/KTXMeetings/logs/". 2 without a buffer, 3 when it does not fit (size
// counts the NUL), else 0.
int get_log_folder(char* buffer, uint32_t size);
std::string log_folder();

// Cuts a long text into INFO records of at most 1024 bytes (tag "TARN"),
// optionally between BEGIN and END banner records; each record names the
// object when one is given.
void log_long_text(const char* text, uint32_t length, bool with_banner, const void* object);

// Writes a line formed by another outlet as one record of `tag` (nothing
// when the level is above the threshold). Any thread; as a statement.
void log_text(uint32_t level, const char* tag, const char* text, uint32_t length);

// ---- values of a statement

template <class T>
struct log_kv_t {
    const char* name;
    const T& value;
};
// ", name = value"
template <class T>
log_kv_t<T> kv(const char* name, const T& value) {
    return {name, value};
}
template <class T>
text_stream_t& operator<<(text_stream_t& s, const log_kv_t<T>& p) {
    return s << ", " << p.name << " = " << p.value;
}

struct log_this_t {
    const void* object;
};
// ", this = 0x..."
inline log_this_t log_this(const void* object) { return {object}; }
inline text_stream_t& operator<<(text_stream_t& s, const log_this_t& t) { return s << ", this = " << t.object; }

// Personal data or a secret: the record carries "PII_INFO" in its place.
struct pii_t {};
template <class T>
pii_t pii(const T&) {
    return {};
}
inline text_stream_t& operator<<(text_stream_t& s, const pii_t&) { return s << "PII_INFO"; }

// Ends a record with "\n"; when the buffer is full the last character gives
// way, so that every record stays one line.
void end_record(text_stream_t& s);

// Writes a finished record into the given sink.
void write_record(mem_log_file* sink, uint32_t level, const text_stream_t& s);

// Hands a finished record to the memory log, building the sink on first use;
// dropped after teardown. Any thread; takes no lock while the sink lives.
void commit_record(uint32_t level, const char* data, uint32_t length);

// A record buffer of the calling thread (log_record_size bytes). Statements
// issued while a record is being built on the same thread (a value whose
// text logs) take the next one; beyond the thread's few buffers a heap block
// stands in. Null only when that block cannot be had.
class log_record_buffer_t {
public:
    log_record_buffer_t();
    ~log_record_buffer_t();
    log_record_buffer_t(const log_record_buffer_t&) = delete;
    log_record_buffer_t& operator=(const log_record_buffer_t&) = delete;
    char* data() const { return data_; }

private:
    char* data_;
    bool on_heap_;
};

// One statement's record: the thread's buffer with the header written.
class log_record_t {
public:
    log_record_t(uint32_t level, const char* tag);
    log_record_t(const log_record_t&) = delete;
    log_record_t& operator=(const log_record_t&) = delete;
    text_stream_t& stream() { return stream_; }
    // Ends the record with "\n" and hands it to the memory log, and to the
    // output a user switched on (log_output.h).
    void commit();

private:
    uint32_t level_;
    const char* tag_;
    log_record_buffer_t buffer_;
    log_stream_t stream_;
};

}  // namespace kpl

// A statement with an explicit level and tag.
#define KPL_LOG_TAGGED(level, tag, ...)                                                               \
    do {                                                                                              \
        const uint32_t kpl_log_level_ = (level);                                                      \
        if (::kpl::log_enabled(kpl_log_level_)) {                                                     \
            ::kpl::log_record_t kpl_log_rec_(kpl_log_level_, (tag));                                  \
            kpl_log_rec_.stream() << __VA_ARGS__;                                                     \
            kpl_log_rec_.commit();                                                                    \
        }                                                                                             \
    } while (0)

// Statements of the base runtime and the transport library (tag "TARN").
#define KPL_LOG(level, ...) KPL_LOG_TAGGED(level, ::kpl::tarn_tag, __VA_ARGS__)
#define KPL_LOG_ERROR(...) KPL_LOG(::kpl::log_error, __VA_ARGS__)
#define KPL_LOG_WARNING(...) KPL_LOG(::kpl::log_warning, __VA_ARGS__)
#define KPL_LOG_INFO(...) KPL_LOG(::kpl::log_info, __VA_ARGS__)
#define KPL_LOG_DEBUG(...) KPL_LOG(::kpl::log_debug, __VA_ARGS__)
// A statement of a log module (its tag from the module table).
// A statement of a category (log_category) at DEBUG.
#define KPL_LOG_DEBUG_IN(category, ...) KPL_LOG_TAGGED(::kpl::log_debug, (category), __VA_ARGS__)
#define KPL_LOG_MODULE(module, level, ...) KPL_LOG_TAGGED(level, ::kpl::log_module_tag(module), __VA_ARGS__)
