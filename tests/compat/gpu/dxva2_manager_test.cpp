// The DXVA2 device manager over the software Direct3D 9Ex device (reset
// token, handles made stale by a reset, the device lock shared between
// handles and threads, the video service of the installed provider) and the
// device's event query.
#include "compat/gpu/dxva2.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace compat::gpu;
namespace win = compat::win;

// A Direct3D 9Ex device on a hidden window of its own.
struct Device9 {
    Device9() {
        win::window_class cls;
        cls.name = "dxva2_manager_test";
        cls.proc = win::def_window_proc;
        win::register_class(cls);
        window = win::create_window(0, cls.name, u"", win::WS_POPUP, 0, 0, 1, 1, nullptr, nullptr);
        EXPECT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d), S_OK);
        D3DPRESENT_PARAMETERS p;
        EXPECT_EQ(d3d->CreateDeviceEx(0, D3DDEVTYPE_HAL, window, D3DCREATE_HARDWARE_VERTEXPROCESSING, &p, nullptr, &device),
                  S_OK);
    }
    ~Device9() {
        if (device) device->Release();
        if (d3d) d3d->Release();
        win::destroy_window(window);
        win::unregister_class("dxva2_manager_test");
    }
    win::hwnd window = nullptr;
    IDirect3D9Ex* d3d = nullptr;
    IDirect3DDevice9Ex* device = nullptr;
};

// A provider handing out one service object (any IUnknown-shaped object
// will do: the manager only passes it on).
class Service final : public IDirectXVideoDecoderService {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    UINT AddRef() override { return ++refs; }
    UINT Release() override { return --refs; }
    HRESULT CreateSurface(UINT, UINT, UINT, D3DFORMAT, D3DPOOL, DWORD, DWORD, IDirect3DSurface9**, HANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT GetDecoderDeviceGuids(UINT*, GUID**) override { return E_NOTIMPL; }
    HRESULT GetDecoderRenderTargets(REFGUID, UINT*, D3DFORMAT**) override { return E_NOTIMPL; }
    HRESULT GetDecoderConfigurations(REFGUID, const DXVA2_VideoDesc*, void*, UINT*,
                                     DXVA2_ConfigPictureDecode**) override {
        return E_NOTIMPL;
    }
    HRESULT CreateVideoDecoder(REFGUID, const DXVA2_VideoDesc*, const DXVA2_ConfigPictureDecode*, IDirect3DSurface9**,
                               UINT, IDirectXVideoDecoder**) override {
        return E_NOTIMPL;
    }
    std::atomic<UINT> refs{1};
};

class Provider final : public dxva2_video_provider {
public:
    Provider() { previous = set_dxva2_video_provider(this); }
    ~Provider() { set_dxva2_video_provider(previous); }
    HRESULT CreateDecoderService(IDirect3DDevice9* device, IDirectXVideoDecoderService** out) override {
        seen = device;
        service.AddRef();
        *out = &service;
        return S_OK;
    }
    Service service;
    IDirect3DDevice9* seen = nullptr;
    dxva2_video_provider* previous = nullptr;
};

TEST(Dxva2Manager, TokenHandlesAndReset) {
    Device9 a, b;
    ASSERT_NE(a.device, nullptr);
    UINT token = 0;
    IDirect3DDeviceManager9* m = nullptr;
    EXPECT_EQ(DXVA2CreateDirect3DDeviceManager9(nullptr, &m), E_POINTER);
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &m), S_OK);
    ASSERT_NE(m, nullptr);
    // Another manager has another token.
    UINT other_token = 0;
    IDirect3DDeviceManager9* other = nullptr;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&other_token, &other), S_OK);
    EXPECT_NE(other_token, token);
    other->Release();

    HANDLE h = nullptr;
    EXPECT_EQ(m->OpenDeviceHandle(&h), DXVA2_E_NOT_INITIALIZED);
    EXPECT_EQ(m->ResetDevice(a.device, token + 1), E_INVALIDARG);
    EXPECT_EQ(m->ResetDevice(nullptr, token), E_INVALIDARG);
    ASSERT_EQ(m->ResetDevice(a.device, token), S_OK);
    ASSERT_EQ(m->OpenDeviceHandle(&h), S_OK);
    HANDLE h2 = nullptr;
    ASSERT_EQ(m->OpenDeviceHandle(&h2), S_OK);
    EXPECT_NE(h, h2);
    EXPECT_EQ(m->TestDevice(h), S_OK);

    // A new device makes every open handle stale.
    ASSERT_EQ(m->ResetDevice(b.device, token), S_OK);
    IDirect3DDevice9* locked = nullptr;
    void* service = nullptr;
    EXPECT_EQ(m->TestDevice(h), DXVA2_E_NEW_VIDEO_DEVICE);
    EXPECT_EQ(m->LockDevice(h, &locked, 1), DXVA2_E_NEW_VIDEO_DEVICE);
    EXPECT_EQ(locked, nullptr);
    EXPECT_EQ(m->GetVideoService(h2, IID_IDirectXVideoDecoderService, &service), DXVA2_E_NEW_VIDEO_DEVICE);
    EXPECT_EQ(m->CloseDeviceHandle(h), S_OK);
    EXPECT_EQ(m->CloseDeviceHandle(h), E_HANDLE);
    EXPECT_EQ(m->TestDevice(h), E_HANDLE);
    EXPECT_EQ(m->CloseDeviceHandle(h2), S_OK);
    // A handle opened now names the new device.
    ASSERT_EQ(m->OpenDeviceHandle(&h), S_OK);
    ASSERT_EQ(m->LockDevice(h, &locked, 0), S_OK);
    EXPECT_EQ(locked, static_cast<IDirect3DDevice9*>(b.device));
    locked->Release();
    EXPECT_EQ(m->UnlockDevice(h, 0), S_OK);
    EXPECT_EQ(m->CloseDeviceHandle(h), S_OK);
    // The manager holds its device: releasing ours leaves it usable.
    m->Release();
}

