/*
 * Runs the Direct3D 11 probe against simulated machines, then exercises the process-wide
 * description calls. The probe tests build adapter lists, install them through a scoped machine
 * model and read back 0 or 1, so the real graphics hardware plays no part. The last test works on
 * state shared by the whole process: it needs a process in which no description has been parsed,
 * and its flag and rule calls build on one another in order.
 */
#include "codec/util/hw_description.h"

#include "compat/gpu/machine_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ns_util;
namespace gpu = compat::gpu;

namespace {

gpu::adapter_model adapter(gpu::UINT vendor, gpu::D3D_FEATURE_LEVEL level) {
    gpu::adapter_model a;
    a.description = u"test adapter";
    a.vendor = vendor;
    a.device = 0x1234;
    // Vendor plus level gives the adapters of the two-adapter case different identifiers.
    a.luid.LowPart = vendor + static_cast<gpu::UINT>(level);
    a.max_level = level;
    return a;
}

}  // namespace

TEST(CodecHwAccelProbe, D3D11TestNeedsAKnownVendorAdapterWithLevel11) {
    using gpu::D3D_FEATURE_LEVEL_10_1;
    using gpu::D3D_FEATURE_LEVEL_11_0;
    using gpu::D3D_FEATURE_LEVEL_11_1;
    // A 1 needs a single adapter with both a counted vendor and level 11.0 or above, and both
    // modules present. In the two-adapter case the first fails on its vendor, so the answer has to
    // come from the second.
    const struct {
        const char* name;
        std::vector<gpu::adapter_model> adapters;
        bool d3d11_absent, dxgi_absent;
        int32_t expected;
    } cases[] = {
        {"the software device's vendor does not count", {adapter(0x1AF4, D3D_FEATURE_LEVEL_11_1)}, false, false, 0},
        {"Intel at 11.0", {adapter(0x8086, D3D_FEATURE_LEVEL_11_0)}, false, false, 1},
        {"NVIDIA at 11.1", {adapter(0x10DE, D3D_FEATURE_LEVEL_11_1)}, false, false, 1},
        {"AMD at 10.1 only", {adapter(0x1002, D3D_FEATURE_LEVEL_10_1)}, false, false, 0},
        {"second adapter qualifies",
         {adapter(0x1AF4, D3D_FEATURE_LEVEL_11_1), adapter(0x1002, D3D_FEATURE_LEVEL_11_0)},
         false,
         false,
         1},
        {"no adapter", {}, false, false, 0},
        {"no d3d11 module", {adapter(0x8086, D3D_FEATURE_LEVEL_11_1)}, true, false, 0},
        {"no dxgi module", {adapter(0x8086, D3D_FEATURE_LEVEL_11_1)}, false, true, 0},
    };
    for (const auto& c : cases) {
        gpu::machine_model m = gpu::default_machine_model();
        m.adapters = c.adapters;
        m.d3d11_absent = c.d3d11_absent;
        m.dxgi_absent = c.dxgi_absent;
        gpu::scoped_machine_model scoped(m);
        EXPECT_EQ(rvcHasD3D11Gpu(), c.expected) << c.name;
    }
}

TEST(CodecHwAccelProbe, AFaultingDriverCountsAsNoDevice) {
    gpu::machine_model m = gpu::default_machine_model();
    // The adapter has a counted vendor and level 11.1, so a 0 below comes from the fault.
    m.adapters = {adapter(0x8086, gpu::D3D_FEATURE_LEVEL_11_1)};
    for (const char* call : {"CreateDXGIFactory", "D3D11CreateDevice"}) {
        gpu::machine_model faulty = m;
        faulty.faults = {{call, static_cast<gpu::HRESULT>(0x80004005u), true, -1}};
        gpu::scoped_machine_model scoped(faulty);
        EXPECT_EQ(rvcHasD3D11Gpu(), 0) << call;
    }
}

TEST(CodecHwAccelProbe, ProcessWideOperationsReadTheParsedDescription) {
    std::string driver = "unchanged";
    rvcGetIntelGpuDriver(&driver);
    EXPECT_EQ(driver, "unchanged");  // nothing parsed yet
    // One gpu segment holds two name and driver pairs; the driver read back belongs to the Intel
    // name, though it stands second.
    ASSERT_EQ(rvcParseHwDescription("cpu:Intel(R) Core(TM) i7-8550U CPU;4;8;1.8||"
                                    "gpu:NVIDIA GeForce;27.21.14.5671;Intel(R) HD Graphics 620;26.20.100.7323||"
                                    "os:10;0;19041;1||"),
              0);
    rvcGetIntelGpuDriver(&driver);
    EXPECT_EQ(driver, "26.20.100.7323");
    EXPECT_EQ(rvcOsAllows(), 1);
    EXPECT_EQ(rvcCpuIsStrong(), 1);
    EXPECT_EQ(rvcIntelGpuQualifies(), 1);
    // Id 19, first row: enabled; a 0x400 rule naming this driver with a value
    // above 2 lowers the capability byte to 1 once the id's flag byte has bit 2.
    rvcSetAlgorithmFlags(19, 4);
    EXPECT_EQ(rvcEvaluateAcceleration(19), 0x104);
    rvcSetAlgorithmFlags(19, 2);
    // Flags add up: the 4 set earlier and the 2 set now read back as 6 in the low byte.
    EXPECT_EQ(rvcEvaluateAcceleration(19), 0x106);
    rvcAddRule(0x400, "26.20.100.7323", 3);
    EXPECT_EQ(rvcEvaluateAcceleration(19), 0x101);
    EXPECT_EQ(rvcEvaluateAcceleration(77), 0x101);  // unknown id: flag byte 1
}
