// The software device's drawing against Mesa's llvmpipe: the same quads over
// sampling modes and mips, clamping at texel edges, shared edges, scissor,
// both blend states, UNORM rounding and every plane view, within 1 per channel.
#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "tests/compat/gpu/gles_oracle.h"
#include "tests/compat/gpu/gpu_test_util.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace gputest;

// Premultiplied is src + dst * (1 - a), straight is src * a + dst * (1 - a), and both keep the
// source's alpha; additive sums colour and alpha alike. The factors are spelled out twice, in
// draw_on_device and in the test body, and must stay the same in both.
enum class blend_kind { none, premultiplied, straight, additive };

// One description drives both renderers: draw_on_device turns it into device calls, and the test
// copies it into a gl_case. A setting added here has to reach both sides, or the comparison is
// between different pictures.
struct draw_case {
    std::string name;
    int width = 48, height = 40;
    // Fills the target with random bytes first, so that blending meets many different destination
    // values.
    bool random_target = false;
    vertex quad[4];
    gl_case::shader program = gl_case::shader::sample;
    DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM;
    // UNKNOWN lets the view take the texture's own format; a plane view of NV12 has to name one.
    DXGI_FORMAT view_format = DXGI_FORMAT_UNKNOWN;  // NV12 plane views
    UINT tex_w = 8, tex_h = 8, mips = 1;
    D3D11_FILTER filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    bool scissor = false;
    // Left, top, right, bottom in pixels, read when `scissor` is set.
    int scissor_rect[4] = {0, 0, 0, 0};
    blend_kind blend = blend_kind::none;
};

// Each call advances the shared generator, so adding or reordering cases changes the data of those
// that follow.
std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// NV12 would fall into the default of 4, which is wrong for it, so both callers handle that format
// before asking.
UINT bytes_per_pixel(DXGI_FORMAT f) {
    switch (f) {
        case DXGI_FORMAT_R8_UNORM: return 1;
        case DXGI_FORMAT_R8G8_UNORM: return 2;
        case DXGI_FORMAT_G8R8_G8B8_UNORM:
        case DXGI_FORMAT_R8G8_B8G8_UNORM: return 2;
        default: return 4;
    }
}

// The texture as the device stores it (levels, tight rows) and as the oracle sees it.
struct texture_pair {
    // For NV12 this is a single buffer with both planes, whichever plane the view shows.
    std::vector<std::vector<uint8_t>> device_levels;
    gl_texture gl;
};

// Builds the same random texels in two forms: raw bytes in the device's format, and a layout GL
// can sample directly, with planes split, BGRA swapped and packed formats expanded. Both sides
// should then sample equal colours.
texture_pair make_texture(const draw_case& c, std::mt19937& rng) {
    texture_pair t;
    if (c.format == DXGI_FORMAT_NV12) {
        const size_t y_bytes = size_t{c.tex_w} * c.tex_h;
        // A 16 x 10 texture takes 160 luma bytes and 80 chroma bytes.
        auto all = random_bytes(y_bytes + y_bytes / 2, rng);
        t.device_levels.push_back(all);
        // The view's format picks the plane: R8G8 gives the chroma plane, 8 x 5 with two channels
        // for that size, and anything else gives luma at full size.
        const bool chroma = c.view_format == DXGI_FORMAT_R8G8_UNORM;
        t.gl.width = static_cast<int>(chroma ? c.tex_w / 2 : c.tex_w);
        t.gl.height = static_cast<int>(chroma ? c.tex_h / 2 : c.tex_h);
        t.gl.channels = chroma ? 2 : 1;
        t.gl.levels.push_back(chroma ? std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(y_bytes), all.end())
                                     : std::vector<uint8_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(y_bytes)));
        return t;
    }
    t.gl.width = static_cast<int>(c.tex_w);
    t.gl.height = static_cast<int>(c.tex_h);
    // Each level gets its own random bytes instead of a reduced copy of the level above, so
    // sampling the wrong level shows up clearly.
    for (UINT l = 0; l < c.mips; ++l) {
        const UINT w = std::max(1u, c.tex_w >> l), h = std::max(1u, c.tex_h >> l);
        auto bytes = random_bytes(size_t{w} * h * bytes_per_pixel(c.format), rng);
        std::vector<uint8_t> gl_bytes;
        switch (c.format) {
            case DXGI_FORMAT_R8_UNORM: t.gl.channels = 1; gl_bytes = bytes; break;
            case DXGI_FORMAT_R8G8_UNORM: t.gl.channels = 2; gl_bytes = bytes; break;
            case DXGI_FORMAT_B8G8R8A8_UNORM:
                gl_bytes = bytes;
                // Exchanges blue and red for GL while `bytes` keeps the device's order.
                for (size_t i = 0; i < gl_bytes.size(); i += 4) std::swap(gl_bytes[i], gl_bytes[i + 2]);
                break;
            case DXGI_FORMAT_G8R8_G8B8_UNORM:  // G0 R G1 B
            case DXGI_FORMAT_R8G8_B8G8_UNORM:  // R G0 B G1
                // Four bytes hold two pixels with a common red and blue. With green first, the
                // bytes 10, 20, 30, 40 become the pixels (20, 10, 40, 255) and (20, 30, 40, 255).
                for (size_t i = 0; i < bytes.size(); i += 4) {
                    const bool g_first = c.format == DXGI_FORMAT_G8R8_G8B8_UNORM;
                    const uint8_t r = g_first ? bytes[i + 1] : bytes[i], b = g_first ? bytes[i + 3] : bytes[i + 2];
                    const uint8_t g0 = g_first ? bytes[i] : bytes[i + 1], g1 = g_first ? bytes[i + 2] : bytes[i + 3];
                    for (uint8_t g : {g0, g1}) gl_bytes.insert(gl_bytes.end(), {r, g, b, 255});
                }
                break;
            default: gl_bytes = bytes; break;
        }
        // The moves come last because the conversion above still reads `bytes`.
        t.device_levels.push_back(std::move(bytes));
        t.gl.levels.push_back(std::move(gl_bytes));
    }
    return t;
}

