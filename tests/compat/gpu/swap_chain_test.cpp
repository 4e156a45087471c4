// DXGI of the software device: outputs on the display model's monitors,
// swap chains and their creation rules, Present into the window (test
// presents, occlusion, device removal), ResizeBuffers, composition chains.
#include <gtest/gtest.h>

#include "compat/window/backend.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "tests/compat/gpu/gpu_test_util.h"

namespace {

using namespace gputest;
namespace win = compat::win;

constexpr const char* kClass = "GpuSwapChainTest";

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

class SwapChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override {
        window_ = win::create_window(0, kClass, u"chain", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 32, 24, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(d_.make());
        ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory2, factory_.put_void()), S_OK);
    }
    void TearDown() override {
        set_window_occluded(window_, false);
        win::destroy_window(window_);
    }

    DXGI_SWAP_CHAIN_DESC desc(DXGI_SWAP_EFFECT effect, UINT buffers) const {
        DXGI_SWAP_CHAIN_DESC s;
        s.BufferDesc.Width = 32;
        s.BufferDesc.Height = 24;
        s.BufferDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        s.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        s.BufferCount = buffers;
        s.OutputWindow = window_;
        s.SwapEffect = effect;
        return s;
    }

    void clear(IDXGISwapChain* chain, const float rgba[4]) {
        com<ID3D11Texture2D> back;
        ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void()), S_OK);
        com<ID3D11RenderTargetView> rtv;
        ASSERT_EQ(d_.device->CreateRenderTargetView(back.get(), nullptr, rtv.put()), S_OK);
        d_.context->ClearRenderTargetView(rtv.get(), rgba);
    }

    win::hwnd window_ = nullptr;
    device_set d_;
    com<IDXGIFactory2> factory_;
};


TEST_F(SwapChain, PresentCopiesTheBackBufferIntoTheWindow) {
    com<IDXGISwapChain> chain;
    auto s = desc(DXGI_SWAP_EFFECT_DISCARD, 1);
    ASSERT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain.put()), S_OK);
    const float colour[4] = {1.0f, 0.5f, 0.25f, 1.0f};
    clear(chain.get(), colour);
    ASSERT_EQ(chain->Present(0, 0), S_OK);
    win::surface shown;
    ASSERT_TRUE(win::read_window_pixels(window_, shown));
    ASSERT_EQ(shown.width(), 32);
    EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, 0xFF8040u);
    EXPECT_EQ(shown.pixel(31, 23) & 0xFFFFFF, 0xFF8040u);
    // A test present draws nothing.
    const float blue[4] = {0, 0, 1, 1};
    clear(chain.get(), blue);
    EXPECT_EQ(chain->Present(1, DXGI_PRESENT_TEST), S_OK);
    ASSERT_TRUE(win::read_window_pixels(window_, shown));
    EXPECT_EQ(shown.pixel(3, 3) & 0xFFFFFF, 0xFF8040u);
    EXPECT_EQ(chain->Present(5, 0), DXGI_ERROR_INVALID_CALL);
}

