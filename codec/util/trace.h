// Codec timers and the process-wide trace sink.
//
// Threads: the sink and mask are installed once, normally before codecs run,
// and read lock-free by every codec thread (the sink must be callable from
// any thread). Timers hold no shared state.
#pragma once

#include "codec/util/result.h"

#include <cstdint>

namespace ns_util {

namespace trace_level {
inline constexpr int32_t debug = 1, info = 2, warning = 4, error = 8, server = 16;
}

class rvcITraceCallBack {
public:
    virtual ~rvcITraceCallBack() = default;
    // `text` is one line without its newline; `length` counts the terminator.
    virtual rvcResult Trace(int32_t level, const char* text, int32_t length) = 0;
};

// Prints "[Vesper][INFO] <line>" (and siblings) to standard output.
class rvcCNativeTrace : public rvcITraceCallBack {
public:
    rvcResult Trace(int32_t level, const char* text, int32_t length) override;
};

// Installs the sink (not owned; null turns tracing off) and the level mask.
void rvcSetTraceSink(int32_t mask, rvcITraceCallBack* sink);
// Turns tracing off when `sink` is the sink installed; another sink stays.
// An owner calls it before it destroys its sink.
void rvcClearTraceSink(rvcITraceCallBack* sink);
void rvcTrace(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As rvcTrace, followed by " trace=0x<sink>, this=0x<object>".
void rvcTraceThis(int32_t level, const void* object, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The millisecond tick of the process clock, in microseconds.
uint64_t rvcTickMicroseconds();

// counter x 1,000,000 / frequency + 0.5 in double precision, truncated; a
// frequency of 0 counts as 1.
int64_t rvcCounterToMicroseconds(int64_t counter, int64_t frequency);

class rvcCTimer {
public:
    rvcCTimer() { Reset(); }
    virtual ~rvcCTimer() = default;
    void Reset() { start_us_ = rvcTickMicroseconds(); }
    // Restarts; 1 when more than 3,000,999 us passed since the previous start.
    int32_t Lap3s();
    // A monotonic microsecond reading of high resolution: the nanosecond
    // counter converted with rvcCounterToMicroseconds.
    static int64_t NowMicroseconds();

private:
    uint64_t start_us_ = 0;
};

struct rvcLocalTimeRecord {
    uint16_t year, month, day, hour, minute, second, millisecond;
};
void rvcLocalTime(rvcLocalTimeRecord* out);

}  // namespace ns_util
