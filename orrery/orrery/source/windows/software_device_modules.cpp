/*
 * Ties module names to the software device's creation functions through pairs of callbacks: one
 * reports whether the module is present, the other looks an entry point up by name. The first call
 * to the public function builds the table and registers it. The callbacks read the machine model
 * when they run, so a module marked absent after registration is still reported absent from then
 * on.
 */
#include "orrery/orrery/source/windows/software_device_modules.h"

#include <cstring>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/d3d9.h"
#include "compat/gpu/dcomp.h"
#include "compat/gpu/dxgi.h"
#include "compat/gpu/machine_model.h"
#include "orrery/orrery/source/core/module_loaders.h"

namespace Orrery {

namespace gpu = compat::gpu;

namespace {

// The comparison is exact and case-sensitive; another name gives null, which the callers use as
// "no such entry".
void* Named(const char* name, const char* want, void* address) { return std::strcmp(name, want) == 0 ? address : nullptr; }

// The module objects are static because registration takes their addresses, which must outlive
// this call.
bool Register() {
    static const BuiltInModule d3d11{
        [] { return !gpu::get_machine_model().d3d11_absent; },
        [](const char* name) { return Named(name, "D3D11CreateDevice", reinterpret_cast<void*>(&gpu::D3D11CreateDevice)); }};
    static const BuiltInModule dxgi{
        [] { return !gpu::get_machine_model().dxgi_absent; },
        [](const char* name) { return Named(name, "CreateDXGIFactory", reinterpret_cast<void*>(&gpu::CreateDXGIFactory)); }};
    static const BuiltInModule dcomp{[] { return !gpu::get_machine_model().dcomp_absent; },
                                     [](const char* name) {
                                         return Named(name, "DCompositionCreateDevice",
                                                      reinterpret_cast<void*>(&gpu::DCompositionCreateDevice));
                                     }};
    // Direct3DCreate9Ex is always served: the loader keeps its entries for the
    // process's life, and the software device itself answers
    // D3DERR_NOTAVAILABLE while the (scripted) machine has no 9Ex.
    static const BuiltInModule d3d9{[] { return !gpu::get_machine_model().d3d9_absent; },
                                    [](const char* name) -> void* {
                                        // This module has two entries, so a null from the first
                                        // lookup leads on to the second.
                                        if (void* f = Named(name, "Direct3DCreate9",
                                                            reinterpret_cast<void*>(&gpu::Direct3DCreate9)))
                                            return f;
                                        return Named(name, "Direct3DCreate9Ex",
                                                     reinterpret_cast<void*>(&gpu::Direct3DCreate9Ex));
                                    }};
    RegisterBuiltInModule("d3d9.dll", &d3d9);
    RegisterBuiltInModule("d3d11.dll", &d3d11);
    RegisterBuiltInModule("dxgi.dll", &dxgi);
    RegisterBuiltInModule("dcomp.dll", &dcomp);
    return true;
}

}  // namespace

// The static's initialiser runs Register once, even when several threads make the first call
// together.
bool RegisterSoftwareDeviceModules() {
    static const bool registered = Register();
    return registered;
}

}  // namespace Orrery