// D3D11 filter values keep one bit each for linear mip (0x1), magnification (0x4) and minification
// (0x10). GL folds the mip choice into the minifying filter, so 0x14 on a mipped texture becomes
// GL_LINEAR_MIPMAP_NEAREST with GL_LINEAR.
void gl_filters(D3D11_FILTER f, bool mipped, unsigned& min, unsigned& mag) {
    const bool mip_linear = f & 0x1, mag_linear = f & 0x4, min_linear = f & 0x10;
    mag = mag_linear ? GL_LINEAR : GL_NEAREST;
    // A mipmap filter on a texture with a single level would make it incomplete in GL, so the mip
    // bit is dropped here.
    if (!mipped)
        min = min_linear ? GL_LINEAR : GL_NEAREST;
    else if (min_linear)
        min = mip_linear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST;
    else
        min = mip_linear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
}

// Renders one case on a device of its own and returns tight RGBA rows. The failures it checks for
// return an empty vector, which the size comparison in the test then reports.
std::vector<uint8_t> draw_on_device(const draw_case& c, const texture_pair& t, const std::vector<uint8_t>& initial) {
    device_set d;
    if (!d.make(c.scissor)) return {};
    const UINT W = static_cast<UINT>(c.width), H = static_cast<UINT>(c.height);
    auto target = make_target(d.device.get(), W, H, DXGI_FORMAT_R8G8B8A8_UNORM);
    com<ID3D11RenderTargetView> rtv;
    d.device->CreateRenderTargetView(target.get(), nullptr, rtv.put());
    // A null box updates the whole level, with rows of W * 4 bytes.
    if (!initial.empty()) d.context->UpdateSubresource(target.get(), 0, nullptr, initial.data(), W * 4, 0);
    com<ID3D11Texture2D> tex;
    com<ID3D11ShaderResourceView> srv;
    com<ID3D11SamplerState> sampler;
    // The colour program samples nothing, so the view and sampler stay null and are bound as null
    // further down.
    if (c.program != gl_case::shader::color) {
        D3D11_TEXTURE2D_DESC td;
        td.Width = c.tex_w;
        td.Height = c.tex_h;
        td.MipLevels = c.mips;
        td.Format = c.format;
        td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        std::vector<D3D11_SUBRESOURCE_DATA> init;
        // One entry per level, as CreateTexture2D reads as many as MipLevels says.
        for (UINT l = 0; l < t.device_levels.size(); ++l) {
            const UINT w = std::max(1u, c.tex_w >> l);
            // An NV12 row is w bytes in both planes, since chroma has half as many pixels of two
            // bytes each.
            const UINT pitch = c.format == DXGI_FORMAT_NV12 ? w : w * bytes_per_pixel(c.format);
            init.push_back({t.device_levels[l].data(), pitch, 0});
        }
        if (FAILED(d.device->CreateTexture2D(&td, init.data(), tex.put()))) return {};
        D3D11_SHADER_RESOURCE_VIEW_DESC sd;
        sd.Format = c.view_format;
        if (FAILED(d.device->CreateShaderResourceView(tex.get(), &sd, srv.put()))) return {};
        D3D11_SAMPLER_DESC ss;
        ss.Filter = c.filter;
        if (FAILED(d.device->CreateSamplerState(&ss, sampler.put()))) return {};
    }
    com<ID3D11BlendState> blend;
    if (c.blend != blend_kind::none) {
        D3D11_BLEND_DESC bd;
        auto& rt = bd.RenderTarget[0];
        rt.BlendEnable = 1;
        rt.SrcBlend = c.blend == blend_kind::straight ? D3D11_BLEND_SRC_ALPHA : D3D11_BLEND_ONE;
        rt.DestBlend = c.blend == blend_kind::additive ? D3D11_BLEND_ONE : D3D11_BLEND_INV_SRC_ALPHA;
        rt.SrcBlendAlpha = D3D11_BLEND_ONE;
        rt.DestBlendAlpha = c.blend == blend_kind::additive ? D3D11_BLEND_ONE : D3D11_BLEND_ZERO;
        if (FAILED(d.device->CreateBlendState(&bd, blend.put()))) return {};
    }
    // Indexed by the value of gl_case::shader, so the names must stand in the order of that enum.
    const char* names[] = {"test.ps.color", "test.ps.sample", "test.ps.sample_color"};
    auto ps = d.pixel_shader(names[static_cast<int>(c.program)]);
    auto vb = d.vertices(c.quad, 4);
    const UINT stride = sizeof(vertex), offset = 0;
    ID3D11Buffer* b = vb.get();
    d.context->IASetVertexBuffers(0, 1, &b, &stride, &offset);
    ID3D11RenderTargetView* r = rtv.get();
    d.context->OMSetRenderTargets(1, &r, nullptr);
    // With no blending the pointer is null, which selects the default state and so switches
    // blending off.
    d.context->OMSetBlendState(blend.get(), nullptr, 0xFFFFFFFF);
    const D3D11_VIEWPORT vp{0, 0, static_cast<float>(W), static_cast<float>(H), 0, 1};
    d.context->RSSetViewports(1, &vp);
    // Needed just when make was asked for a scissoring rasterizer state.
    if (c.scissor) {
        const D3D11_RECT sr{c.scissor_rect[0], c.scissor_rect[1], c.scissor_rect[2], c.scissor_rect[3]};
        d.context->RSSetScissorRects(1, &sr);
    }
    d.context->PSSetShader(ps.get(), nullptr, 0);
    ID3D11ShaderResourceView* v = srv.get();
    d.context->PSSetShaderResources(0, 1, &v);
    ID3D11SamplerState* s = sampler.get();
    d.context->PSSetSamplers(0, 1, &s);
    d.context->Draw(4, 0);
    return read_back(d, target.get());
}

