/*
 * Runs the capability probe in a fixed order: load the libraries, count the adapters that drive a
 * display, then hand adapter 0's Direct3D 9 identifier and the processor's identity to
 * rvcCheckGpu. Both checks read the loaded_ flags, so the loads must come first. A failure in any
 * of these steps makes LoadLibraries unload all four libraries. The platform class keeps a copy of
 * the flags the probe was given, and CreateCore passes three of them to each core, so a core made
 * before LoadLibraries gets zeros.
 */
#include "codec/avc/wrapper/hw_probe.h"

#include "codec/avc/wrapper/hw_pool_dxva_core.h"
#include "common/platform/util/h/cpu_features.h"
#include "compat/gpu/d3d9.h"
#include "compat/gpu/dxgi.h"
#include "compat/gpu/machine_model.h"


#include <cctype>
#include <cstdio>
#include <new>

namespace ns_codec {

using namespace compat::gpu;
using ns_util::rvcFailed;
using ns_util::rvcResult;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }

// Indexed by rvcHwLibrary, so the order must follow the enum: dxva2, d3d9, dxgi, d3d11.
constexpr uint32_t kLoadCodes[4] = {0xFFC6FFF8, 0xFFCAFFF8, 0xFFBEFFF8, 0xFFC2FFF8};

uint32_t CpuSignature() {
    uint32_t max_leaf = 0, signature = 0;
    kpl::cpuid(0, &max_leaf, nullptr, nullptr, nullptr);
    // Leaf 0 reports the highest basic leaf; without leaf 1 the signature stays 0.
    if (max_leaf >= 1) kpl::cpuid(1, &signature, nullptr, nullptr, nullptr);
    return signature;
}

// Releases an interface on every path out of a check.
template <class T>
struct Held {
    // Must start null: creators fill it through its address, and the destructor releases whatever
    // is not null.
    T* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
};

}  // namespace

// ---------------------------------------------------------------- loaders

bool rvcCHwLibraryLoader::Load(rvcHwLibrary library) {
    const machine_model m = get_machine_model();
    switch (library) {
        case kHwLibDxva2:
            dxva2_ = compat::module::load_system_module("dxva2");
            if (dxva2_.loaded() && dxva2_.symbol("DXVA2CreateDirect3DDeviceManager9")) return true;
            dxva2_.reset();
            return false;
        // The Direct3D libraries hold no module here, so loading them only asks the machine model
        // and Unload has nothing to undo.
        case kHwLibD3d9: return !m.d3d9_absent && !m.d3d9ex_absent;
        case kHwLibDxgi: return !m.dxgi_absent;
        case kHwLibD3d11: return !m.d3d11_absent;
    }
    return false;
}

void rvcCHwLibraryLoader::Unload(rvcHwLibrary library) {
    if (library == kHwLibDxva2) dxva2_.reset();
}

rvcResult rvcCHwProbe::Load(rvcHwLibrary library) {
    if (loaded_[library]) return 0;
    Unload(library);
    if (!libraries_ || !libraries_->Load(library)) {
        Unload(library);
        return Code(kLoadCodes[library]);
    }
    loaded_[library] = true;
    return 0;
}

void rvcCHwProbe::Unload(rvcHwLibrary library) {
    // Also called for libraries that are not loaded, so a loader must accept an Unload without a
    // matching Load.
    if (libraries_) libraries_->Unload(library);
    loaded_[library] = false;
}

rvcResult rvcCHwProbe::LoadD3D11Pair() {
    rvcResult r = Load(kHwLibDxgi);
    if (!rvcFailed(r)) r = Load(kHwLibD3d11);
    // Leaves no half pair behind: when d3d11 fails, the dxgi loaded just before goes too.
    if (rvcFailed(r)) UnloadD3D11Pair();
    return r;
}

void rvcCHwProbe::UnloadD3D11Pair() {
    Unload(kHwLibDxgi);
    Unload(kHwLibD3d11);
}

