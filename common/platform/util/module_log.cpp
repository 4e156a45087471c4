/*
 * Keeps a byte ring of log records for each module, in heap or named shared memory, with optional
 * rate limiting and a mirror file that takes over the content of a full ring. Calls pass through
 * one manager, which looks up the logger by module number and holds a single recursive lock for
 * the whole operation; ring and limiter have no locking of their own. A module must be created
 * before it can be written or dumped. module_record shows the full path: format, make sure a
 * logger exists, write.
 */
#include "common/platform/util/h/module_log.h"
#include "common/platform/util/h/result.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/text_stream.h"

namespace kpl {

// ------------------------------------------------------- shared memory ---

shared_memory::~shared_memory() { close(); }

// One object holds one mapping, so a second open is refused until close. An existing mapping is
// preferred, and a new one is made only when create is set and size is above zero.
int shared_memory::open(const char* name, uint32_t size, bool create) {
    if (view_ != nullptr || mapping_.is_open()) return rc::already_present;
    if (name == nullptr || *name == '\0') return rc::bad_argument;
    int rc = mapping_.open_existing(name);
    if (rc != 0 && create && size > 0) rc = mapping_.create_or_open(name, size);
    if (rc != 0) {
        mapping_.close();
        return rc::no_handle;
    }
    if (mapping_.map(0) != 0) {
        mapping_.close();
        return rc::wrong_state;
    }
    created_ = mapping_.created_new();
    name_ = name;
    view_ = static_cast<uint8_t*>(mapping_.data());
    size_ = size;
    // Only a mapping created by this call is cleared; an existing one keeps its bytes so that a
    // ring can continue in it. Requests above 100 MiB are not cleared here.
    if (created_ && size != 0 && size <= 104'857'600) std::memset(view_, 0, std::min<size_t>(size, mapping_.size()));
    return 0;
}

void shared_memory::close() {
    mapping_.close();
    view_ = nullptr;
    created_ = false;
    name_.clear();
    size_ = 0;
}

// ---------------------------------------------------------------- ring ---

mlog_file::~mlog_file() { release(); }

// For a mapping, size includes the header, so header_size + 1000 bytes give a capacity of 1000. A
// heap ring has no header and uses the full size. If the ring is already open, the call succeeds
// and ignores its arguments.
int mlog_file::open(uint32_t size, const char* name, bool create) {
    if (size <= header_size) return rc::bad_argument;
    if (is_open()) return 0;
    // Opening starts in overwriting mode, so attach_file, which changes this, has to come after
    // it.
    no_overwrite_ = false;
    if (name != nullptr) {
        if (shm_.open(name, size, create) != 0) return rc::not_available;
        // The mapping's real size decides: an existing mapping may be smaller
        // (or larger) than what was asked for.
        const uint32_t real = shm_.real_size();
        if (real <= header_size) {
            shm_.close();
            return rc::not_available;
        }
        data_ = shm_.view() + header_size;
        capacity_ = real - header_size;
        mapped_ = true;
        // Takes up the position stored in the mapping, so new records follow the ones already
        // there.
        read_header();
        return 0;
    }
    // The trailing parentheses zero the buffer, and nothrow turns an allocation failure into a
    // null pointer for the check below.
    heap_.reset(new (std::nothrow) uint8_t[size]());
    if (!heap_) return rc::not_available;
    data_ = heap_.get();
    capacity_ = size;
    position_ = 0;
    wrapped_ = false;
    return 0;
}

void mlog_file::release() {
    capacity_ = position_ = 0;
    data_ = nullptr;
    shm_.close();
    heap_.reset();
    wrapped_ = mapped_ = false;
}

// Byte 0 is the wrapped flag and bytes 1 to 4 hold the position, lowest byte first: 258 is stored
// as 2, 1, 0, 0. A heap ring has no header to update.
void mlog_file::write_header() {
    if (!mapped_) return;
    uint8_t* h = shm_.view();
    h[0] = wrapped_ ? 1 : 0;
    for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<uint8_t>(position_ >> (8 * i));
}

void mlog_file::read_header() {
    const uint8_t* h = shm_.view();
    wrapped_ = h[0] != 0;
    uint32_t pos = 0;
    for (int i = 0; i < 4; ++i) pos |= static_cast<uint32_t>(h[1 + i]) << (8 * i);
    // A stored position beyond this capacity would make write copy outside the ring, so it falls
    // back to 0.
    position_ = pos < capacity_ ? pos : 0;
}

// With capacity 100, position 90 and 25 bytes, 10 go to the end, 15 to the start, and the position
// becomes 15. A record that exactly fills the remaining room also wraps, to position 0. With
// overwriting off, such a record is refused whole, before anything is copied.
int mlog_file::write(const void* data, uint32_t n) {
    if (!is_open()) return rc::not_available;
    if (n > capacity_) return rc::bad_argument;
    const auto* src = static_cast<const uint8_t*>(data);
    uint32_t room = capacity_ - position_;
    if (n >= room) {
        if (no_overwrite_) return rc::exhausted;
        wrapped_ = true;
        std::memcpy(data_ + position_, src, room);
        position_ = 0;
        src += room;
        n -= room;
    }
    std::memcpy(data_ + position_, src, n);
    position_ += n;
    write_header();
    return 0;
}

// Keeps the newest n bytes and moves them to the start. A ring that has not wrapped needs n below
// what it holds, so keep_tail(0) on an empty one is refused.
int mlog_file::keep_tail(uint32_t n) {
    if (!is_open()) return rc::not_available;
    if (wrapped_ ? n > capacity_ : n >= position_) return rc::bad_argument;
    if (n > 0) {
        // The tail is gathered in a separate buffer because its old place can overlap its new one.
        // With capacity 100, position 15 and n 40, it is bytes 75 to 99 followed by bytes 0 to 14.
        auto tail = std::make_unique_for_overwrite<uint8_t[]>(n);
        if (position_ >= n) {
            std::memcpy(tail.get(), data_ + position_ - n, n);
        } else {
            const uint32_t older = n - position_;  // from the end of the ring
            std::memcpy(tail.get(), data_ + capacity_ - older, older);
            std::memcpy(tail.get() + older, data_, position_);
        }
        std::memcpy(data_, tail.get(), n);
    }
    std::memset(data_ + n, 0, capacity_ - n);
    wrapped_ = false;
    position_ = n;
    write_header();
    return 0;
}

int mlog_file::dump(void* context, log_writer_fn writer) const {
    if (!is_open()) return rc::not_available;
    if (writer == nullptr) return rc::bad_argument;
    const char* d = reinterpret_cast<const char*>(data_);
    if (!wrapped_) {
        if (position_ == 0) return rc::empty;
        writer(context, d, position_);
        return 0;
    }
    // After a wrap the oldest byte sits at position_, so this part goes first and the writer
    // receives the records in order, in two calls.
    writer(context, d + position_, capacity_ - position_);
    writer(context, d, position_);
    return 0;
}

// ------------------------------------------------------------- limiter ---

rate_limiter::~rate_limiter() = default;

// A capacity of -1 turns limiting off. With a threshold of 0 or less, a single whole minute
// refills a bucket completely. Known buckets are dropped, so each key starts full again.
void rate_limiter::configure(int32_t capacity, int32_t threshold) {
    capacity_ = capacity;
    buckets_.clear();
    if (capacity == -1 || threshold <= 0) {
        threshold_ = 0;
        factor_ = 0;
        full_at_ = 0;
        if (capacity != -1) capacity_ = capacity;
        return;
    }
    threshold_ = threshold;
    factor_ = 1.0 / (static_cast<double>(threshold) * threshold);
    // Whole minutes at which minutes² × factor reaches the capacity.
    const int64_t limit = int64_t{capacity} * threshold * threshold;  // capacity / factor
    // The floating-point root may be off by one, so the loops settle it exactly. For capacity 20
    // and threshold 3 the limit is 180 and the root 13, since 169 fits and 196 does not.
    int64_t root = static_cast<int64_t>(std::sqrt(static_cast<double>(limit)));
    while (root * root > limit) --root;
    while ((root + 1) * (root + 1) <= limit) ++root;
    full_at_ = static_cast<int32_t>(root);
}

// With capacity 20 and threshold 3, up to 3 minutes give nothing, 6 minutes give 36 / 9 = 4
// tokens, and 13 or more give the full 20.
int32_t rate_limiter::refill(int64_t minutes) {
    if (minutes <= threshold_) return 0;
    // minutes² × factor with factor = 1 / threshold², in whole numbers so that
    // no rounding of the factor loses a token.
    if (minutes < full_at_) return static_cast<int32_t>((minutes * minutes) / (int64_t{threshold_} * threshold_));
    return capacity_;
}

void rate_limiter::add_tokens(bucket_t& bucket, int32_t n) {
    // Leaving the time stamp alone lets short pauses add up until they pass the threshold;
    // renewing it here would keep a busy key from refilling.
    if (n <= 0) return;
    bucket.tokens = std::min<int64_t>(static_cast<int64_t>(bucket.tokens) + n, capacity_);
    bucket.last_refill_ms = get_utc_ms();
}

bool rate_limiter::take(bucket_t& bucket, int32_t n) {
    bucket.tokens -= n;
    if (bucket.tokens < 0) {
        // Refused calls leave no debt, so the next refill counts in full.
        bucket.tokens = 0;
        return false;
    }
    return true;
}

bool rate_limiter::allow(uint32_t k1, uint32_t k2) {
    if (capacity_ == -1) return true;
    // k1 fills the upper 16 bits and k2 the lower: 1 and 2 give 65538. Pairs stay distinct only
    // while both are below 65536.
    const uint32_t key = k1 * 65536u + k2;
    const uint64_t now = get_utc_ms();
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
        // A new key starts with a full bucket, from which this call already takes one token.
        it = buckets_.emplace(key, bucket_t{key, capacity_, now}).first;
    } else {
        bucket_t& b = it->second;
        // A wall clock that stepped back refills nothing.
        const int64_t minutes = now > b.last_refill_ms ? static_cast<int64_t>((now - b.last_refill_ms) / 60000) : 0;
        add_tokens(b, refill(minutes));
    }
    return take(it->second, 1);
}

