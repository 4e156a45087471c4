// The framework's log and trace outlets. Nothing is formatted unless a sink
// is installed (by the factory's setters) and its masks take the message.
// Messages are cut to 2048 bytes including the terminator. Sinks are called
// on the thread that logs and must not block it.
#pragma once

#include <cstdint>

namespace Orrery {

inline constexpr uint32_t kTraceTextLimit = 2048;

class ITraceObserver {
public:
    virtual void OnTrace(uint32_t category, uint32_t level, const char* text, uint32_t length) = 0;

protected:
    ~ITraceObserver() = default;
};

class ILogSink {
public:
    virtual void OnLog(uint32_t kind, uint32_t level, uint32_t category, const char* text) = 0;

protected:
    ~ILogSink() = default;
};

class IModuleEventSink {
public:
    virtual void OnModuleEvent(uint32_t category, const void* record, uint32_t value) = 0;

protected:
    ~IModuleEventSink() = default;
};

// Receives the video-processing library's text messages.
class IVppMessageSink {
public:
    virtual void OnVppMessage(uint32_t level, const char* text, uint32_t length) = 0;

protected:
    ~IVppMessageSink() = default;
};

// Installs the observer with every category and level; answers 0xFFFFFFFF.
uint32_t SetTraceObserver(void* ignored1, void* ignored2, ITraceObserver* observer);
void SetLogSink(uint32_t category_mask, ILogSink* sink);
void SetModuleEventSink(uint32_t category_mask, IModuleEventSink* sink);

void LogPrint(uint32_t level, uint32_t category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void TracePrint(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends " this=0x<address>" when there is room.
void TracePrintThis(uint32_t level, const void* object, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ForwardTrace(uint32_t category, uint32_t level, const char* text, uint32_t length);
void ForwardModuleEvent(uint32_t category, const void* record, uint32_t value);

// The video-processing message outlet: a message goes to the sink when one is
// installed and its level shares a bit with the sink's level mask (null
// removes the sink).
void SetVppMessageSink(uint32_t level_mask, IVppMessageSink* sink);
void VppMessagePrint(uint32_t level, const char* text, uint32_t length);

}  // namespace Orrery