TEST_F(SwapChain, OcclusionAndRemovalReachPresent) {
    com<IDXGISwapChain> chain;
    auto s = desc(DXGI_SWAP_EFFECT_DISCARD, 1);
    ASSERT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain.put()), S_OK);
    set_window_occluded(window_, true);
    EXPECT_EQ(chain->Present(1, 0), DXGI_STATUS_OCCLUDED);
    EXPECT_EQ(chain->Present(1, DXGI_PRESENT_TEST), DXGI_STATUS_OCCLUDED);
    set_window_occluded(window_, false);
    EXPECT_EQ(chain->Present(1, DXGI_PRESENT_TEST), S_OK);
    // A raising present is the caller's to catch.
    machine_model m = get_machine_model();
    m.faults = {{"IDXGISwapChain::Present", E_FAIL, true, 1}};
    {
        scoped_machine_model scoped(m);
        EXPECT_THROW(chain->Present(0, 0), driver_fault);
        EXPECT_EQ(chain->Present(0, 0), S_OK);
    }
    com<IDXGIDevice> dxgi;
    ASSERT_EQ(d_.device->QueryInterface(IID_IDXGIDevice, dxgi.put_void()), S_OK);
    com<IDXGIAdapter> adapter;
    ASSERT_EQ(dxgi->GetAdapter(adapter.put()), S_OK);
    DXGI_ADAPTER_DESC ad;
    ASSERT_EQ(adapter->GetDesc(&ad), S_OK);
    remove_devices(&ad.AdapterLuid);
    EXPECT_EQ(chain->Present(0, 0), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(d_.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
    com<ID3D11Texture2D> t;
    D3D11_TEXTURE2D_DESC td;
    td.Width = td.Height = 4;
    td.Format = DXGI_FORMAT_R8_UNORM;
    EXPECT_EQ(d_.device->CreateTexture2D(&td, nullptr, t.put()), DXGI_ERROR_DEVICE_REMOVED);
}

TEST_F(SwapChain, CreationRulesOfTheSwapEffects) {
    struct row {
        const char* what;
        DXGI_SWAP_EFFECT effect;
        UINT buffers;
        bool flip_discard_unknown;
        HRESULT expected;
    };
    const row rows[] = {
        {"discard, one buffer", DXGI_SWAP_EFFECT_DISCARD, 1, false, S_OK},
        {"discard, no buffer", DXGI_SWAP_EFFECT_DISCARD, 0, false, DXGI_ERROR_INVALID_CALL},
        {"flip discard", DXGI_SWAP_EFFECT_FLIP_DISCARD, 2, false, S_OK},
        {"flip discard, one buffer", DXGI_SWAP_EFFECT_FLIP_DISCARD, 1, false, DXGI_ERROR_INVALID_CALL},
        {"flip discard unknown", DXGI_SWAP_EFFECT_FLIP_DISCARD, 2, true, DXGI_ERROR_INVALID_CALL},
        {"flip sequential where flip discard is unknown", DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL, 2, true, S_OK},
    };
    for (const row& r : rows) {
        machine_model m = get_machine_model();
        m.flip_discard_unknown = r.flip_discard_unknown;
        scoped_machine_model scoped(m);
        com<IDXGISwapChain> chain;
        auto s = desc(r.effect, r.buffers);
        EXPECT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain.put()), r.expected) << r.what;
    }
    // Composition chains: flip models with a size, and no window.
    DXGI_SWAP_CHAIN_DESC1 c;
    c.Width = 16;
    c.Height = 8;
    c.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    c.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    c.BufferCount = 2;
    c.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    c.AlphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
    com<IDXGISwapChain1> comp;
    EXPECT_EQ(factory_->CreateSwapChainForComposition(d_.device.get(), &c, nullptr, comp.put()), S_OK);
    EXPECT_EQ(comp->Present(0, 0), S_OK);
    c.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    EXPECT_EQ(factory_->CreateSwapChainForComposition(d_.device.get(), &c, nullptr, comp.put()),
              DXGI_ERROR_INVALID_CALL);
}

TEST_F(SwapChain, ResizeBuffersWantsNoOtherReferenceToTheBuffers) {
    com<IDXGISwapChain> chain;
    auto s = desc(DXGI_SWAP_EFFECT_DISCARD, 1);
    ASSERT_EQ(factory_->CreateSwapChain(d_.device.get(), &s, chain.put()), S_OK);
    com<ID3D11Texture2D> back;
    ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void()), S_OK);
    com<ID3D11RenderTargetView> rtv;
    ASSERT_EQ(d_.device->CreateRenderTargetView(back.get(), nullptr, rtv.put()), S_OK);
    back.reset();
    EXPECT_EQ(chain->ResizeBuffers(0, 40, 30, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
    rtv.reset();
    EXPECT_EQ(chain->ResizeBuffers(0, 40, 30, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    ASSERT_EQ(chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void()), S_OK);
    D3D11_TEXTURE2D_DESC td;
    back->GetDesc(&td);
    EXPECT_EQ(td.Width, 40u);
    EXPECT_EQ(td.Height, 30u);
    DXGI_SWAP_CHAIN_DESC got;
    ASSERT_EQ(chain->GetDesc(&got), S_OK);
    EXPECT_EQ(got.BufferCount, 1u);
    EXPECT_EQ(got.BufferDesc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(chain->GetBuffer(1, IID_ID3D11Texture2D, back.put_void()), DXGI_ERROR_INVALID_CALL);
}

TEST_F(SwapChain, OutputsShowTheMonitorsTheirAdapterDrives) {
    win::display_model two;
    two.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "one"});
    two.monitors.push_back({{1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}, 96, "two"});
    win::scoped_display_model displays(two);
    machine_model m = get_machine_model();
    m.adapters.resize(1);
    m.adapters[0].monitors = {0};
    adapter_model second = m.adapters[0];
    second.luid = {0x2222, 0};
    second.monitors = {1};
    m.adapters.push_back(second);
    scoped_machine_model scoped(m);
    for (UINT a = 0; a < 2; ++a) {
        com<IDXGIAdapter> adapter;
        ASSERT_EQ(factory_->EnumAdapters(a, adapter.put()), S_OK);
        com<IDXGIOutput> output, none;
        ASSERT_EQ(adapter->EnumOutputs(0, output.put()), S_OK);
        EXPECT_EQ(adapter->EnumOutputs(1, none.put()), DXGI_ERROR_NOT_FOUND);
        DXGI_OUTPUT_DESC od;
        ASSERT_EQ(output->GetDesc(&od), S_OK);
        const win::hmonitor expected = win::monitor_from_point(a == 0 ? win::point{10, 10} : win::point{2000, 10}, 0);
        EXPECT_EQ(od.Monitor, expected) << a;
        EXPECT_EQ(od.DesktopCoordinates.left, a == 0 ? 0 : 1920);
    }
}

}  // namespace
