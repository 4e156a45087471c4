// Guarded Direct3D 9 calls: the Direct3D 9 members of the `Orrery::Safe…`
// family (d3d11_safe_calls.h), overloading it by the interface they take.
// Each clears the caller's exception flag, makes the call with its fixed
// arguments, passes a failure code on unchanged, and on a fault sets the
// flag, logs "<name>() occur an exception! f[orrery/orrery/source/windows/
// draw_d3d9] l[<line>]" and returns E_FAIL. Releases go through SafeRelease
// with the draw_d3d9 call site (kReleaseInDrawD3d9).
//
// Threads: no state; the flag belongs to the caller and its thread.
#pragma once

#include "compat/gpu/d3d9.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"

namespace Orrery {

inline constexpr const char* kDrawD3d9Source = "orrery/orrery/source/windows/draw_d3d9";
inline constexpr SafeCallSite kReleaseInDrawD3d9{kDrawD3d9Source, 135};

gpu::HRESULT SafeCreatePixelShader(gpu::IDirect3DDevice9* device, const gpu::DWORD* code,
                                   gpu::IDirect3DPixelShader9** out, int* exception);
gpu::HRESULT SafeReset(gpu::IDirect3DDevice9* device, gpu::D3DPRESENT_PARAMETERS* params, int* exception);
// No window override, no dirty region.
gpu::HRESULT SafePresent(gpu::IDirect3DDevice9* device, const gpu::RECT* src, const gpu::RECT* dst, int* exception);
// D3DDEVTYPE_HAL, no focus window.
gpu::HRESULT SafeCreateDevice(gpu::IDirect3D9* d3d, gpu::UINT adapter, gpu::DWORD behavior,
                              gpu::D3DPRESENT_PARAMETERS* params, gpu::IDirect3DDevice9** out, int* exception);
// Level 0 as a whole.
gpu::HRESULT SafeLockRect(gpu::IDirect3DTexture9* texture, gpu::D3DLOCKED_RECT* out, gpu::DWORD flags, int* exception);
gpu::HRESULT SafeUnlockRect(gpu::IDirect3DTexture9* texture, int* exception);
// No shared handle.
gpu::HRESULT SafeCreateTexture(gpu::IDirect3DDevice9* device, gpu::UINT width, gpu::UINT height, gpu::UINT levels,
                               gpu::DWORD usage, gpu::D3DFORMAT format, gpu::D3DPOOL pool,
                               gpu::IDirect3DTexture9** out, int* exception);
// A 9Ex shared texture: `shared` receives its handle; logged at the frame
// pool's call site.
gpu::HRESULT SafeCreateTexture(gpu::IDirect3DDevice9* device, gpu::UINT width, gpu::UINT height, gpu::UINT levels,
                               gpu::DWORD usage, gpu::D3DFORMAT format, gpu::D3DPOOL pool,
                               gpu::IDirect3DTexture9** out, gpu::HANDLE* shared, int* exception);
// Level 0.
gpu::HRESULT SafeGetLevelDesc(gpu::IDirect3DTexture9* texture, gpu::D3DSURFACE_DESC* out, int* exception);
// D3DUSAGE_WRITEONLY, no shared handle.
gpu::HRESULT SafeCreateVertexBuffer(gpu::IDirect3DDevice9* device, gpu::UINT length, gpu::DWORD fvf,
                                    gpu::D3DPOOL pool, gpu::IDirect3DVertexBuffer9** out, int* exception);
gpu::HRESULT SafeUpdateTexture(gpu::IDirect3DDevice9* device, gpu::IDirect3DTexture9* src,
                               gpu::IDirect3DTexture9* dst, int* exception);
// Offset 0, flags 0.
gpu::HRESULT SafeLock(gpu::IDirect3DVertexBuffer9* buffer, gpu::UINT size, void** out, int* exception);
gpu::HRESULT SafeUnlock(gpu::IDirect3DVertexBuffer9* buffer, int* exception);
gpu::HRESULT SafeDrawPrimitive(gpu::IDirect3DDevice9* device, gpu::D3DPRIMITIVETYPE type, gpu::UINT start,
                               gpu::UINT count, int* exception);
// A triangle strip of two triangles from the caller's vertices (the
// presenters' quads).
gpu::HRESULT SafeDrawPrimitiveUP(gpu::IDirect3DDevice9* device, const void* vertices, gpu::UINT stride, int* exception);
// D3DDEVTYPE_HAL, no focus window, no full-screen display mode.
gpu::HRESULT SafeCreateDeviceEx(gpu::IDirect3D9Ex* d3d, gpu::UINT adapter, gpu::DWORD behavior,
                                gpu::D3DPRESENT_PARAMETERS* params, gpu::IDirect3DDevice9Ex** out, int* exception);
// No full-screen display mode.
gpu::HRESULT SafeResetEx(gpu::IDirect3DDevice9Ex* device, gpu::D3DPRESENT_PARAMETERS* params, int* exception);
// No window override, no dirty region, flags 0.
gpu::HRESULT SafePresentEx(gpu::IDirect3DDevice9Ex* device, const gpu::RECT* src, const gpu::RECT* dst,
                           int* exception);

}  // namespace Orrery
