// The engine's trace: one line of category "Audio" in the process log, and to
// standard error unless a user's log output is on (which then carries it).
// Used only on caller threads and at device-thread start and end, never
// inside a device thread's pull loop.
#pragma once

namespace simpleWren {

void EngineTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace simpleWren
