// The hardware decode capability probe on scripted machines: the GPU
// description text, the libraries it loads (and unloads on failure), the
// display-adapter count through DXGI and through Direct3D 9Ex, the GPU check
// on adapter 0's identifier, and the pool over the probe's platform lending
// a hardware decode core that opens DXVA2 on the fake device.
#include "codec/avc/wrapper/hw_pool_dxva_core.h"
#include "codec/avc/wrapper/hw_probe.h"
#include "compat/gpu/d3d9.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/display.h"
#include "tests/codec/hwdec/fake_video_device_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using ns_codec::rvcCHwDecodePlatform;
using ns_codec::rvcCHwProbe;
using ns_codec::rvcHwDecodeCaps;
namespace gpu = compat::gpu;
namespace win = compat::win;

// Each test installs a scripted machine model, runs the probe against it and compares the returned
// code, the capability flags and the libraries that stay loaded. The model has to be in place
// before LoadLibraries runs, since the probe reads adapters, processor and missing libraries from
// it. The loader passed to the probe decides whether "dxva2" is found. The last test goes one
// level up: a platform owns the probe, a pool sits on the platform, and a core is borrowed and
// given back.
constexpr int32_t C(uint32_t p) { return static_cast<int32_t>(p); }

// The production loader, except that "dxva2" is found.
class Dxva2Found final : public ns_codec::rvcCHwLibraryLoader {
public:
    bool Load(ns_codec::rvcHwLibrary library) override {
        // Other libraries still go through the production loader, so the model's absent flags keep
        // their effect.
        return library == ns_codec::kHwLibDxva2 ? true : rvcCHwLibraryLoader::Load(library);
    }
    // Does nothing for any library; the tests judge unloading by the probe's own IsLoaded.
    void Unload(ns_codec::rvcHwLibrary) override {}
};

// Device, subsystem, revision and driver version 27.21.14.5671 are the same for each adapter built
// here, so rows differ by description, vendor, monitors and LUID. The monitor numbers index the
// display model's list, and an empty list means a GPU that drives no screen.
gpu::adapter_model Adapter(const char16_t* description, uint32_t vendor, std::vector<int> monitors, uint32_t luid) {
    gpu::adapter_model a;
    a.description = description;
    a.vendor = vendor;
    a.device = 0x1C03;
    a.subsys = 0x85AE1043;
    a.revision = 0xA1;
    a.luid = {luid, 0};
    a.driver_version[0] = 27;
    a.driver_version[1] = 21;
    a.driver_version[2] = 14;
    a.driver_version[3] = 5671;
    a.monitors = std::move(monitors);
    return a;
}

TEST(HwProbe, GpuDescriptionText) {
    gpu::D3DADAPTER_IDENTIFIER9 id;
    std::snprintf(id.Description, sizeof id.Description, "NVIDIA GeForce GTX 1060 6GB");
    // Four 16-bit fields, highest first, which the text prints as 27.21.14.5671.
    id.DriverVersion = (int64_t{27} << 48) | (int64_t{21} << 32) | (int64_t{14} << 16) | 5671;
    id.VendorId = 0x10DE;
    id.DeviceId = 0x1C03;
    id.SubSysId = 0x85AE1043;
    id.Revision = 0xA1;
    EXPECT_EQ(ns_codec::rvcGpuDescriptionText(id), "nvidia geforce gtx 1060 6gb;27.21.14.5671;v-10de;d-1c03;s-85ae1043;r-a1");
    // Cut to 255 characters.
    std::string long_name(300, 'A');
    std::snprintf(id.Description, sizeof id.Description, "%s", long_name.c_str());
    // The limit applies to the joined text, so a 300-character name pushes out the driver version
    // and all the ids.
    EXPECT_EQ(ns_codec::rvcGpuDescriptionText(id), std::string(255, 'a'));
}

struct ProbeCase {
    const char* name;
    // Edits a fresh default model before it is installed, so a row names just what differs from
    // the default machine.
    std::function<void(gpu::machine_model&)> script;
    int32_t code;
    int32_t accepted;
    // Becomes 1 when two different GPUs each drive a monitor; a second monitor on one GPU, or a
    // second GPU without a monitor, leaves it 0.
    int32_t several;
    bool dxva2 = true;  // the loader finds "dxva2"
};

