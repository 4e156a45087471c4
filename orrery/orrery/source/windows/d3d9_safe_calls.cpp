/*
 * Wraps single Direct3D 9 calls so that each runs inside the shared call guard. Every wrapper
 * packs its device, texture or buffer call into a lambda and passes it to one helper, together
 * with a name for the call, the caller's site and the caller's exception slot. The guard's HRESULT
 * goes straight back to the caller. The wrappers keep no state and fix some arguments, such as mip
 * level 0 or null optional pointers, so callers can't vary those.
 */
#include "orrery/orrery/source/windows/d3d9_safe_calls.h"

#include "orrery/orrery/source/windows/safe_call_guard.h"

namespace Orrery {
namespace {

using safe_call::Guard;

// Settles the guard's result type and its E_FAIL argument in one place for all wrappers. The
// lambdas capture the wrappers' parameters by reference, so the call has to run before the wrapper
// returns; it must not be stored or deferred.
template <class Call>
gpu::HRESULT Guarded(const char* name, const SafeCallSite& site, int* exception, Call&& call) {
    return Guard<gpu::HRESULT>(name, site, exception, gpu::E_FAIL, call);
}

}  // namespace

// No length is passed: Direct3D 9 shader bytecode is delimited by its own end token, so `code`
// must be a complete token stream.
gpu::HRESULT SafeCreatePixelShader(gpu::IDirect3DDevice9* device, const gpu::DWORD* code,
                                   gpu::IDirect3DPixelShader9** out, int* exception, const SafeCallSite& site) {
    return Guarded("Orrery::SafeCreatePixelShader", site, exception,
                   [&] { return device->CreatePixelShader(code, out); });
}

// By Direct3D 9's rules, resources in the default pool have to be released before a reset, or it
// fails.
gpu::HRESULT SafeReset(gpu::IDirect3DDevice9* device, gpu::D3DPRESENT_PARAMETERS* params, int* exception,
                       const SafeCallSite& site) {
    return Guarded("Orrery::SafeReset", site, exception, [&] { return device->Reset(params); });
}

gpu::HRESULT SafePresent(gpu::IDirect3DDevice9* device, const gpu::RECT* src, const gpu::RECT* dst, int* exception,
                         const SafeCallSite& site) {
    // The two nulls are the window override and the dirty region: the picture goes to the swap
    // chain's own window.
    return Guarded("Orrery::SafePresent", site, exception, [&] { return device->Present(src, dst, nullptr, nullptr); });
}

gpu::HRESULT SafeCreateDevice(gpu::IDirect3D9* d3d, gpu::UINT adapter, gpu::DWORD behavior,
                              gpu::D3DPRESENT_PARAMETERS* params, gpu::IDirect3DDevice9** out, int* exception,
                              const SafeCallSite& site) {
    // The focus window is null, which Direct3D 9 accepts for a windowed device whose `params` name
    // a valid device window.
    return Guarded("Orrery::SafeCreateDevice", site, exception,
                   [&] { return d3d->CreateDevice(adapter, gpu::D3DDEVTYPE_HAL, nullptr, behavior, params, out); });
}

gpu::HRESULT SafeLockRect(gpu::IDirect3DTexture9* texture, gpu::D3DLOCKED_RECT* out, gpu::DWORD flags, int* exception,
                          const SafeCallSite& site) {
    // Locks mip level 0 only, and the null rectangle means the whole level. Rows in the result are
    // Pitch bytes apart, which may exceed the width in bytes.
    return Guarded("Orrery::SafeLockRect", site, exception, [&] { return texture->LockRect(0, out, nullptr, flags); });
}

gpu::HRESULT SafeUnlockRect(gpu::IDirect3DTexture9* texture, int* exception, const SafeCallSite& site) {
    // Level 0 again, to pair with the level SafeLockRect locks.
    return Guarded("Orrery::SafeUnlockRect", site, exception, [&] { return texture->UnlockRect(0); });
}

gpu::HRESULT SafeCreateTexture(gpu::IDirect3DDevice9* device, gpu::UINT width, gpu::UINT height, gpu::UINT levels,
                               gpu::DWORD usage, gpu::D3DFORMAT format, gpu::D3DPOOL pool, gpu::IDirect3DTexture9** out,
                               int* exception, const SafeCallSite& site) {
    // The final null asks for no shared handle; the overload below passes one through.
    return Guarded("Orrery::SafeCreateTexture", site, exception,
                   [&] { return device->CreateTexture(width, height, levels, usage, format, pool, out, nullptr); });
}

gpu::HRESULT SafeCreateTexture(gpu::IDirect3DDevice9* device, gpu::UINT width, gpu::UINT height, gpu::UINT levels,
                               gpu::DWORD usage, gpu::D3DFORMAT format, gpu::D3DPOOL pool, gpu::IDirect3DTexture9** out,
                               gpu::HANDLE* shared, int* exception, const SafeCallSite& site) {
    return Guarded("Orrery::SafeCreateTexture", site, exception,
                   [&] { return device->CreateTexture(width, height, levels, usage, format, pool, out, shared); });
}

gpu::HRESULT SafeDrawPrimitiveUP(gpu::IDirect3DDevice9* device, const void* vertices, gpu::UINT stride, int* exception,
                                 const SafeCallSite& site) {
    // Two strip triangles make one quad, so `vertices` must hold four vertices in strip order: at
    // a stride of 20, 80 bytes are read. Direct3D 9 clears stream source 0 after this call, so a
    // later SafeDrawPrimitive needs its vertex buffer set again.
    return Guarded("Orrery::SafeDrawPrimitiveUP", site, exception,
                   [&] { return device->DrawPrimitiveUP(gpu::D3DPT_TRIANGLESTRIP, 2, vertices, stride); });
}

gpu::HRESULT SafeGetLevelDesc(gpu::IDirect3DTexture9* texture, gpu::D3DSURFACE_DESC* out, int* exception,
                              const SafeCallSite& site) {
    return Guarded("Orrery::SafeGetLevelDesc", site, exception, [&] { return texture->GetLevelDesc(0, out); });
}

gpu::HRESULT SafeCreateVertexBuffer(gpu::IDirect3DDevice9* device, gpu::UINT length, gpu::DWORD fvf, gpu::D3DPOOL pool,
                                    gpu::IDirect3DVertexBuffer9** out, int* exception, const SafeCallSite& site) {
    return Guarded("Orrery::SafeCreateVertexBuffer", site, exception, [&] {
        // Write-only usage means the locked memory is for filling, not for reading back.
        return device->CreateVertexBuffer(length, gpu::D3DUSAGE_WRITEONLY, fvf, pool, out, nullptr);
    });
}

// Direct3D 9 wants `src` in the system memory pool and `dst` in the default pool; only the dirty
// parts of `src` are copied.
gpu::HRESULT SafeUpdateTexture(gpu::IDirect3DDevice9* device, gpu::IDirect3DTexture9* src, gpu::IDirect3DTexture9* dst,
                               int* exception, const SafeCallSite& site) {
    return Guarded("Orrery::SafeUpdateTexture", site, exception, [&] { return device->UpdateTexture(src, dst); });
}

gpu::HRESULT SafeLock(gpu::IDirect3DVertexBuffer9* buffer, gpu::UINT size, void** out, int* exception,
                      const SafeCallSite& site) {
    // The lock starts at offset 0 with no flags, so neither discard nor no-overwrite applies and
    // it may wait for the device to finish with the buffer. A size of 0 locks the entire buffer.
    return Guarded("Orrery::SafeLock", site, exception, [&] { return buffer->Lock(0, size, out, 0); });
}

gpu::HRESULT SafeUnlock(gpu::IDirect3DVertexBuffer9* buffer, int* exception, const SafeCallSite& site) {
    return Guarded("Orrery::SafeUnlock", site, exception, [&] { return buffer->Unlock(); });
}

gpu::HRESULT SafeDrawPrimitive(gpu::IDirect3DDevice9* device, gpu::D3DPRIMITIVETYPE type, gpu::UINT start,
                               gpu::UINT count, int* exception, const SafeCallSite& site) {
    // `count` is in primitives, not vertices: 2 in a triangle strip uses four vertices, 2 in a
    // triangle list six.
    return Guarded("Orrery::SafeDrawPrimitive", site, exception,
                   [&] { return device->DrawPrimitive(type, start, count); });
}

gpu::HRESULT SafeCreateDeviceEx(gpu::IDirect3D9Ex* d3d, gpu::UINT adapter, gpu::DWORD behavior,
                                gpu::D3DPRESENT_PARAMETERS* params, gpu::IDirect3DDevice9Ex** out, int* exception,
                                const SafeCallSite& site) {
    return Guarded("Orrery::SafeCreateDeviceEx", site, exception, [&] {
        // The null before `out` is the full-screen display mode, so `params` must describe a
        // windowed device.
        return d3d->CreateDeviceEx(adapter, gpu::D3DDEVTYPE_HAL, nullptr, behavior, params, nullptr, out);
    });
}

gpu::HRESULT SafeResetEx(gpu::IDirect3DDevice9Ex* device, gpu::D3DPRESENT_PARAMETERS* params, int* exception,
                         const SafeCallSite& site) {
    // A null display mode here too, so this resets to windowed mode only.
    return Guarded("Orrery::SafeResetEx", site, exception, [&] { return device->ResetEx(params, nullptr); });
}

gpu::HRESULT SafePresentEx(gpu::IDirect3DDevice9Ex* device, const gpu::RECT* src, const gpu::RECT* dst, int* exception,
                           const SafeCallSite& site) {
    // The trailing 0 means no present flags, so the call isn't asked to return early when the
    // device is busy.
    return Guarded("Orrery::SafePresentEx", site, exception,
                   [&] { return device->PresentEx(src, dst, nullptr, nullptr, 0); });
}

}  // namespace Orrery
