#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "compat/gpu/d3d9.h"
#include "compat/gpu/machine_model.h"
#include "orrery/orrery/source/core/guarded_calls.h"
#include "orrery/orrery/source/core/module_loaders.h"
#include "orrery/orrery/source/core/system_info.h"
#include "orrery/orrery/source/core/trace.h"
#include "tests/support/temp_files.h"

namespace {

using namespace Orrery;
namespace fs = std::filesystem;

// Creates missing parent folders first, since opening a stream doesn't. The newline imitates real
// sysfs attributes, so readers have to cope with it. The temporary stream is closed at the end of
// the statement, which puts the text on disk before the next step.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A sysfs tree with one card, its connector and the driver's module version.
fs::path FakeSysfs(const test_support::temp_dir& dir) {
    fs::path root = fs::path(dir.path()) / "sys";
    const fs::path drm = root / "class" / "drm";
    const fs::path device = root / "devices" / "pci0000:00" / "0000:00:02.0";
    Write(device / "vendor", "0x8086");
    Write(device / "device", "0x9a49");
    Write(device / "subsystem_vendor", "0x1028");
    Write(device / "subsystem_device", "0x0a38");
    Write(device / "revision", "0x01");
    fs::create_directories(root / "bus" / "pci" / "drivers" / "i915");
    // As in real sysfs, the driver is named by the target of a link, here i915, and the card's
    // device folder is itself a link into the PCI tree. The version is kept apart, under the
    // module of the same name.
    fs::create_symlink(root / "bus" / "pci" / "drivers" / "i915", device / "driver");
    fs::create_directories(drm / "card0");
    // The connector sits beside the card but has no device link, so it offers no ids of its own.
    fs::create_directories(drm / "card0-HDMI-A-1");
    fs::create_symlink(device, drm / "card0" / "device");
    Write(root / "module" / "i915" / "version", "1.6.0.0");
    return root;
}

TEST(SystemInfo, AdaptersFromSysfsAreFoundByTheirIds) {
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path root = FakeSysfs(dir);
    CSystemInfo info((root / "class" / "drm").string());
    ASSERT_TRUE(info.Start());
    DriverVersion version;
    DriverDate date;
    // The subsystem id joins two files: the device 0x0a38 in the high half and the vendor 0x1028
    // in the low half. The lookup follows Start() with no wait in between, so the test counts on
    // the answer covering the finished collection.
    EXPECT_TRUE(info.FindGpuDriver("i915", 0x8086, 0x9a49, 0x0a381028, 0x01, &version, &date));
    EXPECT_EQ(version.text, "1.6.0.0");
    EXPECT_EQ(version.parts[1], 6u);
    // One differing id is enough to miss: here just the revision is changed.
    EXPECT_FALSE(info.FindGpuDriver("i915", 0x8086, 0x9a49, 0x0a381028, 0x02, &version, &date));
}

// The log lines of the guarded calls.
class LogRecorder final : public ILogSink {
public:
    void OnLog(uint32_t kind, uint32_t level, uint32_t category, const char* text) override {
        std::lock_guard hold(lock);
        lines.push_back({kind, level, category, text});
    }
    struct Line {
        uint32_t kind, level, category;
        std::string text;
    };
    // Returns a copy, so the caller can go through the lines without holding the lock.
    std::vector<Line> Lines() {
        std::lock_guard hold(lock);
        return lines;
    }
    std::mutex lock;
    std::vector<Line> lines;
};

// Installs a sink for a scope. Declare it after the sink it points to: locals are destroyed in
// reverse order, so the sink is then taken out before it dies.
class ScopedLogSink {
public:
    explicit ScopedLogSink(ILogSink* sink) { SetLogSink(0xFFFFFFFF, sink); }
    ~ScopedLogSink() { SetLogSink(0, nullptr); }
};

// "d3d9.dll" served by the software device while a test runs.
class SoftwareDirect3D9 {
public:
    SoftwareDirect3D9() { RegisterBuiltInModule("d3d9.dll", &module_); }
    ~SoftwareDirect3D9() { RegisterBuiltInModule("d3d9.dll", nullptr); }

private:
    static bool Present() { return true; }
    static void* Entry(const char* name) {
        if (std::string(name) == "Direct3DCreate9") {
            // The typed pointer makes the compiler check the function's signature before the cast
            // to void* discards it.
            compat::gpu::IDirect3D9* (*create)(compat::gpu::UINT) = &compat::gpu::Direct3DCreate9;
            return reinterpret_cast<void*>(create);
        }
        return nullptr;
    }
    BuiltInModule module_{&Present, &Entry};
};

// A "d3d9.dll" whose create entry faults.
class FaultingDirect3D9 {
public:
    FaultingDirect3D9() { RegisterBuiltInModule("d3d9.dll", &module_); }
    ~FaultingDirect3D9() { RegisterBuiltInModule("d3d9.dll", nullptr); }

private:
    static bool Present() { return true; }
    static compat::gpu::IDirect3D9* Create(compat::gpu::UINT) { throw compat::gpu::driver_fault("Direct3DCreate9"); }
    static void* Entry(const char* name) {
        if (std::string(name) != "Direct3DCreate9") return nullptr;
        compat::gpu::IDirect3D9* (*create)(compat::gpu::UINT) = &Create;
        return reinterpret_cast<void*>(create);
    }
    BuiltInModule module_{&Present, &Entry};
};

// Starts from the default machine, which must have at least one adapter, as at(0) throws
// otherwise. The copy gets its own ids, version and LUID, so a lookup for it can't be met by the
// first adapter.
compat::gpu::machine_model TwoAdapters() {
    compat::gpu::machine_model model = compat::gpu::default_machine_model();
    compat::gpu::adapter_model second = model.adapters.at(0);
    second.description = u"Second Adapter";
    second.vendor = 0x10DE;
    second.device = 0x1C82;
    second.subsys = 0x11BF1458;
    second.revision = 0xA1;
    const uint16_t version[4] = {30, 15, 14, 3386};
    std::copy(version, version + 4, second.driver_version);
    second.luid.LowPart += 1;
    model.adapters.push_back(second);
    return model;
}

// The sources in turn: sysfs when its folder can be listed (an empty one is a
// success with no adapters), else the Direct3D 9 module's adapters.
TEST(SystemInfo, Direct3D9AdaptersWhenSysfsCannotBeListed) {
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string missing = dir.path() + "/no-drm";
    // This folder is created below, while the "no-drm" one is not: that is the difference between
    // a source that succeeds with nothing and one that fails.
    const std::string empty = dir.path() + "/empty-drm";
    fs::create_directories(empty);
    const compat::gpu::machine_model two = TwoAdapters();
    compat::gpu::machine_model absent = two;
    absent.d3d9_absent = true;

    struct Case {
        const char* name;
        std::string root;
        bool module_served;
        const compat::gpu::machine_model* model;
        bool second_found;
    };
    const Case cases[] = {
        {"no sysfs, software Direct3D 9", missing, true, &two, true},
        {"empty sysfs: Direct3D 9 is not asked", empty, true, &two, false},
        {"no sysfs, no d3d9.dll", missing, false, &two, false},
        {"no sysfs, the module makes no object", missing, true, &absent, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        compat::gpu::scoped_machine_model model(*c.model);
        // Order matters: info is declared last and so destroyed first, while the module and the
        // machine model its collection may use are still in place. emplace() builds the object
        // inside the optional, so the registered address stays valid.
        std::optional<SoftwareDirect3D9> served;
        if (c.module_served) served.emplace();
        CSystemInfo info(c.root);
        ASSERT_TRUE(info.Start());
        DriverVersion version;
        DriverDate date;
        // A year of 7 would remain if the lookup left the date alone; the 0 expected below shows
        // that it is overwritten even when the source has no date.
        date.year = 7;
        EXPECT_EQ(info.FindGpuDriver("Second Adapter", 0x10DE, 0x1C82, 0x11BF1458, 0xA1, &version, &date),
                  c.second_found);
        if (c.second_found) {
            EXPECT_EQ(version.text, "30.15.14.3386");
            EXPECT_EQ(version.parts[3], 3386u);
            EXPECT_EQ(date.year, 0) << "this source gives no date";
            EXPECT_FALSE(info.FindGpuDriver("Second Adapter", 0x10DE, 0x1C82, 0x11BF1458, 0xA2, &version, &date));
        }
    }
}

// A create entry that faults is a failed source, on the collector's thread:
// the collection ends with no adapters and the fault is logged.
TEST(SystemInfo, FaultingDirect3D9CreateFailsTheSource) {
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    compat::gpu::scoped_machine_model model(TwoAdapters());
    FaultingDirect3D9 served;
    LogRecorder log;
    ScopedLogSink installed(&log);
    {
        CSystemInfo info(dir.path() + "/no-drm");
        ASSERT_TRUE(info.Start());
        DriverVersion version;
        EXPECT_FALSE(info.FindGpuDriver("Second Adapter", 0x10DE, 0x1C82, 0x11BF1458, 0xA1, &version, nullptr));
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].category, 4u);
    // rfind() with position 0 tests for a prefix. What follows "f[" is not pinned. The wording,
    // grammar included, is matched as it stands, so changing the log text breaks this test.
    EXPECT_EQ(lines[0].text.rfind("SafeDirect3DCreate9() occur an exception! f[", 0), 0u) << lines[0].text;

    int fault = 7;
    // Starting from 7 shows that the flag is written on the path without a fault as well, not
    // merely left alone.
    EXPECT_EQ(SafeDirect3DCreate9(nullptr, &fault), nullptr);
    EXPECT_EQ(fault, 0) << "no entry is no fault";
}

// The guarded release answers the object's count, or 0 with the flag set and
// the fault logged when the release raises.
TEST(SystemInfo, GuardedRelease) {
    // SafeRelease() accepts these unrelated local types, so it needs nothing more of an object
    // than a Release() method.
    struct Counted {
        uint32_t Release() { return --count; }
        uint32_t count = 3;
    };
    struct Faulting {
        uint32_t Release() { throw compat::gpu::driver_fault("Release"); }
    };
    LogRecorder log;
    ScopedLogSink installed(&log);
    Counted counted;
    int fault = 7;
    EXPECT_EQ(SafeRelease(&counted, &fault), 2u);
    EXPECT_EQ(fault, 0);
    // The cast gives the null pointer a type from which the template can deduce its argument.
    EXPECT_EQ(SafeRelease(static_cast<Counted*>(nullptr), &fault), 0u);
    EXPECT_EQ(fault, 0) << "no object is no fault";
    EXPECT_TRUE(log.Lines().empty());
    Faulting faulting;
    EXPECT_EQ(SafeRelease(&faulting, &fault), 0u);
    EXPECT_EQ(fault, 1);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].category, 4u);
    EXPECT_EQ(lines[0].text.rfind("SafeRelease() occur an exception! f[", 0), 0u) << lines[0].text;
}

