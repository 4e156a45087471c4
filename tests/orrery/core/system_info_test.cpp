#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orrery/orrery/source/core/system_info.h"
#include "orrery/orrery/source/core/trace.h"

namespace {

using namespace Orrery;
namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A sysfs tree with one card, its connector and the driver's module version.
fs::path FakeSysfs() {
    const fs::path root = fs::temp_directory_path() / ("orrery-sysfs-" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path drm = root / "class" / "drm";
    const fs::path device = root / "devices" / "pci0000:00" / "0000:00:02.0";
    Write(device / "vendor", "0x8086");
    Write(device / "device", "0x9a49");
    Write(device / "subsystem_vendor", "0x1028");
    Write(device / "subsystem_device", "0x0a38");
    Write(device / "revision", "0x01");
    fs::create_directories(root / "bus" / "pci" / "drivers" / "i915");
    fs::create_symlink(root / "bus" / "pci" / "drivers" / "i915", device / "driver");
    fs::create_directories(drm / "card0");
    fs::create_directories(drm / "card0-HDMI-A-1");
    fs::create_symlink(device, drm / "card0" / "device");
    Write(root / "module" / "i915" / "version", "1.6.0.0");
    return root;
}

TEST(SystemInfo, AdaptersFromSysfsAreFoundByTheirIds) {
    const fs::path root = FakeSysfs();
    CSystemInfo info((root / "class" / "drm").string());
    ASSERT_TRUE(info.Start());
    DriverVersion version;
    DriverDate date;
    EXPECT_TRUE(info.FindGpuDriver("i915", 0x8086, 0x9a49, 0x0a381028, 0x01, &version, &date));
    EXPECT_EQ(version.text, "1.6.0.0");
    EXPECT_EQ(version.parts[1], 6u);
    EXPECT_FALSE(info.FindGpuDriver("i915", 0x8086, 0x9a49, 0x0a381028, 0x02, &version, &date));
    fs::remove_all(root);
}

TEST(SystemInfo, DriverRecordParsers) {
    GpuDriverInfo info;
    ASSERT_TRUE(ParsePnpDeviceId("PCI\\VEN_10DE&DEV_1C82&SUBSYS_11BF1458&REV_A1\\4&1", &info));
    EXPECT_EQ(info.vendor_id, 0x10DEu);
    EXPECT_EQ(info.subsys_id, 0x11BF1458u);
    EXPECT_EQ(info.revision_id, 0xA1u);
    GpuDriverInfo without_revision;
    EXPECT_FALSE(ParsePnpDeviceId("PCI\\VEN_10DE&DEV_1C82&SUBSYS_11BF1458", &without_revision));
    EXPECT_EQ(without_revision.vendor_id, 0u) << "all four ids or none";

    DriverDate date;
    ASSERT_TRUE(ParseLocalizedDriverDate("7/21/2023 12:00:00", &date));
    EXPECT_EQ(date.year, 2023);
    EXPECT_EQ(date.month, 7);
    EXPECT_EQ(date.day, 21);
    EXPECT_EQ(date.hour, 12);

    const DriverVersion quad = DriverVersionFromQuad((uint64_t{30} << 48) | (uint64_t{15} << 32) | (14u << 16) | 3386u);
    EXPECT_EQ(quad.text, "30.15.14.3386");
}

TEST(SystemInfo, ProcessorBrandIsPrintable) {
    const std::string brand = ReadCpuBrand();
    for (char ch : brand) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << static_cast<int>(ch);
}

TEST(WaitObject, ZeroWaitAnswersAtOnceAndManualResetStaysSet) {
    CWaitObject manual;
    EXPECT_FALSE(manual.WaitFor(0));
    manual.Set();
    EXPECT_TRUE(manual.WaitFor(0));
    EXPECT_TRUE(manual.WaitFor(0));
    CWaitObject automatic(false);
    automatic.Set();
    EXPECT_TRUE(automatic.WaitFor(0));
    EXPECT_FALSE(automatic.WaitFor(0));
}

class Observer : public ITraceObserver {
public:
    void OnTrace(uint32_t category, uint32_t level, const char* text, uint32_t length) override {
        last_category = category;
        last_level = level;
        last = std::string(text, length - 1);
        last_length = length;
    }
    uint32_t last_category = 0, last_level = 0, last_length = 0;
    std::string last;
};

TEST(Trace, MessagesReachTheObserverCutToTheLimit) {
    Observer observer;
    TracePrint(2, "dropped %d", 1);  // nothing installed: nothing happens
    EXPECT_EQ(SetTraceObserver(nullptr, nullptr, &observer), 0xFFFFFFFFu);
    TracePrint(2, "value %d", 7);
    EXPECT_EQ(observer.last, "value 7");
    EXPECT_EQ(observer.last_length, 8u);
    const std::string long_text(3000, 'x');
    TracePrintThis(4, &observer, "%s", long_text.c_str());
    EXPECT_EQ(observer.last_length, kTraceTextLimit);
    TracePrintThis(4, reinterpret_cast<void*>(0x1234), "short");
    EXPECT_EQ(observer.last, "short this=0x1234");
    SetTraceObserver(nullptr, nullptr, nullptr);
}

}  // namespace
