// Short diagnostic texts from codec objects to their owner's event sink.
//
// Threads: an rvcCErrHelp belongs to one codec object and is used from the
// thread that drives it; the sink is called synchronously on that thread.
#pragma once

#include <cstdint>

namespace ns_util {

// Event type 1: a short text.
struct rvcVppEventText {
    char text[64];
    int32_t length;  // characters plus the terminator; -1 when formatting failed
};

// The codec's name for the same record (the processing library calls it
// rvcVppEventText); one layout, two names.
using rvcEventText = rvcVppEventText;

inline constexpr int32_t rvcEventTypeText = 1;

// Implemented by every owner of a codec object.
class rvcIEventCallBack {
public:
    virtual ~rvcIEventCallBack() = default;
    virtual int32_t OnEvent(int32_t type, void* data) = 0;
};

class rvcCErrHelp {
public:
    explicit rvcCErrHelp(rvcIEventCallBack* callback = nullptr) : callback_(callback) {}
    virtual ~rvcCErrHelp() = default;

    void SetCallBack(rvcIEventCallBack* callback) { callback_ = callback; }

    // Formats at most 62 characters and sends them as event type 1. With
    // `rate_limited` set, messages less than 5 s after the last rate-limited
    // one that was sent are dropped (one window for all texts).
    void Print(int32_t rate_limited, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    rvcIEventCallBack* callback_;
    uint64_t last_rate_limited_us_ = 0;
};

}  // namespace ns_util
