#include "orrery/orrery/source/windows/d3d11_shaders.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "compat/gpu/formats.h"
#include "orrery/orrery/source/windows/d3d11_programs.h"
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_span.h"
#include "orrery/orrery/source/windows/d3d11_yuv_span.h"

namespace Orrery {
namespace d3d11_shaders {
namespace {

using gpu::float4;
using gpu::shader_env;
using gpu::UINT;

// Indexes of the quad's pixel inputs.
constexpr int kColour = 1, kTex = 2;
// Indexes of the pass inputs (TEXCOORD first, then SV_POSITION).
constexpr int kPassTex = 0, kPassPos = 1;
// Sampler slots by the names the programs declare: `samplerstate` of the
// colour conversions, `samplerState` of the doubling passes and the custom blit.
constexpr UINT samplerstate = 0, samplerState = 8;
// The registers of the doubling passes, the custom blit and the dispatch by
// the names the programs declare: textures (t), the dispatch's output (u),
// and the float4 (int4) index of a constant in `$Globals` (b0). The third
// pass finds its half-texel offsets (`Param`, `Param2`) from its texture's
// size instead.
constexpr UINT TexY = 0, TexDiff = 1, TexDst = 0, Tex = 0, texY = 0, gOutput = 0;
constexpr UINT kGlobals = 0;
constexpr UINT Param = 0, picSize = 0;

float4 Sample(const shader_env& env, UINT t, const float4* in) {
    return env.sample(t, samplerstate, in[kTex].x, in[kTex].y);
}

template <bool Limited>
float4 Convert(float y, float u, float v) {
    return Limited ? YuvToRgbLimited(y, u, v) : YuvToRgbFull(y, u, v);
}

template <bool Limited>
void PsPlanar(const shader_env& env, const float4* in, float4& out) {
    out = Convert<Limited>(Sample(env, 0, in).x, Sample(env, 1, in).x, Sample(env, 2, in).x);
}

template <bool Limited>
void PsPlanarAlpha(const shader_env& env, const float4* in, float4& out) {
    out = Convert<Limited>(Sample(env, 0, in).x, Sample(env, 1, in).x, Sample(env, 2, in).x);
    out.w = Sample(env, 3, in).x;
}

// t0: the frame as two 8-bit channels per pixel; t1: as one BGRA texel per pair.
template <bool Limited>
void PsYuy2TwoViews(const shader_env& env, const float4* in, float4& out) {
    const float4 pair = Sample(env, 1, in);
    out = Convert<Limited>(Sample(env, 0, in).x, pair.y, pair.w);
}

template <bool Limited>
void PsUyvyTwoViews(const shader_env& env, const float4* in, float4& out) {
    const float4 pair = Sample(env, 1, in);
    out = Convert<Limited>(Sample(env, 0, in).y, pair.z, pair.x);
}

// t0: a packed 4:2:2 texture expanded per pixel to (U, Y, V).
template <bool Limited>
void PsPacked(const shader_env& env, const float4* in, float4& out) {
    const float4 t = Sample(env, 0, in);
    out = Convert<Limited>(t.y, t.x, t.z);
}

template <bool Limited>
void PsNv12(const shader_env& env, const float4* in, float4& out) {
    const float4 uv = Sample(env, 1, in);
    out = Convert<Limited>(Sample(env, 0, in).x, uv.x, uv.y);
}

void PsRgb(const shader_env& env, const float4* in, float4& out) {
    const float4 t = Sample(env, 0, in);
    for (int i = 0; i < 4; ++i) out[i] = t[i] * in[kColour][i];
}

// Doubling, pass 1: differences of the 2 x 2 block at the texel.
void PsUpsampleDifferences(const shader_env& env, const float4* in, float4& out) {
    const float4 p = env.constant(kGlobals, Param);  // (w, h, 1/w, 1/h)
    auto Y = [&](int i, int j) {
        const float u = in[kPassTex].x + static_cast<float>(i) * p.z, v = in[kPassTex].y + static_cast<float>(j) * p.w;
        return env.sample(TexY, samplerState, u, v).x;
    };
    const float y00 = Y(0, 0), y10 = Y(1, 0), y01 = Y(0, 1), y11 = Y(1, 1);
    out = {std::fabs(y10 - y01), std::fabs(y00 - y01), std::fabs(y00 - y11), std::fabs(y00 - y10)};
}

// Doubling, pass 2: the doubled image's value at the centre of the block,
// cubic along the smoother diagonal.
void PsUpsampleDiagonal(const shader_env& env, const float4* in, float4& out) {
    const float4 p = env.constant(kGlobals, Param);  // (1/w, 1/h, 2/w, 2/h)
    const float u = in[kPassTex].x, v = in[kPassTex].y;
    auto Y = [&](int i, int j) {
        return env.sample(TexY, samplerState, u + static_cast<float>(i) * p.x, v + static_cast<float>(j) * p.y).x;
    };
    auto D = [&](int i, int j) {
        return env.sample(TexDiff, samplerState, u + static_cast<float>(i) * p.x, v + static_cast<float>(j) * p.y);
    };
    float ga = 0, gd = 0;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            const float4 d = D(i, j);
            ga += d.x;
            gd += d.z;
        }
    float c;
    if (1.15f * gd < ga)
        c = (9 * (Y(0, 0) + Y(1, 1)) - Y(-1, -1) - Y(2, 2)) / 16;
    else if (1.15f * ga < gd)
        c = (9 * (Y(1, 0) + Y(0, 1)) - Y(2, -1) - Y(-1, 2)) / 16;
    else
        c = (Y(0, 0) + Y(1, 1) + Y(1, 0) + Y(0, 1)) / 4;
    const float4 d0 = D(0, 0);
    out = {Y(0, 0), c, d0.y, d0.w};
}

// Doubling, pass 3: the 2w x 2h luma from the pass-2 texels.
void PsUpsampleDouble(const shader_env& env, const float4* in, float4& out) {
    UINT w = 1, h = 1;
    env.resource_size(TexDst, 0, w, h);
    const int X = static_cast<int>(std::floor(in[kPassPos].x)), Yp = static_cast<int>(std::floor(in[kPassPos].y));
    // The pass-2 texel at source position (a, b), level 0, edges repeated.
    auto T = [&](int a, int b) {
        return env.sample_level(TexDst, samplerState, (static_cast<float>(a) + 0.5f) / static_cast<float>(w),
                                (static_cast<float>(b) + 0.5f) / static_cast<float>(h), 0.0f);
    };
    float value;
    const bool xodd = X & 1, yodd = Yp & 1;
    if (!xodd && !yodd) {
        value = T(X / 2, Yp / 2).x;
    } else if (xodd && yodd) {
        value = T((X - 1) / 2, (Yp - 1) / 2).y;
    } else if (xodd) {
        const int a = (X - 1) / 2, b = Yp / 2;
        const float gh = T(a, b - 1).w + T(a - 1, b).w + T(a, b).w + T(a + 1, b).w + T(a, b + 1).w;
        float gv = 0;
        for (int i = a - 1; i <= a + 2; ++i) gv += T(i, b - 1).z + T(i, b).z;
        const float vertical = (T(a, b - 1).y + T(a, b).y) / 2, horizontal = (T(a, b).x + T(a + 1, b).x) / 2;
        if (0.71875f * gv < gh)
            value = vertical;
        else if (1.84f * gh < gv)
            value = horizontal;
        else
            value = (vertical + horizontal) / 2;
    } else {
        const int a = X / 2, b = (Yp - 1) / 2;
        const float gv = T(a, b - 1).z + T(a - 1, b).z + T(a, b).z + T(a, b + 1).z + T(a + 1, b).z;
        float gh = 0;
        for (int j = b - 1; j <= b + 2; ++j) gh += T(a - 1, j).w + T(a, j).w;
        const float vertical = (T(a, b).x + T(a, b + 1).x) / 2, horizontal = (T(a - 1, b).y + T(a, b).y) / 2;
        if (1.84f * gv < gh)
            value = vertical;
        else if (0.71875f * gh < gv)
            value = horizontal;
        else
            value = (vertical + horizontal) / 2;
    }
    out = {value, 1, 1, 1};
}

// Custom blit: cubic convolution (a = -0.5) widened by 0.75 * max(scale, 1).
void PsCustomBlit(const shader_env& env, const float4* in, float4& out) {
    const float4 p = env.constant(kGlobals, Param);  // source w, h; destination |w|, |h|
    const float sw = p.x, sh = p.y, dw = p.z, dh = p.w;
    const float sx = sw / dw, sy = sh / dh;
    const float mx = std::max(sx, 1.0f), my = std::max(sy, 1.0f);
    const float kx = 1.0f / (0.75f * mx), ky = 1.0f / (0.75f * my);
    const float rx = 1.5f * mx, ry = 1.5f * my;
    const float px = (std::floor(in[kTex].x * dw) + 0.5f) * sx;
    const float py = (std::floor(in[kTex].y * dh) + 0.5f) * sy;
    const float x0 = std::clamp(std::ceil(px - rx), 0.0f, sw) + 0.5f, x1 = std::clamp(std::floor(px + rx), 0.0f, sw) + 0.5f;
    const float y0 = std::clamp(std::ceil(py - ry), 0.0f, sh) + 0.5f, y1 = std::clamp(std::floor(py + ry), 0.0f, sh) + 0.5f;
    float4 sum;
    float weights = 0;
    for (float y = y0; y < y1; y += 1.0f) {
        const float wy = CubicWeight(std::fabs(y - py) * ky);
        for (float x = x0; x < x1; x += 1.0f) {
            const float wgt = CubicWeight(std::fabs(x - px) * kx) * wy;
            const float4 t = env.sample_level(Tex, samplerState, x / sw, y / sh, 0.0f);
            for (int i = 0; i < 3; ++i) sum[i] += wgt * t[i];
            weights += wgt;
        }
    }
    for (int i = 0; i < 3; ++i) out[i] = std::clamp(sum[i] / weights, 0.0f, 1.0f);
    if (!(weights != 0)) out = {0, 0, 0, 1};
    out.w = 1;
}

// What the rows of a one-to-one draw share, worked out once a draw (or once
// a row when the device makes no plan): the planes' rows, the kernel and the
// byte order. Plain data kept in the draw's span_plan.
struct OneToOnePlan {
    shader_env::texel_plane luma, c0, c1;  // c1 unused for NV12 (c0 holds the pairs)
    kernels::yuv_span::fn kernel = nullptr;
    bool bgr = true;
};
static_assert(sizeof(OneToOnePlan) <= sizeof(gpu::span_plan) && std::is_trivially_copyable_v<OneToOnePlan>);

// The checks every row of a draw shares: the target's format, the sampler
// (linear, clamped, level 0), the planes' sizes (chroma half the luma) and
// the coordinate's step (one luma texel a pixel, none down the row).
template <bool Nv12>
bool PlanOneToOne(const shader_env& env, gpu::DXGI_FORMAT format, const float4& dt, OneToOnePlan& p) {
    p.bgr = format == gpu::DXGI_FORMAT_B8G8R8A8_UNORM || format == gpu::DXGI_FORMAT_B8G8R8X8_UNORM;
    if (!p.bgr && format != gpu::DXGI_FORMAT_R8G8B8A8_UNORM) return false;
    gpu::D3D11_SAMPLER_DESC sd;
    if (!env.sampler_desc(0, sd) || !(sd.Filter & 0x4) || sd.AddressU != gpu::D3D11_TEXTURE_ADDRESS_CLAMP ||
        sd.AddressV != gpu::D3D11_TEXTURE_ADDRESS_CLAMP || sd.MipLODBias != 0 || sd.MinLOD > 0)
        return false;
    if (!env.texel_rows(0, 0, p.luma) || !env.texel_rows(1, 0, p.c0)) return false;
    const UINT w = p.luma.width, h = p.luma.height, cw = p.c0.width, ch = p.c0.height;
    if (cw != w / 2 || ch != h / 2 || cw == 0 || ch == 0) return false;
    if (!Nv12 && (!env.texel_rows(2, 0, p.c1) || p.c1.width != cw || p.c1.height != ch)) return false;
    if (dt.y != 0 || std::fabs(dt.x * static_cast<float>(w) - 1.0f) > 1e-4f) return false;
    p.kernel = kernels::yuv_span::active().fn;
    return true;
}

// Columns first .. first + n - 1 of a chroma row of `width` texels (`stride`
// bytes apart, component `comp`), edges repeated.
void GatherChroma(uint8_t* dst, const uint8_t* src, int first, int n, int width, int stride, int comp) {
    for (int i = 0; i < n; ++i) {
        const int c = std::clamp(first + i, 0, width - 1);
        dst[i] = src[stride * c + comp];
    }
}

void GatherPlanar(uint8_t* dst, const uint8_t* src, int first, int n, int width) {
    const int lo = std::clamp(first, 0, width), hi = std::clamp(first + n, 0, width);
    int i = 0;
    for (; i < n && first + i < lo; ++i) dst[i] = src[0];
    if (hi > lo) {
        std::memcpy(dst + i, src + lo, static_cast<size_t>(hi - lo));
        i += hi - lo;
    }
    for (; i < n; ++i) dst[i] = src[width - 1];
}

const uint8_t* PlaneRow(const shader_env::texel_plane& p, int y) { return p.first + static_cast<size_t>(y) * p.pitch; }

template <bool Limited, bool Nv12>
bool SpanYuvRow(const OneToOnePlan& p, const gpu::pixel_span& s) {
    const float4& t = s.start[kTex];
    const int h = static_cast<int>(p.luma.height);
    const float fx = t.x * static_cast<float>(p.luma.width) - 0.5f, fy = t.y * static_cast<float>(h) - 0.5f;
    const float kxf = std::round(fx), kyf = std::round(fy);
    if (std::fabs(fx - kxf) > 1.0f / 1024 || std::fabs(fy - kyf) > 1.0f / 1024) return false;
    const int kx = static_cast<int>(kxf), ky = std::clamp(static_cast<int>(kyf), 0, h - 1);
    if (s.count <= 0 || kx < 0 || kx + s.count > static_cast<int>(p.luma.width)) return false;
    // The luma row, and the chroma rows nearer (3/4) and farther (1/4).
    const uint8_t* luma = PlaneRow(p.luma, ky);
    const int cmax_row = static_cast<int>(p.c0.height) - 1;
    const int near_row = std::min(ky / 2, cmax_row);
    const int far_row = std::clamp((ky % 2 == 0) ? ky / 2 - 1 : ky / 2 + 1, 0, cmax_row);
    const uint8_t* c0[2] = {PlaneRow(p.c0, near_row), PlaneRow(p.c0, far_row)};
    const uint8_t* c1[2] = {nullptr, nullptr};
    if (!Nv12) c1[0] = PlaneRow(p.c1, near_row), c1[1] = PlaneRow(p.c1, far_row);
    namespace ys = kernels::yuv_span;
    ys::row r;
    r.k = Limited ? ys::kLimitedRange : ys::kFullRange;
    r.bgr = p.bgr;
    const int width = static_cast<int>(p.c0.width);
    // Luma columns a in [from, to) of the row. The kernel reads chroma
    // columns from / 2 - 1 .. (to - 1) / 2 + 1: straight from the planes
    // when they hold them all, else gathered with the edges repeated (the
    // few columns of a picture's edges on the stack).
    auto convert = [&](int from, int to) {
        if (from >= to) return;
        const int first = from / 2 - 1, n = (to - 1) / 2 + 1 - first + 1;
        const uint8_t* rows[4];
        constexpr int kSmall = 16;
        uint8_t small[4 * kSmall];
        if (!Nv12 && first >= 0 && first + n <= width) {
            for (int i = 0; i < 2; ++i) rows[i] = c0[i] + first, rows[2 + i] = c1[i] + first;
        } else {
            const size_t stride = static_cast<size_t>(n);
            uint8_t* bytes = small;
            if (n > kSmall) {
                thread_local std::vector<uint8_t> scratch;
                if (scratch.size() < 4 * stride) scratch.resize(4 * stride);
                bytes = scratch.data();
            }
            for (int i = 0; i < 2; ++i) {
                uint8_t* u = bytes + static_cast<size_t>(i) * stride;
                uint8_t* v = bytes + static_cast<size_t>(2 + i) * stride;
                if (Nv12) {
                    GatherChroma(u, c0[i], first, n, width, 2, 0);
                    GatherChroma(v, c0[i], first, n, width, 2, 1);
                } else {
                    GatherPlanar(u, c0[i], first, n, width);
                    GatherPlanar(v, c1[i], first, n, width);
                }
                rows[i] = u, rows[2 + i] = v;
            }
        }
        r.y = luma + from;
        r.u_near = rows[0] + 1;
        r.u_far = rows[1] + 1;
        r.v_near = rows[2] + 1;
        r.v_far = rows[3] + 1;
        r.phase = from & 1;
        p.kernel(r, to - from, s.out + 4 * static_cast<size_t>(from - kx));
    };
    // Columns 2 .. 2 * width - 3 read no chroma past the planes' edges; the
    // first and last two of the picture are gathered, NV12's pairs always
    // (split into U and V).
    const int end = kx + s.count;
    const int inner_from = Nv12 ? end : kx >= 2 ? kx : std::min(2, end);
    const int inner_to = Nv12 || end <= 2 * width - 2 ? end : std::clamp(2 * width - 2, inner_from, end);
    convert(kx, inner_from);
    convert(inner_from, inner_to);
    convert(inner_to, end);
    return true;
}

// Span form of the planar and NV12 conversions for the common case: the
// luma drawn texel for texel (the quad neither scaled nor turned, inside the
// texture), linear magnification with clamping. Chroma then falls a quarter
// texel off its centres, so its bilinear weights are 1/4 and 3/4, as the
// sampler takes them; the row kernel (d3d11_yuv_span.h) converts in fixed
// point, within 1 of the float conversions. The draw's checks and plane
// rows come from its plan (PrepareSpanYuv) when the device made one.
template <bool Limited, bool Nv12>
bool SpanYuvOneToOne(const shader_env& env, const gpu::pixel_span& s) {
    if (s.plan) return SpanYuvRow<Limited, Nv12>(*reinterpret_cast<const OneToOnePlan*>(s.plan->bytes), s);
    OneToOnePlan p;
    return PlanOneToOne<Nv12>(env, s.format, s.step[kTex], p) && SpanYuvRow<Limited, Nv12>(p, s);
}

// Scaled draws take the scaled span form (d3d11_yuv_scaled_span.h); what
// neither takes answers false and is shaded pixel by pixel.
template <bool Limited, bool Nv12>
bool SpanYuv(const shader_env& env, const gpu::pixel_span& s) {
    return SpanYuvOneToOne<Limited, Nv12>(env, s) || SpanYuvScaled(env, s, kTex, Limited, Nv12);
}

// The one-to-one plan, made once a draw; a draw it does not fit (scaled,
// another sampler) gets none, and its rows set themselves up.
template <bool Nv12>
bool PrepareSpanYuv(const shader_env& env, const gpu::pixel_span& first, gpu::span_plan& plan) {
    OneToOnePlan p;
    if (!PlanOneToOne<Nv12>(env, first.format, first.step[kTex], p)) return false;
    new (plan.bytes) OneToOnePlan(p);
    return true;
}

// Span form of PsRgb for a picture of one texel (the colour objects' 1 x 1
// picture that paints a window's background). Every sample then reads that
// texel: both filters and both address modes land on it, and a bilinear mix
// of equal texels is the texel itself; with the vertex colour unchanged
// along the row, every pixel of the run gets the first pixel's result, so it
// is shaded once and its bytes repeated: the same bytes as pixel by pixel,
// not merely within 1. Anything else (a larger picture, a colour that
// changes along the row, coordinates the sampler would refuse) answers false.
std::atomic<uint64_t> g_one_texel_rows{0};

bool SpanRgbOneTexel(const shader_env& env, const gpu::pixel_span& s) {
    if (s.count <= 0) return false;
    UINT level = 0, w = 0, h = 0;
    bool linear = false;
    if (!env.sample_choice(0, 0, level, linear) || !env.resource_size(0, level, w, h) || w != 1 || h != 1)
        return false;
    const float4& colour_step = s.step[kColour];
    for (int i = 0; i < 4; ++i)
        if (colour_step[i] != 0) return false;
    // The coordinates at both ends stay finite and within the sampler's integer range in between.
    const float last = static_cast<float>(s.count - 1);
    for (int i = 0; i < 2; ++i) {
        const float a = s.start[kTex][i], b = s.start[kTex][i] + s.step[kTex][i] * last;
        if (!(std::fabs(a) < 1e6f) || !(std::fabs(b) < 1e6f)) return false;
    }
    const gpu::format_info f = gpu::describe_format(s.format);
    if (f.block_bytes == 0 || f.block_width != 1 || f.planar) return false;
    float4 out;
    PsRgb(env, s.start, out);
    gpu::write_texel(s.format, s.out, 0, out);
    // Doubling copies of the pixels written so far.
    const size_t total = static_cast<size_t>(s.count) * f.block_bytes;
    for (size_t done = f.block_bytes; done < total;) {
        const size_t n = std::min(done, total - done);
        std::memcpy(s.out + done, s.out, n);
        done += n;
    }
    g_one_texel_rows.fetch_add(1, std::memory_order_relaxed);
    return true;
}

constexpr gpu::pixel_program kPixels[19] = {
    PsPlanar<false>,       PsPlanarAlpha<false>,  PsYuy2TwoViews<false>, PsUyvyTwoViews<false>, PsPacked<false>,
    PsPacked<false>,       PsNv12<false>,         PsPlanar<true>,        PsPlanarAlpha<true>,   PsYuy2TwoViews<true>,
    PsUyvyTwoViews<true>,  PsPacked<true>,        PsPacked<true>,        PsNv12<true>,          PsRgb,
    PsUpsampleDifferences, PsUpsampleDiagonal,    PsUpsampleDouble,      PsCustomBlit};

}  // namespace

float4 YuvToRgbFull(float y, float u, float v) {
    const float cb = u - 0.5f, cr = v - 0.5f;
    return {y + 1.402f * cr, y - 0.34413f * cb - 0.71414f * cr, y + 1.772f * cb, 1.0f};
}

float4 YuvToRgbLimited(float y, float u, float v) {
    const float yl = 1.164f * (y - 0.0625f), cb = u - 0.5f, cr = v - 0.5f;
    return {yl + 1.596f * cr, yl - 0.392f * cb - 0.813f * cr, yl + 2.017f * cb, 1.0f};
}

float CubicWeight(float t) {
    if (t < 1) return (3 * t * t * t - 5 * t * t + 2) / 2;
    if (t < 2) return (-t * t * t + 5 * t * t - 8 * t + 4) / 2;
    return 0;
}

void VsQuad(const shader_env& env, const float4* in, float4* out) {
    const float4 canvas = env.constant(0, 0);  // cbCanvasInfo: sizeCanvas
    const float4 pic = env.constant(1, 0);     // cbPicInfo: posPic, sizePic
    const float x = pic.x + (in[0].x + 1) * 0.5f * pic.z;
    const float y = pic.y + (1 - in[0].y) * 0.5f * pic.w;
    out[0] = {x / canvas.x * 2 - 1, 1 - y / canvas.y * 2, in[0].z, in[0].w};
    out[1] = in[1];
    out[2] = in[2];
}

void VsPass(const shader_env&, const float4* in, float4* out) {
    out[0] = in[1];  // TEXCOORD
    out[1] = in[0];  // SV_POSITION
}

uint64_t OneTexelSpanRows() { return g_one_texel_rows.load(std::memory_order_relaxed); }

gpu::pixel_program PixelProgram(int index) { return index >= 0 && index < 19 ? kPixels[index] : nullptr; }

gpu::pixel_span_program SpanProgram(int index) {
    switch (index) {
        case 0: return SpanYuv<false, false>;
        case 6: return SpanYuv<false, true>;
        case 7: return SpanYuv<true, false>;
        case 13: return SpanYuv<true, true>;
        case 14: return SpanRgbOneTexel;
        default: return nullptr;
    }
}

gpu::pixel_span_prepare SpanPrepare(int index) {
    switch (index) {
        case 0:
        case 7: return PrepareSpanYuv<false>;
        case 6:
        case 13: return PrepareSpanYuv<true>;
        default: return nullptr;
    }
}

// One group: a 16 x 16 block of source texels (16 x 4 threads, each a column
// of four rows), written as the 32 x 32 block of the doubled luma. Values are
// handled in 0..255 units. The neighbourhoods are those of the pixel passes,
// positions clamped to the picture as the passes' sampler clamps them, so the
// tile keeps a border of four texels.
void CsUpsample(const shader_env& env, UINT gx, UINT gy, UINT) {
    const int max_x = env.constant_int(kGlobals, picSize, 0), max_y = env.constant_int(kGlobals, picSize, 1);
    if (max_x < 0 || max_y < 0) return;
    constexpr int kBorder = 4, kTile = 16 + 2 * kBorder;
    const int bx = static_cast<int>(gx) * 16, by = static_cast<int>(gy) * 16;
    const int ox = bx - kBorder, oy = by - kBorder;  // texel of tile index 0
    float luma[kTile][kTile];
    for (int j = 0; j < kTile; ++j)
        for (int i = 0; i < kTile; ++i)
            luma[j][i] = env.load(texY, std::clamp(ox + i, 0, max_x), std::clamp(oy + j, 0, max_y), 0).x * 255.0f;
    // Positions are clamped to the picture first, then looked up in the tile.
    auto cx = [&](int x) { return std::clamp(std::clamp(x, 0, max_x) - ox, 0, kTile - 1); };
    auto cy = [&](int y) { return std::clamp(std::clamp(y, 0, max_y) - oy, 0, kTile - 1); };
    auto L = [&](int x, int y) { return luma[cy(y)][cx(x)]; };
    // Pass-1 differences of every tile texel.
    float diff[kTile][kTile][4];
    for (int j = 0; j < kTile; ++j)
        for (int i = 0; i < kTile; ++i) {
            const int x = ox + i, y = oy + j;
            const float y00 = L(x, y), y10 = L(x + 1, y), y01 = L(x, y + 1), y11 = L(x + 1, y + 1);
            diff[j][i][0] = std::fabs(y10 - y01);
            diff[j][i][1] = std::fabs(y00 - y01);
            diff[j][i][2] = std::fabs(y00 - y11);
            diff[j][i][3] = std::fabs(y00 - y10);
        }
    auto Dx = [&](int x, int y, int c) { return diff[cy(y)][cx(x)][c]; };
    // Pass-2 block values (the cubic clamped below at 0).
    float block[kTile][kTile];
    for (int j = 1; j + 2 < kTile; ++j)
        for (int i = 1; i + 2 < kTile; ++i) {
            const int x = ox + i, y = oy + j;
            float ga = 0, gd = 0;
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    ga += Dx(x + di, y + dj, 0);
                    gd += Dx(x + di, y + dj, 2);
                }
            float c;
            if (1.15f * gd < ga)
                c = std::max(0.0f, (9 * (L(x, y) + L(x + 1, y + 1)) - L(x - 1, y - 1) - L(x + 2, y + 2)) / 16);
            else if (1.15f * ga < gd)
                c = std::max(0.0f, (9 * (L(x + 1, y) + L(x, y + 1)) - L(x + 2, y - 1) - L(x - 1, y + 2)) / 16);
            else
                c = (L(x, y) + L(x + 1, y + 1) + L(x + 1, y) + L(x, y + 1)) / 4;
            block[j][i] = c;
        }
    auto B = [&](int x, int y) { return block[cy(y)][cx(x)]; };
    // Stage 3 chooses between the two-value means and the four-value mean.
    auto choose = [](float g8, float g5, float along8, float along5) {
        if (115 * (5 * g8 + 40) < 100 * (8 * g5 + 40)) return along8;
        if (115 * (8 * g5 + 40) < 100 * (5 * g8 + 40)) return along5;
        return (along8 + along5) / 2;
    };
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) {
            const int a = bx + i, b = by + j;
            if (a > max_x || b > max_y) continue;
            const int X = 2 * a, Y = 2 * b;
            env.store(gOutput, X, Y, {L(a, b) / 255.0f, 0, 0, 1});
            env.store(gOutput, X + 1, Y + 1, {B(a, b) / 255.0f, 0, 0, 1});
            {  // X odd, Y even: block values above and below, or source lumas left and right
                const float g5 = Dx(a, b - 1, 3) + Dx(a - 1, b, 3) + Dx(a, b, 3) + Dx(a + 1, b, 3) + Dx(a, b + 1, 3);
                float g8 = 0;
                for (int k = a - 1; k <= a + 2; ++k) g8 += Dx(k, b - 1, 1) + Dx(k, b, 1);
                const float v = choose(g8, g5, (B(a, b - 1) + B(a, b)) / 2, (L(a, b) + L(a + 1, b)) / 2);
                env.store(gOutput, X + 1, Y, {v / 255.0f, 0, 0, 1});
            }
            {  // X even, Y odd: source lumas above and below, or block values left and right
                const float g5 = Dx(a, b - 1, 1) + Dx(a - 1, b, 1) + Dx(a, b, 1) + Dx(a, b + 1, 1) + Dx(a + 1, b, 1);
                float g8 = 0;
                for (int k = b - 1; k <= b + 2; ++k) g8 += Dx(a - 1, k, 3) + Dx(a, k, 3);
                const float v = choose(g8, g5, (B(a - 1, b) + B(a, b)) / 2, (L(a, b) + L(a, b + 1)) / 2);
                env.store(gOutput, X, Y + 1, {v / 255.0f, 0, 0, 1});
            }
        }
}

}  // namespace d3d11_shaders

