// How a DXVA2 hardware decode core opens its device: the hidden window Open
// makes (class, style, size; shared class, destroyed and unregistered with
// the last core), the Direct3D 9Ex device on that window, the device
// manager with its reset token and handle, and the decoder service the
// manager hands out from the fake device behind it; each step's failure
// with its result code, the platform error kept and nothing left open.
#include "codec/avc/hwdec/hw_decode_core.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/messages.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "tests/codec/hwdec/fake_video_device_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using hw_test::FakePlatform;
using hw_test::FakeService;
using ns_codec::rvcCWinHwDecodeCore;
namespace gpu = compat::gpu;
namespace win = compat::win;

constexpr int32_t C(uint32_t p) { return static_cast<int32_t>(p); }

uint64_t DefaultLuid() {
    const gpu::LUID l = gpu::get_machine_model().adapters.at(0).luid;
    return (uint64_t(uint32_t(l.HighPart)) << 32) | l.LowPart;
}

bool ClassRegistered() {
    win::window_class cls;
    return win::get_class_info(ns_codec::kHwDecWindowClass, cls);
}

struct Rig {
    Rig() : service(hw_test::ServiceScript{}), platform(&service), core(new rvcCWinHwDecodeCore(0, &platform, {})) {}
    FakeService service;
    FakePlatform platform;
    std::unique_ptr<rvcCWinHwDecodeCore> core;
};

