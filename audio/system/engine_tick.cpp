/*
 * Passes each clock reading through one static extender shared by all callers.
 */
#include "audio/system/engine_tick.h"

#include "compat/clock/clock.h"

namespace simpleWren {

uint64_t EngineTickMs() {
    static TickExtender extender;
    return extender.Extend(compat::tick_count());
}

}  // namespace simpleWren
