// The machine monitor: cores as lscpu counts them, a fixture topology with
// hyper-threads and offline processors, the GHz rounding rows and the load
// between two /proc/stat readings.
#include "as/vantor/asproxy/proxy/machine_monitor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

namespace {

namespace fs = std::filesystem;

// Checks core counting, clock rounding and load figures, partly on the real machine and partly on
// made-up files. scratch owns a temporary directory that stands in for the sysfs processor tree
// and the stat file, and removes it when the test ends. Its paths go into machine_monitor_sources
// before a director is built from them. The load test rewrites the same stat file between calls,
// because each result depends on the reading the call before it left behind.
struct scratch {
    fs::path root;
    scratch() {
        char tmpl[] = "/tmp/asproxy_monitor_XXXXXX";
        root = mkdtemp(tmpl);
    }
    ~scratch() { fs::remove_all(root); }
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    }
};

TEST(MachineMonitor, CoreCountMatchesLscpu) {
    const auto r = test_support::run_program({"lscpu", "-p=CORE,SOCKET"});
    if (r.status != 0) VANTOR_SKIP_OR_FAIL() << "lscpu is not available";
    std::set<std::string> cores;
    // Each data line is a core and socket pair, so the two threads of one core print the same line
    // and the set keeps it once. Lines starting with # are lscpu's header.
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') cores.insert(line);
    machine_monitor_sources sources;
    sources.measure_frequency = false;
    machine_monitor_director monitor(sources);
    EXPECT_EQ(monitor.processor_count(), static_cast<int32_t>(cores.size()));
    EXPECT_EQ(monitor.snapshot().cpu_num, static_cast<int32_t>(cores.size()));
    EXPECT_EQ(monitor.snapshot().hw_info_type, 0);
}

TEST(MachineMonitor, FixtureTopologyCountsCoresNotThreads) {
    scratch s;
    // Two packages, two cores each, two threads per core; cpu7 offline; cpu8
    // without topology (not counted).
    int cpu = 0;
    for (int package = 0; package < 2; ++package)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread, ++cpu) {
                // Core ids repeat in each package, so only the pair of package and core is unique:
                // counting ids alone would give 2 instead of 4.
                const std::string base = "cpu" + std::to_string(cpu);
                s.write(base + "/topology/core_id", std::to_string(core) + "\n");
                s.write(base + "/topology/physical_package_id", std::to_string(package) + "\n");
            }
    // The offline cpu7 shares its core with cpu6, which is still online, so the total stays at 4.
    s.write("cpu7/online", "0\n");
    s.write("cpu3/online", "1\n");
    s.write("cpu8/online", "1\n");
    // This directory also begins with "cpu" but is no processor, so the scan must not count it.
    s.write("cpufreq/policy0", "");
    EXPECT_EQ(machine_core_count(s.root.string()), 4);
    EXPECT_EQ(machine_core_count((s.root / "missing").string()), 0);

    machine_monitor_sources sources;
    sources.sysfs_cpu = (s.root / "missing").string();
    sources.proc_stat = (s.root / "missing").string();
    sources.measure_frequency = false;
    machine_monitor_director fallback(sources);
    EXPECT_EQ(fallback.processor_count(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));  // never the default
    // With the measurement switched off the snapshot reports 200, that is 2.00 GHz.
    EXPECT_EQ(fallback.snapshot().cpu_freqx100, 200);
    EXPECT_EQ(fallback.cpu_load(), 0);
}

TEST(MachineMonitor, GigahertzRounding) {
    struct row {
        float measured, rounded;
    };
    // 3.449 must go straight to 3.4; rounding first to 3.45 and then again would give 3.5.
    const row rows[] = {{2.95f, 3.0f}, {2.94f, 2.9f}, {3.449f, 3.4f}, {0.04f, 0.0f}, {4.05f, 4.1f}};
    for (const row& r : rows) EXPECT_FLOAT_EQ(machine_round_ghz(r.measured), r.rounded) << r.measured;
    // 2.95 GHz is reported as 300 in "cpu freqx100".
    struct probe : machine_monitor_base_t {
        explicit probe(float ghz) { frequency_ghz_ = machine_round_ghz(ghz); }
    };
    EXPECT_EQ(probe(2.95f).snapshot().cpu_freqx100, 300);
    // This one measures the real machine, so the bounds are wide enough for ordinary processors
    // and only catch errors of scale.
    const float ghz = machine_measure_ghz();
    EXPECT_GT(ghz, 0.1f);
    EXPECT_LT(ghz, 20.0f);
}

TEST(MachineMonitor, LoadIsTheBusyShareBetweenCalls) {
    scratch s;
    machine_monitor_sources sources;
    sources.sysfs_cpu = s.root.string();
    sources.proc_stat = (s.root / "stat").string();
    sources.measure_frequency = false;
    //            user nice system idle iowait irq softirq steal
    s.write("stat", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n");
    machine_monitor_director monitor(sources);
    EXPECT_EQ(monitor.cpu_load(), 0);  // the first call only takes a reading
    // +300 busy (200 user, 100 system), +700 idle: 30 %.
    s.write("stat", "cpu  250 50 150 1400 150 0 0 0 0 0\n");
    EXPECT_EQ(monitor.cpu_load(), 30);
    // Nothing moved: 0.
    EXPECT_EQ(monitor.cpu_load(), 0);
    // +199 busy of +200: rounded down.
    s.write("stat", "cpu  350 50 200 1400 151 20 20 9 0 0\n");
    // Here irq, softirq and steal count as busy: 100 user, 50 system, 20, 20 and 9 make 199,
    // against 1 of iowait, which counts as idle. The exact 99.5 becomes 99.
    EXPECT_EQ(monitor.cpu_load(), 99);
    // A stat file without a usable cpu line gives 0 rather than an error or the last load.
    s.write("stat", "garbage\n");
    EXPECT_EQ(monitor.cpu_load(), 0);
}

}  // namespace