TEST(SystemInfo, DriverRecordParsers) {
    GpuDriverInfo info;
    // The revision has to be read up to the next backslash: the text after it belongs to the
    // device instance, not to REV_A1.
    ASSERT_TRUE(ParsePnpDeviceId("PCI\\VEN_10DE&DEV_1C82&SUBSYS_11BF1458&REV_A1\\4&1", &info));
    EXPECT_EQ(info.vendor_id, 0x10DEu);
    EXPECT_EQ(info.subsys_id, 0x11BF1458u);
    EXPECT_EQ(info.revision_id, 0xA1u);
    GpuDriverInfo without_revision;
    EXPECT_FALSE(ParsePnpDeviceId("PCI\\VEN_10DE&DEV_1C82&SUBSYS_11BF1458", &without_revision));
    EXPECT_EQ(without_revision.vendor_id, 0u) << "all four ids or none";

    DriverDate date;
    // The order is month, day, year. A day of 21 can't be taken for a month, so swapped fields
    // would show.
    ASSERT_TRUE(ParseLocalizedDriverDate("7/21/2023 12:00:00", &date));
    EXPECT_EQ(date.year, 2023);
    EXPECT_EQ(date.month, 7);
    EXPECT_EQ(date.day, 21);
    EXPECT_EQ(date.hour, 12);

    // Four 16-bit parts, highest first, fill the 64 bits. The two upper parts are widened before
    // the shift, because shifting a 32-bit value by 32 or 48 is undefined.
    const DriverVersion quad = DriverVersionFromQuad((uint64_t{30} << 48) | (uint64_t{15} << 32) | (14u << 16) | 3386u);
    EXPECT_EQ(quad.text, "30.15.14.3386");
}

