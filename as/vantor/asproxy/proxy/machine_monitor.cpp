/*
 * Counts processor cores, measures the clock rate and turns /proc/stat ticks into a load
 * percentage. The director's constructor does the slow measuring once and leaves the results in
 * the base's fields, which snapshot() only copies out. cpu_load() is the stateful part: a
 * successful read replaces the stored tick counters, so the next answer covers the time since
 * then, and the first one only sets the baseline.
 */
#include "as/vantor/asproxy/proxy/machine_monitor.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

bool read_int(const std::string& path, long& out) {
    std::ifstream in(path);
    return static_cast<bool>(in >> out);
}

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

machine_device_info machine_monitor_base_t::snapshot() {
    machine_device_info info;
    info.cpu_num = processor_count_;
    info.cpu_freqx100 = static_cast<int32_t>(frequency_ghz_ * 100.0f);
    return info;
}

int32_t machine_core_count(const std::string& sysfs_cpu) {
    DIR* dir = opendir(sysfs_cpu.c_str());
    if (!dir) return 0;
    std::set<std::pair<long, long>> cores;
    while (dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        // The digit test keeps cpu0 or cpu12 and skips neighbours such as cpufreq and cpuidle.
        if (std::strncmp(name, "cpu", 3) != 0 || name[3] < '0' || name[3] > '9') continue;
        const std::string base = sysfs_cpu + "/" + name;
        long online = 1;
        // A processor without a readable online file counts as online; on many systems cpu0 has
        // none.
        if (read_int(base + "/online", online) && online == 0) continue;
        long package = 0, core = 0;
        if (!read_int(base + "/topology/core_id", core)) continue;
        if (!read_int(base + "/topology/physical_package_id", package)) package = 0;
        // Hardware threads of one core share the same pair, so the set merges them: 8 processors
        // with two threads per core give 4.
        cores.emplace(package, core);
    }
    closedir(dir);
    return static_cast<int32_t>(cores.size());
}

float machine_round_ghz(float ghz) {
    const float scaled = ghz * 10.0f + 0.5f;
    return static_cast<float>(static_cast<int64_t>(scaled)) / 10.0f;
}

float machine_measure_ghz() {
#if defined(__x86_64__) || defined(__i386__)
    const uint64_t span_ns = 1'000'000'000ull / 32;
    const uint64_t t0 = monotonic_ns();
    const uint64_t c0 = __rdtsc();
    uint64_t t1 = t0;
    // Spins for 31,250,000 ns, so the calling thread stays busy throughout.
    while ((t1 = monotonic_ns()) - t0 < span_ns) {
    }
    const uint64_t c1 = __rdtsc();
    // The last clock reading overshoots the span a little, so the division uses the time really
    // elapsed: 93,750,000 ticks in 0.03125 s give 3.0 GHz.
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    return static_cast<float>(static_cast<double>(static_cast<float>(c1 - c0)) / seconds / 1e9);
#else
    return 0.0f;
#endif
}

bool machine_read_cpu_times(const std::string& proc_stat, uint64_t& idle, uint64_t& kernel, uint64_t& user) {
    std::ifstream in(proc_stat);
    std::string line;
    if (!std::getline(in, line) || line.compare(0, 4, "cpu ") != 0) return false;
    std::istringstream fields(line.substr(4));
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && fields >> v[n]) ++n;
    // The first four fields are required; later ones that are absent count as zero.
    if (n < 4) return false;
    // user nice system idle iowait irq softirq steal
    idle = v[3] + v[4];
    kernel = v[2] + v[5] + v[6] + v[7] + idle;
    user = v[0] + v[1];
    return true;
}

machine_monitor_director::machine_monitor_director(const machine_monitor_sources& sources) : sources_(sources) {
    // If both sources fail, the base's default of 2 stays.
    if (const int32_t cores = machine_core_count(sources_.sysfs_cpu); cores > 0) {
        processor_count_ = cores;
    } else if (const long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
        // Without a topology, the system's processor count.
        processor_count_ = static_cast<int32_t>(online);
    }
    if (sources_.measure_frequency) {
        if (const float ghz = machine_measure_ghz(); ghz > 0.0f) frequency_ghz_ = machine_round_ghz(ghz);
    }
}

int32_t machine_monitor_director::cpu_load() {
    uint64_t idle = 0, kernel = 0, user = 0;
    // A failed read keeps the old baseline.
    if (!machine_read_cpu_times(sources_.proc_stat, idle, kernel, user)) return 0;
    if (!loaded_) {
        loaded_ = true;
        previous_idle_ = idle;
        previous_kernel_ = kernel;
        previous_user_ = user;
        load_ = 0;
        return 0;
    }
    const int64_t total = static_cast<int64_t>((kernel + user) - (previous_kernel_ + previous_user_));
    // Previous minus current, so normally negative; adding the total leaves the busy ticks. With
    // total up 200 and idle up 150, (-150 + 200) * 100 / 200 gives 25.
    const int64_t idle_delta = static_cast<int64_t>(previous_idle_) - static_cast<int64_t>(idle);
    load_ = total > 0 ? static_cast<int32_t>((idle_delta + total) * 100 / total) : 0;
    previous_idle_ = idle;
    previous_kernel_ = kernel;
    previous_user_ = user;
    return load_;
}
