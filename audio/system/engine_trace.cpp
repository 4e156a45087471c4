#include "audio/system/engine_trace.h"

#include <cstdarg>
#include <cstdio>

namespace simpleWren {

void EngineTrace(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::fprintf(stderr, "AUDIOSDK: %s\n", line);
}

}  // namespace simpleWren
