// The module bindings the Direct3D draw contexts, presenters and the
// shared-texture helper hold: the runtime's use-counted loaders of
// "d3d9.dll", "d3d11.dll", "dxgi.dll" and "dcomp.dll" (served by the software
// device), acquired when the object initialises and returned when it goes.
//
// Threads: owned by the object that holds it; no lock.
#pragma once

#include <cstddef>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/d3d9.h"
#include "compat/gpu/dcomp.h"
#include "compat/gpu/dxgi.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

class CModuleLoader;

// One loader of the runtime, held or not.
class CLoaderBinding {
public:
    explicit CLoaderBinding(RuntimeSlot slot) : slot_(slot) {}
    ~CLoaderBinding() { Drop(); }
    CLoaderBinding(const CLoaderBinding&) = delete;
    CLoaderBinding& operator=(const CLoaderBinding&) = delete;

    // False when the module cannot be loaded (nothing is held then).
    bool Acquire();
    // Returns the binding to the runtime (nothing when none is held).
    void Drop();
    bool Held() const { return loader_ != nullptr; }
    // Entry point `index` of the loader; null when absent or nothing is held.
    void* Entry(size_t index) const;

private:
    RuntimeSlot slot_;
    CModuleLoader* loader_ = nullptr;
};

class CD3d9Binding : public CLoaderBinding {
public:
    using Create9 = compat::gpu::IDirect3D9* (*)(compat::gpu::UINT sdk_version);
    using Create9Ex = compat::gpu::HRESULT (*)(compat::gpu::UINT sdk_version, compat::gpu::IDirect3D9Ex** out);
    CD3d9Binding() : CLoaderBinding(RuntimeSlot::d3d9_loader) {}
    Create9 Direct3DCreate9() const { return reinterpret_cast<Create9>(Entry(0)); }
    Create9Ex Direct3DCreate9Ex() const { return reinterpret_cast<Create9Ex>(Entry(1)); }
};

class CD3d11Binding : public CLoaderBinding {
public:
    CD3d11Binding() : CLoaderBinding(RuntimeSlot::d3d11_loader) {}
    compat::gpu::PFN_D3D11_CREATE_DEVICE D3D11CreateDevice() const {
        return reinterpret_cast<compat::gpu::PFN_D3D11_CREATE_DEVICE>(Entry(0));
    }
};

class CDxgiBinding : public CLoaderBinding {
public:
    using CreateFactory = compat::gpu::HRESULT (*)(const compat::gpu::IID& iid, void** out);
    CDxgiBinding() : CLoaderBinding(RuntimeSlot::dxgi_loader) {}
    CreateFactory CreateDXGIFactory() const { return reinterpret_cast<CreateFactory>(Entry(0)); }
};

class CDcompBinding : public CLoaderBinding {
public:
    using CreateDevice = decltype(&compat::gpu::DCompositionCreateDevice);
    CDcompBinding() : CLoaderBinding(RuntimeSlot::dcomp_loader) {}
    CreateDevice DCompositionCreateDevice() const { return reinterpret_cast<CreateDevice>(Entry(0)); }
};

}  // namespace Orrery