bool RegisterD3d11Programs() {
    namespace gpu = compat::gpu;
    using gpu::program_desc;
    using gpu::program_stage;
    static const bool registered = [] {
        bool ok = true;
        const std::vector<gpu::signature_element> quad_out{
            {"SV_POSITION"}, {"COLOR"}, {"TEXCOORD", gpu::DXGI_FORMAT_R32G32_FLOAT}};
        const std::vector<gpu::signature_element> pass_out{{"TEXCOORD", gpu::DXGI_FORMAT_R32G32_FLOAT}, {"SV_POSITION"}};
        program_desc vs;
        vs.stage = program_stage::vertex;
        vs.name = d3d11_programs::kQuadVertex;
        vs.inputs = {{"POSITION"}, {"COLOR"}, {"TEXCOORD", gpu::DXGI_FORMAT_R32G32_FLOAT}};
        vs.outputs = quad_out;
        vs.vertex = d3d11_shaders::VsQuad;
        ok &= gpu::register_program(vs);
        vs.name = d3d11_programs::kFullScreenVertex;
        vs.inputs = {{"POSITION"}, {"TEXCOORD", gpu::DXGI_FORMAT_R32G32_FLOAT}};
        vs.outputs = pass_out;
        vs.vertex = d3d11_shaders::VsPass;
        ok &= gpu::register_program(vs);
        for (int i = 0; i < 19; ++i) {
            program_desc ps;
            ps.stage = program_stage::pixel;
            ps.name = d3d11_programs::kPixel[i];
            const bool pass = i >= 15 && i <= 17;
            ps.inputs = pass ? pass_out : quad_out;
            ps.outputs = {{"SV_TARGET"}};
            ps.coordinate_input = pass ? 0 : 2;
            ps.pixel = d3d11_shaders::PixelProgram(i);
            ps.span = d3d11_shaders::SpanProgram(i);
            ps.span_prepare = d3d11_shaders::SpanPrepare(i);
            // The colour conversions and the custom blit write alpha 1; the
            // alpha planes, RGB pictures and doubling passes do not.
            ps.opaque = (i != 1 && i != 8 && i < 14) || i == 18;
            ok &= gpu::register_program(ps);
        }
        program_desc cs;
        cs.stage = program_stage::compute;
        cs.name = d3d11_programs::kUpsampleCompute;
        cs.compute = d3d11_shaders::CsUpsample;
        cs.threads[0] = 16;
        cs.threads[1] = 4;
        ok &= gpu::register_program(cs);
        return ok;
    }();
    return registered;
}

}  // namespace Orrery
