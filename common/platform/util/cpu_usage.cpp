// CPU use of a process or a thread, in percent of the whole machine.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/sys_info.h"

namespace kpl {

namespace {

// CPU time (kernel + user) in units of 10 microseconds; false when unknown.
bool process_time_10us(pid_t pid, int64_t& out) {
    if (pid == 0 || pid == ::getpid()) {
        struct rusage ru;
        if (::getrusage(RUSAGE_SELF, &ru) != 0) return false;
        int64_t us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec +
                     ru.ru_stime.tv_usec;
        out = us / 10;
        return true;
    }
    // Another process: utime and stime (fields 14 and 15) of its stat line.
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[1024];
    bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    std::string s(line);
    size_t close = s.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) return false;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(s.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return false;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    out = static_cast<int64_t>((utime + stime) * 100'000ULL / static_cast<unsigned long long>(hz));
    return true;
}

bool thread_time_10us(pthread_t thread, int64_t& out) {
    clockid_t id;
    if (::pthread_getcpuclockid(thread, &id) != 0) return false;
    struct timespec ts;
    if (::clock_gettime(id, &ts) != 0) return false;
    out = (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec) / 10'000;
    return true;
}

int usage(bool have, int64_t total, std::atomic<int64_t>& previous, uint32_t elapsed_ms) {
    uint32_t processors = get_processor_count();
    if (!have) return -1;
    // The reading becomes the base of the next call even when this one has
    // no interval to divide by.
    int64_t before = previous.exchange(total, std::memory_order_acq_rel);
    if (elapsed_ms == 0 || processors == 0) return -1;
    int64_t e = elapsed_ms;
    return static_cast<int>(((total - before) + e / 2) / e / processors);
}

// Milliseconds since the stamp on the current tick, as elapsed_ms counts them.
uint32_t since_stamp(std::atomic<uint32_t>& stamp, std::atomic<bool>& started) {
    uint32_t now = current_ticks();
    if (!started.exchange(true, std::memory_order_acq_rel)) {
        stamp.store(now, std::memory_order_release);
        return 0;
    }
    uint32_t then = stamp.exchange(now, std::memory_order_acq_rel);
    uint32_t d = now - then;
    if (now < then) d -= 1;
    return d > 0x80000000u ? 0 : d;
}

std::atomic<int64_t> process_previous{0};
std::atomic<int64_t> thread_previous{0};
std::atomic<int64_t> process_since_previous{0};
std::atomic<int64_t> thread_since_previous{0};

}  // namespace

int process_cpu_usage(pid_t pid, uint32_t elapsed_ms) {
    int64_t total = 0;
    bool have = process_time_10us(pid, total);
    return usage(have, total, process_previous, elapsed_ms);
}

int thread_cpu_usage(pthread_t thread, uint32_t elapsed_ms) {
    int64_t total = 0;
    bool have = thread_time_10us(thread, total);
    return usage(have, total, thread_previous, elapsed_ms);
}

int process_cpu_usage_since_last_call(pid_t pid) {
    static std::atomic<uint32_t> stamp{0};
    static std::atomic<bool> started{false};
    uint32_t e = since_stamp(stamp, started);
    int64_t total = 0;
    bool have = process_time_10us(pid, total);
    return usage(have, total, process_since_previous, e);
}

int thread_cpu_usage_since_last_call(pthread_t thread) {
    static std::atomic<uint32_t> stamp{0};
    static std::atomic<bool> started{false};
    uint32_t e = since_stamp(stamp, started);
    int64_t total = 0;
    bool have = thread_time_10us(thread, total);
    return usage(have, total, thread_since_previous, e);
}

}  // namespace kpl
