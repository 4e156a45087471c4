// Guarded Direct3D 9 calls: the Direct3D 9 members of the `Orrery::Safe…`
// family (d3d11_safe_calls.h), overloading it by the interface they take.
// Each clears the caller's exception flag, makes the call with its fixed
// arguments, passes a failure code on unchanged, and on a fault sets the
// flag, logs "<name>() occur an exception! f[<file>] l[<line>]" and returns
// E_FAIL. The file and line are the caller's site: each member defaults to
// its own in draw_d3d9 (d3d9_site), and the presenters pass theirs.
// Releases go through SafeRelease with the draw_d3d9 call site
// (kReleaseInDrawD3d9) or the caller's.
//
// Threads: no state; the flag belongs to the caller and its thread.
#pragma once

#include "compat/gpu/d3d9.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"

namespace Orrery {

inline constexpr const char* kDrawD3d9Source = "orrery/orrery/source/windows/draw_d3d9";
inline constexpr SafeCallSite kReleaseInDrawD3d9{kDrawD3d9Source, 135};

// The members' sites in draw_d3d9.
namespace d3d9_site {
inline constexpr SafeCallSite kCreatePixelShader{kDrawD3d9Source, 99};
inline constexpr SafeCallSite kReset{kDrawD3d9Source, 105};
inline constexpr SafeCallSite kPresent{kDrawD3d9Source, 111};
inline constexpr SafeCallSite kCreateDevice{kDrawD3d9Source, 117};
inline constexpr SafeCallSite kLockRect{kDrawD3d9Source, 123};
inline constexpr SafeCallSite kUnlockRect{kDrawD3d9Source, 129};
inline constexpr SafeCallSite kCreateTexture{kDrawD3d9Source, 141};
inline constexpr SafeCallSite kGetLevelDesc{kDrawD3d9Source, 147};
inline constexpr SafeCallSite kCreateVertexBuffer{kDrawD3d9Source, 153};
inline constexpr SafeCallSite kUpdateTexture{kDrawD3d9Source, 159};
inline constexpr SafeCallSite kLock{kDrawD3d9Source, 165};
inline constexpr SafeCallSite kUnlock{kDrawD3d9Source, 171};
inline constexpr SafeCallSite kDrawPrimitive{kDrawD3d9Source, 177};
inline constexpr SafeCallSite kCreateDeviceEx{kDrawD3d9Source, 183};
inline constexpr SafeCallSite kResetEx{kDrawD3d9Source, 189};
inline constexpr SafeCallSite kPresentEx{kDrawD3d9Source, 195};
// The shared-texture form is the frame pool's; the presenters' quads are theirs.
inline constexpr SafeCallSite kCreateSharedTexture{kVideoAccelFrameSource, 43};
inline constexpr SafeCallSite kDrawPrimitiveUP{"orrery/orrery/source/windows/rodirect3d9", 100};
}  // namespace d3d9_site

gpu::HRESULT SafeCreatePixelShader(gpu::IDirect3DDevice9* device, const gpu::DWORD* code,
                                   gpu::IDirect3DPixelShader9** out, int* exception,
                                   const SafeCallSite& site = d3d9_site::kCreatePixelShader);
gpu::HRESULT SafeReset(gpu::IDirect3DDevice9* device, gpu::D3DPRESENT_PARAMETERS* params, int* exception,
                       const SafeCallSite& site = d3d9_site::kReset);
// No window override, no dirty region.
gpu::HRESULT SafePresent(gpu::IDirect3DDevice9* device, const gpu::RECT* src, const gpu::RECT* dst, int* exception,
                         const SafeCallSite& site = d3d9_site::kPresent);
// D3DDEVTYPE_HAL, no focus window.
gpu::HRESULT SafeCreateDevice(gpu::IDirect3D9* d3d, gpu::UINT adapter, gpu::DWORD behavior,
                              gpu::D3DPRESENT_PARAMETERS* params, gpu::IDirect3DDevice9** out, int* exception,
                              const SafeCallSite& site = d3d9_site::kCreateDevice);
// Level 0 as a whole.
gpu::HRESULT SafeLockRect(gpu::IDirect3DTexture9* texture, gpu::D3DLOCKED_RECT* out, gpu::DWORD flags, int* exception,
                          const SafeCallSite& site = d3d9_site::kLockRect);
gpu::HRESULT SafeUnlockRect(gpu::IDirect3DTexture9* texture, int* exception,
                            const SafeCallSite& site = d3d9_site::kUnlockRect);
// No shared handle.
gpu::HRESULT SafeCreateTexture(gpu::IDirect3DDevice9* device, gpu::UINT width, gpu::UINT height, gpu::UINT levels,
                               gpu::DWORD usage, gpu::D3DFORMAT format, gpu::D3DPOOL pool, gpu::IDirect3DTexture9** out,
                               int* exception, const SafeCallSite& site = d3d9_site::kCreateTexture);
// 9Ex: `shared` receives a new DEFAULT-pool texture's shared handle, or
// points at the caller's pixels for a system-memory texture over them.
gpu::HRESULT SafeCreateTexture(gpu::IDirect3DDevice9* device, gpu::UINT width, gpu::UINT height, gpu::UINT levels,
                               gpu::DWORD usage, gpu::D3DFORMAT format, gpu::D3DPOOL pool, gpu::IDirect3DTexture9** out,
                               gpu::HANDLE* shared, int* exception,
                               const SafeCallSite& site = d3d9_site::kCreateSharedTexture);
// Level 0.
gpu::HRESULT SafeGetLevelDesc(gpu::IDirect3DTexture9* texture, gpu::D3DSURFACE_DESC* out, int* exception,
                              const SafeCallSite& site = d3d9_site::kGetLevelDesc);
// D3DUSAGE_WRITEONLY, no shared handle.
gpu::HRESULT SafeCreateVertexBuffer(gpu::IDirect3DDevice9* device, gpu::UINT length, gpu::DWORD fvf, gpu::D3DPOOL pool,
                                    gpu::IDirect3DVertexBuffer9** out, int* exception,
                                    const SafeCallSite& site = d3d9_site::kCreateVertexBuffer);
gpu::HRESULT SafeUpdateTexture(gpu::IDirect3DDevice9* device, gpu::IDirect3DTexture9* src, gpu::IDirect3DTexture9* dst,
                               int* exception, const SafeCallSite& site = d3d9_site::kUpdateTexture);
// Offset 0, flags 0.
gpu::HRESULT SafeLock(gpu::IDirect3DVertexBuffer9* buffer, gpu::UINT size, void** out, int* exception,
                      const SafeCallSite& site = d3d9_site::kLock);
gpu::HRESULT SafeUnlock(gpu::IDirect3DVertexBuffer9* buffer, int* exception,
                        const SafeCallSite& site = d3d9_site::kUnlock);
gpu::HRESULT SafeDrawPrimitive(gpu::IDirect3DDevice9* device, gpu::D3DPRIMITIVETYPE type, gpu::UINT start,
                               gpu::UINT count, int* exception, const SafeCallSite& site = d3d9_site::kDrawPrimitive);
// A triangle strip of two triangles from the caller's vertices (the
// presenters' quads).
gpu::HRESULT SafeDrawPrimitiveUP(gpu::IDirect3DDevice9* device, const void* vertices, gpu::UINT stride, int* exception,
                                 const SafeCallSite& site = d3d9_site::kDrawPrimitiveUP);
// D3DDEVTYPE_HAL, no focus window, no full-screen display mode.
gpu::HRESULT SafeCreateDeviceEx(gpu::IDirect3D9Ex* d3d, gpu::UINT adapter, gpu::DWORD behavior,
                                gpu::D3DPRESENT_PARAMETERS* params, gpu::IDirect3DDevice9Ex** out, int* exception,
                                const SafeCallSite& site = d3d9_site::kCreateDeviceEx);
// No full-screen display mode.
gpu::HRESULT SafeResetEx(gpu::IDirect3DDevice9Ex* device, gpu::D3DPRESENT_PARAMETERS* params, int* exception,
                         const SafeCallSite& site = d3d9_site::kResetEx);
// No window override, no dirty region, flags 0.
gpu::HRESULT SafePresentEx(gpu::IDirect3DDevice9Ex* device, const gpu::RECT* src, const gpu::RECT* dst, int* exception,
                           const SafeCallSite& site = d3d9_site::kPresentEx);

}  // namespace Orrery