// -------------------------------------------------------------- logger ---

mlog_logger::~mlog_logger() = default;

int mlog_logger::open(uint32_t, uint32_t size, const char* mapping_name, bool create, bool limited) {
    int rc = ring_.open(size, mapping_name, create);
    // The limiter is touched only to switch it off; a limited logger keeps the settings it has.
    if (rc == 0 && !limited) limiter_.configure(-1, 0);
    return rc;
}

int mlog_logger::close() {
    ring_.release();
    // Brings back 20 tokens and threshold 3, since open would not undo an earlier switch-off.
    limiter_.configure(20, 3);
    mirror_on_ = false;
    mirror_path_.clear();
    return 0;
}

int mlog_logger::keep_tail(uint32_t n) { return ring_.keep_tail(n); }

// The token is spent before the ring is tried, so a record the ring refuses still counts. Plain
// write bypasses the limiter.
int mlog_logger::write_limited(uint32_t key, const void* data, uint32_t n) {
    if (!limiter_.allow(limiter_key_, key)) return rc::exhausted;
    return write(data, n);
}

// The ring reports exhausted only when overwriting is off. The mirror then receives its content,
// the ring is emptied and the record is tried again. If the flush fails, the ring keeps its bytes
// and the caller gets exhausted.
int mlog_logger::write(const void* data, uint32_t n) {
    int rc = ring_.write(data, n);
    if (rc != rc::exhausted || !mirror_on_) return rc;
    if (flush_to_mirror() != 0) return rc::exhausted;
    ring_.keep_tail(0);
    // The ring is empty now: the record that did not fit goes in.
    return ring_.write(data, n);
}

