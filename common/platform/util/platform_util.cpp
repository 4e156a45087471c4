// The millisecond tick, the cached clocks, wall-clock time and the singleton
// tear-down list.
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/result.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/kernel/event.h"
#include "compat/time/local_time.h"

namespace kpl {

namespace {

// The guard of the tick: the last reading handed out, kept per clock source
// (compat::clock_generation), so that a test clock that ran ahead does not
// hold the tick still once the system clock is back.
struct tick_guard_t {
    explicit tick_guard_t(uint64_t g) : generation(g) {}
    const uint64_t generation;
    std::atomic<uint64_t> last_tick{0};
};

// Readers take the current guard without the lock; the lock is needed only to put a new guard in
// place.
struct perf_clock_t {
    std::atomic<tick_guard_t*> current{nullptr};
    std::mutex lock;
    // Guards of earlier sources stay until the record goes: a reader may
    // still hold one.
    std::vector<std::unique_ptr<tick_guard_t>> guards;

    // The guard of source `generation`; null when a later source has one
    // already (the caller's reading is then not recorded anywhere).
    tick_guard_t* guard_for(uint64_t generation) {
        std::lock_guard<std::mutex> g(lock);
        // Looked up again under the lock, since another thread may have installed the guard while
        // this one waited.
        tick_guard_t* cur = current.load(std::memory_order_acquire);
        if (cur && cur->generation >= generation) return cur->generation == generation ? cur : nullptr;
        guards.push_back(std::make_unique<tick_guard_t>(generation));
        // Stored only after the vector owns the guard; the release pairs with the acquire load of
        // the readers, so they see it fully built.
        current.store(guards.back().get(), std::memory_order_release);
        return guards.back().get();
    }
};

// Forward jumps larger than this are ignored as absurd.
constexpr uint64_t max_tick_jump_ms = 604800000000ull;

}  // namespace

// Millisecond tick that does not run backwards while the clock source stays the same. The reading
// is checked against the last one handed out and recorded if it is larger.
uint64_t get_ticks64() {
    perf_clock_t* rec = lazy_singleton_t<perf_clock_t>::instance();
    // Read before the clock: if the source changes in between, a new reading lands in the old
    // guard, instead of an old reading landing in the new guard and holding it.
    const uint64_t generation = compat::clock_generation();
    const uint64_t now = compat::monotonic_ms();
    if (!rec) return now;
    tick_guard_t* guard = rec->current.load(std::memory_order_acquire);
    if (!guard || guard->generation != generation) guard = rec->guard_for(generation);
    if (!guard) return now;
    const uint64_t last = guard->last_tick.load(std::memory_order_acquire);
    // Zero means nothing is recorded yet, so the first reading is accepted whatever its size.
    // Later a step back or an absurd jump repeats the last tick.
    if (last != 0 && (now < last || now - last > max_tick_jump_ms)) return last;
    // Concurrent callers may both store their readings; keep the larger.
    uint64_t seen = last;
    // A failed exchange reloads seen. With now at 105 and another thread storing 107, seen becomes
    // 107, the loop ends and 107 is returned. After a successful exchange seen still holds the
    // older value, hence the max below.
    while (seen < now && !guard->last_tick.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) {
    }
    return std::max(seen, now);
}

// Keeps the low 32 bits, so the value wraps to 0 after about 49.7 days; compare such ticks by
// unsigned difference.
uint32_t get_ticks() { return static_cast<uint32_t>(get_ticks64()); }

std::atomic<uint32_t> cached_ticks{0};
std::atomic<uint64_t> cached_utc_ms{0};
// The readers look at these flags first and use a cached value only while its flag is set.
std::atomic<bool> cached_ticks_valid{false};
std::atomic<bool> cached_utc_ms_valid{false};

// Updates the values but leaves the flags alone, so before publish_cached_clocks the readers still
// go to the clock. Once published, the cached time stands still between calls of this function.
void refresh_cached_clocks() {
    cached_ticks.store(get_ticks(), std::memory_order_release);
    cached_utc_ms.store(get_utc_us() / 1000, std::memory_order_release);
}

void publish_cached_clocks() {
    // The values must be stored before the flags are raised, or a reader could see a raised flag
    // and return the initial 0.
    refresh_cached_clocks();
    cached_ticks_valid.store(true, std::memory_order_release);
    cached_utc_ms_valid.store(true, std::memory_order_release);
}

// The values stay in place; a reader that saw the flag just before may still return the cached
// one.
void withdraw_cached_clocks() {
    cached_ticks_valid.store(false, std::memory_order_release);
    cached_utc_ms_valid.store(false, std::memory_order_release);
}

uint32_t current_ticks() {
    if (cached_ticks_valid.load(std::memory_order_acquire))
        return cached_ticks.load(std::memory_order_acquire);
    return get_ticks();
}

// Differs from current_ticks only without a cache: it then reads the coarse clock directly and
// bypasses the guard of get_ticks64.
uint32_t coarse_ticks() {
    if (cached_ticks_valid.load(std::memory_order_acquire)) return cached_ticks.load(std::memory_order_acquire);
    return static_cast<uint32_t>(compat::coarse_monotonic_ms());
}

uint64_t get_utc_us() {
    const int64_t us = compat::wall_time_us();
    // A negative reading becomes 0; the cast alone would turn it into a huge unsigned time.
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

uint64_t get_utc_ms() {
    if (cached_utc_ms_valid.load(std::memory_order_acquire))
        return cached_utc_ms.load(std::memory_order_acquire);
    return get_utc_us() / 1000;
}

namespace {

void from_calendar(const compat::calendar_time& c, local_time_t& out) {
    out.year = c.year;
    out.month = c.month;
    out.day = c.day;
    out.hour = c.hour;
    out.minute = c.minute;
    out.second = c.second;
    out.millisecond = c.millisecond;
    out.weekday = c.weekday;
}

}  // namespace

void get_local_time(local_time_t& out, bool precise) { from_calendar(compat::local_time(precise), out); }
void get_gmt_time(local_time_t& out, bool precise) { from_calendar(compat::utc_time(precise), out); }

// -------------------------------------------------------- handle_holder_t

handle_holder_t::handle_holder_t() = default;
handle_holder_t::~handle_holder_t() = default;

int wait_code(uint32_t compat_wait_result) {
    switch (compat_wait_result) {
    case compat::wait_object_0:
        return 0;
    case compat::wait_timeout:
        return rc::timed_out;
    case compat::wait_abandoned_0:
        return rc::abandoned;
    default:
        return rc::system_failed;
    }
}

// The new event is built and checked before it replaces the old one, so on failure the holder
// keeps the event it had.
int handle_holder_t::create_event(bool initial_state) {
    auto ev = std::make_unique<compat::event>(compat::reset_mode::automatic, initial_state);
    if (!ev->valid()) return rc::system_failed;
    event_ = std::move(ev);
    return 0;
}

void handle_holder_t::close() { event_.reset(); }

int handle_holder_t::wait(uint32_t ms) {
    if (!event_) return rc::system_failed;
    return wait_code(compat::wait_one(*event_, ms));
}

// In these three calls 999 stands both for a holder without an event and for an operation that
// failed.
int handle_holder_t::set_event() { return event_ && event_->set() ? 0 : 999; }
int handle_holder_t::pulse_event() { return event_ && event_->pulse() ? 0 : 999; }
int handle_holder_t::reset_event() { return event_ && event_->reset() ? 0 : 999; }

// ------------------------------------------------------- singleton_life_t

singleton_life_t& singleton_life_t::instance() {
    static singleton_life_t life;
    return life;
}

// New entries go to the front, so teardown runs in the reverse order of registration. Adding a
// function again changes nothing, not even its place.
void singleton_life_t::add(teardown_fn fn) {
    auto_lock_t g(this);
    if (std::find(list_.begin(), list_.end(), fn) != list_.end()) return;
    list_.insert(list_.begin(), fn);
}

void singleton_life_t::remove(teardown_fn fn) {
    auto_lock_t g(this);
    auto it = std::find(list_.begin(), list_.end(), fn);
    if (it != list_.end()) list_.erase(it);
}

// The lock is held while each function runs, so a function that calls add or remove takes it again
// on the same thread. The front is read afresh in each round because such calls change the list.
void singleton_life_t::run_all() {
    auto_lock_t g(this);
    while (!list_.empty()) {
        teardown_fn fn = list_.front();
        fn();
        // A function that failed to remove itself must not run forever.
        if (!list_.empty() && list_.front() == fn) list_.erase(list_.begin());
    }
    list_.clear();
}

size_t singleton_life_t::count() {
    auto_lock_t g(this);
    return list_.size();
}

// --------------------------------------------------------------- strings

namespace {
// std::isspace is undefined for negative values other than EOF, so a char above 0x7F has to go
// through unsigned char.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

std::string str_trim_left(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    return s.substr(i);
}

std::string str_trim_right(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && is_space(s[n - 1])) --n;
    return s.substr(0, n);
}

std::string str_trim(const std::string& s) { return str_trim_right(str_trim_left(s)); }

size_t write_block_flush(std::FILE* stream, const void* data, size_t length) {
    if (!stream || !data || length == 0) return 0;
    // The data is written as one item of the full length, so the result is 1 for a complete block
    // and 0 otherwise, not a number of bytes.
    const size_t blocks = std::fwrite(data, length, 1, stream);
    // A flush that fails leaves the block unwritten for good.
    if (std::fflush(stream) != 0) return 0;
    return blocks;
}

void close_file(std::FILE* stream) {
    if (stream) std::fclose(stream);
}

// Any later library call may change errno, so ask right after the call that failed.
int last_system_error() { return errno; }

int wcs_to_mbs(const wchar_t* src, std::unique_ptr<char[]>& out_array, size_t& out_count) {
    if (!src) return rc::bad_argument;
    // The first pass only measures, without the terminator, and fails on a character the current
    // locale cannot express; the outputs are then untouched. For "abc" n is 3, four chars are
    // allocated and out_count becomes 3.
    const size_t n = std::wcstombs(nullptr, src, 0);
    if (n == static_cast<size_t>(-1)) return rc::system_failed;
    out_array = std::make_unique<char[]>(n + 1);
    out_count = std::wcstombs(out_array.get(), src, n + 1);
    return 0;
}

int mbs_to_wcs(const char* src, std::unique_ptr<wchar_t[]>& out_array, size_t& out_count) {
    if (!src) return rc::bad_argument;
    // Same two passes as wcs_to_mbs; the count is in wide characters, again without the
    // terminator.
    const size_t n = std::mbstowcs(nullptr, src, 0);
    if (n == static_cast<size_t>(-1)) return rc::system_failed;
    out_array = std::make_unique<wchar_t[]>(n + 1);
    out_count = std::mbstowcs(out_array.get(), src, n + 1);
    return 0;
}

}  // namespace kpl
