// The Direct3D 11 capability test of the hardware description: is there a
// discrete-vendor adapter (AMD, NVIDIA, Intel) that can make a feature
// level 11.0 device?
#include "codec/util/hw_description.h"

#include "compat/gpu/d3d11.h"
#include "compat/gpu/dxgi.h"
#include "compat/gpu/machine_model.h"

namespace ns_util {

namespace {

using namespace compat::gpu;

constexpr HRESULT kCallFaulted = static_cast<HRESULT>(0x80004005u);  // E_FAIL

// Releases the interface it holds when it goes out of scope.
template <typename T>
struct held {
    T* p = nullptr;
    held() = default;
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    ~held() {
        if (p) p->Release();
    }
};

// A driver call that faults counts as a failed call.
template <typename F>
HRESULT guarded(F&& call) {
    try {
        return call();
    } catch (const driver_fault&) {
        return kCallFaulted;
    }
}

bool known_vendor(UINT vendor) { return vendor == 0x1002 || vendor == 0x10DE || vendor == 0x8086; }

}  // namespace

int32_t rvcHasD3D11Gpu() {
    // Both system modules must be present (the machine model says which are).
    const machine_model model = get_machine_model();
    if (model.d3d11_absent || model.dxgi_absent) return 0;
    held<IDXGIFactory> factory;
    if (FAILED(guarded([&] { return CreateDXGIFactory(IID_IDXGIFactory1, reinterpret_cast<void**>(&factory.p)); })) ||
        !factory.p) {
        return 0;
    }
    for (UINT index = 0;; ++index) {
        held<IDXGIAdapter> adapter;
        const HRESULT hr = guarded([&] { return factory.p->EnumAdapters(index, &adapter.p); });
        // The end of the list; any other enumeration failure also ends it, so
        // a failing driver cannot keep the loop going.
        if (FAILED(hr) || !adapter.p) return 0;
        DXGI_ADAPTER_DESC desc{};
        if (FAILED(guarded([&] { return adapter.p->GetDesc(&desc); })) || !known_vendor(desc.VendorId)) continue;
        const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
        const HRESULT made = guarded([&] {
            return D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, &level, 1, D3D11_SDK_VERSION, nullptr,
                                     nullptr, nullptr);
        });
        if (SUCCEEDED(made)) return 1;
    }
}

}  // namespace ns_util
