// The machine as the embedding program describes it ("cpu:…||gpu:…||os:…||"),
// and the rules that decide per video-processing algorithm whether an
// accelerated variant may run and whether it should use the GPU.
//
// The one probe of the machine, rvcHasD3D11Gpu, asks the Direct3D 11 stand-in
// (compat/gpu, whose machine model says which adapters and modules exist)
// whether a known vendor's adapter makes a feature level 11.0 device.
//
// Threads: the process-wide description is parsed and evaluated once, by the
// thread that probes, before the algorithms read the result.
#pragma once

#include "codec/util/cpu_brand.h"
#include "codec/util/result.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ns_util {

struct rvcCpuRecord {
    std::string brand;
    int32_t cores = 0;
    int32_t threads = 0;
    float ghz = 0;
    rvcCpuBrandInfo info{};
};

struct rvcGpuRecord {
    std::string name;
    std::string driver;
    int32_t is_intel = 0;
    int32_t hd620 = 0;
    int32_t driver_major = 0;
    int32_t driver_build = 0;
};

struct rvcOsInfo {
    int32_t major = 0, minor = 0, build = 0, allow = 0;
    int32_t win7_or_later = 0, win10_or_later = 0;
};

// {enable, gpu, cpu} for the algorithm ids 29, 19, 31, 36, 34, in that order.
struct rvcAccelCaps {
    int32_t values[15] = {};
};

class rvcHwDescription {
public:
    // Parses the segments in order; stops at the first that fails.
    rvcResult Parse(const char* text);
    // 0x100 | the capability byte; sets the id's triple.
    int32_t Evaluate(int32_t id);
    void AddRule(int32_t flags, const char* text, int32_t value) { rules_.push_back({flags, text ? text : "", value}); }
    void SetAlgorithmFlags(int32_t id, uint8_t flags) { flags_[id] |= flags; }

    int32_t IntelGpuQualifies() const;
    int32_t OsAllows() const { return os_.win7_or_later && os_.allow ? 1 : 0; }
    int32_t CpuIsStrong() const;
    // The driver version text of the first Intel GPU record; `out` is left
    // unchanged when there is none.
    void GetIntelGpuDriver(std::string* out) const;

    const std::vector<rvcCpuRecord>& cpus() const { return cpus_; }
    const std::vector<rvcGpuRecord>& gpus() const { return gpus_; }
    const rvcOsInfo& os() const { return os_; }
    const rvcAccelCaps& caps() const { return caps_; }
    // For tests: the CPU word the rules read (default: the process word).
    void SetCpuFlagsForTest(uint32_t word) {
        cpu_word_ = word;
        cpu_word_set_ = true;
    }

private:
    struct rule {
        int32_t flags;
        std::string text;
        int32_t value;
    };
    rvcResult ParseCpu(const std::string& body);
    rvcResult ParseGpu(const std::string& body);
    rvcResult ParseOs(const std::string& body);
    uint8_t FlagByte(int32_t id) const;
    int32_t* Triple(int32_t id);
    uint32_t CpuWord() const;

    std::vector<rvcCpuRecord> cpus_;
    std::vector<rvcGpuRecord> gpus_;
    rvcOsInfo os_;
    std::vector<rule> rules_;
    std::map<int32_t, uint8_t> flags_;
    rvcAccelCaps caps_;
    uint32_t cpu_word_ = 0;
    bool cpu_word_set_ = false;
};

// The process-wide description: parsed once (later calls return 0 at once).
rvcResult rvcParseHwDescription(const char* text);
// Parses, evaluates the five ids and hands out the process-wide record.
void rvcProbeHardware(const char* text, const rvcAccelCaps** out);
// 1 when an AMD, NVIDIA or Intel adapter can make a feature level 11.0 device.
int32_t rvcHasD3D11Gpu();

// The operations of the process-wide description.
int32_t rvcEvaluateAcceleration(int32_t id);
void rvcAddRule(int32_t flags, const char* text, int32_t value);
void rvcSetAlgorithmFlags(int32_t id, uint8_t flags);
int32_t rvcIntelGpuQualifies();
int32_t rvcOsAllows();
int32_t rvcCpuIsStrong();
void rvcGetIntelGpuDriver(std::string* out);

}  // namespace ns_util
