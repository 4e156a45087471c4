// Limits the process to the first `cores` CPUs it may use while the object
// lives: the video-processing library sizes its stripes from the CPUs the
// process may run on, so the background benches' one- and two-core rows are
// made this way (the library's worker threads made meanwhile keep the mask).
#pragma once

#include <sched.h>

namespace bgfx_bench {

class Cores {
public:
    explicit Cores(long cores) {
        sched_getaffinity(0, sizeof(old_), &old_);
        cpu_set_t set;
        CPU_ZERO(&set);
        long n = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && n < cores; ++cpu) {
            if (CPU_ISSET(cpu, &old_)) {
                CPU_SET(cpu, &set);
                ++n;
            }
        }
        sched_setaffinity(0, sizeof(set), &set);
    }
    ~Cores() { sched_setaffinity(0, sizeof(old_), &old_); }
    Cores(const Cores&) = delete;
    Cores& operator=(const Cores&) = delete;

private:
    cpu_set_t old_;
};

}  // namespace bgfx_bench