// Runs with the default reader on the machine at hand, so the text can't be known in advance and
// just its characters are checked. An empty brand passes too.
TEST(SystemInfo, ProcessorBrandIsPrintable) {
    std::string brand;
    int fault = 7;
    ASSERT_TRUE(SafeGetCPUName(&brand, &fault));
    EXPECT_EQ(fault, 0);
    for (char ch : brand) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << static_cast<int>(ch);
}

// CPUID readers of made-up processors: 48 brand bytes in leaves
// 0x80000002..4, or extended leaves that stop below them, or a reader that
// faults.
constexpr char kBrand[] = "Made-up CPU Model 9 @ 1.00GHz";
void BrandReader(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    uint32_t r[4] = {0, 0, 0, 0};
    if (leaf == 0x80000000u) {
        // Reports extended leaves up to 0x80000008, which covers the brand leaves that end at
        // 0x80000004.
        r[0] = 0x80000008u;
    } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
        char bytes[48] = {};
        std::memcpy(bytes, kBrand, sizeof kBrand);
        // Each leaf carries 16 bytes spread over four registers: leaf 0x80000003 gives bytes 16 to
        // 31. The rest of the buffer is zero, which ends the text.
        std::memcpy(r, bytes + 16 * (leaf - 0x80000002u), 16);
    }
    uint32_t* out[4] = {eax, ebx, ecx, edx};
    for (int i = 0; i < 4; ++i) {
        if (out[i] != nullptr) *out[i] = r[i];
    }
}
void ShortLeavesReader(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    BrandReader(leaf, eax, ebx, ecx, edx);
    // Lowers the reported limit to one leaf below what is needed but still answers the brand
    // leaves. An empty name therefore proves that the limit was respected, not that the leaves
    // were blank.
    if (leaf == 0x80000000u && eax != nullptr) *eax = 0x80000003u;
}
void FaultingReader(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*) { throw compat::gpu::driver_fault("cpuid"); }