void rvcCHwProbe::UnloadLibraries() {
    for (rvcHwLibrary l : {kHwLibDxva2, kHwLibD3d9, kHwLibDxgi, kHwLibD3d11}) Unload(l);
}

// ---------------------------------------------------------------- probe

rvcResult rvcCHwProbe::LoadLibraries(rvcHwDecodeCaps* caps) {
    rvcResult r = 0;
    // Building the description and brand strings can throw; catching here turns that into a code
    // and still reaches the unload below.
    try {
        r = LoadLibrariesOf(caps);
    } catch (...) {
        r = Code(0xF89AFFCA);
    }
    if (rvcFailed(r)) UnloadLibraries();
    return r;
}

rvcResult rvcCHwProbe::LoadLibrariesOf(rvcHwDecodeCaps* caps) {
    rvcResult r = Load(kHwLibDxva2);
    if (rvcFailed(r)) return r;
    const rvcResult d3d9 = Load(kHwLibD3d9);
    const rvcResult pair = LoadD3D11Pair();
    // Either Direct3D 9 or the pair is enough to go on, and if both fail the pair's code is
    // reported. CheckGpu still needs Direct3D 9, so with the pair alone the probe ends there with
    // 0xFCE2FF00.
    if (rvcFailed(d3d9) && rvcFailed(pair)) return pair;
    r = CountDisplayAdapters(caps);
    if (rvcFailed(r)) return r;
    return CheckGpu(caps);
}

rvcResult rvcCHwProbe::CountDisplayAdapters(rvcHwDecodeCaps* caps) {
    if (IsD3D11PairLoaded()) {
        Held<IDXGIFactory> factory;
        if (SUCCEEDED(CreateDXGIFactory(IID_IDXGIFactory, reinterpret_cast<void**>(&factory.p))) && factory.p) {
            int32_t displays = 0;
            // Ends at the first index the factory refuses; Held releases each adapter at the end
            // of its turn.
            for (UINT a = 0;; ++a) {
                Held<IDXGIAdapter> adapter;
                if (FAILED(factory.p->EnumAdapters(a, &adapter.p)) || !adapter.p) break;
                DXGI_ADAPTER_DESC desc;
                adapter.p->GetDesc(&desc);
                int32_t outputs = 0;
                for (UINT o = 0;; ++o) {
                    Held<IDXGIOutput> output;
                    if (FAILED(adapter.p->EnumOutputs(o, &output.p)) || !output.p) break;
                    DXGI_OUTPUT_DESC out;
                    output.p->GetDesc(&out);
                    ++outputs;
                }
                if (outputs > 0) ++displays;
            }
            // Finding no adapter with an output is not a failure yet: control falls through to the
            // Direct3D 9 count.
            if (displays >= 1) {
                if (displays > 1) caps->several_display_adapters = 1;
                return 0;
            }
        }
    }
    if (!IsLoaded(kHwLibD3d9)) return Code(0xFE0CFF00);
    Held<IDirect3D9Ex> d3d;
    if (FAILED(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d.p)) || !d3d.p) return Code(0xFE0CFF00);
    const UINT count = d3d.p->GetAdapterCount();
    if (count == 0) return Code(0xFE0CFF00);
    uint32_t low = 0;
    int32_t high = 0;
    for (UINT a = 0; a < count; ++a) {
        // Adapters without a monitor do not count as display adapters.
        if (!d3d.p->GetAdapterMonitor(a)) continue;
        LUID luid;
        if (FAILED(d3d.p->GetAdapterLUID(a, &luid))) return Code(0xFE26FF00);
        if (low == 0) low = luid.LowPart;
        if (high == 0) high = luid.HighPart;
        // Direct3D 9 can list one GPU once per monitor, so LUIDs are compared instead of counting
        // entries. Low parts 5 and 5 are one adapter; 5 and then 7 set the flag and end the loop.
        if ((low != 0 && luid.LowPart != low) || (high != 0 && luid.HighPart != high)) {
            caps->several_display_adapters = 1;
            break;
        }
    }
    return 0;
}