TEST(Dxva2Manager, LockBetweenHandlesAndThreads) {
    Device9 d;
    UINT token = 0;
    IDirect3DDeviceManager9* m = nullptr;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &m), S_OK);
    ASSERT_EQ(m->ResetDevice(d.device, token), S_OK);
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(m->OpenDeviceHandle(&first), S_OK);
    ASSERT_EQ(m->OpenDeviceHandle(&second), S_OK);
    IDirect3DDevice9* locked = nullptr;
    ASSERT_EQ(m->LockDevice(first, &locked, 0), S_OK);
    locked->Release();
    // Held: refused without blocking, also to the holder (a wait would never end).
    IDirect3DDevice9* again = nullptr;
    EXPECT_EQ(m->LockDevice(second, &again, 0), DXVA2_E_VIDEO_DEVICE_LOCKED);
    EXPECT_EQ(m->LockDevice(first, &again, 1), DXVA2_E_VIDEO_DEVICE_LOCKED);
    EXPECT_EQ(m->UnlockDevice(second, 0), E_INVALIDARG);
    EXPECT_EQ(m->UnlockDevice(reinterpret_cast<HANDLE>(uintptr_t{999}), 0), E_HANDLE);
    EXPECT_EQ(m->TestDevice(second), S_OK);  // testing needs no lock

    // A blocking lock on another thread waits until the holder unlocks.
    std::atomic<bool> got{false};
    std::atomic<HRESULT> result{E_FAIL};
    std::thread waiter([&] {
        IDirect3DDevice9* dev = nullptr;
        result = m->LockDevice(second, &dev, 1);
        got = true;
        if (dev) dev->Release();
        m->UnlockDevice(second, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());  // still waiting (it cannot have the lock yet)
    EXPECT_EQ(m->UnlockDevice(first, 0), S_OK);
    waiter.join();
    EXPECT_EQ(result.load(), S_OK);

    // Closing the holder's handle frees the lock.
    ASSERT_EQ(m->LockDevice(first, &locked, 0), S_OK);
    locked->Release();
    EXPECT_EQ(m->CloseDeviceHandle(first), S_OK);
    ASSERT_EQ(m->LockDevice(second, &locked, 0), S_OK);
    locked->Release();
    EXPECT_EQ(m->UnlockDevice(second, 0), S_OK);
    m->CloseDeviceHandle(second);
    m->Release();
}

TEST(Dxva2Manager, VideoServiceOfTheProvider) {
    Device9 d;
    UINT token = 0;
    IDirect3DDeviceManager9* m = nullptr;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &m), S_OK);
    ASSERT_EQ(m->ResetDevice(d.device, token), S_OK);
    HANDLE h = nullptr;
    ASSERT_EQ(m->OpenDeviceHandle(&h), S_OK);
    void* out = reinterpret_cast<void*>(uintptr_t{1});
    // No video-decode hardware: no provider, no service.
    EXPECT_EQ(m->GetVideoService(h, IID_IDirectXVideoDecoderService, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    {
        Provider p;
        EXPECT_EQ(m->GetVideoService(h, IID_IDirectXVideoDecoderService, &out), S_OK);
        EXPECT_EQ(out, static_cast<IDirectXVideoDecoderService*>(&p.service));
        EXPECT_EQ(p.seen, static_cast<IDirect3DDevice9*>(d.device));
        EXPECT_EQ(p.service.refs.load(), 2u);
        p.service.Release();
        // Only the decoder service exists.
        EXPECT_EQ(m->GetVideoService(h, IID_IDirect3DDevice9, &out), E_NOINTERFACE);
        EXPECT_EQ(m->GetVideoService(reinterpret_cast<HANDLE>(uintptr_t{77}), IID_IDirectXVideoDecoderService, &out),
                  E_HANDLE);
    }
    // The provider is gone again.
    EXPECT_EQ(m->GetVideoService(h, IID_IDirectXVideoDecoderService, &out), E_NOINTERFACE);
    m->CloseDeviceHandle(h);
    m->Release();
}

// The event query: done at once after its end; a fault rule answering
// S_FALSE stands for a busy device for as many polls as it counts.
TEST(D3d9EventQuery, IssueAndPoll) {
    Device9 d;
    EXPECT_EQ(d.device->CreateQuery(D3DQUERYTYPE_EVENT, nullptr), S_OK);
    IDirect3DQuery9* q = nullptr;
    EXPECT_EQ(d.device->CreateQuery(static_cast<D3DQUERYTYPE>(4), &q), D3DERR_NOTAVAILABLE);
    ASSERT_EQ(d.device->CreateQuery(D3DQUERYTYPE_EVENT, &q), S_OK);
    EXPECT_EQ(q->GetType(), D3DQUERYTYPE_EVENT);
    EXPECT_EQ(q->GetDataSize(), sizeof(BOOL));
    IDirect3DDevice9* owner = nullptr;
    ASSERT_EQ(q->GetDevice(&owner), S_OK);
    EXPECT_EQ(owner, static_cast<IDirect3DDevice9*>(d.device));
    owner->Release();
    EXPECT_EQ(q->Issue(0), D3DERR_INVALIDCALL);
    ASSERT_EQ(q->Issue(D3DISSUE_END), S_OK);
    BOOL done = 0;
    EXPECT_EQ(q->GetData(&done, sizeof(done), D3DGETDATA_FLUSH), S_OK);
    EXPECT_EQ(done, 1);
    {
        machine_model m = get_machine_model();
        m.faults.push_back({"IDirect3DQuery9::GetData", S_FALSE, false, 2});
        m.faults.push_back({"IDirect3DQuery9::Issue", E_OUTOFMEMORY, false, 1});
        scoped_machine_model scoped(m);
        EXPECT_EQ(q->Issue(D3DISSUE_END), E_OUTOFMEMORY);
        ASSERT_EQ(q->Issue(D3DISSUE_END), S_OK);
        EXPECT_EQ(q->GetData(nullptr, 0, D3DGETDATA_FLUSH), S_FALSE);
        EXPECT_EQ(q->GetData(nullptr, 0, D3DGETDATA_FLUSH), S_FALSE);
        EXPECT_EQ(q->GetData(nullptr, 0, D3DGETDATA_FLUSH), S_OK);
    }
    // The query counts among the device's objects until released.
    const int64_t live = d3d9_live_objects(d.device);
    q->Release();
    EXPECT_EQ(d3d9_live_objects(d.device), live - 1);
}

}  // namespace
