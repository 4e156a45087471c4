/*
 * Makes Direct3D 11 and DXGI calls from inside a guard, so that an exception in the call can be
 * reported through the caller's exception pointer. Each wrapper passes the guard its own name, a
 * call site and a lambda holding the real call; those with a result add a fallback value, E_FAIL
 * for an HRESULT and 0 for a reference count. Arguments are not checked here. Apart from the
 * compute program's byte code, no state is kept.
 */
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"

#include <vector>

#include "compat/gpu/program.h"
#include "orrery/orrery/source/windows/d3d11_programs.h"
#include "orrery/orrery/source/windows/safe_call_guard.h"

namespace Orrery {
using safe_call::Guard;
using safe_call::GuardVoid;

// The entry point is passed in as a function pointer. Direct3D requires the unknown driver type
// when an adapter is given; another type with an adapter fails with an invalid-argument error.
gpu::HRESULT SafeD3D11CreateDevice(gpu::PFN_D3D11_CREATE_DEVICE create, gpu::IDXGIAdapter* adapter,
                                   gpu::D3D_DRIVER_TYPE driver_type, gpu::UINT flags,
                                   const gpu::D3D_FEATURE_LEVEL* levels, gpu::UINT level_count,
                                   gpu::ID3D11Device** device, gpu::D3D_FEATURE_LEVEL* level,
                                   gpu::ID3D11DeviceContext** context, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeD3D11CreateDevice", {kDrawD3d11Source, 82}, exception, gpu::E_FAIL, [&] {
        return create(adapter, driver_type, nullptr, flags, levels, level_count, gpu::D3D11_SDK_VERSION, device, level,
                      context);
    });
}

gpu::HRESULT SafePresent(gpu::IDXGISwapChain* chain, gpu::UINT sync_interval, gpu::UINT flags, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafePresent", {kDrawD3d11Source, 88}, exception, gpu::E_FAIL,
                               [&] { return chain->Present(sync_interval, flags); });
}

// The site comes from the caller, unlike in the other wrappers. Zero is both the count after the
// last reference and the fallback, so zero alone does not prove the object is gone.
gpu::UINT SafeRelease(gpu::IUnknown* object, int* exception, const SafeCallSite& site) {
    return Guard<gpu::UINT>("Orrery::SafeRelease", site, exception, 0u, [&] { return object->Release(); });
}

// A null box means all of subresource 0, so data must cover the whole resource. The zero pitches
// suit buffers, which have no rows; a texture would need a real row pitch.
void SafeUpdateSubresource(gpu::ID3D11DeviceContext* context, gpu::ID3D11Resource* resource, const void* data,
                           int* exception) {
    GuardVoid("Orrery::SafeUpdateSubresource", {kDrawD3d11Source, 99}, exception,
              [&] { context->UpdateSubresource(resource, 0, nullptr, data, 0, 0); });
}

gpu::HRESULT SafeCreateSwapChain(gpu::IDXGIFactory* factory, gpu::IUnknown* device, gpu::DXGI_SWAP_CHAIN_DESC* desc,
                                 gpu::IDXGISwapChain** out, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeCreateSwapChain", {kDrawD3d11Source, 104}, exception, gpu::E_FAIL,
                               [&] { return factory->CreateSwapChain(device, desc, out); });
}

// Binds from slot 0 upwards. Slots from count on keep their earlier views, and a null entry
// unbinds its slot.
void SafePSSetShaderResources(gpu::ID3D11DeviceContext* context, gpu::UINT count,
                              gpu::ID3D11ShaderResourceView* const* views, int* exception) {
    GuardVoid("Orrery::SafePSSetShaderResources", {kDrawD3d11Source, 109}, exception,
              [&] { context->PSSetShaderResources(0, count, views); });
}

gpu::HRESULT SafeCreateShaderResourceView(gpu::ID3D11Device* device, gpu::ID3D11Resource* resource,
                                          const gpu::D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                          gpu::ID3D11ShaderResourceView** out, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeCreateShaderResourceView", {kDrawD3d11Source, 114}, exception, gpu::E_FAIL,
                               [&] { return device->CreateShaderResourceView(resource, desc, out); });
}

// Zero buffers and the unknown format keep the chain's present count and format. References to the
// back buffers, views included, must be released first or DXGI refuses the resize.
gpu::HRESULT SafeResizeBuffers(gpu::IDXGISwapChain* chain, gpu::UINT width, gpu::UINT height, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeResizeBuffers", {kDrawD3d11Source, 120}, exception, gpu::E_FAIL,
                               [&] { return chain->ResizeBuffers(0, width, height, gpu::DXGI_FORMAT_UNKNOWN, 0); });
}

gpu::HRESULT SafeCreateVertexShader(gpu::ID3D11Device* device, const void* code, size_t size,
                                    gpu::ID3D11VertexShader** out, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeCreateVertexShader", {kDrawD3d11Source, 126}, exception, gpu::E_FAIL,
                               [&] { return device->CreateVertexShader(code, size, nullptr, out); });
}

gpu::HRESULT SafeCreatePixelShader(gpu::ID3D11Device* device, const void* code, size_t size,
                                   gpu::ID3D11PixelShader** out, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeCreatePixelShader", {kDrawD3d11Source, 132}, exception, gpu::E_FAIL,
                               [&] { return device->CreatePixelShader(code, size, nullptr, out); });
}

gpu::HRESULT SafeCreateComputeShader(gpu::ID3D11Device* device, gpu::ID3D11ComputeShader** out, int* exception) {
    return Guard<gpu::HRESULT>("Orrery::SafeCreateComputeShader", {kDrawD3d11Source, 138}, exception, gpu::E_FAIL, [&] {
        // Fetched on the first call and reused afterwards. Being inside the lambda, the fetch runs
        // under the guard too, and the language makes this initialisation happen once even with
        // several threads.
        static const std::vector<uint8_t> code =
            gpu::program_code(d3d11_programs::kUpsampleCompute, gpu::program_stage::compute);
        return device->CreateComputeShader(code.data(), code.size(), nullptr, out);
    });
}

}  // namespace Orrery