TEST(Dxva2Device, HiddenWindowOfTheCores) {
    ASSERT_FALSE(ClassRegistered());
    Rig a, b;
    ASSERT_EQ(a.core->Open(), 0);
    const win::hwnd first = a.core->hiddenWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(win::is_window(first));
    EXPECT_EQ(win::get_class_name(first), ns_codec::kHwDecWindowClass);
    const uint32_t style = uint32_t(win::get_window_long(first, win::GWL_STYLE));
    EXPECT_EQ(style & win::WS_POPUP, win::WS_POPUP);
    EXPECT_EQ(style & win::WS_VISIBLE, 0u);
    EXPECT_FALSE(win::is_window_visible(first));
    win::rect r;
    ASSERT_TRUE(win::get_window_rect(first, r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 1);
    EXPECT_EQ(r.bottom, 1);
    EXPECT_TRUE(win::get_window_text(first).empty());
    win::window_class cls;
    ASSERT_TRUE(win::get_class_info(ns_codec::kHwDecWindowClass, cls));
    EXPECT_EQ(cls.style, win::CS_HREDRAW | win::CS_VREDRAW);
    EXPECT_EQ(cls.proc, &win::def_window_proc);

    // Opening again replaces the window.
    ASSERT_EQ(a.core->Open(), 0);
    EXPECT_FALSE(win::is_window(first));
    EXPECT_TRUE(win::is_window(a.core->hiddenWindow()));
    // A second core shares the class (already registered is accepted).
    ASSERT_EQ(b.core->Open(), 0);
    EXPECT_NE(b.core->hiddenWindow(), a.core->hiddenWindow());
    const win::hwnd second = b.core->hiddenWindow();
    // The class stays while a core's window exists, and goes with the last.
    a.core.reset();
    EXPECT_TRUE(ClassRegistered());
    EXPECT_TRUE(win::is_window(second));
    b.core->Close();
    EXPECT_FALSE(win::is_window(second));
    EXPECT_EQ(b.core->hiddenWindow(), nullptr);
    EXPECT_FALSE(ClassRegistered());
}

// A window the class's procedure refuses: Open fails and closes again.
TEST(Dxva2Device, WindowThatCannotBeMade) {
    win::window_class cls;
    cls.name = ns_codec::kHwDecWindowClass;
    cls.proc = +[](win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) -> win::lresult {
        return m == win::WM_NCCREATE ? 0 : win::def_window_proc(w, m, wp, lp);
    };
    ASSERT_TRUE(win::register_class(cls));
    {
        Rig rig;
        EXPECT_EQ(rig.core->Open(), C(0xFEBBFFCE));
        EXPECT_EQ(rig.core->hiddenWindow(), nullptr);
        EXPECT_FALSE(rig.core->parserCore);
        EXPECT_EQ(rig.core->SupportsCodec(0), 0);
    }
    win::unregister_class(ns_codec::kHwDecWindowClass);
}

// The opened device: a Direct3D 9Ex device on the adapter the model names
// first, shared through the manager by an open handle, whose video service
// is the fake device's.
TEST(Dxva2Device, DeviceManagerAndService) {
    Rig rig;
    ASSERT_EQ(rig.core->Open(), 0);
    int32_t found = 0;
    ASSERT_EQ(rig.core->CheckApi(16, &found), 0);
    EXPECT_EQ(found, 16);
    EXPECT_EQ(rig.core->adapterLuid(), DefaultLuid());
    gpu::IDirect3DDevice9Ex* device = rig.core->d3d9Device();
    ASSERT_NE(device, nullptr);
    ASSERT_NE(rig.core->deviceManager(), nullptr);
    ASSERT_NE(rig.core->d3d9Query(), nullptr);
    EXPECT_EQ(rig.platform.opened, 1);
    EXPECT_EQ(rig.platform.d3d9DeviceSeen, device);
    EXPECT_EQ(rig.core->videoService(), &rig.service);
    EXPECT_EQ(rig.core->codec()->dxva2Service, &rig.service);

    // The core's handle names the device it made.
    gpu::IDirect3DDeviceManager9* manager = rig.core->deviceManager();
    const gpu::HANDLE handle = rig.core->deviceHandle();
    EXPECT_EQ(manager->TestDevice(handle), gpu::S_OK);
    gpu::IDirect3DDevice9* locked = nullptr;
    ASSERT_EQ(manager->LockDevice(handle, &locked, 0), gpu::S_OK);
    EXPECT_EQ(locked, static_cast<gpu::IDirect3DDevice9*>(device));
    locked->Release();
    EXPECT_EQ(manager->UnlockDevice(handle, 0), gpu::S_OK);
    // The query is the device's.
    gpu::IDirect3DDevice9* owner = nullptr;
    ASSERT_EQ(rig.core->d3d9Query()->GetDevice(&owner), gpu::S_OK);
    EXPECT_EQ(owner, static_cast<gpu::IDirect3DDevice9*>(device));
    owner->Release();

    // Settling the API again makes a new device, manager and handle.
    manager->AddRef();
    ASSERT_EQ(rig.core->CheckApi(16, &found), 0);
    EXPECT_NE(rig.core->deviceManager(), manager);
    // The old handle was closed when the old objects went.
    EXPECT_EQ(manager->TestDevice(handle), gpu::E_HANDLE);
    manager->Release();
    EXPECT_EQ(rig.platform.opened, 2);
}

TEST(Dxva2Device, EachStepFails) {
    struct Case {
        const char* name;
        void (*script)(gpu::machine_model&, FakePlatform&);
        int32_t code;
        gpu::HRESULT platformError;  // 0: none kept
        int32_t serviceAsked;
    };
    const Case cases[] = {
        {"no_d3d9_module", [](gpu::machine_model& m, FakePlatform&) { m.d3d9_absent = true; }, C(0xFC7AFFF6), 0, 0},
        {"manager",
         [](gpu::machine_model& m, FakePlatform&) {
             m.faults.push_back({"DXVA2CreateDirect3DDeviceManager9", gpu::E_OUTOFMEMORY});
         },
         C(0xFF26FFCE), gpu::E_OUTOFMEMORY, 0},
        {"no_9ex", [](gpu::machine_model& m, FakePlatform&) { m.d3d9ex_absent = true; }, C(0xFF20FFCE),
         gpu::D3DERR_NOTAVAILABLE, 0},
        {"device",
         [](gpu::machine_model& m, FakePlatform&) {
             m.faults.push_back({"IDirect3D9Ex::CreateDeviceEx", gpu::D3DERR_NOTAVAILABLE});
         },
         C(0xFF10FFCE), gpu::D3DERR_NOTAVAILABLE, 0},
        // An adapter without monitors has no ordinal for adapter 0.
        {"no_monitor", [](gpu::machine_model& m, FakePlatform&) { m.adapters.at(0).monitors.clear(); },
         C(0xFF10FFCE), gpu::D3DERR_INVALIDCALL, 0},
        {"event_query",
         [](gpu::machine_model& m, FakePlatform&) {
             m.faults.push_back({"IDirect3DDevice9::CreateQuery", gpu::E_OUTOFMEMORY});
         },
         C(0xFF0EFFCE), gpu::E_OUTOFMEMORY, 0},
        {"reset",
         [](gpu::machine_model& m, FakePlatform&) {
             m.faults.push_back({"IDirect3DDeviceManager9::ResetDevice", gpu::E_INVALIDARG});
         },
         C(0xFF0CFFCE), gpu::E_INVALIDARG, 0},
        {"handle",
         [](gpu::machine_model& m, FakePlatform&) {
             m.faults.push_back({"IDirect3DDeviceManager9::OpenDeviceHandle", gpu::E_OUTOFMEMORY});
         },
         C(0xFF0AFFCE), gpu::E_OUTOFMEMORY, 0},
        {"service_call",
         [](gpu::machine_model& m, FakePlatform&) {
             m.faults.push_back({"IDirect3DDeviceManager9::GetVideoService", gpu::DXVA2_E_NOT_AVAILABLE});
         },
         C(0xFF08FFCE), gpu::DXVA2_E_NOT_AVAILABLE, 0},
        {"no_decode_device", [](gpu::machine_model&, FakePlatform& p) { p.failure = gpu::E_NOINTERFACE; },
         C(0xFF08FFCE), gpu::E_NOINTERFACE, 1},
        {"luid",
         [](gpu::machine_model& m, FakePlatform&) {
             m.faults.push_back({"IDirect3D9Ex::GetAdapterLUID", gpu::E_FAIL});
         },
         C(0xFF06FFCE), gpu::E_FAIL, 1},
        // A driver that throws: the API check's exception code.
        {"device_throws",
         [](gpu::machine_model& m, FakePlatform&) {
             m.faults.push_back({"IDirect3D9Ex::CreateDeviceEx", gpu::E_FAIL, true});
         },
         C(0xFC8FFFCA), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_EQ(rig.core->Open(), 0);
        gpu::machine_model model = gpu::default_machine_model();
        c.script(model, rig.platform);
        gpu::scoped_machine_model scoped(model);
        int32_t found = -1;
        EXPECT_EQ(rig.core->CheckApi(16, &found), c.code);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(rig.core->IsUsable(), 0);
        EXPECT_EQ(rig.core->lastPlatformError(), c.platformError);
        EXPECT_EQ(rig.platform.opened, c.serviceAsked);
        if (c.code != C(0xFC8FFFCA)) {
            // Nothing of the Direct3D 9 side is left open.
            EXPECT_EQ(rig.core->d3d9Device(), nullptr);
            EXPECT_EQ(rig.core->deviceManager(), nullptr);
            EXPECT_EQ(rig.core->deviceHandle(), nullptr);
            EXPECT_EQ(rig.core->videoService(), nullptr);
            EXPECT_EQ(rig.core->d3d9Query(), nullptr);
        }
    }
}

}  // namespace
