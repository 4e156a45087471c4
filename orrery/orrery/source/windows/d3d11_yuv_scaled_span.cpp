#include "orrery/orrery/source/windows/d3d11_yuv_scaled_span.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "orrery/orrery/source/windows/d3d11_shaders.h"
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_row.h"

namespace Orrery::d3d11_shaders {
namespace {

using gpu::float4;
using gpu::UINT;

std::atomic<uint64_t> g_rows{0};

// The two texels a coordinate falls between and the second one's weight in
// 1/256 (the sampler's rounding); point sampling takes one texel.
struct Tap {
    int32_t a = 0, b = 0, w = 0;
};

Tap TapAt(float u, int32_t n, bool linear) {
    if (!linear) {
        const int32_t i = std::clamp(static_cast<int32_t>(std::floor(u * static_cast<float>(n))), 0, n - 1);
        return {i, i, 0};
    }
    const float f = u * static_cast<float>(n) - 0.5f;
    const float f0 = std::floor(f);
    const int32_t i0 = static_cast<int32_t>(f0);
    const int32_t w = static_cast<int32_t>(std::floor((f - f0) * 256.0f + 0.5f));
    return {std::clamp(i0, 0, n - 1), std::clamp(i0 + 1, 0, n - 1), w};
}

// Coordinates far outside the texture would overflow the texel indexes.
bool Addressable(float u, int32_t n) { return std::isfinite(u) && std::fabs(u * static_cast<float>(n)) < 1e7f; }

// The columns of a span: pixel k samples u = u0 + du * k, as the pixels
// shaded one by one are given it. The taps are kept as the row kernel reads
// them: relative to the first texel any pixel reads (`first`), the second
// weight 0 where both texels are the same.
struct Columns {
    float u0 = 0, du = 0;
    int32_t count = -1, n = 0;
    bool linear = false;
    int32_t first = 0, columns = 0;
    std::vector<int32_t> index, weight;

    kernels::yuv_scaled_row::taps get(float u0_, float du_, int32_t count_, int32_t n_, bool linear_) {
        if (u0_ != u0 || du_ != du || count_ != count || n_ != n || linear_ != linear) {
            u0 = u0_, du = du_, count = count_, n = n_, linear = linear_;
            index.resize(static_cast<size_t>(count));
            weight.resize(static_cast<size_t>(count));
            int32_t lo = n, hi = 0;
            for (int32_t k = 0; k < count; ++k) {
                const Tap t = TapAt(u0 + du * static_cast<float>(k), n, linear);
                const int32_t wb = t.b == t.a ? 0 : t.w;
                index[static_cast<size_t>(k)] = t.a;
                weight[static_cast<size_t>(k)] = (256 - wb) | (wb << 16);
                lo = std::min(lo, t.a);
                hi = std::max(hi, t.b);
            }
            first = lo;
            columns = hi - lo + 1;
            for (int32_t& i : index) i -= first;
        }
        return {index.data(), weight.data()};
    }
};

// One plane at this draw: its level's size, filter, and the two texel rows
// of the current output row with the second one's weight.
struct Plane {
    UINT level = 0;
    int32_t w = 0, h = 0;
    bool linear = false;
    const uint8_t* ra = nullptr;
    const uint8_t* rb = nullptr;
    int32_t wy = 0;
};

bool OpenPlane(const gpu::shader_env& env, UINT t, int bytes, float v, Plane& p) {
    if (!env.sample_choice(t, 0, p.level, p.linear)) return false;
    UINT w = 0, h = 0;
    if (!env.resource_size(t, p.level, w, h) || w == 0 || h == 0) return false;
    p.w = static_cast<int32_t>(w), p.h = static_cast<int32_t>(h);
    if (!Addressable(v, p.h)) return false;
    const Tap ty = TapAt(v, p.h, p.linear);
    gpu::DXGI_FORMAT fa = gpu::DXGI_FORMAT_UNKNOWN, fb = gpu::DXGI_FORMAT_UNKNOWN;
    p.ra = env.texel_row(t, p.level, ty.a, &fa);
    p.rb = env.texel_row(t, p.level, ty.b, &fb);
    p.wy = ty.w;
    auto fits = [bytes](gpu::DXGI_FORMAT f) {
        return bytes == 2 ? f == gpu::DXGI_FORMAT_R8G8_UNORM
                          : f == gpu::DXGI_FORMAT_R8_UNORM || f == gpu::DXGI_FORMAT_NV12;
    };
    return p.ra && p.rb && fits(fa) && fits(fb);
}

// The plane's rows from texel `first` on, `columns` texels of `bytes`.
kernels::yuv_scaled_row::plane Rows(const Plane& p, int32_t first, int32_t columns, int bytes) {
    return {p.ra + first * bytes, p.rb + first * bytes, p.wy, columns};
}

}  // namespace

bool SpanYuvScaled(const gpu::shader_env& env, const gpu::pixel_span& s, int tex, bool limited, bool nv12) {
    const bool bgr = s.format == gpu::DXGI_FORMAT_B8G8R8A8_UNORM || s.format == gpu::DXGI_FORMAT_B8G8R8X8_UNORM;
    if ((!bgr && s.format != gpu::DXGI_FORMAT_R8G8B8A8_UNORM) || s.count <= 0) return false;
    gpu::D3D11_SAMPLER_DESC sd;
    if (!env.sampler_desc(0, sd) || sd.AddressU != gpu::D3D11_TEXTURE_ADDRESS_CLAMP ||
        sd.AddressV != gpu::D3D11_TEXTURE_ADDRESS_CLAMP)
        return false;
    // Along a row only u changes.
    const float4& t = s.start[tex];
    const float4& dt = s.step[tex];
    if (dt.y != 0 || !std::isfinite(dt.x)) return false;
    const float u_last = t.x + dt.x * static_cast<float>(s.count - 1);
    Plane y, u, v;
    if (!OpenPlane(env, 0, 1, t.y, y) || !OpenPlane(env, 1, nv12 ? 2 : 1, t.y, u)) return false;
    if (!nv12 && (!OpenPlane(env, 2, 1, t.y, v) || v.w != u.w || v.h != u.h || v.linear != u.linear)) return false;
    if (!Addressable(t.x, y.w) || !Addressable(u_last, y.w)) return false;
    thread_local Columns luma_columns, chroma_columns;
    thread_local std::vector<int16_t> blended;
    namespace yk = kernels::yuv_scaled_row;
    yk::row r;
    r.y_taps = luma_columns.get(t.x, dt.x, s.count, y.w, y.linear);
    r.c_taps = chroma_columns.get(t.x, dt.x, s.count, u.w, u.linear);
    const int32_t yc = luma_columns.columns, cc = chroma_columns.columns;
    r.y = Rows(y, luma_columns.first, yc, 1);
    r.u = Rows(u, chroma_columns.first, cc, nv12 ? 2 : 1);
    if (!nv12) r.v = Rows(v, chroma_columns.first, cc, 1);
    blended.resize(static_cast<size_t>(yc + 1 + 2 * (cc + 1)));
    r.blend_y = blended.data();
    r.blend_u = r.blend_y + yc + 1;
    r.blend_v = r.blend_u + cc + 1;
    r.k = limited ? yk::kLimitedRange : yk::kFullRange;
    r.nv12 = nv12;
    r.bgr = bgr;
    yk::active().fn(r, s.count, s.out);
    g_rows.fetch_add(1, std::memory_order_relaxed);
    return true;
}

uint64_t ScaledSpanRows() { return g_rows.load(std::memory_order_relaxed); }

}  // namespace Orrery::d3d11_shaders
