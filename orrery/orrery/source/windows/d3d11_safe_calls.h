// Guarded Direct3D 11 and DXGI calls. A driver may fault inside a call; each
// wrapper catches whatever the call raises, sets the caller's exception flag
// to 1, logs "<name>() occur an exception! f[<source>] l[<line>]" (category 1,
// level 4) and returns its fixed fallback (E_FAIL, 0 for releases, nothing
// for calls without a result). A call that merely fails leaves the flag at 0.
//
// Threads: no state; the flag belongs to the caller and its thread.
#pragma once

#include <cstdint>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/dxgi.h"

namespace Orrery {

namespace gpu = compat::gpu;

// Where a guarded call is made, as its log line names it.
struct SafeCallSite {
    const char* file;
    int line;
};
inline constexpr const char* kDrawD3d11Source = "orrery/orrery/source/windows/draw_d3d11";
inline constexpr const char* kVideoAccelFrameSource = "orrery/orrery/source/windows/videoaccelframe";
inline constexpr SafeCallSite kReleaseInDrawD3d11{kDrawD3d11Source, 94};
inline constexpr SafeCallSite kReleaseInVideoAccelFrame{kVideoAccelFrameSource, 37};

// D3D11CreateDevice through the d3d11 binding's entry point (no software
// module, SDK version 7).
gpu::HRESULT SafeD3D11CreateDevice(gpu::PFN_D3D11_CREATE_DEVICE create, gpu::IDXGIAdapter* adapter,
                                   gpu::D3D_DRIVER_TYPE driver_type, gpu::UINT flags,
                                   const gpu::D3D_FEATURE_LEVEL* levels, gpu::UINT level_count,
                                   gpu::ID3D11Device** device, gpu::D3D_FEATURE_LEVEL* level,
                                   gpu::ID3D11DeviceContext** context, int* exception);
gpu::HRESULT SafePresent(gpu::IDXGISwapChain* chain, gpu::UINT sync_interval, gpu::UINT flags, int* exception);
// The new reference count; 0 when Release faulted.
gpu::UINT SafeRelease(gpu::IUnknown* object, int* exception, const SafeCallSite& site = kReleaseInDrawD3d11);
// The whole subresource 0, no box, row and depth pitch 0.
void SafeUpdateSubresource(gpu::ID3D11DeviceContext* context, gpu::ID3D11Resource* resource, const void* data,
                           int* exception);
gpu::HRESULT SafeCreateSwapChain(gpu::IDXGIFactory* factory, gpu::IUnknown* device, gpu::DXGI_SWAP_CHAIN_DESC* desc,
                                 gpu::IDXGISwapChain** out, int* exception);
// From slot 0.
void SafePSSetShaderResources(gpu::ID3D11DeviceContext* context, gpu::UINT count,
                              gpu::ID3D11ShaderResourceView* const* views, int* exception);
gpu::HRESULT SafeCreateShaderResourceView(gpu::ID3D11Device* device, gpu::ID3D11Resource* resource,
                                          const gpu::D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                          gpu::ID3D11ShaderResourceView** out, int* exception);
// Keeps the buffer count and format (0, DXGI_FORMAT_UNKNOWN), flags 0.
gpu::HRESULT SafeResizeBuffers(gpu::IDXGISwapChain* chain, gpu::UINT width, gpu::UINT height, int* exception);
gpu::HRESULT SafeCreateVertexShader(gpu::ID3D11Device* device, const void* code, size_t size,
                                    gpu::ID3D11VertexShader** out, int* exception);
gpu::HRESULT SafeCreatePixelShader(gpu::ID3D11Device* device, const void* code, size_t size,
                                   gpu::ID3D11PixelShader** out, int* exception);
// Always the luma-upsampling compute program.
gpu::HRESULT SafeCreateComputeShader(gpu::ID3D11Device* device, gpu::ID3D11ComputeShader** out, int* exception);

}  // namespace Orrery