namespace {
struct mirror_ctx {
    std::FILE* f;
    bool short_write = false;
};
void to_mirror(void* context, const char* bytes, uint32_t count) {
    auto* m = static_cast<mirror_ctx*>(context);
    m->short_write = std::fwrite(bytes, 1, count, m->f) != count;
}
}  // namespace

// Copies the ring without emptying it; write does that once this returns 0. Without a mirror there
// is nothing to do, which counts as success.
int mlog_logger::flush_to_mirror() {
    if (!mirror_on_ || !mirror_) return 0;
    std::fflush(mirror_.get());
    mirror_ctx ctx{mirror_.get()};
    ring_.dump(&ctx, &to_mirror);
    std::fflush(mirror_.get());
    return ctx.short_write ? 22 : 0;
}

// The new file is opened first, so a failure leaves an earlier mirror in place. Overwriting is
// switched off so that a full ring reports it and write can flush instead of losing old records.
void mlog_logger::attach_file(const char* path) {
    if (path == nullptr) return;
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path, "a"));
    if (!f) return;
    mirror_ = std::move(f);
    mirror_on_ = true;
    mirror_path_ = path;
    ring_.set_no_overwrite(true);
}

// Flushes what the stream has buffered; bytes still in the ring stay there, and the ring
// overwrites its oldest data again.
void mlog_logger::detach_file() {
    if (mirror_) std::fflush(mirror_.get());
    mirror_.reset();
    mirror_on_ = false;
    mirror_path_.clear();
    ring_.set_no_overwrite(false);
}