std::string rvcGpuDescriptionText(const D3DADAPTER_IDENTIFIER9& id) {
    std::string text;
    // The size bound matters when the description fills its array without a terminating zero.
    for (size_t i = 0; i < sizeof(id.Description) && id.Description[i]; ++i) text += id.Description[i];
    const uint64_t v = uint64_t(id.DriverVersion);
    char tail[160];
    // Four 16-bit fields, highest first: 0x001F000E000F1234 prints as 31.14.15.4660.
    std::snprintf(tail, sizeof tail, ";%u.%u.%u.%u;V-%x;D-%x;S-%x;R-%x", unsigned(v >> 48 & 0xFFFF),
                  unsigned(v >> 32 & 0xFFFF), unsigned(v >> 16 & 0xFFFF), unsigned(v & 0xFFFF), unsigned(id.VendorId),
                  unsigned(id.DeviceId), unsigned(id.SubSysId), unsigned(id.Revision));
    text += tail;
    // Cuts from the end, so a very long description pushes out the version and ids; CheckGpu
    // passes those separately as numbers as well.
    if (text.size() > 255) text.resize(255);
    // The unsigned char cast is needed because tolower is undefined for negative values other than
    // EOF.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

rvcResult rvcCHwProbe::CheckGpu(rvcHwDecodeCaps* caps) {
    if (!IsLoaded(kHwLibD3d9)) return Code(0xFCE2FF00);
    Held<IDirect3D9Ex> d3d;
    if (FAILED(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d.p)) || !d3d.p) return Code(0xFD8BFF00);
    D3DADAPTER_IDENTIFIER9 id;
    if (FAILED(d3d.p->GetAdapterIdentifier(0, 0, &id))) return Code(0xFD85FF00);
    const std::string text = rvcGpuDescriptionText(id);
    std::string brand = cpuSet_ ? cpuBrand_ : get_machine_model().cpu_brand;
    if (brand.size() > 64) brand.resize(64);
    rvcGpuIdentity gpu;
    // Borrowed pointer: text must outlive the rvcCheckGpu call.
    gpu.description = text.c_str();
    const uint64_t v = uint64_t(id.DriverVersion);
    // Shifts by 48, 32, 16 and 0, so driver[0] is the most significant field, as in the text.
    for (int i = 0; i < 4; ++i) gpu.driver[i] = uint16_t(v >> (48 - 16 * i));
    gpu.vendor = id.VendorId;
    gpu.device = id.DeviceId;
    gpu.subsys = id.SubSysId;
    gpu.revision = id.Revision;
    return rvcCheckGpu(gpu, brand.c_str(), cpuSet_ ? cpuSignature_ : CpuSignature(), caps);
}

// ---------------------------------------------------------------- platform

void rvcCHwDecodePlatform::OsVersion(int32_t* major, int32_t* build) {
    const machine_model m = get_machine_model();
    *major = int32_t(m.os_major);
    *build = int32_t(m.os_build);
}

rvcResult rvcCHwDecodePlatform::LoadLibraries(rvcHwDecodeCaps* caps) {
    const rvcResult r = probe_.LoadLibraries(caps);
    // Copied even after a failure, for CreateCore to read later.
    caps_ = *caps;
    return r;
}

rvcIHwPoolCore* rvcCHwDecodePlatform::CreateCore(int32_t index) {
    rvcHwCoreCaps caps;
    caps.os_vista_or_later = caps_.os_vista_or_later;
    caps.gpu_accepted = caps_.gpu_accepted;
    caps.several_display_adapters = caps_.several_display_adapters;
    return new (std::nothrow) rvcCPoolDxvaCore(index, nullptr, caps);
}

}  // namespace ns_codec
