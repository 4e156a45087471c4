/*
 * Counts processors through sysconf and physical cores by walking a sysfs-style folder, where
 * hardware threads of one core collapse into one entry. Failures give 0 from the core counts,
 * which lets a caller fall back to another source, while the processor count never drops below 1.
 */
#include "codec/util/cpu_topology.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <dirent.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace ns_util {

namespace {

bool read_int(const std::string& path, long* value) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    const bool ok = std::fscanf(f, "%ld", value) == 1;
    std::fclose(f);
    return ok;
}

}  // namespace

int32_t rvcGetSystemProcessorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

int32_t rvcGetLogicalProcessorCount() { return rvcGetSystemProcessorCount(); }

int32_t rvcCountTopologyCores(const char* cpu_dir, bool only_allowed) {
    if (!cpu_dir) return 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (only_allowed && sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    DIR* dir = opendir(cpu_dir);
    if (!dir) return 0;
    // Core ids may repeat across packages, so the pair is the key: two threads of core 3 in
    // package 0 count once, core 3 of package 1 counts separately.
    std::set<std::pair<long, long>> cores;  // (package, core) pairs
    while (const dirent* entry = readdir(dir)) {
        unsigned cpu = 0;
        char tail = 0;
        // Exactly one conversion means the name ends after the number: "cpu12" gives 1, "cpufreq"
        // 0 and "cpu12x" 2.
        if (std::sscanf(entry->d_name, "cpu%u%c", &cpu, &tail) != 1) continue;
        // The range test must come first, as the set holds only CPU_SETSIZE bits.
        if (only_allowed && (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))) continue;
        const std::string topology = std::string(cpu_dir) + "/" + entry->d_name + "/topology/";
        long package = 0, core = 0;
        if (!read_int(topology + "core_id", &core)) continue;  // offline or no topology
        if (!read_int(topology + "physical_package_id", &package)) package = 0;
        cores.emplace(package, core);
    }
    closedir(dir);
    return static_cast<int32_t>(cores.size());
}

int32_t rvcGetCoreCountRaw() { return rvcCountTopologyCores("/sys/devices/system/cpu", true); }

int32_t rvcIsWow64() {
#if defined(__i386__)
    utsname name{};
    if (uname(&name) != 0) return 0;
    return std::strcmp(name.machine, "x86_64") == 0 ? 1 : 0;
#else
    return 0;
#endif
}

int32_t rvcIsVistaOrLater() {
    utsname name{};
    return uname(&name) == 0 && std::strcmp(name.sysname, "Linux") == 0 ? 1 : 0;
}

}  // namespace ns_util
