/*
 * Collects processor and display adapter facts in the background and hands driver versions to
 * callers. Start records a tick and launches Collect, which gathers into a local list, appends it
 * to adapters_ and then sets collected_. FindGpuDriver reads adapters_ only once it has seen that
 * signal, so the list itself needs no lock. Start must come before lookups, because their waiting
 * time is counted from its tick. The parsing functions turn text or packed numbers into the same
 * record types.
 */
#include "orrery/orrery/source/core/system_info.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "compat/clock/clock.h"
#include "compat/gpu/d3d9.h"
#include "orrery/orrery/source/core/guarded_calls.h"
#include "orrery/orrery/source/core/module_loaders.h"

namespace Orrery {

void CWaitObject::Set() {
    CAutoLock hold(lock_);
    signalled_ = true;
    // Every waiter wakes. With automatic reset, the first to retake the lock clears the flag and
    // the others go back to sleep in WaitFor.
    condition_.WakeAll();
}

void CWaitObject::Wait() { WaitFor(compat::wait_infinite); }

// Looks without consuming: an automatic-reset signal stays set for the next waiter.
bool CWaitObject::IsSet() {
    CAutoLock hold(lock_);
    return signalled_;
}

bool CWaitObject::WaitFor(uint32_t ms) {
    CAutoLock hold(lock_);
    const uint32_t start = compat::tick_count();
    while (!signalled_) {
        if (ms == compat::wait_infinite) {
            condition_.SleepCS(lock_);
            continue;
        }
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        const uint32_t elapsed = compat::tick_count() - start;
        // The flag is tested before the time, so a signal that is already set wins even with ms 0,
        // while an unset one returns here without sleeping.
        if (elapsed >= ms) return false;
        condition_.SleepCS(lock_, ms - elapsed);  // a spurious wake re-waits for the rest
    }
    if (!manual_reset_) signalled_ = false;
    return true;
}

bool ParsePnpDeviceId(const std::string& text, GpuDriverInfo* info) {
    std::string lower = text;
    // The literals in the sscanf pattern match case-sensitively, hence the lowering. The unsigned
    // char parameter matters because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    unsigned ven = 0, dev = 0, subsys = 0, rev = 0;
    // The ids are hexadecimal, so "rev_a1" gives 161. Nothing is written to info unless all four
    // convert.
    if (std::sscanf(lower.c_str(), "pci\\ven_%x&dev_%x&subsys_%x&rev_%x", &ven, &dev, &subsys, &rev) != 4) {
        return false;
    }
    info->vendor_id = ven;
    info->device_id = dev;
    info->subsys_id = subsys;
    info->revision_id = rev;
    return true;
}

bool ParseDriverVersion(const std::string& text, DriverVersion* version) {
    // The text is kept even when parsing fails: "535.54.03" has only three numbers, so the result
    // is false with the text set and the parts unchanged.
    version->text = text;
    unsigned p[4] = {};
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]) != 4) return false;
    std::copy(p, p + 4, version->parts);
    return true;
}

bool ParseLocalizedDriverDate(const std::string& text, DriverDate* date) {
    // Parsed into a local so that a partial match leaves the caller's date alone; milliseconds
    // stay 0.
    DriverDate d;
    if (std::sscanf(text.c_str(), "%hu/%hu/%hu %hu:%hu:%hu", &d.month, &d.day, &d.year, &d.hour, &d.minute,
                    &d.second) != 6) {
        return false;
    }
    *date = d;
    return true;
}

DriverVersion DriverVersionFromQuad(uint64_t version) {
    DriverVersion out;
    out.parts[0] = static_cast<uint32_t>(version >> 48) & 0xFFFF;
    out.parts[1] = static_cast<uint32_t>(version >> 32) & 0xFFFF;
    out.parts[2] = static_cast<uint32_t>(version >> 16) & 0xFFFF;
    out.parts[3] = static_cast<uint32_t>(version) & 0xFFFF;
    char text[64];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", out.parts[0], out.parts[1], out.parts[2], out.parts[3]);
    out.text = text;
    return out;
}

