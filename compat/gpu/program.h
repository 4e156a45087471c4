// Shader programs of the software device. A program is a C++ function
// registered under a name with its stage and signature; its "byte code" is a
// small tagged blob naming it, which CreateVertexShader, CreatePixelShader
// and CreateComputeShader accept (an unknown or damaged blob fails creation)
// and CreateInputLayout checks the layout against.
//
// Blob layout (little-endian): "VGPM", version 1 (byte), stage (byte), name
// length (uint16), the name's bytes, FNV-1a 32 of everything before it.
//
// Threads: registration and lookup take a process-wide lock; programs run on
// the thread that draws or dispatches, and must keep no state of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compat/gpu/types.h"

namespace compat::gpu {

struct float4 {
    float x = 0, y = 0, z = 0, w = 0;
    float& operator[](int i) { return (&x)[i]; }
    float operator[](int i) const { return (&x)[i]; }
};

class shader_env;

// Vertex: `in` holds the vertex's inputs in signature order (each widened to
// four floats, missing components 0, 0, 0, 1); writes `out` in output order.
using vertex_program = void (*)(const shader_env& env, const float4* in, float4* out);
// Pixel: `in` holds the interpolated inputs in signature order (SV_POSITION as
// pixel centre x + 0.5, y + 0.5, z, 1/w); writes SV_TARGET.
using pixel_program = void (*)(const shader_env& env, const float4* in, float4& out);
// Compute: runs one whole thread group (group-shared memory is the
// function's own).
using compute_program = void (*)(const shader_env& env, UINT group_x, UINT group_y, UINT group_z);

// What a span program works out once for every row of a draw (sizes,
// sampler checks, the texel rows' bases): its own bytes, read-only while the
// rows run (they may run on several threads at once).
struct span_plan {
    alignas(16) unsigned char bytes[192];
};

// A run of pixels of one row of an axis-aligned quad whose inputs change
// linearly along the row. A span program writes the run straight into the
// target row (no blending, all channels) and answers true, or answers false
// without writing, and the pixels are then shaded one by one.
struct pixel_span {
    int32_t x = 0, y = 0, count = 0;  // pixels x .. x + count - 1 of row y
    const float4* start = nullptr;    // the inputs at the first pixel's centre, in signature order
    const float4* step = nullptr;     // their change from one pixel to the next
    uint8_t* out = nullptr;           // the target row at pixel x
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    // The draw's plan when the program's `span_prepare` made one, else null.
    const span_plan* plan = nullptr;
};
using pixel_span_program = bool (*)(const shader_env& env, const pixel_span& span);
// Called once a draw, before its rows, with the first row's span: fills
// `plan` and answers true when the rows can use it (they then get
// `span.plan`), false to have each row set itself up.
using pixel_span_prepare = bool (*)(const shader_env& env, const pixel_span& first, span_plan& plan);

enum class program_stage : uint8_t { vertex = 1, pixel = 2, compute = 3 };

struct signature_element {
    std::string semantic;  // "POSITION", "COLOR", "TEXCOORD", "SV_POSITION", "SV_TARGET"
    DXGI_FORMAT format = DXGI_FORMAT_R32G32B32A32_FLOAT;
};

struct program_desc {
    std::string name;
    program_stage stage = program_stage::pixel;
    std::vector<signature_element> inputs;   // vertex: what the input layout must give
    std::vector<signature_element> outputs;  // vertex: passed to the pixel stage in this order
    // Pixel: the input whose screen-space derivatives choose the mip level of
    // shader_env::sample (-1: always level 0).
    int32_t coordinate_input = -1;
    // Direct3D 9 pixel programs: the shader model their byte code needs
    // (0x0200 for ps_2_0, 0x0300 for ps_3_0); 0 for Direct3D 11 programs.
    uint32_t shader_model = 0;
    vertex_program vertex = nullptr;
    pixel_program pixel = nullptr;
    // Optional: whole runs of an axis-aligned quad at once (same results
    // within 1 as `pixel`); called from several threads at once.
    pixel_span_program span = nullptr;
    pixel_span_prepare span_prepare = nullptr;  // optional, with `span`
    // Pixel: SV_TARGET's alpha is always 1, from `pixel` and `span` alike
    // (the device then knows a target it covers stays opaque).
    bool opaque = false;
    compute_program compute = nullptr;
    UINT threads[3] = {1, 1, 1};  // compute: threads per group (for the record)
};

// False when a different program of the same name exists or the function for
// the stage is missing; registering the same program again is harmless.
bool register_program(const program_desc& desc);
// Null when no program has the name.
const program_desc* find_program(std::string_view name);
// The program's byte code (also for names not registered: creation then fails).
std::vector<uint8_t> program_code(std::string_view name, program_stage stage);
// Reads a blob: true with the name and stage when its layout and checksum hold.
bool parse_program_code(const void* code, size_t size, std::string& name, program_stage& stage);

// What a running program reads: the resources bound to its stage.
class shader_env {
public:
    virtual ~shader_env() = default;
    // Filtered sample of shader resource t with sampler s at (u, v); the level
    // comes from the coordinate input's derivatives (pixel stage) or is 0.
    virtual float4 sample(UINT t, UINT s, float u, float v) const = 0;
    virtual float4 sample_level(UINT t, UINT s, float u, float v, float lod) const = 0;
    // The texel (x, y) of level `level` of resource t; (0, 0, 0, 0) outside.
    virtual float4 load(UINT t, int32_t x, int32_t y, UINT level) const = 0;
    // Width and height of level `level` of resource t (false when unbound).
    virtual bool resource_size(UINT t, UINT level, UINT& width, UINT& height) const = 0;
    // The 16-byte register `index` of constant buffer `slot` (zeros past its end).
    virtual float4 constant(UINT slot, UINT index) const = 0;
    virtual int32_t constant_int(UINT slot, UINT index, UINT component) const = 0;
    // Compute: writes the texel (x, y) of unordered-access view u (ignored outside).
    virtual void store(UINT u, int32_t x, int32_t y, const float4& value) const = 0;
    virtual bool target_size(UINT u, UINT& width, UINT& height) const = 0;
    // For span programs: the bytes of row y of level `level` of resource t
    // and its format (null when unbound or outside), and sampler s's description.
    virtual const uint8_t* texel_row(UINT t, UINT level, int32_t y, DXGI_FORMAT* format) const {
        (void)t, (void)level, (void)y, (void)format;
        return nullptr;
    }
    // For span programs setting a draw up: level `level` of resource t as
    // rows `pitch` bytes apart from `first` (false when unbound or when its
    // rows are not evenly spaced).
    struct texel_plane {
        const uint8_t* first = nullptr;
        size_t pitch = 0;
        UINT width = 0, height = 0;
        DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    };
    virtual bool texel_rows(UINT t, UINT level, texel_plane& out) const {
        (void)t, (void)level, (void)out;
        return false;
    }
    virtual bool sampler_desc(UINT s, D3D11_SAMPLER_DESC& out) const {
        (void)s, (void)out;
        return false;
    }
    // For span programs: the one level and filter (true: linear) sample(t, s, ...)
    // reads everywhere in this draw; false when unbound or when it blends two levels.
    virtual bool sample_choice(UINT t, UINT s, UINT& level, bool& linear) const {
        (void)t, (void)s, (void)level, (void)linear;
        return false;
    }
};

}  // namespace compat::gpu
