// The hardware decode capability probe: the four run-time libraries
// ("dxva2", "d3d9", "dxgi", "d3d11"), the count of display adapters and the
// GPU check over adapter 0's Direct3D 9 identifier, and the pool platform
// built on them, whose cores are DXVA2 / Direct3D 11 hardware decode cores.
//
// Where the libraries come from: "dxva2" is a module loaded by name
// (compat::module; none exists on this system, so the production probe
// stops there with 0xFFC6FFF8); the Direct3D libraries are the software
// devices of compat/gpu, present as the machine model says (d3d9_absent,
// d3d9ex_absent, dxgi_absent, d3d11_absent). Tests give a loader that finds
// "dxva2" and run the probe on a scripted machine model.
//
// Threads: the probe runs inside the pool's probe under the pool's lock;
// the platform's loaders and flags are written only there.
#pragma once

#include "codec/avc/wrapper/hw_dec_pool.h"
#include "compat/gpu/d3d9_types.h"
#include "compat/module/module.h"

#include <string>

namespace ns_codec {

enum rvcHwLibrary : int32_t { kHwLibDxva2 = 0, kHwLibD3d9 = 1, kHwLibDxgi = 2, kHwLibD3d11 = 3 };

// Loads one library with its entry point (DXVA2CreateDirect3DDeviceManager9,
// Direct3DCreate9Ex, CreateDXGIFactory, D3D11CreateDevice); a library that
// loads without its entry point counts as not loaded.
class rvcIHwLibraryLoader {
public:
    virtual ~rvcIHwLibraryLoader() = default;
    virtual bool Load(rvcHwLibrary library) = 0;
    virtual void Unload(rvcHwLibrary library) = 0;
};

// "dxva2" by name through compat::module, the others from the machine model.
class rvcCHwLibraryLoader : public rvcIHwLibraryLoader {
public:
    bool Load(rvcHwLibrary library) override;
    void Unload(rvcHwLibrary library) override;

private:
    compat::module dxva2_;
};

// The GPU description text of an adapter identifier: description ";" the
// driver version a.b.c.d ";V-" vendor ";D-" device ";S-" subsystem ";R-"
// revision (ids in lower-case hexadecimal), at most 255 characters, lower-cased.
std::string rvcGpuDescriptionText(const compat::gpu::D3DADAPTER_IDENTIFIER9& id);

class rvcCHwProbe {
public:
    explicit rvcCHwProbe(rvcIHwLibraryLoader* libraries) : libraries_(libraries) {}
    ~rvcCHwProbe() { UnloadLibraries(); }
    rvcCHwProbe(const rvcCHwProbe&) = delete;
    rvcCHwProbe& operator=(const rvcCHwProbe&) = delete;

    // 0 with the libraries loaded and the flags set, or the first failure
    // (every library unloaded again).
    ns_util::rvcResult LoadLibraries(rvcHwDecodeCaps* caps);
    ns_util::rvcResult CountDisplayAdapters(rvcHwDecodeCaps* caps);
    ns_util::rvcResult CheckGpu(rvcHwDecodeCaps* caps);
    void UnloadLibraries();

    // One library: 0, or its load failure code (0xFFC6FFF8, 0xFFCAFFF8,
    // 0xFFBEFFF8, 0xFFC2FFF8); nothing happens when it is loaded already.
    ns_util::rvcResult Load(rvcHwLibrary library);
    void Unload(rvcHwLibrary library);
    bool IsLoaded(rvcHwLibrary library) const { return loaded_[library]; }
    // "dxgi" then "d3d11", as one.
    ns_util::rvcResult LoadD3D11Pair();
    void UnloadD3D11Pair();
    bool IsD3D11PairLoaded() const { return loaded_[kHwLibDxgi] && loaded_[kHwLibD3d11]; }

    // The processor's brand and CPUID signature the GPU check reads (the
    // machine model's brand and this processor's signature by default).
    void SetCpu(const std::string& brand, uint32_t signature) {
        cpuBrand_ = brand;
        cpuSignature_ = signature;
        cpuSet_ = true;
    }

private:
    ns_util::rvcResult LoadLibrariesOf(rvcHwDecodeCaps* caps);

    rvcIHwLibraryLoader* libraries_;
    bool loaded_[4] = {};
    bool cpuSet_ = false;
    std::string cpuBrand_;
    uint32_t cpuSignature_ = 0;
};

// The pool's platform over the probe: the machine model's operating-system
// version, the probe's libraries and checks, and hardware decode cores
// (rvcCPoolDxvaCore) given the probe's flags.
class rvcCHwDecodePlatform : public rvcIHwDecodePlatform {
public:
    explicit rvcCHwDecodePlatform(rvcIHwLibraryLoader* libraries) : probe_(libraries) {}
    void OsVersion(int32_t* major, int32_t* build) override;
    ns_util::rvcResult LoadLibraries(rvcHwDecodeCaps* caps) override;
    void UnloadLibraries() override { probe_.UnloadLibraries(); }
    rvcIHwPoolCore* CreateCore(int32_t index) override;
    rvcCHwProbe& probe() { return probe_; }

private:
    rvcCHwProbe probe_;
    rvcHwDecodeCaps caps_;
};

}  // namespace ns_codec
