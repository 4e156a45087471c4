// Guarded Direct3D 11 calls: a raising call gives the fallback, sets the
// flag and logs the wrapper's line; a failing call only fails.
#include <gtest/gtest.h>

#include <functional>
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
    // Interface queries are refused, so a caller can reach this object through the pointer it
    // already holds and gets no second interface from it.
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    UINT AddRef() override { return 2; }
    // Throws before any count is given and frees nothing, so the one object on the test's stack
    // can be released twice below and meets the same exception both times.
    UINT Release() override { throw driver_fault("IUnknown::Release"); }
};

// An 8 x 8 composition chain of the device (no window needed); null on failure.
IDXGISwapChain1* CompositionChain(IDXGIFactory* factory, ID3D11Device* device) {
    // The composition call belongs to IDXGIFactory2, so the plain factory is queried for it first.
    // That extra reference is dropped before returning, while the chain's own reference passes to
    // the caller, who must release it.
    IDXGIFactory2* factory2 = nullptr;
    if (FAILED(factory->QueryInterface(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory2)))) return nullptr;
    DXGI_SWAP_CHAIN_DESC1 d1;
    d1.Width = 8;
    d1.Height = 8;
    d1.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    // Composition chains need a flip-model swap effect, and flip-model chains need at least two
    // buffers, so these two settings belong together.
    d1.BufferCount = 2;
    d1.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
    IDXGISwapChain1* chain = nullptr;
    // A failure only clears the pointer and falls through, so factory2 is released on both paths
    // and the caller can test the result against null.
    if (FAILED(factory2->CreateSwapChainForComposition(device, &d1, nullptr, &chain))) chain = nullptr;
    factory2->Release();
    return chain;
}

