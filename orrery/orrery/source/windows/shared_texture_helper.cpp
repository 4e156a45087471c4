/*
 * Moves Direct3D 11 textures between devices through shared handles, and matches devices to
 * adapters by LUID. The free copy functions take the device from the destination texture, so they
 * need no helper object. The reference-counted helper adds a device and immediate context of its
 * own for opening shared textures, creating staging textures and mapping them for reading. Its
 * factories run one of the two Init methods before handing it out, and a helper whose Init fails
 * is released instead of returned.
 */
#include "orrery/orrery/source/windows/shared_texture_helper.h"

#include <new>

#include "compat/gpu/machine_model.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"

namespace Orrery {

namespace {

// Clearing the pointer after the release lets a loop or a common exit path call this again without
// releasing twice.
template <class T>
void Drop(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// Right and bottom are exclusive: x 16, y 8, width 64, height 32 gives the box 16, 8 to 80, 40.
// The edges are cast to unsigned, so the rectangle must have no negative coordinates or sizes; an
// x of -1 would become 4294967295.
gpu::D3D11_BOX BoxOf(const OrreryRect& r) {
    gpu::D3D11_BOX box;
    box.left = static_cast<gpu::UINT>(r.x);
    box.top = static_cast<gpu::UINT>(r.y);
    box.right = static_cast<gpu::UINT>(r.x + r.width);
    box.bottom = static_cast<gpu::UINT>(r.y + r.height);
    box.front = 0;
    box.back = 1;
    return box;
}

// Opens `handle` on the destination's device and runs the copy on its
// immediate context.
template <class Copy>
bool WithOpenedSource(gpu::HANDLE handle, gpu::ID3D11Texture2D* destination, Copy copy) {
    if (!destination) return false;
    gpu::ID3D11Device* device = nullptr;
    // Direct3D 11 copies only between resources of one device, so the shared texture is opened on
    // the device that owns the destination. GetDevice and GetImmediateContext each add a
    // reference, which the drops below give back on success and failure alike.
    destination->GetDevice(&device);
    if (!device) return false;
    gpu::ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    gpu::ID3D11Texture2D* opened = nullptr;
    const bool ok = context && gpu::SUCCEEDED(device->OpenSharedResource(handle, gpu::IID_ID3D11Texture2D,
                                                                         reinterpret_cast<void**>(&opened))) &&
                    opened;
    // The copy calls return no status, so true means that the source was opened and the copy was
    // issued, not that the GPU has finished it.
    if (ok) copy(context, opened);
    Drop(opened);
    Drop(context);
    Drop(device);
    return ok;
}

}  // namespace

bool CopySharedToTexture(gpu::HANDLE source, gpu::ID3D11Texture2D* destination) {
    return WithOpenedSource(source, destination, [&](gpu::ID3D11DeviceContext* c, gpu::ID3D11Texture2D* opened) {
        // CopyResource needs both textures to have identical dimensions and compatible formats;
        // use the region variant when the sizes differ.
        c->CopyResource(destination, opened);
    });
}

bool CopySharedRegionToTexture(gpu::HANDLE source, uint32_t subresource, const OrreryRect* region,
                               gpu::ID3D11Texture2D* destination) {
    return WithOpenedSource(source, destination, [&](gpu::ID3D11DeviceContext* c, gpu::ID3D11Texture2D* opened) {
        // The region is placed at the destination's top-left corner, whatever its position in the
        // source. A null region copies the whole subresource.
        if (region) {
            const gpu::D3D11_BOX box = BoxOf(*region);
            c->CopySubresourceRegion(destination, 0, 0, 0, 0, opened, subresource, &box);
        } else {
            c->CopySubresourceRegion(destination, 0, 0, 0, 0, opened, subresource, nullptr);
        }
    });
}

bool CopyTextureRegion(gpu::ID3D11Texture2D* source, const OrreryRect* region, gpu::ID3D11Texture2D* destination) {
    if (!source || !destination) return false;
    gpu::ID3D11Device* from = nullptr;
    gpu::ID3D11Device* to = nullptr;
    source->GetDevice(&from);
    destination->GetDevice(&to);
    bool ok = false;
    // Textures on different devices cannot be copied directly, so the source is reopened through
    // its shared handle. That works only for a texture created as shareable; otherwise no handle
    // is obtained and the result is false. A handle from GetSharedHandle is not an NT handle and
    // must not be closed.
    if (from && to && from != to) {
        gpu::IDXGIResource* resource = nullptr;
        gpu::HANDLE handle = nullptr;
        if (gpu::SUCCEEDED(source->QueryInterface(gpu::IID_IDXGIResource, reinterpret_cast<void**>(&resource))) &&
            resource && gpu::SUCCEEDED(resource->GetSharedHandle(&handle)) && handle)
            ok = CopySharedRegionToTexture(handle, 0, region, destination);
        Drop(resource);
    } else if (from) {
        gpu::ID3D11DeviceContext* context = nullptr;
        from->GetImmediateContext(&context);
        if (context) {
            if (region) {
                const gpu::D3D11_BOX box = BoxOf(*region);
                context->CopySubresourceRegion(destination, 0, 0, 0, 0, source, 0, &box);
            } else {
                context->CopySubresourceRegion(destination, 0, 0, 0, 0, source, 0, nullptr);
            }
            ok = true;
        }
        Drop(context);
    }
    Drop(from);
    Drop(to);
    return ok;
}

namespace {

// Both public overloads end here and differ only in where the factory function comes from. A null
// function, as well as a failed factory creation, yields false.
bool FindAdapterByLuidWith(CDxgiBinding::CreateFactory create_factory, const gpu::LUID* luid,
                           gpu::IDXGIAdapter** out) {
    if (!luid || !out) return false;
    *out = nullptr;
    gpu::IDXGIFactory* factory = nullptr;
    if (!create_factory || gpu::FAILED(create_factory(gpu::IID_IDXGIFactory, reinterpret_cast<void**>(&factory))) ||
        !factory)
        return false;
    gpu::IDXGIAdapter* adapter = nullptr;
    // The walk ends at DXGI_ERROR_NOT_FOUND. An adapter that does not match is dropped before the
    // next one is fetched, while a match leaves the loop with its reference intact, and the caller
    // must release it.
    for (gpu::UINT i = 0; factory->EnumAdapters(i, &adapter) != gpu::DXGI_ERROR_NOT_FOUND; ++i) {
        gpu::DXGI_ADAPTER_DESC d;
        if (adapter && gpu::SUCCEEDED(adapter->GetDesc(&d)) && d.AdapterLuid == *luid) {
            *out = adapter;
            break;
        }
        Drop(adapter);
    }
    Drop(factory);
    return *out != nullptr;
}

}  // namespace

bool FindAdapterByLuid(const gpu::LUID* luid, gpu::IDXGIAdapter** out) {
    return FindAdapterByLuidWith(&gpu::CreateDXGIFactory, luid, out);
}

bool FindAdapterByLuid(const CDxgiBinding& dxgi, const gpu::LUID* luid, gpu::IDXGIAdapter** out) {
    return FindAdapterByLuidWith(dxgi.CreateDXGIFactory(), luid, out);
}

bool GetDeviceAdapter(gpu::ID3D11Device* device, gpu::IDXGIAdapter** out) {
    if (!device || !out) return false;
    *out = nullptr;
    gpu::IDXGIDevice* dxgi = nullptr;
    // On success the reference added by GetAdapter passes to the caller; only the intermediate
    // DXGI device is dropped here.
    const bool ok = gpu::SUCCEEDED(device->QueryInterface(gpu::IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi))) &&
                    dxgi && gpu::SUCCEEDED(dxgi->GetAdapter(out)) && *out;
    Drop(dxgi);
    return ok;
}

// ---- helper object ---------------------------------------------------------------

CD3d11SharedHandleHelper::~CD3d11SharedHandleHelper() {
    int fault = 0;
    if (context_) SafeRelease(context_, &fault);
    if (device_) SafeRelease(device_, &fault);
}

bool CD3d11SharedHandleHelper::CreateDevice(gpu::IDXGIAdapter* adapter) {
    static constexpr gpu::D3D_FEATURE_LEVEL levels[] = {gpu::D3D_FEATURE_LEVEL_11_1, gpu::D3D_FEATURE_LEVEL_11_0,
                                                        gpu::D3D_FEATURE_LEVEL_10_1, gpu::D3D_FEATURE_LEVEL_10_0};
    // Direct3D 11 rejects an explicit adapter combined with the hardware driver type, so a given
    // adapter requires the unknown type.
    const gpu::D3D_DRIVER_TYPE type = adapter ? gpu::D3D_DRIVER_TYPE_UNKNOWN : gpu::D3D_DRIVER_TYPE_HARDWARE;
    gpu::D3D_FEATURE_LEVEL level{};
    int fault = 0;
    const gpu::PFN_D3D11_CREATE_DEVICE create = d3d11_binding_.D3D11CreateDevice();
    if (!create) return false;
    gpu::HRESULT hr = SafeD3D11CreateDevice(create, adapter, type, 0, levels, 4, &device_, &level, &context_, &fault);
    // A runtime that does not know feature level 11.1 rejects the whole list with E_INVALIDARG.
    // The second try skips that entry and offers the remaining three levels. An exception caught
    // during the first call sets the fault flag and rules out the retry.
    if (hr == gpu::E_INVALIDARG && !fault)
        hr = SafeD3D11CreateDevice(create, adapter, type, 0, levels + 1, 3, &device_, &level, &context_, &fault);
    return gpu::SUCCEEDED(hr) && !fault && device_ && context_;
}

bool CD3d11SharedHandleHelper::InitOnAdapter(const gpu::LUID* luid) {
    const gpu::machine_model m = gpu::get_machine_model();
    if (m.d3d11_absent || m.dxgi_absent || !luid) return false;
    // Both bindings must be acquired before use: the adapter search takes its factory function
    // from one and CreateDevice its entry point from the other.
    if (!dxgi_binding_.Acquire() || !d3d11_binding_.Acquire()) return false;
    gpu::IDXGIAdapter* adapter = nullptr;
    if (!FindAdapterByLuid(dxgi_binding_, luid, &adapter)) return false;
    const bool ok = CreateDevice(adapter);
    Drop(adapter);
    if (ok) luid_ = *luid;
    return ok;
}

bool CD3d11SharedHandleHelper::InitOnDefaultAdapter() {
    if (gpu::get_machine_model().d3d11_absent || !d3d11_binding_.Acquire()) return false;
    if (!CreateDevice(nullptr)) return false;
    gpu::IDXGIAdapter* adapter = nullptr;
    gpu::DXGI_ADAPTER_DESC d;
    // No adapter was chosen here, so the LUID is read back from the device that was created. If
    // that fails, initialization fails too, even though a device exists; the destructor then
    // releases it.
    const bool ok = GetDeviceAdapter(device_, &adapter) && gpu::SUCCEEDED(adapter->GetDesc(&d));
    if (ok) luid_ = d.AdapterLuid;
    Drop(adapter);
    return ok;
}

ErrorCode CD3d11SharedHandleHelper::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_ID3d11SharedHandleHelper) return Answer(static_cast<ID3d11SharedHandleHelper*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CD3d11SharedHandleHelper::GetDevice(gpu::ID3D11Device** out) {
    if (!out) return err::null_out;
    *out = device_;
    // The caller receives its own reference and must release it. Before a successful
    // initialization the output is null and the call fails.
    if (device_) device_->AddRef();
    return device_ ? err::ok : err::failed;
}

ErrorCode CD3d11SharedHandleHelper::GetAdapterLuid(gpu::LUID* out) {
    if (!out) return err::null_out;
    *out = luid_;
    return err::ok;
}

ErrorCode CD3d11SharedHandleHelper::OpenSharedTexture(gpu::HANDLE handle, gpu::ID3D11Texture2D** out) {
    if (!out) return err::null_out;
    *out = nullptr;
    if (!device_ ||
        gpu::FAILED(device_->OpenSharedResource(handle, gpu::IID_ID3D11Texture2D, reinterpret_cast<void**>(out))))
        return err::failed;
    return err::ok;
}

ErrorCode CD3d11SharedHandleHelper::CreateStagingTexture(int32_t format_code, const int32_t size[2],
                                                         gpu::ID3D11Texture2D** out) {
    if (!out || !size) return err::null_out;
    *out = nullptr;
    // Sizes are checked while still signed, because a negative one would turn into a huge unsigned
    // dimension below.
    if (!device_ || size[0] <= 0 || size[1] <= 0) return err::failed;
    gpu::D3D11_TEXTURE2D_DESC d;
    d.Width = static_cast<gpu::UINT>(size[0]);
    d.Height = static_cast<gpu::UINT>(size[1]);
    // Code 10 selects NV12 and every other code falls back to 32-bit BGRA. Staging usage with CPU
    // read access is what allows MapForRead to map the texture.
    d.Format = format_code == 10 ? gpu::DXGI_FORMAT_NV12 : gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
    d.Usage = gpu::D3D11_USAGE_STAGING;
    d.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_READ;
    return gpu::SUCCEEDED(device_->CreateTexture2D(&d, nullptr, out)) && *out ? err::ok : err::failed;
}

ErrorCode CD3d11SharedHandleHelper::CopySharedToTexture(gpu::HANDLE source, gpu::ID3D11Texture2D* destination) {
    // The copy runs on the destination's own device, so device_ and context_ play no part in it.
    return Orrery::CopySharedToTexture(source, destination) ? err::ok : err::failed;
}

ErrorCode CD3d11SharedHandleHelper::CopySharedRegionToTexture(gpu::HANDLE source, uint32_t subresource,
                                                              const OrreryRect* region,
                                                              gpu::ID3D11Texture2D* destination) {
    return Orrery::CopySharedRegionToTexture(source, subresource, region, destination) ? err::ok : err::failed;
}

ErrorCode CD3d11SharedHandleHelper::MapForRead(gpu::ID3D11Resource* resource, void** data, uint32_t* row_pitch) {
    if (!data || !row_pitch) return err::null_out;
    if (!context_ || !resource) return err::failed;
    gpu::D3D11_MAPPED_SUBRESOURCE m;
    // With no flags set, Map waits until the GPU has finished pending work on the resource. The
    // pointer stays valid until UnmapResource is called, and rows must be stepped by row_pitch,
    // which can exceed the width in bytes. The outputs are left untouched on failure.
    if (gpu::FAILED(context_->Map(resource, 0, gpu::D3D11_MAP_READ, 0, &m))) return err::failed;
    *data = m.pData;
    *row_pitch = m.RowPitch;
    return err::ok;
}

void CD3d11SharedHandleHelper::UnmapResource(gpu::ID3D11Resource* resource) {
    if (context_ && resource) context_->Unmap(resource, 0);
}

namespace {
// Gives back the reference the factory took when initialization failed, so the caller sees either
// a ready helper or null.
CD3d11SharedHandleHelper* Made(CD3d11SharedHandleHelper* helper, bool ok) {
    if (!ok && helper) {
        helper->Release();
        return nullptr;
    }
    return helper;
}

template <class Init>
ErrorCode MakeHelper(ID3d11SharedHandleHelper** out, Init init) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    auto* helper = new (std::nothrow) CD3d11SharedHandleHelper;
    if (!helper) return err::out_of_memory;
    helper->AddRef();
    // A failed Init, including one caused by a null LUID, is reported as err::failed, apart from a
    // null output pointer or a failed allocation. The output stays null in that case.
    if (!init(*helper)) {
        helper->Release();
        return err::failed;
    }
    *out = helper;
    return err::ok;
}
}  // namespace

CD3d11SharedHandleHelper* CreateSharedHandleHelperOnAdapter(const gpu::LUID* adapter) {
    auto* helper = new (std::nothrow) CD3d11SharedHandleHelper;
    if (!helper) return nullptr;
    helper->AddRef();
    // The reference added above belongs to the caller, who must release the returned helper.
    return Made(helper, helper->InitOnAdapter(adapter));
}

CD3d11SharedHandleHelper* CreateSharedHandleHelperOnDefaultAdapter() {
    auto* helper = new (std::nothrow) CD3d11SharedHandleHelper;
    if (!helper) return nullptr;
    helper->AddRef();
    return Made(helper, helper->InitOnDefaultAdapter());
}

ErrorCode CreateSharedHandleHelperOnAdapter(const gpu::LUID* adapter, ID3d11SharedHandleHelper** out) {
    return MakeHelper(out, [&](CD3d11SharedHandleHelper& h) { return h.InitOnAdapter(adapter); });
}

ErrorCode CreateSharedHandleHelperOnDefaultAdapter(ID3d11SharedHandleHelper** out) {
    return MakeHelper(out, [](CD3d11SharedHandleHelper& h) { return h.InitOnDefaultAdapter(); });
}

}  // namespace Orrery
