#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_output.h"
#include "common/platform/util/h/result.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/sys_info.h"
#include "compat/paths/paths.h"

namespace kpl {

namespace {

// Process-wide state of the memory log. It lives in static storage that is
// never destroyed, so statements issued while the process exits still find a
// valid lock.
//
// The ring gate. Statements enter a counter on a cache line of its own
// instead of a lock every thread writes. Whoever changes the sink or reads the
// whole ring holds the log lock, raises the flag and waits until every counter
// is empty, so no copy is in flight; a statement that finds the flag raised
// steps back and waits for the log lock.
//
// A thread takes a slot of its own while one is free and gives it back when
// it ends: only it writes that counter, so leaving is a plain release store,
// which does not wait for the record's bytes to reach the shared ring (a
// locked decrement there stalled every statement on the ring's cache lines).
// Threads beyond the slots share the last one and count with atomic adds.
class ring_gate_t {
public:
    struct alignas(64) slot_t {
        std::atomic<uint32_t> inside{0};
        std::atomic<bool> taken{false};  // owned by one thread
    };

    slot_t& my_slot() {
        struct owner_t {
            slot_t* slot = nullptr;
            bool ended = false;
            ~owner_t() {
                ended = true;
                if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
                slot = nullptr;
            }
        };
        thread_local owner_t owner;
        if (owner.slot != nullptr) return *owner.slot;
        if (!owner.ended)
            for (uint32_t i = 0; i + 1 < slot_count; ++i) {
                bool expected = false;
                if (!slots_[i].taken.load(std::memory_order_relaxed) &&
                    slots_[i].taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
                    return *(owner.slot = &slots_[i]);
            }
        return slots_[slot_count - 1];
    }
    // True when inside; false when the ring is held (nothing entered).
    bool try_enter(slot_t& slot) {
        if (is_shared(slot)) {
            slot.inside.fetch_add(1, std::memory_order_seq_cst);
        } else {
            slot.inside.store(1, std::memory_order_seq_cst);
        }
        if (!held_.load(std::memory_order_seq_cst)) return true;
        leave(slot);
        return false;
    }
    void leave(slot_t& slot) {
        if (is_shared(slot)) {
            slot.inside.fetch_sub(1, std::memory_order_release);
        } else {
            slot.inside.store(0, std::memory_order_release);
        }
    }
    // The caller holds the log lock.
    void hold() {
        held_.store(true, std::memory_order_seq_cst);
        for (slot_t& slot : slots_)
            while (slot.inside.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
    void release() { held_.store(false, std::memory_order_release); }

private:
    static constexpr uint32_t slot_count = 64;
    bool is_shared(const slot_t& slot) const { return &slot == &slots_[slot_count - 1]; }
    slot_t slots_[slot_count];
    std::atomic<bool> held_{false};
};

// Lock order: the log lock, then the ring gate.
struct log_state_t {
    thread_mutex_recursive lock;
    bool lock_on = true;
    ring_gate_t gate;
    std::atomic<mem_log_file*> sink{nullptr};
    std::atomic<bool> torn_down{false};
    std::atomic<uint32_t> mode{0};
    uint32_t files_opened = 0;
};

log_state_t& state() {
    alignas(log_state_t) static unsigned char storage[sizeof(log_state_t)];
    static log_state_t* s = new (storage) log_state_t();
    return *s;
}

// Created during static initialisation.
[[maybe_unused]] const log_state_t& state_at_start = state();

const char* const level_names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "FUNC"};

const char* const module_tags[] = {
    "App",      "Video",    "Audio", "ScreenShare", "UI",      "Common", "WebService", "Annotation",
    "SipPhone", "TP",       "UTIL",  "KQRHost",     "KQRShare", "ORRERY", "MQV",        "Wren",
    "RVC",      "PXB",      "KVCoder", "QoS",       "Troubleshoot", "Vantor", "Ringlet",
};

// Set while this thread holds the ring gate exclusively, so that a statement
// it issues then (from a dump's writer, say) writes directly instead of
// waiting on itself.
thread_local bool tl_holds_ring = false;

class exclusive_ring_t {
public:
    exclusive_ring_t() : was_held_(tl_holds_ring) {
        if (!was_held_) state().gate.hold();
        tl_holds_ring = true;
    }
    ~exclusive_ring_t() {
        tl_holds_ring = was_held_;
        if (!was_held_) state().gate.release();
    }
    exclusive_ring_t(const exclusive_ring_t&) = delete;
    exclusive_ring_t& operator=(const exclusive_ring_t&) = delete;

private:
    bool was_held_;
};

const char reserved_begin[] = "\n\n===============Reserved section begin===============\n\n";
const char reserved_end[] = "\n\n===============Reserved section end=================\n\n";

}  // namespace

const char* log_level_text(uint32_t level) { return level < 6 ? level_names[level] : nullptr; }

const char* log_module_tag(uint32_t module) {
    return module < sizeof module_tags / sizeof module_tags[0] ? module_tags[module] : tarn_tag;
}

void log_lock_enter() {
    log_state_t& s = state();
    if (s.lock_on) s.lock.enter();
}

void log_lock_leave() {
    log_state_t& s = state();
    if (s.lock_on) s.lock.leave();
}

// ------------------------------------------------------------ the sink ---

mem_log_file::mem_log_file() : ring_(std::make_unique_for_overwrite<char[]>(ring_size)) {
    if (reserved_ >= size_) reserved_ = size_ / 4;
}

mem_log_file::~mem_log_file() = default;

mem_log_file* mem_log_file::instance() {
    log_state_t& s = state();
    if (mem_log_file* sink = s.sink.load(std::memory_order_acquire)) return sink;
    log_lock_guard_t g;
    if (s.torn_down.load(std::memory_order_relaxed)) return nullptr;
    mem_log_file* sink = s.sink.load(std::memory_order_relaxed);
    if (sink == nullptr) {
        sink = new (std::nothrow) mem_log_file();
        if (sink != nullptr && s.mode.load(std::memory_order_relaxed) != 0) sink->open_file();
        s.sink.store(sink, std::memory_order_release);
    }
    return sink;
}

void mem_log_file::teardown() {
    log_lock_guard_t g;
    log_state_t& s = state();
    mem_log_file* sink = nullptr;
    {
        exclusive_ring_t ring;
        sink = s.sink.load(std::memory_order_relaxed);
        if (sink == nullptr) return;
        s.torn_down.store(true, std::memory_order_relaxed);
        s.sink.store(nullptr, std::memory_order_release);
    }
    // No statement holds the sink any more: each loads it inside the gate.
    delete sink;
}

void mem_log_file::allow_again(bool teardown_first) {
    log_lock_guard_t g;
    if (teardown_first) teardown();
    state().torn_down.store(false, std::memory_order_relaxed);
}

int mem_log_file::set_mode(mem_log_file* sink, uint32_t mode) {
    if (mode > 2) return rc::bad_argument;
    log_lock_guard_t g;
    exclusive_ring_t ring;
    log_state_t& s = state();
    if (mode != s.mode.load(std::memory_order_relaxed)) {
        if (sink != nullptr) {
            if (mode == 0)
                sink->file_.reset(), sink->file_path_.clear();
            else if (!sink->file_)
                sink->open_file();
        }
        s.mode.store(mode, std::memory_order_relaxed);
    }
    return 0;
}

int mem_log_file::write(uint32_t, uint32_t, const char* data, uint32_t length) {
    log_state_t& s = state();
    if (!tl_holds_ring) {
        ring_gate_t::slot_t& slot = s.gate.my_slot();
        while (!s.gate.try_enter(slot)) {
            log_lock_guard_t wait_for_holder;  // the holder keeps the log lock until it is done
        }
        if (s.mode.load(std::memory_order_relaxed) == 0) {
            write_ring(data, length);
            s.gate.leave(slot);
            return 0;
        }
        s.gate.leave(slot);
    }
    return write_exclusive(data, length);
}

int mem_log_file::write_exclusive(const char* data, uint32_t length) {
    log_lock_guard_t g;
    exclusive_ring_t ring;
    uint32_t mode = state().mode.load(std::memory_order_relaxed);
    if (mode != 1) write_ring(data, length);
    if (mode != 0 && file_) {
        write_block_flush(file_.get(), data, length);
    }
    return 0;
}

uint32_t mem_log_file::offset_of(uint64_t written) const {
    if (written < size_) return static_cast<uint32_t>(written);
    // From the end of the ring the position runs round the circular part.
    return reserved_ + static_cast<uint32_t>((written - size_) % (size_ - reserved_));
}

uint32_t mem_log_file::position() const { return offset_of(written_.load(std::memory_order_acquire)); }

int mem_log_file::write_ring(const char* data, uint32_t n) {
    if (!ring_) return rc::not_available;
    // The record's own range; the bytes of [reserved, size) are reused once
    // the count passes the end.
    uint64_t at = written_.fetch_add(n, std::memory_order_acq_rel);
    while (n > 0) {
        const uint32_t offset = at < size_ ? static_cast<uint32_t>(at) : offset_of(at);
        const uint32_t k = std::min(n, size_ - offset);
        std::memcpy(ring_.get() + offset, data, k);
        at += k;
        data += k;
        n -= k;
    }
    return 0;
}

int mem_log_file::open_file() {
    if (file_) return rc::already_present;
    std::string folder = log_folder();
    if (!is_directory(folder.c_str())) create_folders(folder.c_str());
    local_time_t t;
    get_local_time(t, false);
    char path[1024];
    int n = std::snprintf(path, sizeof path, "%starn_ts_memlog_%4hu%02hu%02hu%02hu%02hu%02hu_%u_%u.log",
                          folder.c_str(), t.year, t.month, t.day, t.hour, t.minute, t.second,
                          get_process_id(), state().files_opened);
    ++state().files_opened;
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return rc::system_failed;
    file_.reset(std::fopen(path, "w+"));
    if (!file_) return rc::system_failed;
    file_path_ = path;
    return 0;
}

int mem_log_file::dump(mem_log_file* sink, void* context, writer_fn writer) {
    if (writer == nullptr) return rc::bad_argument;
    log_lock_guard_t g;
    exclusive_ring_t ring;
    if (sink == nullptr || !sink->ring_) return rc::not_available;
    const char* r = sink->ring_.get();
    const uint32_t position = sink->position();
    if (!sink->wrapped()) {
        writer(context, r, position);
        return 0;
    }
    writer(context, reserved_begin, sizeof reserved_begin - 1);
    writer(context, r, sink->reserved_);
    writer(context, reserved_end, sizeof reserved_end - 1);
    writer(context, r + position, sink->size_ - position);
    writer(context, r + sink->reserved_, position - sink->reserved_);
    return 0;
}

int mem_log_file::keep_tail(uint32_t n) {
    log_lock_guard_t g;
    exclusive_ring_t ring;
    mem_log_file* sink = state().sink.load(std::memory_order_relaxed);
    if (sink == nullptr) return rc::not_available;
    return sink->keep_tail_locked(n);
}

int mem_log_file::keep_tail_locked(uint32_t n) {
    if (!ring_) return rc::not_available;
    if (n >= size_) return rc::bad_argument;
    char* r = ring_.get();
    const uint32_t position = this->position();
    if (wrapped()) {
        if (n > size_ - reserved_) return rc::bad_argument;
        auto tail = std::make_unique_for_overwrite<char[]>(n > 0 ? n : 1);
        uint32_t circular = position - reserved_;
        if (circular < n) {
            uint32_t older = n - circular;  // from the end of the ring
            std::memcpy(tail.get(), r + size_ - older, older);
            std::memcpy(tail.get() + older, r + reserved_, circular);
        } else {
            std::memcpy(tail.get(), r + position - n, n);
        }
        std::memcpy(r, tail.get(), n);
    } else {
        if (n >= position) return rc::bad_argument;
        if (n > 0) std::memmove(r, r + position - n, n);
    }
    std::memset(r + n, 0, size_ - n);
    written_.store(n, std::memory_order_release);
    return 0;
}

// ---------------------------------------------------------- statements ---

void end_record(text_stream_t& s) {
    if (s.space() > 0) {
        s << "\n";
        return;
    }
    if (s.capacity() == 0) return;
    // Full: the last character gives way to the newline.
    char* last = const_cast<char*>(s.text()) + s.capacity() - 1;
    *last = '\n';
}

void write_record(mem_log_file* sink, uint32_t level, const text_stream_t& s) {
    if (sink != nullptr) sink->write(0, level, s.text(), s.length());
}

void commit_record(uint32_t level, const char* data, uint32_t length) {
    log_state_t& s = state();
    if (!tl_holds_ring) {
        ring_gate_t::slot_t& slot = s.gate.my_slot();
        while (!s.gate.try_enter(slot)) {
            log_lock_guard_t wait_for_holder;  // the holder keeps the log lock until it is done
        }
        mem_log_file* sink = s.sink.load(std::memory_order_acquire);
        if (sink != nullptr && s.mode.load(std::memory_order_relaxed) == 0) {
            sink->write_ring(data, length);
            s.gate.leave(slot);
            return;
        }
        s.gate.leave(slot);
    }
    // First statement of the process, a file mode, or a statement issued
    // while this thread holds the whole ring.
    if (mem_log_file* sink = mem_log_file::instance()) sink->write(0, level, data, length);
}

// ------------------------------------------------------ record buffers ---

namespace {
// Two buffers per thread cover a statement issued while another is being
// built; static storage of the thread, so it is valid from the thread's first
// instruction to its last.
constexpr uint32_t thread_record_buffers = 2;
thread_local char tl_record_buffers[thread_record_buffers][log_record_size];
thread_local uint32_t tl_records_in_use = 0;
}  // namespace

log_record_buffer_t::log_record_buffer_t() : data_(nullptr), on_heap_(false) {
    if (tl_records_in_use < thread_record_buffers) {
        data_ = tl_record_buffers[tl_records_in_use];
    } else {
        data_ = new (std::nothrow) char[log_record_size];
        on_heap_ = true;
    }
    ++tl_records_in_use;
}

log_record_buffer_t::~log_record_buffer_t() {
    --tl_records_in_use;
    if (on_heap_) delete[] data_;
}

namespace {
// A statement whose heap stand-in could not be had writes an empty record of
// one byte, which the stream keeps NUL-terminated; commit drops it.
thread_local char tl_no_record[1];
}  // namespace

log_record_t::log_record_t(uint32_t level, const char* tag)
    : level_(level),
      tag_(tag),
      buffer_(),
      stream_(buffer_.data() != nullptr ? buffer_.data() : tl_no_record,
              buffer_.data() != nullptr ? log_record_size : 1, log_level_text(level), tag) {}

void log_record_t::commit() {
    if (buffer_.data() == nullptr) return;
    end_record(stream_);
    commit_record(level_, stream_.text(), stream_.length());
    log_output_write(level_, tag_, stream_.text(), stream_.length());
}

void log_text(uint32_t level, const char* tag, const char* text, uint32_t length) {
    if (!log_enabled(level) || text == nullptr) return;
    log_record_t record(level, tag);
    record.stream() << std::string_view(text, length);
    record.commit();
}

int get_log_folder(char* buffer, uint32_t size) {
    if (buffer == nullptr) return rc::bad_argument;
    std::string f = log_folder();
    if (f.size() + 1 > size) return rc::full;
    std::memcpy(buffer, f.c_str(), f.size() + 1);
    return 0;
}

std::string log_folder() {
    char app[256];
    uint32_t len = sizeof app;
    std::string folder;
    if (get_app_data_folder(app, &len) == 0) folder = app;
    // Without an application-data folder (no HOME), the private per-user
    // runtime folder stands in rather than the root of the file system.
    if (folder.empty()) folder = compat::runtime_folder();
    folder += "/KTXMeetings/logs/";
    return folder;
}

namespace {
// ", obj = 0x..." when an object is given.
struct object_pair_t {
    const void* object;
};
text_stream_t& operator<<(text_stream_t& s, const object_pair_t& p) {
    if (p.object != nullptr) s << ", " << "obj" << " = " << p.object;
    return s;
}
}  // namespace

void log_long_text(const char* text, uint32_t length, bool with_banner, const void* object) {
    const object_pair_t obj{object};
    if (with_banner) KPL_LOG_INFO("================== BEGIN[" << length << "] ==================" << obj);
    uint32_t done = 0;
    while (text != nullptr && done < length) {
        uint32_t k = std::min<uint32_t>(1024, length - done);
        char piece[1025];
        std::memcpy(piece, text + done, k);
        piece[k] = '\0';  // the record carries the text up to its first zero byte
        KPL_LOG_INFO(static_cast<const char*>(piece) << obj);
        done += k;
    }
    if (with_banner) KPL_LOG_INFO("================== END ==================" << obj);
}

}  // namespace kpl