TEST(D3d11SafeCalls, ARaisingPresentGivesEFailTheFlagAndTheLine) {
    ID3D11Device* device = nullptr;
    // The last argument, the fault flag, is null here: the wrapper accepts a caller that does not
    // want it. The device is made before the fault rules are installed, so they cannot touch this
    // call.
    ASSERT_EQ(SafeD3D11CreateDevice(&D3D11CreateDevice, nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device,
                                    nullptr, nullptr, nullptr),
              S_OK);
    machine_model m = get_machine_model();
    // With the third field false the call returns the listed result instead of raising. The
    // wrapper must hand DXGI_ERROR_INVALID_CALL through unchanged, which is distinct from its own
    // E_FAIL fallback.
    m.faults = {{"IDXGIFactory::CreateSwapChain", DXGI_ERROR_INVALID_CALL, false, -1}};
    scoped_machine_model scoped(m);
    log_capture log;
    // A failure without a fault: flag 0, nothing logged.
    IDXGIFactory* factory = nullptr;
    ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory, reinterpret_cast<void**>(&factory)), S_OK);
    DXGI_SWAP_CHAIN_DESC desc;
    IDXGISwapChain* chain = nullptr;
    // Starts at 7, which is neither 0 nor 1, so the check for 0 proves that the wrapper writes the
    // flag on an ordinary failure too.
    int flag = 7;
    EXPECT_EQ(SafeCreateSwapChain(factory, device, &desc, &chain, &flag), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(log.lines.empty());

    // A composition chain (no window needed) whose present raises.
    IDXGISwapChain1* comp = CompositionChain(factory, device);
    ASSERT_NE(comp, nullptr);
    machine_model raising = get_machine_model();
    // The rule's result is S_OK while it raises, so the E_FAIL seen below can come only from the
    // wrapper's fallback. Assigning the whole list also drops the swap chain rule that was set
    // above.
    raising.faults = {{"IDXGISwapChain::Present", S_OK, true, 1}};
    set_machine_model(raising);
    EXPECT_EQ(SafePresent(comp, 1, 0, &flag), E_FAIL);
    EXPECT_EQ(flag, 1);
    // The capture has run since before the failing CreateSwapChain, so a count of one also shows
    // that the earlier calls logged nothing. It is asserted because the next line indexes the
    // list.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "1/4 Orrery::SafePresent() occur an exception! f[orrery/orrery/source/windows/draw_d3d11] l[88]");
    EXPECT_EQ(SafePresent(comp, 1, 0, &flag), S_OK);  // the rule hit once; the flag is cleared again
    EXPECT_EQ(flag, 0);

    // Releases: a raising one answers 0 and logs the caller's line.
    raising_object bad;
    // The third argument chooses the source name and line in the log text. With it the line reads
    // videoaccelframe and 37; the call without it further down reads draw_d3d11 and 94, although
    // both are made from this test.
    EXPECT_EQ(SafeRelease(&bad, &flag, kReleaseInVideoAccelFrame), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(log.lines.back(),
              "1/4 Orrery::SafeRelease() occur an exception! f[orrery/orrery/source/windows/videoaccelframe] l[37]");
    EXPECT_EQ(SafeRelease(&bad, &flag), 0u);
    EXPECT_NE(log.lines.back().find("draw_d3d11] l[94]"), std::string::npos);

    // Shader creation of an unknown program fails without a fault.
    ID3D11PixelShader* ps = nullptr;
    // Twelve zero bytes are no shader program. The device's E_INVALIDARG comes back as it is,
    // which separates a refused program from a caught exception with its E_FAIL and flag 1.
    const uint8_t junk[12] = {};
    EXPECT_EQ(SafeCreatePixelShader(device, junk, sizeof(junk), &ps, &flag), E_INVALIDARG);
    EXPECT_EQ(flag, 0);

    // Here 0 is the real count after the last reference goes. A raising release answers 0 as well,
    // so the flag is what tells the two apart.
    EXPECT_EQ(SafeRelease(comp, &flag), 0u);
    EXPECT_EQ(flag, 0);
    factory->Release();
    device->Release();
}

// Every member, its call made to raise: the fixed fallback, the flag set and
// one line naming the member and its source line (the guarded-call table).
TEST(D3d11SafeCalls, EveryMemberCatchesItsCallsFault) {
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    // The shared objects are made with the plain platform calls before any row installs its rule;
    // otherwise the CreateSwapChain or D3D11CreateDevice rows could disturb the setup instead of
    // the guarded call.
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                                nullptr, &context),
              S_OK);
    IDXGIFactory* factory = nullptr;
    ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IDXGISwapChain1* chain = CompositionChain(factory, device);
    ASSERT_NE(chain, nullptr);
    D3D11_BUFFER_DESC bd;
    // Constant buffer sizes are multiples of 16 bytes. The junk array has the same 16 bytes
    // because SafeUpdateSubresource is given no length and the buffer's size decides how much is
    // read.
    bd.ByteWidth = 16;
    bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    ID3D11Buffer* buffer = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, nullptr, &buffer), S_OK);
    D3D11_TEXTURE2D_DESC td;
    td.Width = 4;
    td.Height = 4;
    td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    ID3D11Texture2D* texture = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&td, nullptr, &texture), S_OK);
    const uint8_t junk[16] = {};

    // Rows whose wrapper returns nothing hand this value back themselves, so one comparison serves
    // the whole table. The top bit is clear, so it fits a signed 32-bit HRESULT, and it differs
    // from E_FAIL.
    constexpr HRESULT kNone = 0x7EADBEEF;  // members without a result
    const struct {
        const char* raised;  // the platform call made to raise
        const char* member;
        int line;
        HRESULT expected;
        // The calls capture the objects above by reference, so they have to run before the
        // releases at the end of the test.
        std::function<HRESULT(int*)> call;
    } rows[] = {
        {"D3D11CreateDevice", "Orrery::SafeD3D11CreateDevice", 82, E_FAIL,
         [&](int* f) {
             ID3D11Device* d = nullptr;
             return SafeD3D11CreateDevice(&D3D11CreateDevice, nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &d,
                                          nullptr, nullptr, f);
         }},
        {"IDXGISwapChain::Present", "Orrery::SafePresent", 88, E_FAIL,
         [&](int* f) { return SafePresent(chain, 0, 0, f); }},
        {"ID3D11DeviceContext::UpdateSubresource", "Orrery::SafeUpdateSubresource", 99, kNone,
         [&](int* f) {
             SafeUpdateSubresource(context, buffer, junk, f);
             return kNone;
         }},
        {"IDXGIFactory::CreateSwapChain", "Orrery::SafeCreateSwapChain", 104, E_FAIL,
         [&](int* f) {
             DXGI_SWAP_CHAIN_DESC desc;
             IDXGISwapChain* out = nullptr;
             return SafeCreateSwapChain(factory, device, &desc, &out, f);
         }},
        {"ID3D11DeviceContext::PSSetShaderResources", "Orrery::SafePSSetShaderResources", 109, kNone,
         [&](int* f) {
             ID3D11ShaderResourceView* none = nullptr;
             SafePSSetShaderResources(context, 1, &none, f);
             return kNone;
         }},
        {"ID3D11Device::CreateShaderResourceView", "Orrery::SafeCreateShaderResourceView", 114, E_FAIL,
         [&](int* f) {
             ID3D11ShaderResourceView* view = nullptr;
             return SafeCreateShaderResourceView(device, texture, nullptr, &view, f);
         }},
        {"IDXGISwapChain::ResizeBuffers", "Orrery::SafeResizeBuffers", 120, E_FAIL,
         [&](int* f) { return SafeResizeBuffers(chain, 16, 16, f); }},
        {"ID3D11Device::CreateVertexShader", "Orrery::SafeCreateVertexShader", 126, E_FAIL,
         [&](int* f) {
             ID3D11VertexShader* vs = nullptr;
             return SafeCreateVertexShader(device, junk, sizeof(junk), &vs, f);
         }},
        {"ID3D11Device::CreatePixelShader", "Orrery::SafeCreatePixelShader", 132, E_FAIL,
         [&](int* f) {
             ID3D11PixelShader* ps = nullptr;
             return SafeCreatePixelShader(device, junk, sizeof(junk), &ps, f);
         }},
        {"ID3D11Device::CreateComputeShader", "Orrery::SafeCreateComputeShader", 138, E_FAIL,
         [&](int* f) {
             ID3D11ComputeShader* cs = nullptr;
             // Unlike the vertex and pixel forms, this wrapper takes no byte code from its caller,
             // only the device and the place for the result.
             return SafeCreateComputeShader(device, &cs, f);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.member);
        // Each row starts from the current model and replaces the fault list with one rule that
        // raises once, so a row cannot inherit the rule of the row before.
        machine_model m = get_machine_model();
        m.faults = {{r.raised, S_OK, true, 1}};
        scoped_machine_model scoped(m);
        // A new capture for each row makes the count of one below belong to that row's call alone.
        log_capture log;
        int flag = 7;
        EXPECT_EQ(r.call(&flag), r.expected);
        EXPECT_EQ(flag, 1);
        ASSERT_EQ(log.lines.size(), 1u);
        // The expected text is built from the row: the Present row gives member
        // Orrery::SafePresent and l[88], the same line that the first test spells out in full.
        EXPECT_EQ(log.lines[0], std::string("1/4 ") + r.member + "() occur an exception! f[" + kDrawD3d11Source +
                                    "] l[" + std::to_string(r.line) + "]");
    }
    texture->Release();
    buffer->Release();
    chain->Release();
    factory->Release();
    context->Release();
    device->Release();
}

}  // namespace
