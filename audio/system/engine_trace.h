// The engine's trace: one line to standard error. Used only on caller threads
// and at device-thread start and end, never inside a device thread's pull loop.
#pragma once

namespace simpleWren {

void EngineTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace simpleWren