namespace {

std::string ReadFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Base 16 accepts text with or without a "0x" prefix. A missing or empty file reads as an empty
// line and so gives 0.
uint32_t ReadHex(const std::filesystem::path& path) {
    const std::string text = ReadFirstLine(path);
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

// A root that cannot be listed looks the same here as one without cards; the overload with an
// output pointer tells them apart.
std::vector<GpuDriverInfo> ReadSysfsAdapters(const std::string& root) {
    std::vector<GpuDriverInfo> adapters;
    ReadSysfsAdapters(root, &adapters);
    return adapters;
}

bool ReadSysfsAdapters(const std::string& root, std::vector<GpuDriverInfo>* out) {
    namespace fs = std::filesystem;
    std::vector<GpuDriverInfo> adapters;
    std::error_code error;
    std::vector<fs::path> cards;
    fs::directory_iterator listing(root, error);
    if (error) return false;
    for (const auto& entry : listing) {
        const std::string name = entry.path().filename().string();
        // card0, card1 ...: not the connectors (card0-HDMI-A-1).
        if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting makes the result repeatable. The order is by
    // text: card10 comes before card2.
    std::sort(cards.begin(), cards.end());
    for (const auto& card : cards) {
        const fs::path device = card / "device";
        if (!fs::exists(device / "vendor", error)) continue;
        GpuDriverInfo info;
        info.vendor_id = ReadHex(device / "vendor");
        info.device_id = ReadHex(device / "device");
        // Device in the high half, vendor in the low: 0x11bf and 0x1458 give 0x11bf1458, the form
        // FindGpuDriver compares.
        info.subsys_id = (ReadHex(device / "subsystem_device") << 16) | ReadHex(device / "subsystem_vendor");
        info.revision_id = ReadHex(device / "revision");
        // The link's last component is the driver's name. If it cannot be read, the description
        // stays empty and no version is looked up.
        const fs::path driver = fs::read_symlink(device / "driver", error);
        info.description = error ? std::string() : driver.filename().string();
        if (!info.description.empty()) {
            // From /sys/class/drm this climbs to /sys/module/<driver>/version. The parse result is
            // ignored, since an adapter without a four-part version is still listed.
            ParseDriverVersion(ReadFirstLine(fs::path(root) / ".." / ".." / "module" / info.description / "version"),
                               &info.version);
        }
        adapters.push_back(std::move(info));
    }
    out->insert(out->end(), adapters.begin(), adapters.end());
    return true;
}

bool ReadDirect3D9Adapters(std::vector<GpuDriverInfo>* out) {
    CModuleLoader loader(Direct3D9Spec());
    if (!loader.Load()) return false;
    const auto create = loader.EntryAs<Direct3DCreate9Entry>(0);
    if (create == nullptr) return false;
    int fault = 0;
    compat::gpu::IDirect3D9* direct3d = SafeDirect3DCreate9(create, &fault);
    if (fault != 0 || direct3d == nullptr) return false;
    std::vector<GpuDriverInfo> adapters;
    const compat::gpu::UINT count = direct3d->GetAdapterCount();
    for (compat::gpu::UINT index = 0; index < count; ++index) {
        compat::gpu::D3DADAPTER_IDENTIFIER9 identifier;
        // A negative result is a failure; that adapter is skipped and the rest are still read.
        if (direct3d->GetAdapterIdentifier(index, 0, &identifier) < 0) continue;
        GpuDriverInfo info;
        // The length is bounded by the array, so a description that fills it without a terminator
        // is not read past its end.
        info.description.assign(identifier.Description,
                                strnlen(identifier.Description, sizeof identifier.Description));
        info.vendor_id = identifier.VendorId;
        info.device_id = identifier.DeviceId;
        info.subsys_id = identifier.SubSysId;
        info.revision_id = identifier.Revision;
        info.version = DriverVersionFromQuad(static_cast<uint64_t>(identifier.DriverVersion));
        adapters.push_back(std::move(info));
    }
    // The object must be released before `loader` goes out of scope, while the module holding its
    // code is still loaded.
    int release_fault = 0;
    SafeRelease(direct3d, &release_fault);  // a fault is logged; the records stand
    out->insert(out->end(), adapters.begin(), adapters.end());
    return true;
}

CSystemInfo::CSystemInfo(std::string sysfs_root) : sysfs_root_(std::move(sysfs_root)) {}

// Collect writes to this object's members, so the thread has to end before they are destroyed.
CSystemInfo::~CSystemInfo() { collector_.JoinThread(); }

bool CSystemInfo::Start() {
    int fault = 0;
    std::string name;
    if (SafeGetCPUName(&name, &fault) && fault == 0) cpu_name_ = name;
    // Taken before the thread starts, so the time it needs to get going counts against the
    // lookups' limit.
    start_tick_ = compat::tick_count();
    return collector_.StartThread(&CSystemInfo::Collect, this, "orrery.sysinfo");
}

void CSystemInfo::Collect(void* self) {
    auto* info = static_cast<CSystemInfo*>(self);
    // Each source adds its records only when it succeeds as a whole.
    std::vector<GpuDriverInfo> found;
    if (!ReadSysfsAdapters(info->sysfs_root_, &found)) {
        found.clear();
        if (!ReadDirect3D9Adapters(&found)) found.clear();
    }
    info->adapters_.insert(info->adapters_.end(), found.begin(), found.end());
    // Set last, after the list is complete, and also when both sources failed: lookups then search
    // an empty list instead of waiting out their time.
    info->collected_.Set();
}

bool CSystemInfo::FindGpuDriver(const std::string& description, uint32_t vendor_id, uint32_t device_id,
                                uint32_t subsys_id, uint32_t revision_id, DriverVersion* version, DriverDate* date) {
    if (!collected_.IsSet()) {
        const uint32_t elapsed = compat::tick_count() - start_tick_;
        // The limit runs from Start, not from this call: a lookup 3,000 ms after it waits at most
        // 2,000 ms more, and one after 5,000 ms fails at once if nothing has been collected. False
        // therefore means either no match or not ready.
        if (elapsed >= kCollectWaitMs || !collected_.WaitFor(kCollectWaitMs - elapsed)) return false;
    }
    for (const auto& adapter : adapters_) {
        // All five values must match exactly, and the first of several equal adapters answers.
        // Either output may be null.
        if (adapter.description == description && adapter.vendor_id == vendor_id && adapter.device_id == device_id &&
            adapter.subsys_id == subsys_id && adapter.revision_id == revision_id) {
            if (version != nullptr) *version = adapter.version;
            if (date != nullptr) *date = adapter.date;
            return true;
        }
    }
    return false;
}

}  // namespace Orrery
