// The media graph's share of the host's start-up and teardown: the trace sink
// and the factory's use count, held from start-up until teardown so that the
// graph's runtime stays up for as long as the host runs (renders come and go
// with the main window and their own sessions).
//
// Thread: the main thread, once each, start before the main routine and stop
// after it.
#pragma once

#include "orrery/orrery/source/core/trace.h"

#include <cstdint>

// The media graph's trace sink while the host runs: the host keeps none of the
// framework's trace lines.
class COrreryTrace final : public Orrery::ITraceObserver {
public:
    void OnTrace(uint32_t, uint32_t, const char*, uint32_t) override {}
};

// Installs `trace` (the host passes its COrreryTrace) as the framework's trace sink (every category and level)
// and initialises the media-graph factory; true when the factory answered
// success (the host runs on either way).
bool host_media_graph_start(Orrery::ITraceObserver* trace);
// Uninitialises the factory and removes the trace sink.
void host_media_graph_stop();