TEST(SystemInfo, GuardedProcessorName) {
    struct Case {
        const char* name;
        kpl::cpuid_reader reader;
        std::string expected;
        int fault;
    };
    const Case cases[] = {
        {"brand leaves", &BrandReader, kBrand, 0},
        {"extended leaves stop below 0x80000004", &ShortLeavesReader, "", 0},
        {"the reader faults: the buffer stays, the answer is still true", &FaultingReader, "before", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        ScopedLogSink installed(&log);
        // Tells three outcomes apart: a brand replaces it, missing leaves clear it to an empty
        // string, and a fault leaves it standing. The return value doesn't reveal a fault, so
        // callers need the flag.
        std::string name = "before";
        int fault = 7;
        EXPECT_TRUE(SafeGetCPUName(&name, &fault, c.reader));
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(fault, c.fault);
        const auto lines = log.Lines();
        if (c.fault == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, 1u);
            EXPECT_EQ(lines[0].category, 4u);
            EXPECT_EQ(lines[0].text.rfind("SafeGetCPUName() occur an exception! f[", 0), 0u) << lines[0].text;
        }
    }
    int fault = 0;
    EXPECT_FALSE(SafeGetCPUName(nullptr, &fault));
}

TEST(WaitObject, ZeroWaitAnswersAtOnceAndManualResetStaysSet) {
    // The default is manual reset: once set, it satisfies one wait after another. Built with
    // false, the object is used up by the first successful wait, so the second one fails.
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
        // The reported length counts the terminator, hence the minus one: "value 7" has seven
        // characters and arrives with a length of 8.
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
    // 3,000 characters exceed the limit, so the message is cut. The length delivered equals
    // kTraceTextLimit, terminator included.
    TracePrintThis(4, &observer, "%s", long_text.c_str());
    EXPECT_EQ(observer.last_length, kTraceTextLimit);
    // The pointer is made up and serves just as a number to print; it must not be dereferenced.
    TracePrintThis(4, reinterpret_cast<void*>(0x1234), "short");
    EXPECT_EQ(observer.last, "short this=0x1234");
    // The observer is a local, so it has to be uninstalled before the test returns. The checks
    // above are EXPECTs, which let the test reach this line even when they fail.
    SetTraceObserver(nullptr, nullptr, nullptr);
}

}  // namespace

namespace {

// Here the length is the plain character count without the terminator, unlike the one
// ITraceObserver receives.
struct VppRecorder final : Orrery::IVppMessageSink {
    void OnVppMessage(uint32_t level, const char* text, uint32_t length) override {
        levels.push_back(level);
        texts.emplace_back(text, length);
    }
    std::vector<uint32_t> levels;
    std::vector<std::string> texts;
};

// The video-processing messages reach the sink only when one is installed
// and its level mask shares a bit with the message's level.
TEST(Trace, VppMessagesFollowTheSinksLevelMask) {
    using namespace Orrery;
    VppRecorder sink;
    VppMessagePrint(4, "dropped", 7);  // no sink yet
    SetVppMessageSink(0x4 | 0x8, &sink);
    struct Case {
        uint32_t level;
        const char* text;
        bool delivered;
    };
    // The mask is 0x4 | 0x8 = 0xC. Level 0x6 shares bit 0x4 with it and is delivered, while 1
    // shares none. Level 0 has no bits to share, so no mask could let it through.
    const Case cases[] = {{4, "[G];S;180;", true}, {8, "error", true}, {1, "debug", false}, {0x6, "mixed", true},
                          {0, "none", false}};
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        VppMessagePrint(c.level, c.text, static_cast<uint32_t>(std::strlen(c.text)));
        if (c.delivered) expected.emplace_back(c.text);
    }
    EXPECT_EQ(sink.texts, expected);
    // The mask is wide open here, so it is the null sink alone that stops the next message.
    SetVppMessageSink(0xFFFFFFFF, nullptr);
    VppMessagePrint(4, "after removal", 13);
    EXPECT_EQ(sink.texts.size(), expected.size());
}

}  // namespace
