/*
 * Formats trace lines into a stack buffer and hands them to the installed sink, the process log or
 * both, and reads the clocks for lap timing and local time. A trace call loads the sink once and
 * uses that pointer throughout; the mask filters only the sink, while the log has its own switch.
 * Lengths passed to the sink count the terminator, those passed to the log do not.
 */
#include "codec/util/trace.h"

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_output.h"
#include "compat/clock/clock.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace ns_util {

// Failure site of a trace call.
namespace trace_site {
enum : uint32_t {
    trace_empty_text = 42,
};
}  // namespace trace_site

namespace {
std::atomic<rvcITraceCallBack*> g_sink{nullptr};
std::atomic<int32_t> g_mask{0};
constexpr int32_t kLine = 2048;

// The process log's level of a trace level.
uint32_t LogLevelOf(int32_t level) {
    switch (level) {
        case trace_level::debug: return kpl::log_debug;
        case trace_level::warning: return kpl::log_warning;
        case trace_level::error: return kpl::log_error;
        // Info, server and unknown levels all land here.
        default: return kpl::log_info;
    }
}

// A trace line also goes to the process log when a user switched its output
// on; `length` counts the terminator.
void ForwardToLog(int32_t level, const char* line, int32_t length) {
    // A length of 1 is an empty line, which the log does not get.
    if (length > 1 && kpl::log_output_on())
        kpl::log_text(LogLevelOf(level), kpl::log_category::codec, line, static_cast<uint32_t>(length - 1));
}
}  // namespace

rvcResult rvcCNativeTrace::Trace(int32_t level, const char* text, int32_t length) {
    if (!text || length == 0) return rvcFail(trace_site::trace_empty_text, kind::bad_value);
    const char* prefix = "[Vesper][INFO] %s\n";
    switch (level) {
        case trace_level::debug: prefix = "[Vesper][DEBUG] %s\n"; break;
        case trace_level::warning: prefix = "[Vesper][WARNING] %s\n"; break;
        case trace_level::error: prefix = "[Vesper][ERROR] %s\n"; break;
        case trace_level::server: prefix = "[Vesper][SERVER] %s\n"; break;
        default: break;
    }
    // The text goes in as an argument, not as the format, so percent signs in it print as they
    // are.
    std::printf(prefix, text);
    return 0;
}

void rvcSetTraceSink(int32_t mask, rvcITraceCallBack* sink) {
    // The mask is stored before the sink is released, so a thread that acquires the new sink
    // pointer also sees a mask at least as new.
    g_mask.store(mask, std::memory_order_relaxed);
    g_sink.store(sink, std::memory_order_release);
}

void rvcClearTraceSink(rvcITraceCallBack* sink) {
    // A failed exchange overwrites its expected value with the sink actually installed, hence the
    // local copy.
    rvcITraceCallBack* expected = sink;
    g_sink.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void rvcTrace(int32_t level, const char* format, ...) {
    rvcITraceCallBack* sink = g_sink.load(std::memory_order_acquire);
    // Levels are single bits: a mask of 12 passes warning (4) and error (8) and stops info (2).
    const bool to_sink = sink && (level & g_mask.load(std::memory_order_relaxed));
    // Leaves before any formatting, so a trace call with no taker costs little.
    if (!to_sink && !kpl::log_output_on()) return;
    char line[kLine];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, kLine - 1, format, args);
    va_end(args);
    int32_t length;
    if (n < 0 || n >= kLine - 1) {
        line[kLine - 1] = '\0';
        length = kLine;
    } else {
        // "abc" gives n = 3 and length 4; the log then receives 3 characters.
        length = n + 1;
    }
    ForwardToLog(level, line, length);
    if (to_sink) sink->Trace(level, line, length);
}

void rvcTraceThis(int32_t level, const void* object, const char* format, ...) {
    rvcITraceCallBack* sink = g_sink.load(std::memory_order_acquire);
    const bool to_sink = sink && (level & g_mask.load(std::memory_order_relaxed));
    if (!to_sink && !kpl::log_output_on()) return;
    char line[kLine];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, kLine, format, args);
    va_end(args);
    int32_t pos;
    if (n < 0 || n >= kLine) {
        line[kLine - 1] = '\0';
        pos = kLine - 1;
    } else {
        pos = n;
    }
    // The suffix starts on the terminator of the message and is cut to the room left: after 2040
    // characters 8 bytes remain, so 7 characters of it fit and pos ends at 2047. A message that
    // already fills the buffer gets no suffix.
    if (pos < kLine - 1) {
        const int m = std::snprintf(line + pos, static_cast<size_t>(kLine - pos), " trace=0x%p, this=0x%p",
                                    static_cast<void*>(sink), object);
        if (m < 0 || m >= kLine - pos) {
            line[kLine - 1] = '\0';
            pos = kLine - 1;
        } else {
            pos += m;
        }
    }
    ForwardToLog(level, line, pos + 1);
    if (to_sink) sink->Trace(level, line, pos + 1);
}

uint64_t rvcTickMicroseconds() { return compat::monotonic_ms() * 1000; }

int32_t rvcCTimer::Lap3s() {
    const uint64_t now = rvcTickMicroseconds();
    const uint64_t previous = start_us_;
    // The start moves on every call, whatever the answer, so calls made every two seconds keep
    // answering 0.
    start_us_ = now;
    // The tick moves in steps of 1000 us, so a gap of 3,000,000 answers 0 and the next possible
    // one, 3,001,000, answers 1.
    return now - previous > 3'000'999 ? 1 : 0;
}

int64_t rvcCounterToMicroseconds(int64_t counter, int64_t frequency) {
    if (frequency == 0) frequency = 1;
    // The added half rounds a non-negative reading to the nearest microsecond: counter 2 at
    // frequency 3 gives 666,666.67, then 667 thousandths past that half's carry are cut, leaving
    // 666,667.
    return static_cast<int64_t>(static_cast<double>(counter) * 1'000'000.0 / static_cast<double>(frequency) + 0.5);
}

int64_t rvcCTimer::NowMicroseconds() {
    // The monotonic clock counts nanoseconds: its frequency is fixed at 1 GHz.
    constexpr int64_t kFrequency = 1'000'000'000;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return rvcCounterToMicroseconds(static_cast<int64_t>(ts.tv_sec) * kFrequency + ts.tv_nsec, kFrequency);
}

void rvcLocalTime(rvcLocalTimeRecord* out) {
    if (!out) return;
    const int64_t us = compat::wall_time_us();
    const time_t seconds = static_cast<time_t>(us / 1'000'000);
    tm local{};
    // Seconds and milliseconds come from the same reading, so they belong together: 1,234,567 us
    // gives second 1 and millisecond 234. The record holds the full year and months from 1, while
    // tm counts years from 1900 and months from 0.
    localtime_r(&seconds, &local);
    *out = {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
            static_cast<uint16_t>(local.tm_mday),        static_cast<uint16_t>(local.tm_hour),
            static_cast<uint16_t>(local.tm_min),         static_cast<uint16_t>(local.tm_sec),
            static_cast<uint16_t>((us / 1000) % 1000)};
}

}  // namespace ns_util
