// Guarded Direct3D 11 calls: a raising call gives the fallback, sets the
// flag and logs the wrapper's line; a failing call only fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"
#include "tests/orrery/orrery/source/windows/log_capture.h"

namespace {

using namespace Orrery;
using namespace compat::gpu;

using windows_test::log_capture;

// An object whose Release raises, as a faulting driver's would.
class raising_object final : public IUnknown {
public:
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    UINT AddRef() override { return 2; }
    UINT Release() override { throw driver_fault("IUnknown::Release"); }
};

TEST(D3d11SafeCalls, ARaisingPresentGivesEFailTheFlagAndTheLine) {
    ID3D11Device* device = nullptr;
    ASSERT_EQ(SafeD3D11CreateDevice(&D3D11CreateDevice, nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device,
                                    nullptr, nullptr, nullptr),
              S_OK);
    machine_model m = get_machine_model();
    m.faults = {{"IDXGIFactory::CreateSwapChain", DXGI_ERROR_INVALID_CALL, false, -1}};
    scoped_machine_model scoped(m);
    log_capture log;
    // A failure without a fault: flag 0, nothing logged.
    IDXGIFactory* factory = nullptr;
    ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory, reinterpret_cast<void**>(&factory)), S_OK);
    DXGI_SWAP_CHAIN_DESC desc;
    IDXGISwapChain* chain = nullptr;
    int flag = 7;
    EXPECT_EQ(SafeCreateSwapChain(factory, device, &desc, &chain, &flag), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(log.lines.empty());

    // A composition chain (no window needed) whose present raises.
    IDXGIFactory2* factory2 = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory2)), S_OK);
    DXGI_SWAP_CHAIN_DESC1 d1;
    d1.Width = 8;
    d1.Height = 8;
    d1.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d1.BufferCount = 2;
    d1.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
    IDXGISwapChain1* comp = nullptr;
    ASSERT_EQ(factory2->CreateSwapChainForComposition(device, &d1, nullptr, &comp), S_OK);
    machine_model raising = get_machine_model();
    raising.faults = {{"IDXGISwapChain::Present", S_OK, true, 1}};
    set_machine_model(raising);
    EXPECT_EQ(SafePresent(comp, 1, 0, &flag), E_FAIL);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "1/4 Orrery::SafePresent() occur an exception! f[orrery/orrery/source/windows/draw_d3d11] l[88]");
    EXPECT_EQ(SafePresent(comp, 1, 0, &flag), S_OK);  // the rule hit once; the flag is cleared again
    EXPECT_EQ(flag, 0);

    // Releases: a raising one answers 0 and logs the caller's line.
    raising_object bad;
    EXPECT_EQ(SafeRelease(&bad, &flag, kReleaseInVideoAccelFrame), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(log.lines.back(),
              "1/4 Orrery::SafeRelease() occur an exception! f[orrery/orrery/source/windows/videoaccelframe] l[37]");
    EXPECT_EQ(SafeRelease(&bad, &flag), 0u);
    EXPECT_NE(log.lines.back().find("draw_d3d11] l[94]"), std::string::npos);

    // Shader creation of an unknown program fails without a fault.
    ID3D11PixelShader* ps = nullptr;
    const uint8_t junk[12] = {};
    EXPECT_EQ(SafeCreatePixelShader(device, junk, sizeof(junk), &ps, &flag), E_INVALIDARG);
    EXPECT_EQ(flag, 0);

    EXPECT_EQ(SafeRelease(comp, &flag), 0u);
    EXPECT_EQ(flag, 0);
    factory2->Release();
    factory->Release();
    device->Release();
}

}  // namespace
