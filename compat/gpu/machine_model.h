// The machine the software device pretends to run on, which tests script:
// adapters with their ids, LUIDs, drivers and the monitors their outputs
// drive (indexes into the window layer's display model), the system's
// version, session and processor, which modules are present, and faults
// injected into named calls.
//
// A fault names a call as "Interface::Method" (for example
// "IDXGISwapChain::Present", "D3D11CreateDevice") and either makes it return
// a code or raise `driver_fault`, the private exception that the guarded
// wrappers of the draw code catch.
//
// Threads: the model is process-wide under one lock; every call may read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compat/gpu/types.h"
#include "compat/window/types.h"

namespace compat::gpu {

// What an adapter offers through Direct3D 9: its pixel-shader model, texture
// size rules, dynamic textures, hardware vertex processing, linear
// filtering, the largest texture and the formats it refuses (plain formats
// and FOURCCs as their D3DFORMAT words).
struct d3d9_profile {
    uint32_t ps_major = 3, ps_minor = 0;
    bool pow2 = false;                 // sizes must be powers of two ...
    bool nonpow2_conditional = false;  // ... unless one level and no automatic mipmaps
    bool square_only = false;
    bool dynamic_textures = true;
    bool hardware_tnl = true;
    bool linear_filter = true;
    uint32_t max_texture_width = 8192, max_texture_height = 8192;
    std::vector<uint32_t> refused_formats;
};

struct adapter_model {
    std::u16string description;
    UINT vendor = 0, device = 0, subsys = 0, revision = 0;
    LUID luid;
    uint16_t driver_version[4] = {1, 0, 0, 0};  // a.b.c.d
    int driver_year = 2024, driver_month = 1, driver_day = 1;
    std::vector<int> monitors;  // display-model monitor indexes, one output each
    D3D_FEATURE_LEVEL max_level = D3D_FEATURE_LEVEL_11_1;
    d3d9_profile d3d9;
};

struct fault_rule {
    std::string call;
    HRESULT result = E_FAIL;
    bool raise = false;
    int count = -1;  // how many calls it hits; -1 every call
};

struct machine_model {
    std::vector<adapter_model> adapters;  // enumeration order; the first is the default one
    UINT os_major = 10, os_minor = 0, os_build = 19045;
    bool remote_session = false;
    std::string cpu_brand = "Vantor Virtual CPU";
    bool flip_discard_unknown = false;  // DXGI refuses FLIP_DISCARD
    bool level_11_1_refused = false;    // a level list naming 11.1 gives E_INVALIDARG
    std::vector<std::string> unbuildable_programs;
    std::vector<fault_rule> faults;
    bool d3d11_absent = false, dxgi_absent = false, dcomp_absent = false;
    bool d3d9_absent = false, d3d9ex_absent = false;  // no "d3d9.dll" / no Direct3DCreate9Ex in it
    unsigned row_threads = 0;  // threads shading a large quad's rows; 0: the processors, at most 4
    bool pixel_by_pixel = false;  // span programs unused (tests compare the two forms)
};

// One adapter "Vantor Software Device" (vendor 0x1AF4, device 0x1050) whose
// outputs drive every monitor of the display model.
machine_model default_machine_model();
machine_model get_machine_model();
void set_machine_model(const machine_model& model);
// Counts the models set: callers that keep an answer drawn from the model
// (which adapter shows which monitor) ask again when it moves.
uint64_t machine_model_generation();
// The two settings the drawing paths read on every draw, read without copying
// the model (a copy allocates).
unsigned machine_row_threads();
bool machine_pixel_by_pixel();

class scoped_machine_model {
public:
    explicit scoped_machine_model(const machine_model& model);
    ~scoped_machine_model();
    scoped_machine_model(const scoped_machine_model&) = delete;
    scoped_machine_model& operator=(const scoped_machine_model&) = delete;

private:
    machine_model previous_;
};

// The adapter of the current model with this LUID; false when there is none.
bool find_adapter(const LUID& luid, adapter_model& out);

// The software renderer adapter's ids (the one the draw code refuses).
inline constexpr UINT kBasicRenderVendor = 0x1414, kBasicRenderDevice = 0x8C;

// Raised inside a call by a raising fault rule.
class driver_fault {
public:
    explicit driver_fault(const char* call) : call_(call) {}
    const char* call() const { return call_; }

private:
    const char* call_;
};

// Called at the start of every faultable call: raises driver_fault, answers
// the rule's code, or S_OK when no rule hits.
HRESULT fault_point(const char* call);
bool program_buildable(const std::string& name);

// Windows whose presents report occlusion.
void set_window_occluded(compat::win::hwnd window, bool occluded);
bool window_occluded(compat::win::hwnd window);

// Removes every device made on the adapter with this LUID (all devices when
// null): their presents and creations then fail with `reason`.
void remove_devices(const LUID* adapter, HRESULT reason = DXGI_ERROR_DEVICE_REMOVED);

// Objects of a device still in existence (resources, views, states, shaders).
class ID3D11Device;
int64_t live_device_objects(ID3D11Device* device);

// Calls that entered an immediate context while another thread was inside it.
uint64_t overlapping_context_calls();

}  // namespace compat::gpu
