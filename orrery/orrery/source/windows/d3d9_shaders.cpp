#include "orrery/orrery/source/windows/d3d9_shaders.h"

#include <string>

#include "orrery/orrery/source/windows/d3d11_shaders.h"

namespace Orrery {
namespace {

namespace gpu = compat::gpu;
using gpu::float4;
using gpu::shader_env;

// Inputs of a Direct3D 9 pixel program: position, diffuse, t0..t3.
constexpr int kDiffuse = 1, kTex0 = 2;

float4 Sample(const shader_env& env, int sampler, int set, const float4* in) {
    return env.sample(static_cast<gpu::UINT>(sampler), static_cast<gpu::UINT>(sampler), in[kTex0 + set].x,
                      in[kTex0 + set].y);
}

template <bool Limited>
float4 Convert(float y, float u, float v) {
    return Limited ? d3d11_shaders::YuvToRgbLimited(y, u, v) : d3d11_shaders::YuvToRgbFull(y, u, v);
}

template <bool Limited>
void PsPlanar(const shader_env& env, const float4* in, float4& out) {
    out = Convert<Limited>(Sample(env, 0, 0, in).x, Sample(env, 1, 1, in).x, Sample(env, 2, 2, in).x);
}

template <bool Limited>
void PsPlanarAlpha(const shader_env& env, const float4* in, float4& out) {
    out = Convert<Limited>(Sample(env, 0, 0, in).x, Sample(env, 1, 1, in).x, Sample(env, 2, 2, in).x);
    out.w = Sample(env, 3, 3, in).x;
}

// YUY2: the pixel's A8L8 texel has its own Y first; the pair's A8R8G8B8
// texel (b0 Y0, b1 U, b2 Y1, b3 V) reads as (Y1, U, Y0, V).
template <bool Limited>
void PsYuy2(const shader_env& env, const float4* in, float4& out) {
    const float4 uv = Sample(env, 1, 0, in);
    out = Convert<Limited>(Sample(env, 0, 0, in).x, uv.y, uv.w);
}

// UYVY: the pixel's Y is the second byte of its A8L8 texel; the pair
// (b0 U, b1 Y0, b2 V, b3 Y1) reads as (V, Y0, U, Y1).
template <bool Limited>
void PsUyvy(const shader_env& env, const float4* in, float4& out) {
    const float4 uv = Sample(env, 1, 0, in);
    out = Convert<Limited>(Sample(env, 0, 0, in).w, uv.z, uv.x);
}

// NV12: the chroma pair is an A8L8 texel (U, V) -> (U, U, U, V).
template <bool Limited>
void PsNv12(const shader_env& env, const float4* in, float4& out) {
    const float4 uv = Sample(env, 1, 0, in);
    out = Convert<Limited>(Sample(env, 0, 0, in).x, uv.x, uv.w);
}

void PsCopy(const shader_env& env, const float4* in, float4& out) { out = Sample(env, 0, 0, in); }

void PsModulate(const shader_env& env, const float4* in, float4& out) {
    out = Sample(env, 0, 0, in);
    for (int k = 0; k < 4; ++k) out[k] *= in[kDiffuse][k];
}

struct Entry {
    gpu::pixel_program program;
    uint32_t model;
};

constexpr Entry kTable[kD3d9PixelShaders] = {
    {&PsPlanar<false>, 0x200}, {&PsPlanarAlpha<false>, 0x200}, {&PsYuy2<false>, 0x200}, {&PsUyvy<false>, 0x200},
    {&PsNv12<false>, 0x200},   {&PsPlanar<true>, 0x200},       {&PsPlanarAlpha<true>, 0x200},
    {&PsYuy2<true>, 0x200},    {&PsUyvy<true>, 0x200},         {&PsNv12<true>, 0x200},
    {&PsCopy, 0x200},          {&PsModulate, 0x200},           {nullptr, 0x300},
    {nullptr, 0x300},          {nullptr, 0x300},               {nullptr, 0x300},
};

std::string Name(int number) { return "orrery.d3d9.ps." + std::to_string(number); }

}  // namespace

bool RegisterD3d9Programs() {
    static const bool ok = [] {
        bool all = true;
        for (int i = 0; i < kD3d9PixelShaders; ++i) {
            if (!kTable[i].program) continue;
            gpu::program_desc d;
            d.name = Name(i + 1);
            d.stage = gpu::program_stage::pixel;
            d.pixel = kTable[i].program;
            d.shader_model = kTable[i].model;
            d.coordinate_input = kTex0;
            all = gpu::register_program(d) && all;
        }
        return all;
    }();
    return ok;
}

const std::vector<uint8_t>& D3d9PixelShaderCode(int number) {
    static const std::vector<std::vector<uint8_t>> codes = [] {
        std::vector<std::vector<uint8_t>> v(kD3d9PixelShaders + 1);
        for (int i = 0; i < kD3d9PixelShaders; ++i)
            if (kTable[i].program) v[static_cast<size_t>(i + 1)] = gpu::program_code(Name(i + 1), gpu::program_stage::pixel);
        return v;
    }();
    static const std::vector<uint8_t> none;
    return number >= 1 && number <= kD3d9PixelShaders ? codes[static_cast<size_t>(number)] : none;
}

}  // namespace Orrery