// ------------------------------------------------------------- manager ---

namespace {

struct mgr_state_t {
    thread_mutex_recursive lock;
    std::unique_ptr<mlog_mgr_impl> mgr;
    bool torn_down = false;
};

// Never destroyed, so that late users still find a valid lock.
mgr_state_t& mgr_state() {
    alignas(mgr_state_t) static unsigned char storage[sizeof(mgr_state_t)];
    static mgr_state_t* s = new (storage) mgr_state_t();
    return *s;
}
// Forces the state to be built during static initialisation instead of at the first log call.
[[maybe_unused]] const mgr_state_t& mgr_state_at_start = mgr_state();

using guard_t = std::lock_guard<thread_mutex_recursive>;

}  // namespace

mlog_mgr_impl* mlog_mgr_impl::instance() {
    mgr_state_t& s = mgr_state();
    guard_t g(s.lock);
    if (s.torn_down) return nullptr;
    if (!s.mgr) s.mgr = std::make_unique<mlog_mgr_impl>();
    return s.mgr.get();
}

// Without final, the next instance() builds a fresh manager with no modules; with it, instance()
// returns null from then on.
void mlog_mgr_impl::teardown(bool final) {
    mgr_state_t& s = mgr_state();
    guard_t g(s.lock);
    s.mgr.reset();
    if (final) s.torn_down = true;
}

mlog_mgr_impl::~mlog_mgr_impl() {
    for (auto& [module, logger] : loggers_)
        if (logger) logger->close();
}

// A logger enters the map only after its open succeeded, so a failed create can simply be
// repeated.
int mlog_mgr_impl::create(uint32_t module, uint32_t size, const char* mapping_name, bool create, bool limited) {
    guard_t g(mgr_state().lock);
    if (loggers_.count(module) != 0) return rc::already_present;
    auto logger = std::unique_ptr<mlog_logger>(new (std::nothrow) mlog_logger());
    if (!logger) return rc::not_available;
    int rc = logger->open(module, size, mapping_name, create, limited);
    if (rc != 0) return rc;
    loggers_.emplace(module, std::move(logger));
    return 0;
}

// An unknown module counts as already destroyed and returns 0.
int mlog_mgr_impl::destroy(uint32_t module, bool) {
    guard_t g(mgr_state().lock);
    auto it = loggers_.find(module);
    if (it == loggers_.end()) return 0;
    if (!it->second) {
        loggers_.erase(it);
        return 0;
    }
    int rc = it->second->close();
    if (rc == 0) loggers_.erase(it);
    return rc;
}

void mlog_mgr_impl::keep_tail(uint32_t module, uint32_t n) {
    guard_t g(mgr_state().lock);
    auto it = loggers_.find(module);
    if (it != loggers_.end() && it->second) it->second->keep_tail(n);
}

