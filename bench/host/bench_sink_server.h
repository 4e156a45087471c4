// The meeting client's sink, served in this process on the local RPC run
// time's threads: both procedures answer 0 (accepted) at once, after reading
// their payloads the way the real sink does.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace host_bench {

class bench_sink_server {
public:
    static bench_sink_server& instance();

    // Serves the sink endpoint of this process ("vantorsink<session><pid>")
    // on first use; 0 or the run time's status.
    uint32_t start();
    void stop();
    // The served endpoint's name ("" before start).
    std::string name();

private:
    bench_sink_server() = default;
    std::mutex lock_;
    std::string name_;
};

}  // namespace host_bench
