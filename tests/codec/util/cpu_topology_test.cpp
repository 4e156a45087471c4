/*
 * Checks the core count in two ways: on small made-up topology folders with known answers, and on
 * the running machine against /proc/cpuinfo and the other processor counts. In both, a core is a
 * distinct pair of package and core id, so threads sharing a core count once and equal core ids in
 * two packages count twice.
 */
#include "codec/util/cpu_flags.h"
#include "codec/util/cpu_topology.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace ns_util;
namespace fs = std::filesystem;

namespace {

// Builds one cpuN/topology entry under root; a negative package leaves out the package file.
void write_cpu(const fs::path& root, int cpu, int package, int core) {
    const fs::path topo = root / ("cpu" + std::to_string(cpu)) / "topology";
    fs::create_directories(topo);
    std::ofstream(topo / "core_id") << core << "\n";
    if (package >= 0) std::ofstream(topo / "physical_package_id") << package << "\n";
}

// Distinct (physical id, core id) pairs of /proc/cpuinfo: the kernel's own
// listing, read independently of the topology folder.
int cpuinfo_cores() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::pair<long, long>> cores;
    long package = 0;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The package is remembered for the core id line that follows it in the same processor's
        // block, so the order of lines matters.
        if (line.rfind("physical id", 0) == 0) package = std::stol(line.substr(colon + 1));
        // Threads of one core give the same pair, and the set keeps it once.
        if (line.rfind("core id", 0) == 0) cores.emplace(package, std::stol(line.substr(colon + 1)));
    }
    return static_cast<int>(cores.size());
}

}  // namespace

TEST(CodecCpuTopology, CountsDistinctCoresOfTheTopologyFolder) {
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    // In the first case, processors 0 and 4 both give the pair (0, 0), so eight entries make four
    // cores.
    const struct {
        const char* name;
        std::vector<std::array<int, 3>> cpus;  // cpu, package (-1: no file), core
        int32_t expected;
    } cases[] = {
        {"two threads per core", {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 0}, {5, 0, 1}, {6, 0, 2}, {7, 0, 3}}, 4},
        {"one thread per core", {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}}, 3},
        {"two packages reuse core ids", {{0, 0, 0}, {1, 0, 1}, {2, 1, 0}, {3, 1, 1}}, 4},
        {"no package file counts as package 0", {{0, -1, 0}, {1, -1, 0}, {2, -1, 5}}, 2},
        {"nothing readable", {}, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder per case, since entries left from an earlier case would be counted too.
        const fs::path root = fs::path(dir.path()) / ("case" + std::to_string(n++));
        fs::create_directories(root);
        for (const auto& cpu : c.cpus) write_cpu(root, cpu[0], cpu[1], cpu[2]);
        fs::create_directories(root / "cpufreq");  // not a processor entry
        fs::create_directories(root / "cpuidle");
        EXPECT_EQ(rvcCountTopologyCores(root.c_str(), false), c.expected) << c.name;
    }
    EXPECT_EQ(rvcCountTopologyCores((fs::path(dir.path()) / "absent").c_str(), false), 0);
    EXPECT_EQ(rvcCountTopologyCores(nullptr, false), 0);
}

TEST(CodecCpuTopology, CoreCountOfThisMachineMatchesTheKernelListing) {
    const int listed = cpuinfo_cores();
    const int32_t all = rvcCountTopologyCores("/sys/devices/system/cpu", false);
    // Either source may list nothing, and 0 then means "unknown", so the two are compared only
    // when both have an answer.
    if (listed > 0 && all > 0) {
        EXPECT_EQ(all, listed);
    }
    const int32_t raw = rvcGetCoreCountRaw();
    EXPECT_LE(raw, all);
    EXPECT_GE(rvcGetCoreCount(), 1);
    // A raw count of at least 1 is passed on unchanged; below that, the public count still reports
    // at least 1.
    if (raw >= 1) {
        EXPECT_EQ(rvcGetCoreCount(), raw);
    }
    EXPECT_LE(rvcGetCoreCount(), rvcGetLogicalProcessorCount());
    EXPECT_EQ(rvcGetLogicalProcessorCount(), rvcGetSystemProcessorCount());
    EXPECT_GE(rvcGetSystemProcessorCount(), 1);
#if defined(__x86_64__)
    EXPECT_EQ(rvcIsWow64(), 0);
#endif
    EXPECT_EQ(rvcIsVistaOrLater(), 1);
}