TEST(HwProbe, MachinesAndResults) {
    const auto gtx = [](std::vector<int> monitors, uint32_t luid) {
        return Adapter(u"NVIDIA GeForce GTX 1060 6GB", 0x10DE, std::move(monitors), luid);
    };
    const ProbeCase cases[] = {
        {"no_dxva2", [&](gpu::machine_model& m) { m.adapters = {gtx({0}, 1)}; }, C(0xFFC6FFF8), 0, 0, false},
        {"accepted", [&](gpu::machine_model& m) { m.adapters = {gtx({0}, 1)}; }, 0, 1, 0},
        {"intel_hd_3000",
         [&](gpu::machine_model& m) { m.adapters = {Adapter(u"Intel(R) HD Graphics 3000", 0x8086, {0}, 1)}; },
         C(0xFCE5FFFF), 0, 0},
        {"intel_uhd_630",
         [&](gpu::machine_model& m) { m.adapters = {Adapter(u"Intel(R) UHD Graphics 630", 0x8086, {0}, 1)}; }, 0, 1,
         0},
        {"no_vendor_word", [&](gpu::machine_model&) {}, C(0xFD14FFFF), 0, 0},
        {"amd_on_gx_420",
         [&](gpu::machine_model& m) {
             m.adapters = {Adapter(u"AMD Radeon R5E Graphics", 0x1002, {0}, 1)};
             // The AMD check also looks at the processor, so this row scripts the brand together
             // with the adapter.
             m.cpu_brand = "AMD GX-420CA SOC with Radeon(tm) HD Graphics";
         },
         0, 1, 0},
        {"two_monitors_one_gpu", [&](gpu::machine_model& m) { m.adapters = {gtx({0, 1}, 1)}; }, 0, 1, 0},
        {"two_gpus", [&](gpu::machine_model& m) { m.adapters = {gtx({0}, 1), gtx({1}, 2)}; }, 0, 1, 1},
        {"second_gpu_without_monitor", [&](gpu::machine_model& m) { m.adapters = {gtx({0, 1}, 1), gtx({}, 2)}; }, 0,
         1, 0},
        // Without DXGI the count goes through Direct3D 9Ex and the adapters' LUIDs.
        {"two_gpus_d3d9",
         [&](gpu::machine_model& m) {
             // LUIDs 1 and 2 differ, so the two Direct3D 9 adapters count as two GPUs.
             m.adapters = {gtx({0}, 1), gtx({1}, 2)};
             m.dxgi_absent = true;
         },
         0, 1, 1},
        {"one_gpu_d3d9",
         [&](gpu::machine_model& m) {
             // Direct3D 9 lists one adapter per monitor; both entries carry LUID 1 and so count as
             // one GPU.
             m.adapters = {gtx({0, 1}, 1)};
             // DXGI is present here, but it is used only as a pair with D3D11, so losing either
             // one moves the count to Direct3D 9Ex.
             m.d3d11_absent = true;
         },
         0, 1, 0},
        {"luid_unreadable",
         [&](gpu::machine_model& m) {
             m.adapters = {gtx({0}, 1)};
             m.dxgi_absent = true;
             // A LUID that can't be read fails the probe instead of being counted as a single
             // adapter.
             m.faults.push_back({"IDirect3D9Ex::GetAdapterLUID", gpu::E_FAIL});
         },
         C(0xFE26FF00), 0, 0},
        {"no_monitors", [&](gpu::machine_model& m) { m.adapters = {gtx({}, 1)}; }, C(0xFE0CFF00), 0, 0},
        {"no_d3d9_no_dxgi",
         [&](gpu::machine_model& m) {
             m.d3d9_absent = true;
             m.dxgi_absent = true;
         },
         C(0xFFBEFFF8), 0, 0},
        {"no_d3d9ex_no_d3d11",
         [&](gpu::machine_model& m) {
             // Direct3D 9 without its Ex entry is no use for counting, so with D3D11 gone as well
             // no way to count is left.
             m.d3d9ex_absent = true;
             m.d3d11_absent = true;
         },
         C(0xFFC2FFF8), 0, 0},
        // DXGI counts the adapters; the GPU check needs Direct3D 9.
        {"no_d3d9", [&](gpu::machine_model& m) { m.d3d9_absent = true; }, C(0xFCE2FF00), 0, 0},
        {"d3d9_object_fails",
         [&](gpu::machine_model& m) { m.faults.push_back({"Direct3DCreate9Ex", gpu::E_OUTOFMEMORY}); },
         C(0xFD8BFF00), 0, 0},
        {"driver_throws",
         [&](gpu::machine_model& m) { m.faults.push_back({"CreateDXGIFactory", gpu::E_FAIL, true}); },
         C(0xF89AFFCA), 0, 0},
    };
    // Rows attach GPUs to monitors 0 and 1, so the current display model is padded until it has at
    // least two.
    win::display_model display = win::get_display_model();
    while (display.monitors.size() < 2) {
        win::monitor_desc m = display.monitors.empty() ? win::monitor_desc{} : display.monitors.back();
        // The new monitor starts where the last one ends: after 0 to 1920 comes 1920 to 3840. The
        // old right edge must be read before the next line overwrites it.
        m.area.left = m.area.right;
        m.area.right = m.area.left + 1920;
        m.area.top = 0;
        m.area.bottom = 1080;
        m.work = m.area;
        display.monitors.push_back(m);
    }
    win::scoped_display_model two(display);
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        gpu::machine_model model = gpu::default_machine_model();
        c.script(model);
        // Declared before the probe, so the model is still installed when the probe is destroyed.
        gpu::scoped_machine_model scoped(model);
        ns_codec::rvcCHwLibraryLoader production;
        Dxva2Found found;
        // Only the no_dxva2 row takes the production loader. Both loaders are declared first and
        // outlive the probe that points to them.
        rvcCHwProbe probe(c.dxva2 ? static_cast<ns_codec::rvcIHwLibraryLoader*>(&found) : &production);
        rvcHwDecodeCaps caps;
        EXPECT_EQ(probe.LoadLibraries(&caps), c.code);
        EXPECT_EQ(caps.gpu_accepted, c.accepted);
        EXPECT_EQ(caps.several_display_adapters, c.several);
        // Success keeps what loaded; a failure unloads everything.
        const bool ok = c.code == 0;
        EXPECT_EQ(probe.IsLoaded(ns_codec::kHwLibDxva2), ok);
        EXPECT_EQ(probe.IsLoaded(ns_codec::kHwLibD3d9), ok && !model.d3d9_absent && !model.d3d9ex_absent);
        // The two rows that count through Direct3D 9Ex succeed with this pair unloaded.
        EXPECT_EQ(probe.IsD3D11PairLoaded(), ok && !model.dxgi_absent && !model.d3d11_absent);
    }
}

