// The common base of the pipeline's two sinks (audio and video): the router
// asks either whether its queue ran dry.
#pragma once

namespace ns_liveplay {

class device_sink_t {
public:
    virtual ~device_sink_t() = default;
    // The audio sink: its queue was empty at the engine's last pull. The
    // video sink never runs dry this way and answers false.
    virtual bool is_empty() const = 0;
};

}  // namespace ns_liveplay
