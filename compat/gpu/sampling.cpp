// Texture reads through shader resource views: point, bilinear and
// trilinear filtering with texel-centre addressing, clamp or wrap, filter
// weights at 1/256 of a texel.
#include <algorithm>
#include <cmath>

#include "compat/gpu/detail/objects.h"

namespace compat::gpu::detail {
namespace {

// Brings a texel index into 0 .. n - 1; modes other than wrap are treated as clamp. The % operator
// keeps the sign of its left side, hence the correction: with n = 4, index -1 gives -1 and then 3.
int32_t address(int32_t i, int32_t n, D3D11_TEXTURE_ADDRESS_MODE mode) {
    if (mode == D3D11_TEXTURE_ADDRESS_WRAP) {
        i %= n;
        return i < 0 ? i + n : i;
    }
    return std::clamp(i, 0, n - 1);
}

float4 texel(texture_storage& s, const view_range& v, uint32_t level, int32_t x, int32_t y) {
    return read_texel(v.format, s.row(v.first_level + level, v.plane, static_cast<uint32_t>(y)), static_cast<uint32_t>(x));
}

float4 sample_level_at(texture_storage& s, const view_range& v, uint32_t level, bool linear,
                       const D3D11_SAMPLER_DESC& d, float u, float t) {
    uint32_t w, h;
    view_level_size(s, v, level, w, h);
    const int32_t W = static_cast<int32_t>(w), H = static_cast<int32_t>(h);
    if (!linear) {
        // A coordinate of exactly 1 lands one past the end: with W = 4 the index is 4, which wraps
        // to 0 or clamps to 3.
        const int32_t x = address(static_cast<int32_t>(std::floor(u * static_cast<float>(W))), W, d.AddressU);
        const int32_t y = address(static_cast<int32_t>(std::floor(t * static_cast<float>(H))), H, d.AddressV);
        return texel(s, v, level, x, y);
    }
    // Texel centres sit at half-integers, so half a texel is taken off to find the left and upper
    // neighbours. With W = 4, u = 0.5 gives fx = 1.5: texels 1 and 2, half each.
    const float fx = u * static_cast<float>(W) - 0.5f, fy = t * static_cast<float>(H) - 0.5f;
    const float x0f = std::floor(fx), y0f = std::floor(fy);
    // Weights at 1/256 of a texel.
    const float ax = std::floor((fx - x0f) * 256.0f + 0.5f) / 256.0f;
    const float ay = std::floor((fy - y0f) * 256.0f + 0.5f) / 256.0f;
    const int32_t x0 = static_cast<int32_t>(x0f), y0 = static_cast<int32_t>(y0f);
    // Each neighbour is addressed separately, so at an edge wrap blends the last texel with the
    // first, while clamp blends the edge texel with itself.
    const int32_t xa = address(x0, W, d.AddressU), xb = address(x0 + 1, W, d.AddressU);
    const int32_t ya = address(y0, H, d.AddressV), yb = address(y0 + 1, H, d.AddressV);
    const float4 p00 = texel(s, v, level, xa, ya), p10 = texel(s, v, level, xb, ya);
    const float4 p01 = texel(s, v, level, xa, yb), p11 = texel(s, v, level, xb, yb);
    float4 out;
    for (int i = 0; i < 4; ++i) {
        const float top = p00[i] + (p10[i] - p00[i]) * ax;
        const float bottom = p01[i] + (p11[i] - p01[i]) * ax;
        out[i] = top + (bottom - top) * ay;
    }
    return out;
}

}  // namespace

// True when a single level gives the whole result; false when `level` and the next one must be
// blended. `linear` is set in both cases. `levels` must be at least 1.
bool sample_level_choice(const D3D11_SAMPLER_DESC& d, uint32_t levels, float lod, uint32_t& level, bool& linear) {
    const bool mip_linear = (d.Filter & 0x1) != 0;
    const bool mag_linear = (d.Filter & 0x4) != 0;
    const bool min_linear = (d.Filter & 0x10) != 0;
    // A NaN would pass through the clamp and make the conversion to an integer below undefined.
    if (!std::isfinite(lod)) lod = 0;
    lod = std::clamp(lod + d.MipLODBias, d.MinLOD, d.MaxLOD);
    const float top = static_cast<float>(levels - 1);
    level = 0;
    linear = mag_linear;
    // At or below zero the texture is magnified, so level 0 is read with the magnification filter;
    // above zero the minification filter applies.
    if (lod <= 0.0f) return true;
    lod = std::min(lod, top);
    linear = min_linear;
    if (!mip_linear) {
        level = std::min(static_cast<uint32_t>(std::floor(lod + 0.5f)), levels - 1);
        return true;
    }
    const uint32_t l0 = static_cast<uint32_t>(std::floor(lod));
    const uint32_t l1 = std::min(l0 + 1, levels - 1);
    const float f = std::floor((lod - static_cast<float>(l0)) * 256.0f + 0.5f) / 256.0f;
    level = l0;
    // A fraction that rounds to 0/256 needs no second level: at lod 1.001 only level 1 is read. At
    // the last level l1 equals l0.
    return l1 == l0 || f == 0.0f;
}

float4 sample_view(srv_object* view, const D3D11_SAMPLER_DESC& d, float u, float v, float lod) {
    if (!view || !std::isfinite(u) || !std::isfinite(v)) return {};
    texture_storage& s = view->texture()->storage();
    const view_range& r = view->range();
    uint32_t level = 0;
    bool linear = false;
    if (sample_level_choice(d, r.levels, lod, level, linear)) return sample_level_at(s, r, level, linear, d, u, v);
    // Between two levels: both filtered, blended at 1/256.
    if (!std::isfinite(lod)) lod = 0;
    // Repeats the bias, clamping and rounding of sample_level_choice, which does not return the
    // fraction. The two must stay in step, or the blend would use other levels than the ones
    // chosen there.
    lod = std::min(std::clamp(lod + d.MipLODBias, d.MinLOD, d.MaxLOD), static_cast<float>(r.levels - 1));
    const uint32_t l0 = static_cast<uint32_t>(std::floor(lod));
    const uint32_t l1 = std::min(l0 + 1, r.levels - 1);
    const float f = std::floor((lod - static_cast<float>(l0)) * 256.0f + 0.5f) / 256.0f;
    const float4 a = sample_level_at(s, r, l0, linear, d, u, v);
    const float4 b = sample_level_at(s, r, l1, linear, d, u, v);
    float4 out;
    for (int i = 0; i < 4; ++i) out[i] = a[i] + (b[i] - a[i]) * f;
    return out;
}

// Reads one texel by integer position with no filtering or addressing mode, so positions outside
// the level give zeros instead of wrapping or clamping. The level counts from the view's first.
float4 load_view(srv_object* view, int32_t x, int32_t y, uint32_t level) {
    if (!view) return {};
    texture_storage& s = view->texture()->storage();
    const view_range& r = view->range();
    if (level >= r.levels) return {};
    uint32_t w, h;
    view_level_size(s, r, level, w, h);
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= w || static_cast<uint32_t>(y) >= h) return {};
    return texel(s, r, level, x, y);
}

}  // namespace compat::gpu::detail
