#include "orrery/orrery/source/windows/d3d9_safe_calls.h"

#include "orrery/orrery/source/windows/safe_call_guard.h"

namespace Orrery {
namespace {

using safe_call::Guard;

// Each member's line in draw_d3d9.
template <class Call>
gpu::HRESULT Guarded(const char* name, int line, int* exception, Call&& call) {
    return Guard<gpu::HRESULT>(name, {kDrawD3d9Source, line}, exception, gpu::E_FAIL, call);
}

}  // namespace

gpu::HRESULT SafeCreatePixelShader(gpu::IDirect3DDevice9* device, const gpu::DWORD* code,
                                   gpu::IDirect3DPixelShader9** out, int* exception) {
    return Guarded("Orrery::SafeCreatePixelShader", 99, exception, [&] { return device->CreatePixelShader(code, out); });
}

gpu::HRESULT SafeReset(gpu::IDirect3DDevice9* device, gpu::D3DPRESENT_PARAMETERS* params, int* exception) {
    return Guarded("Orrery::SafeReset", 105, exception, [&] { return device->Reset(params); });
}

gpu::HRESULT SafePresent(gpu::IDirect3DDevice9* device, const gpu::RECT* src, const gpu::RECT* dst, int* exception) {
    return Guarded("Orrery::SafePresent", 111, exception, [&] { return device->Present(src, dst, nullptr, nullptr); });
}

gpu::HRESULT SafeCreateDevice(gpu::IDirect3D9* d3d, gpu::UINT adapter, gpu::DWORD behavior,
                              gpu::D3DPRESENT_PARAMETERS* params, gpu::IDirect3DDevice9** out, int* exception) {
    return Guarded("Orrery::SafeCreateDevice", 117, exception, [&] {
        return d3d->CreateDevice(adapter, gpu::D3DDEVTYPE_HAL, nullptr, behavior, params, out);
    });
}

gpu::HRESULT SafeLockRect(gpu::IDirect3DTexture9* texture, gpu::D3DLOCKED_RECT* out, gpu::DWORD flags, int* exception) {
    return Guarded("Orrery::SafeLockRect", 123, exception, [&] { return texture->LockRect(0, out, nullptr, flags); });
}

gpu::HRESULT SafeUnlockRect(gpu::IDirect3DTexture9* texture, int* exception) {
    return Guarded("Orrery::SafeUnlockRect", 129, exception, [&] { return texture->UnlockRect(0); });
}

gpu::HRESULT SafeCreateTexture(gpu::IDirect3DDevice9* device, gpu::UINT width, gpu::UINT height, gpu::UINT levels,
                               gpu::DWORD usage, gpu::D3DFORMAT format, gpu::D3DPOOL pool,
                               gpu::IDirect3DTexture9** out, int* exception) {
    return Guarded("Orrery::SafeCreateTexture", 141, exception, [&] {
        return device->CreateTexture(width, height, levels, usage, format, pool, out, nullptr);
    });
}

gpu::HRESULT SafeCreateTexture(gpu::IDirect3DDevice9* device, gpu::UINT width, gpu::UINT height, gpu::UINT levels,
                               gpu::DWORD usage, gpu::D3DFORMAT format, gpu::D3DPOOL pool,
                               gpu::IDirect3DTexture9** out, gpu::HANDLE* shared, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeCreateTexture", {kVideoAccelFrameSource, 31}, exception, gpu::E_FAIL, [&] {
        return device->CreateTexture(width, height, levels, usage, format, pool, out, shared);
    });
}

gpu::HRESULT SafeDrawPrimitiveUP(gpu::IDirect3DDevice9* device, const void* vertices, gpu::UINT stride, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeDrawPrimitiveUP", {"orrery/orrery/source/windows/rodirect3d9", 100},
                               exception, gpu::E_FAIL,
                               [&] { return device->DrawPrimitiveUP(gpu::D3DPT_TRIANGLESTRIP, 2, vertices, stride); });
}

gpu::HRESULT SafeGetLevelDesc(gpu::IDirect3DTexture9* texture, gpu::D3DSURFACE_DESC* out, int* exception) {
    return Guarded("Orrery::SafeGetLevelDesc", 147, exception, [&] { return texture->GetLevelDesc(0, out); });
}

gpu::HRESULT SafeCreateVertexBuffer(gpu::IDirect3DDevice9* device, gpu::UINT length, gpu::DWORD fvf,
                                    gpu::D3DPOOL pool, gpu::IDirect3DVertexBuffer9** out, int* exception) {
    return Guarded("Orrery::SafeCreateVertexBuffer", 153, exception, [&] {
        return device->CreateVertexBuffer(length, gpu::D3DUSAGE_WRITEONLY, fvf, pool, out, nullptr);
    });
}

gpu::HRESULT SafeUpdateTexture(gpu::IDirect3DDevice9* device, gpu::IDirect3DTexture9* src,
                               gpu::IDirect3DTexture9* dst, int* exception) {
    return Guarded("Orrery::SafeUpdateTexture", 159, exception, [&] { return device->UpdateTexture(src, dst); });
}

gpu::HRESULT SafeLock(gpu::IDirect3DVertexBuffer9* buffer, gpu::UINT size, void** out, int* exception) {
    return Guarded("Orrery::SafeLock", 165, exception, [&] { return buffer->Lock(0, size, out, 0); });
}

gpu::HRESULT SafeUnlock(gpu::IDirect3DVertexBuffer9* buffer, int* exception) {
    return Guarded("Orrery::SafeUnlock", 171, exception, [&] { return buffer->Unlock(); });
}

gpu::HRESULT SafeDrawPrimitive(gpu::IDirect3DDevice9* device, gpu::D3DPRIMITIVETYPE type, gpu::UINT start,
                               gpu::UINT count, int* exception) {
    return Guarded("Orrery::SafeDrawPrimitive", 177, exception,
                   [&] { return device->DrawPrimitive(type, start, count); });
}

gpu::HRESULT SafeCreateDeviceEx(gpu::IDirect3D9Ex* d3d, gpu::UINT adapter, gpu::DWORD behavior,
                                gpu::D3DPRESENT_PARAMETERS* params, gpu::IDirect3DDevice9Ex** out, int* exception) {
    return Guarded("Orrery::SafeCreateDeviceEx", 183, exception, [&] {
        return d3d->CreateDeviceEx(adapter, gpu::D3DDEVTYPE_HAL, nullptr, behavior, params, nullptr, out);
    });
}

gpu::HRESULT SafeResetEx(gpu::IDirect3DDevice9Ex* device, gpu::D3DPRESENT_PARAMETERS* params, int* exception) {
    return Guarded("Orrery::SafeResetEx", 189, exception, [&] { return device->ResetEx(params, nullptr); });
}

gpu::HRESULT SafePresentEx(gpu::IDirect3DDevice9Ex* device, const gpu::RECT* src, const gpu::RECT* dst,
                           int* exception) {
    return Guarded("Orrery::SafePresentEx", 195, exception,
                   [&] { return device->PresentEx(src, dst, nullptr, nullptr, 0); });
}

}  // namespace Orrery
