#include "orrery/orrery/source/windows/d3d9_shaders.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "orrery/orrery/source/windows/d3d11_shaders.h"

namespace Orrery {
namespace {

namespace gpu = compat::gpu;
using gpu::float4;
using gpu::shader_env;

// Inputs of a Direct3D 9 pixel program: position, diffuse, t0..t3.
constexpr int kDiffuse = 1, kTex0 = 2;
// Samplers (s) and constant registers (c) by the names the table's programs
// declare. The doubling passes run the Direct3D 11 programs, whose `TexY`,
// `TexDiff`, `TexDst` and `Param` sit in the same registers.
constexpr int TexY = 0, TexU = 1, TexV = 2, TexA = 3, TexUV = 1, Tex = 0;
constexpr gpu::UINT kConstants = 0, Param = 0;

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
    out = Convert<Limited>(Sample(env, TexY, 0, in).x, Sample(env, TexU, 1, in).x, Sample(env, TexV, 2, in).x);
}

template <bool Limited>
void PsPlanarAlpha(const shader_env& env, const float4* in, float4& out) {
    out = Convert<Limited>(Sample(env, TexY, 0, in).x, Sample(env, TexU, 1, in).x, Sample(env, TexV, 2, in).x);
    out.w = Sample(env, TexA, 3, in).x;
}

// YUY2: the pixel's A8L8 texel has its own Y first; the pair's A8R8G8B8
// texel (b0 Y0, b1 U, b2 Y1, b3 V) reads as (Y1, U, Y0, V).
template <bool Limited>
void PsYuy2(const shader_env& env, const float4* in, float4& out) {
    const float4 uv = Sample(env, TexUV, 0, in);
    out = Convert<Limited>(Sample(env, TexY, 0, in).x, uv.y, uv.w);
}

// UYVY: the pixel's Y is the second byte of its A8L8 texel; the pair
// (b0 U, b1 Y0, b2 V, b3 Y1) reads as (V, Y0, U, Y1).
template <bool Limited>
void PsUyvy(const shader_env& env, const float4* in, float4& out) {
    const float4 uv = Sample(env, TexUV, 0, in);
    out = Convert<Limited>(Sample(env, TexY, 0, in).w, uv.z, uv.x);
}

// NV12: the chroma pair is an A8L8 texel (U, V) -> (U, U, U, V).
template <bool Limited>
void PsNv12(const shader_env& env, const float4* in, float4& out) {
    const float4 uv = Sample(env, TexUV, 0, in);
    out = Convert<Limited>(Sample(env, TexY, 0, in).x, uv.x, uv.w);
}

void PsCopy(const shader_env& env, const float4* in, float4& out) { out = Sample(env, Tex, 0, in); }

void PsModulate(const shader_env& env, const float4* in, float4& out) {
    out = Sample(env, Tex, 0, in);
    for (int k = 0; k < 4; ++k) out[k] *= in[kDiffuse][k];
}

// The luma-doubling passes share the Direct3D 11 programs' arithmetic. Those
// read their texture coordinate first and the pixel position second, through
// sampler 8; here stage s's texture goes with sampler s.
class PassEnv final : public shader_env {
public:
    explicit PassEnv(const shader_env& base) : base_(base) {}
    float4 sample(gpu::UINT t, gpu::UINT, float u, float v) const override { return base_.sample(t, t, u, v); }
    float4 sample_level(gpu::UINT t, gpu::UINT, float u, float v, float lod) const override {
        return base_.sample_level(t, t, u, v, lod);
    }
    float4 load(gpu::UINT t, int32_t x, int32_t y, gpu::UINT level) const override { return base_.load(t, x, y, level); }
    bool resource_size(gpu::UINT t, gpu::UINT level, gpu::UINT& w, gpu::UINT& h) const override {
        return base_.resource_size(t, level, w, h);
    }
    float4 constant(gpu::UINT slot, gpu::UINT index) const override { return base_.constant(slot, index); }
    int32_t constant_int(gpu::UINT slot, gpu::UINT index, gpu::UINT component) const override {
        return base_.constant_int(slot, index, component);
    }
    void store(gpu::UINT, int32_t, int32_t, const float4&) const override {}
    bool target_size(gpu::UINT, gpu::UINT&, gpu::UINT&) const override { return false; }

private:
    const shader_env& base_;
};

// Direct3D 11 table entries of the three passes.
constexpr int kD3d11Differences = 15, kD3d11Diagonal = 16, kD3d11Double = 17;

template <int D3d11Index>
void PsDoublingPass(const shader_env& env, const float4* in, float4& out) {
    const PassEnv pass(env);
    const float4 remapped[2] = {in[kTex0], in[0]};
    d3d11_shaders::PixelProgram(D3d11Index)(pass, remapped, out);
}

// Bicubic downscale of the intermediate (point-sampled stage 0): c0 = source
// width and height in texels, destination extents along the texture's axes;
// c1 = the source's first texel column and row and the texture's width and
// height (zeros: the source is the whole texture). Keys' cubic (a = -0.5),
// widened by 0.75 x the scale when shrinking; taps stay inside the source.
void PsBicubicDownscale(const shader_env& env, const float4* in, float4& out) {
    const float4 p = env.constant(kConstants, Param), r = env.constant(kConstants, 1);
    const float sw = p.x, sh = p.y, dw = p.z, dh = p.w;
    const float tw = r.z > 0 ? r.z : sw, th = r.w > 0 ? r.w : sh;
    const float left = r.z > 0 ? r.x : 0.0f, top = r.w > 0 ? r.y : 0.0f;
    const float sx = sw / dw, sy = sh / dh;
    const float mx = std::max(sx, 1.0f), my = std::max(sy, 1.0f);
    const float kx = 1.0f / (0.75f * mx), ky = 1.0f / (0.75f * my);
    const float rx = 1.5f * mx, ry = 1.5f * my;
    // The destination pixel's centre in source texels (relative to the source's corner).
    const float px = (std::floor((in[kTex0].x * tw - left) / sw * dw) + 0.5f) * sx;
    const float py = (std::floor((in[kTex0].y * th - top) / sh * dh) + 0.5f) * sy;
    const float i0 = std::clamp(std::ceil(px - rx), 0.0f, sw), i1 = std::clamp(std::floor(px + rx), 0.0f, sw);
    const float j0 = std::clamp(std::ceil(py - ry), 0.0f, sh), j1 = std::clamp(std::floor(py + ry), 0.0f, sh);
    float4 sum;
    float weights = 0;
    int rows = 0;
    for (float j = j0; j < j1 && rows < 255; j += 1.0f, ++rows) {
        const float wy = d3d11_shaders::CubicWeight(std::fabs(j + 0.5f - py) * ky);
        int columns = 0;
        for (float i = i0; i < i1 && columns < 255; i += 1.0f, ++columns) {
            const float w = d3d11_shaders::CubicWeight(std::fabs(i + 0.5f - px) * kx) * wy;
            const float4 t = env.sample_level(Tex, Tex, (left + i + 0.5f) / tw, (top + j + 0.5f) / th, 0.0f);
            for (int k = 0; k < 3; ++k) sum[k] += w * t[k];
            weights += w;
        }
    }
    if (!(weights != 0)) {
        out = {0, 0, 0, 1};
        return;
    }
    for (int k = 0; k < 3; ++k) out[k] = std::clamp(sum[k] / weights, 0.0f, 1.0f);
    out.w = 1;
}

// Span forms of the planar and NV12 conversions: the Direct3D 11 spans (the
// same texture registers, coordinate set 0 at the same input), for quads
// whose chroma coordinate sets run with the luma one and whose stages all
// sample linearly with clamping; other cases are shaded pixel by pixel.
bool SameRun(const gpu::pixel_span& s, int a, int b) {
    auto near = [](float x, float y) { return std::fabs(x - y) <= 1e-6f * (1.0f + std::fabs(x)); };
    return near(s.start[a].x, s.start[b].x) && near(s.start[a].y, s.start[b].y) && near(s.step[a].x, s.step[b].x) &&
           near(s.step[a].y, s.step[b].y);
}

bool LinearClamp(const shader_env& env, gpu::UINT stage) {
    gpu::D3D11_SAMPLER_DESC d;
    return env.sampler_desc(stage, d) && (d.Filter & 0x4) && d.AddressU == gpu::D3D11_TEXTURE_ADDRESS_CLAMP &&
           d.AddressV == gpu::D3D11_TEXTURE_ADDRESS_CLAMP;
}

// The span rows read bytes: one per texel for luma and planar chroma, a pair
// for NV12's chroma (a doubled luma in A8R8G8B8 is shaded pixel by pixel).
bool StageFormat(const shader_env& env, gpu::UINT stage, gpu::DXGI_FORMAT want) {
    gpu::DXGI_FORMAT f = gpu::DXGI_FORMAT_UNKNOWN;
    return env.texel_row(stage, 0, 0, &f) && f == want;
}

constexpr int kD3d11PlanarFull = 0, kD3d11Nv12Full = 6, kD3d11PlanarLimited = 7, kD3d11Nv12Limited = 13;

template <int D3d11Index>
bool SpanPlanar(const shader_env& env, const gpu::pixel_span& s) {
    if (!SameRun(s, kTex0, kTex0 + 1) || !SameRun(s, kTex0, kTex0 + 2) || !LinearClamp(env, 1) || !LinearClamp(env, 2))
        return false;
    for (gpu::UINT stage = 0; stage < 3; ++stage)
        if (!StageFormat(env, stage, gpu::DXGI_FORMAT_R8_UNORM)) return false;
    return d3d11_shaders::SpanProgram(D3d11Index)(env, s);
}

template <int D3d11Index>
bool SpanNv12(const shader_env& env, const gpu::pixel_span& s) {
    return LinearClamp(env, 1) && StageFormat(env, 0, gpu::DXGI_FORMAT_R8_UNORM) &&
           StageFormat(env, 1, gpu::DXGI_FORMAT_R8G8_UNORM) && d3d11_shaders::SpanProgram(D3d11Index)(env, s);
}

// The presenter's packed 4:2:2 programs: one A8R8G8B8 texel per pixel
// pair, point-sampled; c0.x = the texture's width. The pixel's place in its
// pair is the integer part of 2 u width: even takes Y0, odd Y1.
// YUY2 bytes (Y0, U, Y1, V) read as (Y1, U, Y0, V); UYVY (U, Y0, V, Y1) as
// (V, Y0, U, Y1).
template <bool Limited, bool Uyvy>
void PsPresenterPacked(const shader_env& env, const float4* in, float4& out) {
    const float4 t = Sample(env, 0, 0, in);
    const float width = env.constant(0, 0).x;
    const auto n = static_cast<int64_t>(std::floor(2.0f * in[kTex0].x * width));
    const bool odd = (n & 1) != 0;
    if (Uyvy)
        out = Convert<Limited>(odd ? t.w : t.y, t.z, t.x);
    else
        out = Convert<Limited>(odd ? t.x : t.z, t.y, t.w);
}

struct Entry {
    gpu::pixel_program program;
    uint32_t model;
    gpu::pixel_span_program span = nullptr;
};

constexpr Entry kTable[kD3d9PixelShaders] = {
    {&PsPlanar<false>, 0x200, &SpanPlanar<kD3d11PlanarFull>},
    {&PsPlanarAlpha<false>, 0x200},
    {&PsYuy2<false>, 0x200},
    {&PsUyvy<false>, 0x200},
    {&PsNv12<false>, 0x200, &SpanNv12<kD3d11Nv12Full>},
    {&PsPlanar<true>, 0x200, &SpanPlanar<kD3d11PlanarLimited>},
    {&PsPlanarAlpha<true>, 0x200},
    {&PsYuy2<true>, 0x200},
    {&PsUyvy<true>, 0x200},
    {&PsNv12<true>, 0x200, &SpanNv12<kD3d11Nv12Limited>},
    {&PsCopy, 0x200},          {&PsModulate, 0x200},           {&PsDoublingPass<kD3d11Differences>, 0x300},
    {&PsDoublingPass<kD3d11Diagonal>, 0x300}, {&PsDoublingPass<kD3d11Double>, 0x300},
    {&PsBicubicDownscale, 0x300},
};

std::string Name(int number) { return "orrery.d3d9.ps." + std::to_string(number); }

// The presenter's table 1..14: the context's programs where they compute the
// same, and the packed 4:2:2 programs of its own.
constexpr const char* kPresenterPacked[4] = {"orrery.d3d9.presenter.ps.yuy2", "orrery.d3d9.presenter.ps.uyvy",
                                             "orrery.d3d9.presenter.ps.yuy2_video",
                                             "orrery.d3d9.presenter.ps.uyvy_video"};
constexpr gpu::pixel_program kPresenterPackedPrograms[4] = {
    &PsPresenterPacked<false, false>, &PsPresenterPacked<false, true>, &PsPresenterPacked<true, false>,
    &PsPresenterPacked<true, true>};

std::string PresenterName(int number) {
    // copy, overlay, planar, YUY2, UYVY, NV12 (full range), the same four
    // conversions in limited range, downscale, three doubling passes.
    static const int kContext[kD3d9PresenterPrograms + 1] = {0, 11, 12, 1, -1, -2, 5, 6, -3, -4, 10, 16, 13, 14, 15};
    const int c = kContext[number];
    return c > 0 ? Name(c) : kPresenterPacked[-c - 1];
}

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
            d.span = kTable[i].span;
            d.shader_model = kTable[i].model;
            d.coordinate_input = kTex0;
            all = gpu::register_program(d) && all;
        }
        for (int i = 0; i < 4; ++i) {
            gpu::program_desc d;
            d.name = kPresenterPacked[i];
            d.stage = gpu::program_stage::pixel;
            d.pixel = kPresenterPackedPrograms[i];
            d.shader_model = 0x200;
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

const std::vector<uint8_t>& D3d9PresenterProgramCode(int number) {
    static const std::vector<std::vector<uint8_t>> codes = [] {
        std::vector<std::vector<uint8_t>> v(kD3d9PresenterPrograms + 1);
        for (int n = 1; n <= kD3d9PresenterPrograms; ++n)
            v[static_cast<size_t>(n)] = gpu::program_code(PresenterName(n), gpu::program_stage::pixel);
        return v;
    }();
    static const std::vector<uint8_t> none;
    return number >= 1 && number <= kD3d9PresenterPrograms ? codes[static_cast<size_t>(number)] : none;
}

}  // namespace Orrery
