/*
 * Carries formatted log and trace text, module event records and video-processing messages to at
 * most one receiver per outlet. Each outlet is an atomic pointer with its own mask or masks: the
 * setters store the masks first and publish the pointer last, and the senders load the pointer
 * first, so a thread that sees a new receiver also sees its masks. The print functions look for a
 * taker before they format into a stack buffer, then offer the text to the process log and to
 * their receiver, each behind its own test.
 */
#include "orrery/orrery/source/core/trace.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_output.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace Orrery {

namespace {

// Installed once at start-up and read on every thread.
std::atomic<ITraceObserver*> g_observer{nullptr};
// Relaxed access is enough for the masks, because the release store and acquire load of the
// pointer beside them give the order.
std::atomic<uint32_t> g_observer_categories{0};
std::atomic<uint32_t> g_observer_levels{0};
std::atomic<ILogSink*> g_log_sink{nullptr};
std::atomic<uint32_t> g_log_categories{0};
std::atomic<IModuleEventSink*> g_event_sink{nullptr};
std::atomic<uint32_t> g_event_categories{0};
std::atomic<IVppMessageSink*> g_vpp_sink{nullptr};
std::atomic<uint32_t> g_vpp_levels{0};

constexpr uint32_t kLogKind = 13;
constexpr uint32_t kTraceCategory = 1;

// The framework's levels are bits (1 error, 2 warning, 4 info, 8 and above
// debug); the process log's level of one.
uint32_t LogLevelOf(uint32_t level) {
    // The lowest set bit decides: level 6 (2 and 4) logs as a warning, and level 0 falls through
    // to debug.
    if (level & 1) return kpl::log_error;
    if (level & 2) return kpl::log_warning;
    if (level & 4) return kpl::log_info;
    return kpl::log_debug;
}

// A message also goes to the process log while a user's output is on.
void ForwardToLog(uint32_t level, const char* text, uint32_t length) {
    // Tested again here because the print functions also get this far when only a sink or observer
    // wanted the text.
    if (kpl::log_output_on()) kpl::log_text(LogLevelOf(level), kpl::log_category::media_graph, text, length);
}

// Category and level must each share a bit with their mask, so a message of level 0 does not reach
// the observer even with every mask bit set.
bool TraceWanted(uint32_t category, uint32_t level) {
    return g_observer.load(std::memory_order_acquire) != nullptr &&
           (g_observer_categories.load(std::memory_order_relaxed) & category) != 0 &&
           (g_observer_levels.load(std::memory_order_relaxed) & level) != 0;
}

// Formats into `text`; the number of bytes written, terminator excluded.
uint32_t Format(char (&text)[kTraceTextLimit], const char* format, va_list arguments) {
    const int written = std::vsnprintf(text, sizeof(text), format, arguments);
    // After a formatting error callers still get a terminated, empty string.
    if (written < 0) {
        text[0] = '\0';
        return 0;
    }
    // vsnprintf answers the length the whole text would have had: a message of 3000 bytes is cut
    // and reported as 2047.
    return static_cast<uint32_t>(written) < sizeof(text) ? static_cast<uint32_t>(written) : kTraceTextLimit - 1;
}

}  // namespace

uint32_t SetTraceObserver(void*, void*, ITraceObserver* observer) {
    // The masks are opened for a null observer too; the null pointer alone then stops the trace.
    g_observer_categories.store(0xFFFFFFFF, std::memory_order_relaxed);
    g_observer_levels.store(0xFFFFFFFF, std::memory_order_relaxed);
    g_observer.store(observer, std::memory_order_release);
    return 0xFFFFFFFF;
}

void SetLogSink(uint32_t category_mask, ILogSink* sink) {
    g_log_categories.store(category_mask, std::memory_order_relaxed);
    g_log_sink.store(sink, std::memory_order_release);
}

void SetModuleEventSink(uint32_t category_mask, IModuleEventSink* sink) {
    g_event_categories.store(category_mask, std::memory_order_relaxed);
    g_event_sink.store(sink, std::memory_order_release);
}

void LogPrint(uint32_t level, uint32_t category, const char* format, ...) {
    ILogSink* sink = g_log_sink.load(std::memory_order_acquire);
    // Only the category is filtered; the level is passed to the sink as it came.
    const bool to_sink = sink != nullptr && (g_log_categories.load(std::memory_order_relaxed) & category) != 0;
    if (!to_sink && !kpl::log_output_on()) return;
    char text[kTraceTextLimit];
    va_list arguments;
    va_start(arguments, format);
    const uint32_t length = Format(text, format, arguments);
    va_end(arguments);
    ForwardToLog(level, text, length);
    if (to_sink) sink->OnLog(kLogKind, level, category, text);
}

void TracePrint(uint32_t level, const char* format, ...) {
    if (!TraceWanted(kTraceCategory, level) && !kpl::log_output_on()) return;
    char text[kTraceTextLimit];
    va_list arguments;
    va_start(arguments, format);
    const uint32_t length = Format(text, format, arguments);
    va_end(arguments);
    ForwardToLog(level, text, length);
    // This length counts the terminator, unlike the one given to the process log: "abc" goes out
    // as 4.
    ForwardTrace(kTraceCategory, level, text, length + 1);
}

void TracePrintThis(uint32_t level, const void* object, const char* format, ...) {
    if (!TraceWanted(kTraceCategory, level) && !kpl::log_output_on()) return;
    char text[kTraceTextLimit];
    va_list arguments;
    va_start(arguments, format);
    uint32_t length = Format(text, format, arguments);
    va_end(arguments);
    if (length < kTraceTextLimit - 1) {
        const int added = std::snprintf(text + length, sizeof(text) - length, " this=0x%" PRIxPTR,
                                      reinterpret_cast<uintptr_t>(object));
        // snprintf also counts what did not fit: at length 2040 a suffix of 12 bytes would give
        // 2052, but only 7 fit, so the length is held at 2047.
        if (added > 0) length = std::min<uint32_t>(length + static_cast<uint32_t>(added), kTraceTextLimit - 1);
    }
    ForwardToLog(level, text, length);
    ForwardTrace(kTraceCategory, level, text, length + 1);
}

void ForwardTrace(uint32_t category, uint32_t level, const char* text, uint32_t length) {
    ITraceObserver* observer = g_observer.load(std::memory_order_acquire);
    // The call uses the local pointer that passed the null test, so an observer replaced meanwhile
    // can still receive this message.
    if (observer == nullptr || !TraceWanted(category, level)) return;
    observer->OnTrace(category, level, text, length);
}

void ForwardModuleEvent(uint32_t category, const void* record, uint32_t value) {
    IModuleEventSink* sink = g_event_sink.load(std::memory_order_acquire);
    if (sink == nullptr || (g_event_categories.load(std::memory_order_relaxed) & category) == 0) return;
    sink->OnModuleEvent(category, record, value);
}

void SetVppMessageSink(uint32_t level_mask, IVppMessageSink* sink) {
    g_vpp_levels.store(level_mask, std::memory_order_relaxed);
    g_vpp_sink.store(sink, std::memory_order_release);
}

// The text comes ready made, so the trace limit does not apply, and it is not copied to the
// process log.
void VppMessagePrint(uint32_t level, const char* text, uint32_t length) {
    IVppMessageSink* sink = g_vpp_sink.load(std::memory_order_acquire);
    if (sink == nullptr || (g_vpp_levels.load(std::memory_order_relaxed) & level) == 0) return;
    sink->OnVppMessage(level, text, length);
}

}  // namespace Orrery
