// Facts about the machine that are slow to learn: the processor's brand and
// the display adapters' drivers, collected once on a thread of their own.
// Lookups wait for the collection at most five seconds after its start.
//
// Adapters come from sysfs (the PCI devices of the DRM cards); when the DRM
// folder cannot be listed, from the Direct3D 9 module's adapters. The Windows
// sources' text formats are kept as parsers for the records they give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/time_services.h"

namespace Orrery {

struct DriverVersion {
    std::string text;
    uint32_t parts[4] = {0, 0, 0, 0};
};

struct DriverDate {
    uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
};

struct GpuDriverInfo {
    std::string description;
    uint32_t vendor_id = 0, device_id = 0, subsys_id = 0, revision_id = 0;
    DriverVersion version;
    DriverDate date;
};

// A one-time or repeatable signal with a bounded wait. Used from any thread.
class CWaitObject {
public:
    explicit CWaitObject(bool manual_reset = true) : manual_reset_(manual_reset) { lock_.Init(0); }
    void Set();
    void Wait();
    // 0: answers at once; compat::wait_infinite: as Wait. False when the time runs out.
    bool WaitFor(uint32_t ms);
    bool IsSet();

private:
    CCriticalSection lock_;
    CConditionVariable condition_;
    bool signalled_ = false;
    bool manual_reset_;
};

// "pci\ven_10de&dev_1c82&subsys_11bf1458&rev_a1" (any case): all four or none.
bool ParsePnpDeviceId(const std::string& text, GpuDriverInfo* info);
// "a.b.c.d" into the four parts.
bool ParseDriverVersion(const std::string& text, DriverVersion* version);
// "7/21/2023 12:00:00": month/day/year hour:minute:second.
bool ParseLocalizedDriverDate(const std::string& text, DriverDate* date);
// The parts of a 64-bit driver version (four 16-bit fields, high first).
DriverVersion DriverVersionFromQuad(uint64_t version);
// The adapters under a sysfs root (normally "/sys/class/drm").
std::vector<GpuDriverInfo> ReadSysfsAdapters(const std::string& root);
// The same, false when the root cannot be listed (the source failed).
bool ReadSysfsAdapters(const std::string& root, std::vector<GpuDriverInfo>* out);
// The adapters the Direct3D 9 module reports ("d3d9.dll" through its loader,
// loaded for the call and unloaded after): description, the four ids and the
// driver version's four 16-bit parts, no date. False, with nothing added,
// when the module or its create entry is missing, or it makes no object or
// faults making it (SafeDirect3DCreate9).
bool ReadDirect3D9Adapters(std::vector<GpuDriverInfo>* out);

class CSystemInfo {
public:
    // `sysfs_root`: where the DRM cards are listed.
    explicit CSystemInfo(std::string sysfs_root = "/sys/class/drm");
    ~CSystemInfo();
    CSystemInfo(const CSystemInfo&) = delete;
    CSystemInfo& operator=(const CSystemInfo&) = delete;

    // Reads the processor name (SafeGetCPUName; left empty when that fails)
    // and starts the collector. False when the thread cannot be started.
    bool Start();
    std::string GetCPUName() const { return cpu_name_; }
    bool FindGpuDriver(const std::string& description, uint32_t vendor_id, uint32_t device_id, uint32_t subsys_id,
                       uint32_t revision_id, DriverVersion* version, DriverDate* date);

    // How long lookups wait after the start.
    static constexpr uint32_t kCollectWaitMs = 5000;

private:
    static void Collect(void* self);

    CThread collector_;
    uint32_t start_tick_ = 0;
    CWaitObject collected_;
    std::vector<GpuDriverInfo> adapters_;  // written before `collected_` is set
    std::string cpu_name_;
    std::string sysfs_root_;
};

}  // namespace Orrery
