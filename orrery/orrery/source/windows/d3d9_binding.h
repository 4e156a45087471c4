// The d3d9 binding a Direct3D 9 draw context or presenter holds: the runtime's
// loader of "d3d9.dll" (served by the software device), acquired when the
// object initialises and returned when it goes.
//
// Threads: owned by the object that holds it; no lock.
#pragma once

#include "compat/gpu/d3d9.h"

namespace Orrery {

class CModuleLoader;

class CD3d9Binding {
public:
    using Create9 = compat::gpu::IDirect3D9* (*)(compat::gpu::UINT sdk_version);
    using Create9Ex = compat::gpu::HRESULT (*)(compat::gpu::UINT sdk_version, compat::gpu::IDirect3D9Ex** out);

    CD3d9Binding() = default;
    ~CD3d9Binding() { Drop(); }
    CD3d9Binding(const CD3d9Binding&) = delete;
    CD3d9Binding& operator=(const CD3d9Binding&) = delete;

    // False when the module cannot be loaded (the binding is then not held).
    bool Acquire();
    // Returns the binding to the runtime (nothing when none is held).
    void Drop();
    // The entry points; null when the module lacks them or nothing is held.
    Create9 Direct3DCreate9() const;
    Create9Ex Direct3DCreate9Ex() const;

private:
    CModuleLoader* loader_ = nullptr;
};

}  // namespace Orrery
