#include "audio/system/engine_trace.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace simpleWren {

void EngineTrace(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // Through the process log; to standard error as before while no user
    // output is on, so that the line is never written twice.
    kpl::log_text(kpl::log_info, kpl::log_category::audio, line, static_cast<uint32_t>(std::strlen(line)));
    if (!kpl::log_output_on()) std::fprintf(stderr, "AUDIOSDK: %s\n", line);
}

}  // namespace simpleWren