// Each block changes one draw_case step by step and adds a copy after each change, so settings
// carry over to the later cases of that block. Check what a line is inherited by before moving or
// removing it.
std::vector<draw_case> cases() {
    std::vector<draw_case> out;
    auto add = [&](draw_case c) { out.push_back(std::move(c)); };
    const float white[4] = {1, 1, 1, 1};
    {
        draw_case c;
        c.name = "magnify point";
        c.filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
        // Edges between pixel centres, with 8 texels stretched over about 41 pixels.
        quad(c.quad, 3.3f, 2.6f, 44.7f, 37.2f, 48, 40);
        add(c);
        c.name = "magnify bilinear";
        c.filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
        add(c);
        c.name = "clamp at the texel edges";
        c.tex_w = c.tex_h = 4;
        // Coordinates run well outside 0 to 1 on both axes, and the bilinear filter is kept from
        // the case before.
        quad(c.quad, 0, 0, 48, 40, 48, 40, -0.75f, -0.5f, 1.75f, 1.6f);
        add(c);
    }
    {
        draw_case c;
        c.name = "minify, nearest mip";
        c.tex_w = c.tex_h = 64;
        c.mips = 7;
        c.filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
        // 64 texels over 16 pixels are 4 per pixel, which selects level 2; the 7 levels go from 64
        // x 64 down to 1 x 1.
        quad(c.quad, 4, 4, 20, 20, 48, 40);
        add(c);
        c.name = "minify bilinear, nearest mip";
        c.filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
        // 64 / 24 is about 2.67 texels per pixel, a level of about 1.4, so the nearest is level 1.
        quad(c.quad, 2, 3, 26, 27, 48, 40);
        add(c);
        // llvmpipe takes the level of detail through an approximated log2
        // (up to 0.04 off), so the linear-mip cases use whole levels here; the
        // fractional blend has known answers of its own (device tests).
        c.name = "minify trilinear, whole level";
        c.filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
        // Exactly 32 pixels wide and high in spite of the fractional corners: 2 texels per pixel,
        // level 1.
        quad(c.quad, 3.4f, 2.7f, 35.4f, 34.7f, 48, 40);
        add(c);
        c.name = "minify point, linear mip, whole level";
        c.filter = D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR;
        // 16 pixels across give 4 texels per pixel, level 2.
        quad(c.quad, 1.3f, 1.1f, 17.3f, 17.1f, 48, 40);
        add(c);
    }
    {
        draw_case c;
        c.name = "shared edges at pixel centres, additive";
        c.program = gl_case::shader::color;
        c.blend = blend_kind::additive;
        // Adding a quarter makes coverage countable: a pixel on a shared edge that is drawn twice
        // doubles, and one that is missed stays 0.
        const float quarter[4] = {0.25f, 0.25f, 0.25f, 0.25f};
        // A slanted quad whose diagonal and sides cross pixel centres.
        vertex v[4] = {{{-0.8125f, 0.9f, 0.5f, 1}, {}, {}},
                       {{0.6875f, 0.875f, 0.5f, 1}, {}, {}},
                       {{-0.9375f, -0.725f, 0.5f, 1}, {}, {}},
                       {{0.8125f, -0.875f, 0.5f, 1}, {}, {}}};
        // In pixels the corners lie at x = 4.5, 40.5, 1.5 and 43.5, and y = 2, 2.5, 34.5 and 37.5.
        for (auto& x : v) std::memcpy(x.color, quarter, sizeof(quarter));
        std::memcpy(c.quad, v, sizeof(v));
        add(c);
        c.name = "axis-aligned edges on pixel centres, additive";
        // All four sides run through pixel centres; by the top-left rule columns 10 to 29 and rows
        // 4 to 19 are covered.
        quad(c.quad, 10.5f, 4.5f, 30.5f, 20.5f, 48, 40, 0, 0, 1, 1, quarter);
        add(c);
    }
    {
        draw_case c;
        c.name = "scissor";
        c.scissor = true;
        c.scissor_rect[0] = 5;
        c.scissor_rect[1] = 7;
        c.scissor_rect[2] = 20;
        c.scissor_rect[3] = 18;
        // The quad fills the target, so the visible 15 x 11 pixels are decided by the scissor
        // alone.
        quad(c.quad, 0, 0, 48, 40, 48, 40);
        add(c);
    }
    {
        draw_case c;
        // Point sampling, so the comparison is of the blend arithmetic.
        c.program = gl_case::shader::sample_color;
        c.filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
        c.random_target = true;
        // Scales colour and alpha of the texel alike, so the source alpha varies from 0 to 0.6.
        const float fade[4] = {0.6f, 0.6f, 0.6f, 0.6f};
        quad(c.quad, 2.5f, 1.25f, 45, 38, 48, 40, 0, 0, 1, 1, fade);
        c.name = "premultiplied blend";
        // Random texels may have more colour than alpha, so some sums pass 1 and have to saturate.
        c.blend = blend_kind::premultiplied;
        add(c);
        c.name = "straight-alpha blend";
        c.blend = blend_kind::straight;
        add(c);
        c.name = "BGRA texture, straight-alpha blend";
        // Keeps the straight blend, which makes the channel order the new element.
        c.format = DXGI_FORMAT_B8G8R8A8_UNORM;
        add(c);
    }
    {
        draw_case c;
        c.name = "UNORM rounding of interpolated colours";
        c.program = gl_case::shader::color;
        quad(c.quad, 0, 0, 48, 40, 48, 40);
        const float cols[4][4] = {{0, 0.2f, 1, 1}, {1, 0.7f, 0, 0.5f}, {0.3f, 0.9f, 0.5f, 0}, {0.77f, 0.01f, 0.33f, 1}};
        // Replaces the white that quad filled in, giving each corner its own colour and alpha.
        for (int i = 0; i < 4; ++i) std::memcpy(c.quad[i].color, cols[i], sizeof(cols[i]));
        add(c);
    }
    {
        draw_case c;
        // Even sizes, because NV12 halves both axes for chroma and the packed formats store pixels
        // in pairs across.
        c.tex_w = 16;
        c.tex_h = 10;
        c.format = DXGI_FORMAT_NV12;
        c.view_format = DXGI_FORMAT_R8_UNORM;
        c.filter = D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT;
        quad(c.quad, 1, 2, 47, 39, 48, 40, 0, 0, 1, 1, white);
        c.name = "NV12 luma view";
        add(c);
        c.name = "NV12 chroma view";
        c.view_format = DXGI_FORMAT_R8G8_UNORM;
        add(c);
        // Dropped before the plain formats, which would otherwise still be viewed as R8G8.
        c.view_format = DXGI_FORMAT_UNKNOWN;
        c.name = "R8 texture";
        c.format = DXGI_FORMAT_R8_UNORM;
        add(c);
        c.name = "R8G8 texture";
        c.format = DXGI_FORMAT_R8G8_UNORM;
        add(c);
        c.name = "G8R8_G8B8 texture";
        c.format = DXGI_FORMAT_G8R8_G8B8_UNORM;
        add(c);
        c.name = "R8G8_B8G8 texture";
        c.format = DXGI_FORMAT_R8G8_B8G8_UNORM;
        add(c);
    }
    return out;
}