void mlog_mgr_impl::attach_file(uint32_t module, const char* path) {
    guard_t g(mgr_state().lock);
    auto it = loggers_.find(module);
    if (it != loggers_.end() && it->second) it->second->attach_file(path);
}

void mlog_mgr_impl::detach_file(uint32_t module) {
    guard_t g(mgr_state().lock);
    auto it = loggers_.find(module);
    if (it != loggers_.end() && it->second) it->second->detach_file();
}

int mlog_mgr_impl::write_limited(uint32_t module, uint32_t key, const void* data, uint32_t n) {
    guard_t g(mgr_state().lock);
    auto it = loggers_.find(module);
    if (it == loggers_.end()) return rc::not_found;
    return it->second ? it->second->write_limited(key, data, n) : 9;
}

int mlog_mgr_impl::write(uint32_t module, const void* data, uint32_t n) {
    guard_t g(mgr_state().lock);
    auto it = loggers_.find(module);
    if (it == loggers_.end()) return rc::not_found;
    return it->second ? it->second->write(data, n) : 9;
}

// The writer runs under the manager's lock, so other threads cannot log to any module until it
// returns.
int mlog_mgr_impl::dump(uint32_t module, void* context, log_writer_fn writer) {
    guard_t g(mgr_state().lock);
    auto it = loggers_.find(module);
    if (it == loggers_.end()) return rc::not_found;
    return it->second ? it->second->dump(context, writer) : 9;
}

// The lock ends with this call, so the pointer is good only until the module is destroyed or the
// manager torn down.
const mlog_logger* mlog_mgr_impl::logger(uint32_t module) {
    guard_t g(mgr_state().lock);
    auto it = loggers_.find(module);
    return it == loggers_.end() ? nullptr : it->second.get();
}

// ------------------------------------------------------ module helpers ---

const char* module_mapping_name(uint32_t module) {
    switch (module) {
    case 8:
        return "sipphone.kestrelmeet.com";
    case 11:
        return "kqrhost.kestrelmeet.com";
    case 12:
        return "kqrshare.kestrelmeet.com";
    case 21:
        return "vantor.kestrelmeet.com";
    default:
        // Null makes open_module fall back to a heap ring, private to the process.
        return nullptr;
    }
}

int open_module(uint32_t module, bool use_mapping_name, bool create) {
    mlog_mgr_impl* m = mlog_mgr_impl::instance();
    if (m == nullptr) return rc::not_available;
    const char* name = use_mapping_name ? module_mapping_name(module) : nullptr;
    return m->create(module, module_log_size, name, create, true);
}

int close_module(uint32_t module, bool flag) {
    mlog_mgr_impl* m = mlog_mgr_impl::instance();
    return m != nullptr ? m->destroy(module, flag) : 9;
}

int module_record(uint32_t type, uint32_t module, int32_t code, const char* text, const char* s1, const char* s2,
                  const char* s3, const char* s4) {
    char buf[log_record_size];
    const char* level = type == 1 ? "WARNING" : type == 2 ? "ERROR" : "INFO";
    log_stream_t s(buf, sizeof buf, level, log_module_tag(module));
    // Module 8, code 5, text "up" and s1 "x" give <<8 : 5>>{{up}}{{x}} after the stream's prefix.
    // Null strings are left out without a placeholder, so later ones move forward.
    s << "<<" << module << " : " << code << ">>";
    for (const char* t : {text, s1, s2, s3, s4})
        if (t != nullptr) s << "{{" << t << "}}";
    end_record(s);
    mlog_mgr_impl* m = mlog_mgr_impl::instance();
    if (m == nullptr) return rc::not_available;
    // Sets up a heap ring on first use; a ring opened earlier, mapped or not, stays as it is. The
    // result can be ignored because the write below reports not_found if no logger exists.
    m->create(module, module_log_size, nullptr, true, true);  // 10: open already
    return m->write(module, buf, s.length());
}

}  // namespace kpl
