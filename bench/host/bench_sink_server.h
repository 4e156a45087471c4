// The meeting client's sink, served in this process on the local RPC run
// time's threads: both procedures answer 0 (accepted) at once, after reading
// their payloads the way the real sink does. They are quick, so they run on
// their connection's reader (runs_on_reader); served on the endpoint's
// workers instead, a call shows what the hand-off to a worker costs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace host_bench {

class bench_sink_server {
public:
    static bench_sink_server& instance();

    // Serves the sink endpoint of this process ("vantorsink<session><pid>")
    // on first use, its procedures run on their connection's reader or on
    // the endpoint's workers (registered again when that changes); 0 or the
    // run time's status.
    uint32_t start(bool on_reader = true);
    void stop();
    // The served endpoint's name ("" before start).
    std::string name();

private:
    bench_sink_server() = default;
    std::mutex lock_;
    std::string name_;
    bool on_reader_ = true;
};

}  // namespace host_bench
