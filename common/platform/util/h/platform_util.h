// Platform utilities of the base runtime: the millisecond tick and the cached
// clocks, wall-clock and calendar time, the ordered tear-down list of
// process-wide singletons, CRC-32 and CRC-16, event handles and small string
// helpers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/h/lock.h"

namespace compat {
class event;
}

namespace kpl {

// ---------------------------------------------------------------- time ----

// A calendar time; the same layout holds local and UTC times.
struct local_time_t {
    uint16_t year = 0;
    uint16_t month = 0;  // 1-12
    uint16_t day = 0;    // 1-31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t millisecond = 0;
    uint16_t weekday = 0;  // 0 Sunday
};

// The 32-bit millisecond tick of the process clock; never runs backwards and
// ignores absurd forward jumps. Compare ticks modulo 2^32: int32_t(a - b).
uint32_t get_ticks();
// The same reading with all 64 bits.
uint64_t get_ticks64();

// Cached clocks, written only by the shared timer thread and read by everyone
// without a lock. Valid while the timer thread runs.
extern std::atomic<uint32_t> cached_ticks;
extern std::atomic<uint64_t> cached_utc_ms;
extern std::atomic<bool> cached_ticks_valid;
extern std::atomic<bool> cached_utc_ms_valid;

// Publishes, refreshes and withdraws the cached clocks (the timer thread).
void publish_cached_clocks();
void refresh_cached_clocks();
void withdraw_cached_clocks();

// The current tick as every age, time-out and elapsed time reads it: the
// cached tick when valid, else get_ticks().
uint32_t current_ticks();
// The current tick at the scheduler's resolution (a few ms, like the cached
// tick): the cached tick when valid, else the coarse process clock. Exact on
// an installed test clock. For message ages, read twice per message.
uint32_t coarse_ticks();
// Milliseconds from `since` to the current tick, modulo 2^32.
inline uint32_t ticks_since(uint32_t since) { return current_ticks() - since; }

// Microseconds and milliseconds since 1970-01-01 00:00 UTC.
uint64_t get_utc_us();
uint64_t get_utc_ms();  // the cached wall time when valid

// Local and UTC calendar time. Without `precise` the millisecond field is 0.
void get_local_time(local_time_t& out, bool precise);
void get_gmt_time(local_time_t& out, bool precise);

// Calendar arithmetic.
int days_in_month(int year, int month);
int weekday(const local_time_t& t);  // 0 Sunday
// Adds ms milliseconds, carrying up to years.
void add_ms(local_time_t& t, uint64_t ms);
void add_ms(const local_time_t& in, uint64_t ms, local_time_t& out);

struct timeval32_t {
    int32_t sec = 0;
    int32_t usec = 0;
};
// a - b: the seconds difference in the low 32 bits, the microseconds
// difference (borrowing one second when negative) in the high 32 bits.
uint64_t timeval_diff(const timeval32_t& a, const timeval32_t& b);

// ----------------------------------------------------------- singletons ---

// The tear-down list of process-wide singletons, newest first.
class singleton_life_t : public safe_obj<singleton_life_t, thread_mutex_recursive> {
public:
    using teardown_fn = void (*)();

    static singleton_life_t& instance();

    // Inserts fn at the front unless already registered.
    void add(teardown_fn fn);
    // Unlinks the first entry with fn.
    void remove(teardown_fn fn);
    // Calls the first entry's function until the list is empty, then clears
    // it. Each tear-down function removes itself first.
    void run_all();
    size_t count();

private:
    std::vector<teardown_fn> list_;  // newest first
};

// A process-wide singleton created lazily under its own lock; its tear-down
// is registered with singleton_life_t, and after tear-down instance()
// answers null for good (unless allow_again()).
template <class T>
class lazy_singleton_t {
public:
    static T* instance() {
        if (T* p = ptr_.load(std::memory_order_acquire)) return p;
        T* p = nullptr;
        bool made = false;
        {
            std::lock_guard<thread_mutex_recursive> g(lock());
            p = ptr_.load(std::memory_order_acquire);
            if (!p && !torn_down_.load(std::memory_order_acquire)) {
                p = new T();
                ptr_.store(p, std::memory_order_release);
                made = true;
            }
        }
        // Registered outside the singleton's lock: the tear-down list calls
        // tear-downs under its own lock, which then take the singleton's.
        if (made) singleton_life_t::instance().add(&teardown);
        return p;
    }
    static bool exists() { return ptr_.load(std::memory_order_acquire) != nullptr; }
    static bool torn_down() { return torn_down_.load(std::memory_order_acquire); }