TEST(GpuAgainstLlvmpipe, QuadsMatchWithinOnePerChannel) {
    gles_oracle oracle;
    std::string why;
    if (!oracle.open(why)) VANTOR_SKIP_OR_FAIL() << "llvmpipe is not available: " << why;
    // The fixed seed gives the same textures and targets on each run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(20261214);
    for (const draw_case& c : cases()) {
        SCOPED_TRACE(c.name);
        const texture_pair t = make_texture(c, rng);
        std::vector<uint8_t> initial;
        // Drawn after the texture from the same generator, and handed to both renderers unchanged.
        if (c.random_target) initial = random_bytes(size_t(c.width) * c.height * 4, rng);
        const auto ours = draw_on_device(c, t, initial);
        gl_case g;
        g.width = c.width;
        g.height = c.height;
        g.initial = initial;
        std::memcpy(g.quad, c.quad, sizeof(c.quad));
        g.program = c.program;
        g.texture = t.gl;
        // Has to follow the assignment of g.texture, which would overwrite the filters.
        gl_filters(c.filter, c.mips > 1, g.texture.min_filter, g.texture.mag_filter);
        g.scissor = c.scissor;
        std::memcpy(g.scissor_rect, c.scissor_rect, sizeof(g.scissor_rect));
        g.blend = c.blend != blend_kind::none;
        g.blend_src = c.blend == blend_kind::straight ? GL_SRC_ALPHA : GL_ONE;
        g.blend_dst = c.blend == blend_kind::additive ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA;
        g.blend_src_alpha = GL_ONE;
        g.blend_dst_alpha = c.blend == blend_kind::additive ? GL_ONE : GL_ZERO;
        const auto theirs = oracle.draw(g);
        // Stops before the loop below, which indexes both results with one counter.
        ASSERT_EQ(ours.size(), theirs.size());
        int worst = 0;
        size_t bad = 0, first = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            const int diff = std::abs(int{ours[i]} - int{theirs[i]});
            // bad++ runs just for differences above 1, so `first` keeps the earliest of them while
            // `worst` also records smaller ones.
            if (diff > 1 && bad++ == 0) first = i;
            worst = std::max(worst, diff);
        }
        // Four bytes per pixel: index 1001 at width 48 is pixel 250, reported as (10, 5) channel
        // 1.
        EXPECT_EQ(bad, 0u) << "worst " << worst << ", first at pixel (" << (first / 4) % c.width << ", "
                           << (first / 4) / c.width << ") channel " << first % 4 << ": ours "
                           << int{ours[first]} << ", llvmpipe " << int{theirs[first]};
        // Checked against fixed values as well as the oracle, so an edge error common to both
        // would still be caught. It relies on a target that starts at 0, which holds as the
        // additive cases leave random_target off.
        if (c.blend == blend_kind::additive) {
            // Every covered pixel is covered once: 64 (0.25), never 128.
            for (size_t i = 0; i < ours.size(); ++i) ASSERT_TRUE(ours[i] == 0 || ours[i] == 64) << i;
        }
    }
}

}  // namespace
