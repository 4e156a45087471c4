// How strong and how busy this machine is, for the screen-share peers: the
// core count and the processor frequency go into the proxy's negotiate, the
// CPU load into its monitor command.
//
// The director measures on Linux: cores from the sysfs topology (distinct
// package and core pairs; the online processor count without one), the frequency from the time-stamp counter over
// about 1/32 s of the monotonic clock, the load from /proc/stat.
//
// Threads: made, queried and deleted on the proxy's worker thread.
#pragma once

#include <cstdint>
#include <string>

struct machine_device_info {
    int32_t cpu_num = 0;
    int32_t cpu_freqx100 = 0;
    int32_t hw_info_type = 0;  // always 0
};

class machine_monitor_base_t {
public:
    virtual ~machine_monitor_base_t() = default;
    virtual machine_device_info snapshot();
    // The busy share in percent since the previous call; the base answers 0.
    virtual int32_t cpu_load() { return 0; }

    int32_t processor_count() const { return processor_count_; }
    float frequency_ghz() const { return frequency_ghz_; }

protected:
    int32_t processor_count_ = 2;
    float frequency_ghz_ = 2.0f;
    int32_t load_ = 0;
    // Previous readings of /proc/stat, in its ticks: idle, kernel (including
    // idle) and user.
    uint64_t previous_idle_ = 0, previous_kernel_ = 0, previous_user_ = 0;
};

// Where the director reads; tests point it at fixture files.
struct machine_monitor_sources {
    std::string sysfs_cpu = "/sys/devices/system/cpu";
    std::string proc_stat = "/proc/stat";
    bool measure_frequency = true;
};

class machine_monitor_director : public machine_monitor_base_t {
public:
    explicit machine_monitor_director(const machine_monitor_sources& sources = {});
    int32_t cpu_load() override;

private:
    machine_monitor_sources sources_;
    bool loaded_ = false;
};

// Distinct (package, core) pairs of the online processors under a sysfs cpu
// folder; 0 when the topology cannot be read.
int32_t machine_core_count(const std::string& sysfs_cpu);
// A frequency in GHz rounded to one decimal in single precision:
// truncate(GHz * 10 + 0.5) / 10.
float machine_round_ghz(float ghz);
// The time-stamp counter's rate in GHz over about 1/32 s; 0 when unknown.
float machine_measure_ghz();
// Idle (idle + iowait), kernel (system + irq + softirq + steal + idle) and
// user (user + nice) of the first "cpu" line; false when it cannot be read.
bool machine_read_cpu_times(const std::string& proc_stat, uint64_t& idle, uint64_t& kernel, uint64_t& user);