    // Deletes the instance and marks it torn down.
    static void teardown() {
        singleton_life_t::instance().remove(&teardown);
        std::lock_guard<thread_mutex_recursive> g(lock());
        delete ptr_.exchange(nullptr, std::memory_order_acq_rel);
        torn_down_.store(true, std::memory_order_release);
    }
    // Deletes the instance without the mark; the next instance() makes a new one.
    static void destroy() {
        singleton_life_t::instance().remove(&teardown);
        std::lock_guard<thread_mutex_recursive> g(lock());
        delete ptr_.exchange(nullptr, std::memory_order_acq_rel);
    }
    static void allow_again() { torn_down_.store(false, std::memory_order_release); }

private:
    static thread_mutex_recursive& lock() {
        static thread_mutex_recursive l;
        return l;
    }
    static inline std::atomic<T*> ptr_{nullptr};
    static inline std::atomic<bool> torn_down_{false};
};

// ------------------------------------------------------------ checksums ---

// Reflected CRC-32 (IEEE 802.3, polynomial 0xEDB88320) without initial or
// final inversion; the state is updated in place and returned.
uint32_t crc32_update(uint32_t& state, const void* bytes, size_t len);
// Reflected CRC-16 with polynomial 0xA001 (the ARC and MODBUS family); the
// caller chooses the initial value (0 for ARC, 0xFFFF for MODBUS).
uint16_t crc16_update(uint16_t& state, const void* bytes, size_t len);

// --------------------------------------------------------------- events ---

// The base runtime's code for the result of a compat wait on one object:
// 0 signalled, 16 time-out, 26 abandoned, 999 failure.
int wait_code(uint32_t compat_wait_result);

// Owns one event (auto-reset); results are the base runtime's codes.
class handle_holder_t : public no_copy {
public:
    handle_holder_t();
    ~handle_holder_t();

    // An unnamed auto-reset event, signalled when initial_state is true.
    int create_event(bool initial_state);
    bool has_handle() const { return static_cast<bool>(event_); }
    compat::event* handle() const { return event_.get(); }
    void close();

    // 0 signalled, 16 time-out, 26 abandoned, 999 no handle or failure.
    // 0xFFFFFFFF waits without limit.
    int wait(uint32_t ms);
    int set_event();
    int pulse_event();
    int reset_event();

private:
    std::unique_ptr<compat::event> event_;
};

// ---------------------------------------------------------------- files ---

// The loggers' file calls. Writes the block and flushes the stream: the
// number of blocks written, 1, or 0 when the write fell short (or no stream
// or data was given).
size_t write_block_flush(std::FILE* stream, const void* data, size_t length);
// Closes a stream; null is ignored.
void close_file(std::FILE* stream);
// The system's last error code of the calling thread (errno).
int last_system_error();

// -------------------------------------------------------------- strings ---

std::string str_trim(const std::string& s);
std::string str_trim_left(const std::string& s);
std::string str_trim_right(const std::string& s);

// 2 for a null source; else converts (current locale) into a zero-filled array
// of the measured length + 1, stores the converted count and answers 0
// (999 when the text cannot be converted).
int wcs_to_mbs(const wchar_t* src, std::unique_ptr<char[]>& out_array, size_t& out_count);
int mbs_to_wcs(const char* src, std::unique_ptr<wchar_t[]>& out_array, size_t& out_count);

}  // namespace kpl