TEST(HwProbe, AmdRuleReadsTheProcessor) {
    gpu::machine_model model = gpu::default_machine_model();
    model.adapters = {Adapter(u"AMD Radeon RX 580", 0x1002, {0}, 1)};
    // Replaces the helper's driver version with 27.20.14501.18003, which the rule refuses on this
    // processor.
    model.adapters[0].driver_version[0] = 27;
    model.adapters[0].driver_version[1] = 20;
    model.adapters[0].driver_version[2] = 14501;
    model.adapters[0].driver_version[3] = 18003;
    gpu::scoped_machine_model scoped(model);
    Dxva2Found found;
    rvcCHwProbe probe(&found);
    // Family 0x17 (0xF + extended 8): the driver decides.
    probe.SetCpu("AMD Ryzen 7 3700X 8-Core Processor", 0x00870F10);
    rvcHwDecodeCaps caps;
    EXPECT_EQ(probe.LoadLibraries(&caps), C(0xFDA2FFFF));
    gpu::machine_model newer = model;
    newer.adapters[0].driver_version[2] = 15003;
    newer.adapters[0].driver_version[3] = 1004;
    // Covers the older model until the end of the test. Only the driver changes, to
    // 27.20.15003.1004, so the different result comes from the version alone.
    gpu::scoped_machine_model scoped_newer(newer);
    // The same probe runs again after a refusal, which shows that a failed run leaves it usable.
    EXPECT_EQ(probe.LoadLibraries(&caps), 0);
    EXPECT_EQ(caps.gpu_accepted, 1);
}

// The pool over the probe's platform: four hardware decode cores, each
// opening DXVA2 through the device manager onto the fake device.
TEST(HwProbe, PoolLendsAHardwareCore) {
    gpu::machine_model model = gpu::default_machine_model();
    // LUID 0x77 is the value the request asks for below, and it ties the lent core to this
    // adapter.
    model.adapters = {Adapter(u"NVIDIA GeForce GTX 1060 6GB", 0x10DE, {0}, 0x77)};
    gpu::scoped_machine_model scoped(model);
    hw_test::FakeService service(hw_test::ServiceScript{});
    // The provider and its service are declared before the pool, so they outlive the cores that
    // hold the service.
    hw_test::FakeDxva2Provider provider(&service);
    Dxva2Found found;
    rvcCHwDecodePlatform platform(&found);
    ns_codec::rvcCHwDecManager pool(&platform);
    ASSERT_EQ(pool.StartProbe(), 0);
    // Only the address matters: it is the key under which the pool knows the borrower, and the
    // same one is used through to unregistering.
    int wrapper = 0;
    ASSERT_EQ(pool.RegisterWrapper(&wrapper), 0);
    ns_codec::rvcHwDecodeRequest request;
    request.width = 1280;
    request.height = 720;
    request.sequence_start = 1;
    request.mode = 0x10;
    request.adapter_luid = 0x77;
    ns_codec::rvcIHwPoolCore* lent = nullptr;
    ASSERT_EQ(pool.AcquireCore(&wrapper, request, &lent), 0);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(lent->AdapterLuid(), 0x77u);
    // An unchecked cast that holds because this platform's pool is made of DXVA cores.
    ns_codec::rvcCWinHwDecodeCore* core = static_cast<ns_codec::rvcCPoolDxvaCore*>(lent)->core();
    // The same number as the request's mode, 0x10.
    EXPECT_EQ(core->apiInUse(), 16);
    EXPECT_NE(core->hiddenWindow(), nullptr);
    EXPECT_EQ(core->videoService(), &service);
    EXPECT_EQ(core->SupportsCodec(0), 1);
    // All four cores opened DXVA2, although just one was lent.
    EXPECT_EQ(provider.opened, 4);  // every core settled its API
    EXPECT_EQ(pool.ReturnCore(&wrapper), 0);
    EXPECT_EQ(pool.UnregisterWrapper(&wrapper), 0);
    // Once the last wrapper has unregistered, the libraries are unloaded while the platform itself
    // still exists.
    EXPECT_FALSE(platform.probe().IsLoaded(ns_codec::kHwLibD3d9));
}

}  // namespace
