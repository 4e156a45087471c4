// Opening textures of other devices by their DXGI shared handles and copying
// them: the free copy functions the accelerated pictures use, and the helper
// object that owns a device of its own on a chosen adapter, opens decoded
// textures, fills hardware frames and staging textures and maps them for
// reading.
//
// Threads: the helper has no lock; its immediate context is used by one
// thread at a time.
#pragma once

#include <cstdint>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/dxgi.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/windows/module_bindings.h"

namespace Orrery {

namespace gpu = compat::gpu;

inline constexpr IID IID_ID3d11SharedHandleHelper{
    0x567440C4, 0x3AE2, 0x48D4, {0xA9, 0x13, 0x97, 0x50, 0x43, 0xFA, 0xAF, 0x97}};

// Each opens the handle on the destination's device and copies into its
// subresource 0 at (0, 0, 0); false only when the handle cannot be opened.
bool CopySharedToTexture(gpu::HANDLE source, gpu::ID3D11Texture2D* destination);
// A null region copies the whole subresource.
bool CopySharedRegionToTexture(gpu::HANDLE source, uint32_t subresource, const OrreryRect* region,
                               gpu::ID3D11Texture2D* destination);
// Directly when both textures belong to one device, else through the
// source's shared handle.
bool CopyTextureRegion(gpu::ID3D11Texture2D* source, const OrreryRect* region, gpu::ID3D11Texture2D* destination);
// The adapter with this LUID, with a reference; false when none has it.
bool FindAdapterByLuid(const gpu::LUID* luid, gpu::IDXGIAdapter** out);
// The same through a dxgi binding (false without its factory entry).
bool FindAdapterByLuid(const CDxgiBinding& dxgi, const gpu::LUID* luid, gpu::IDXGIAdapter** out);
bool GetDeviceAdapter(gpu::ID3D11Device* device, gpu::IDXGIAdapter** out);

class ID3d11SharedHandleHelper : public IKplUnknown {
public:
    virtual ErrorCode GetDevice(gpu::ID3D11Device** out) = 0;
    virtual ErrorCode GetAdapterLuid(gpu::LUID* out) = 0;
    virtual ErrorCode OpenSharedTexture(gpu::HANDLE handle, gpu::ID3D11Texture2D** out) = 0;
    // Format code 10: NV12; anything else B8G8R8A8. CPU-readable staging.
    virtual ErrorCode CreateStagingTexture(int32_t format_code, const int32_t size[2],
                                           gpu::ID3D11Texture2D** out) = 0;
    virtual ErrorCode CopySharedToTexture(gpu::HANDLE source, gpu::ID3D11Texture2D* destination) = 0;
    virtual ErrorCode CopySharedRegionToTexture(gpu::HANDLE source, uint32_t subresource, const OrreryRect* region,
                                                gpu::ID3D11Texture2D* destination) = 0;
    virtual ErrorCode MapForRead(gpu::ID3D11Resource* resource, void** data, uint32_t* row_pitch) = 0;
    virtual void UnmapResource(gpu::ID3D11Resource* resource) = 0;
};

class CD3d11SharedHandleHelper final : public CKplUnknown, public ID3d11SharedHandleHelper {
public:
    CD3d11SharedHandleHelper() = default;
    ~CD3d11SharedHandleHelper() override;

    // False when a module is missing, no adapter has the LUID or no device
    // can be made on it.
    bool InitOnAdapter(const gpu::LUID* adapter);
    bool InitOnDefaultAdapter();

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode GetDevice(gpu::ID3D11Device** out) override;
    ErrorCode GetAdapterLuid(gpu::LUID* out) override;
    ErrorCode OpenSharedTexture(gpu::HANDLE handle, gpu::ID3D11Texture2D** out) override;
    ErrorCode CreateStagingTexture(int32_t format_code, const int32_t size[2], gpu::ID3D11Texture2D** out) override;
    ErrorCode CopySharedToTexture(gpu::HANDLE source, gpu::ID3D11Texture2D* destination) override;
    ErrorCode CopySharedRegionToTexture(gpu::HANDLE source, uint32_t subresource, const OrreryRect* region,
                                        gpu::ID3D11Texture2D* destination) override;
    ErrorCode MapForRead(gpu::ID3D11Resource* resource, void** data, uint32_t* row_pitch) override;
    void UnmapResource(gpu::ID3D11Resource* resource) override;

private:
    bool CreateDevice(gpu::IDXGIAdapter* adapter);

    // The runtime's bindings: dxgi (InitOnAdapter) and d3d11 (both initialisers).
    CDxgiBinding dxgi_binding_;
    CD3d11Binding d3d11_binding_;
    gpu::ID3D11Device* device_ = nullptr;
    gpu::ID3D11DeviceContext* context_ = nullptr;
    gpu::LUID luid_;
};

// A helper with one reference, or null.
CD3d11SharedHandleHelper* CreateSharedHandleHelperOnAdapter(const gpu::LUID* adapter);
CD3d11SharedHandleHelper* CreateSharedHandleHelperOnDefaultAdapter();
// The same with the creation functions' results: 0x80000003 for a null out
// pointer, 0x80000002 when it cannot be allocated, 0x80000001 when its
// initialiser fails; one reference.
ErrorCode CreateSharedHandleHelperOnAdapter(const gpu::LUID* adapter, ID3d11SharedHandleHelper** out);
ErrorCode CreateSharedHandleHelperOnDefaultAdapter(ID3d11SharedHandleHelper** out);

}  // namespace Orrery
