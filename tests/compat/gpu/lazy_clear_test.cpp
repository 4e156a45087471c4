// Clears of the software device are written only when the texture is read or
// drawn on: every way of reading or writing a cleared texture must see the
// pixels an immediate clear would have left.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/compat/gpu/gpu_test_util.h"

namespace {

using namespace gputest;

// Width and height differ, so swapped axes would show up in the comparison.
constexpr UINT kW = 16, kH = 12;
// Channels of 0 and 1 convert to exactly 0 and 255, which lets the cases compare without a
// tolerance.
const float kRed[4] = {1, 0, 0, 1};
const float kBlue[4] = {0, 0, 1, 1};
const float kGreen[4] = {0, 1, 0, 1};

// The expected RGBA picture, painted eagerly.
struct picture {
    UINT w = kW, h = kH;
    std::vector<uint8_t> px = std::vector<uint8_t>(size_t{kW} * kH * 4, 0);
    // Paints x0 to x1 - 1 and y0 to y1 - 1, the same half-open rectangle that draw_rect covers for
    // whole coordinates. Nothing is clipped here, so the rectangle must lie inside the picture.
    void fill(UINT x0, UINT y0, UINT x1, UINT y1, const uint8_t c[4]) {
        for (UINT y = y0; y < y1; ++y)
            for (UINT x = x0; x < x1; ++x) std::memcpy(&px[(size_t{y} * w + x) * 4], c, 4);
    }
    void fill(const uint8_t c[4]) { fill(0, 0, w, h, c); }
};

const uint8_t kRedPx[4] = {255, 0, 0, 255}, kBluePx[4] = {0, 0, 255, 255}, kGreenPx[4] = {0, 255, 0, 255};

// One device with a 16 x 12 target and the state the cases share. make must succeed before any
// other method is used; after that a case mixes clears, draws and copies on `target`, and the test
// reads `target` back at the end.
struct scene {
    device_set d;
    com<ID3D11Texture2D> target;
    com<ID3D11RenderTargetView> rtv;
    com<ID3D11PixelShader> color, sample;
    com<ID3D11SamplerState> point;
    bool make() {
        // Scissoring is on for the whole scene, so every draw needs a rectangle; draw sets one
        // each time, and its default of 16384 x 16384 cuts nothing here.
        if (!d.make(true)) return false;
        target = make_target(d.device.get(), kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM);
        if (!target || FAILED(d.device->CreateRenderTargetView(target.get(), nullptr, rtv.put()))) return false;
        color = d.pixel_shader("test.ps.color");
        sample = d.pixel_shader("test.ps.sample");
        D3D11_SAMPLER_DESC sd;
        // Point filtering returns stored texels unmixed, which keeps the sampled case exact.
        sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
        return color && sample && SUCCEEDED(d.device->CreateSamplerState(&sd, point.put()));
    }
    void clear(ID3D11RenderTargetView* view, const float c[4]) { d.context->ClearRenderTargetView(view, c); }
    // Another texture like the target, cleared to `c` through a view that
    // is gone when it comes back.
    com<ID3D11Texture2D> cleared_texture(const float c[4]) {
        auto t = make_target(d.device.get(), kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM);
        // The view is released on return while the clear may still be waiting to be written, so
        // the clear has to survive the view it was made through.
        com<ID3D11RenderTargetView> view;
        if (t && SUCCEEDED(d.device->CreateRenderTargetView(t.get(), nullptr, view.put()))) clear(view.get(), c);
        return t;
    }
    // Draws vertices into `view` (w x h) through `ps`, scissored to `scissor`.
    void draw(ID3D11RenderTargetView* view, UINT w, UINT h, ID3D11PixelShader* ps, const vertex* v, UINT n,
              D3D11_RECT scissor = {0, 0, 1 << 14, 1 << 14}) {
        // The vertex buffer is owned by this call and lives until after Draw.
        auto buffer = d.vertices(v, n);
        ID3D11Buffer* b = buffer.get();
        const UINT stride = sizeof(vertex), offset = 0;
        d.context->IASetVertexBuffers(0, 1, &b, &stride, &offset);
        d.context->PSSetShader(ps, nullptr, 0);
        // The viewport spans the whole view, which is what makes the pixel coordinates given to
        // quad come out as pixels.
        const D3D11_VIEWPORT vp{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
        d.context->RSSetViewports(1, &vp);
        d.context->RSSetScissorRects(1, &scissor);
        d.context->OMSetRenderTargets(1, &view, nullptr);
        d.context->Draw(n, 0);
    }
    // Draws into the scene's own target, since quad is given kW and kH.
    void draw_rect(float x0, float y0, float x1, float y1, const float c[4],
                   D3D11_RECT scissor = {0, 0, 1 << 14, 1 << 14}) {
        vertex v[4];
        quad(v, x0, y0, x1, y1, kW, kH, 0, 0, 1, 1, c);
        draw(rtv.get(), kW, kH, color.get(), v, 4, scissor);
    }
};

// `run` has to do both halves: leave the scene's target in some state, and paint into the picture
// what an immediate clear would have led to.
struct lazy_case {
    const char* name;
    std::function<void(scene&, picture&)> run;  // acts on the scene and paints the expected picture
};

const lazy_case kCases[] = {
    {"read back after a clear",
     [](scene& s, picture& p) {
         // Nothing touches the target in between, so the copy inside read_back is the first reader
         // of the clear.
         s.clear(s.rtv.get(), kRed);
         p.fill(kRedPx);
     }},
    {"the later of two clears",
     [](scene& s, picture& p) {
         // Both clears are issued with no read between them, and no red may remain.
         s.clear(s.rtv.get(), kRed);
         s.clear(s.rtv.get(), kBlue);
         p.fill(kBluePx);
     }},
    {"a rectangle drawn inside",
     [](scene& s, picture& p) {
         s.clear(s.rtv.get(), kRed);
         // Covers columns 2 to 9 and rows 3 to 8; the red border on all four sides shows that the
         // clear reached the pixels the draw leaves alone.
         s.draw_rect(2, 3, 10, 9, kGreen);
         p.fill(kRedPx);
         p.fill(2, 3, 10, 9, kGreenPx);
     }},
    {"rectangles touching each edge",
     [](scene& s, picture& p) {
         s.clear(s.rtv.get(), kRed);
         // Two draws follow one clear: the second must not bring the red back over the green strip
         // painted by the first.
         s.draw_rect(0, 0, 5, kH, kGreen);
         s.draw_rect(9, 0, kW, 4, kBlue);
         p.fill(kRedPx);
         p.fill(0, 0, 5, kH, kGreenPx);
         p.fill(9, 0, kW, 4, kBluePx);
     }},
    {"a rectangle covering the target",
     [](scene& s, picture& p) {
         s.clear(s.rtv.get(), kRed);
         // Corners lie 4 pixels outside the target on each side, so clipping is exercised and no
         // cleared pixel is left visible.
         s.draw_rect(-4, -4, kW + 4, kH + 4, kGreen);
         p.fill(kGreenPx);
     }},
    {"a rectangle cut by the scissor",
     [](scene& s, picture& p) {
         s.clear(s.rtv.get(), kRed);
         // The geometry covers everything but the scissor leaves 4 x 9 pixels, so the clear still
         // has to be visible around them. Treating this draw as a full cover would lose the red.
         s.draw_rect(0, 0, kW, kH, kGreen, {3, 2, 7, 11});
         p.fill(kRedPx);
         p.fill(3, 2, 7, 11, kGreenPx);
     }},
    {"a rectangle blended over the clear",
     [](scene& s, picture& p) {
         s.clear(s.rtv.get(), kRed);
         D3D11_BLEND_DESC bd;
         // Blending reads the target, so the red must be there before the first pixel is mixed.
         // Colour is 0.5 * green + 0.5 * red, or 127.5 per channel, stored as 128; alpha takes the
         // source's 0.5 and is stored as 128 too.
         bd.RenderTarget[0].BlendEnable = 1;
         bd.RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA;
         bd.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
         bd.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
         bd.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
         com<ID3D11BlendState> blend;
         // A failed ASSERT inside a case returns from the lambda, not from the test, so the
         // comparison after it still runs.
         ASSERT_EQ(s.d.device->CreateBlendState(&bd, blend.put()), S_OK);
         s.d.context->OMSetBlendState(blend.get(), nullptr, 0xFFFFFFFF);
         const float half_green[4] = {0, 1, 0, 0.5f};
         s.draw_rect(4, 4, 12, 8, half_green);
         s.d.context->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
         const uint8_t mixed[4] = {128, 128, 0, 128};
         p.fill(kRedPx);
         p.fill(4, 4, 12, 8, mixed);
     }},
    {"two triangles of a list (not one quad)",
     [](scene& s, picture& p) {
         s.clear(s.rtv.get(), kRed);
         vertex q[4], v[6];
         quad(q, 1, 1, 9, 7, kW, kH, 0, 0, 1, 1, kGreen);
         // Splits the strip's four corners into triangles 0-1-2 and 2-1-3, which share the
         // diagonal and together cover the same rectangle.
         const int order[6] = {0, 1, 2, 2, 1, 3};
         for (int i = 0; i < 6; ++i) v[i] = q[order[i]];
         s.d.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
         s.draw(s.rtv.get(), kW, kH, s.color.get(), v, 6);
         // draw does not set a topology and relies on the strip that device_set::make bound, so
         // the list is undone here.
         s.d.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
         p.fill(kRedPx);
         p.fill(1, 1, 9, 7, kGreenPx);
     }},
    {"sampled by a draw into another target",
     [](scene& s, picture& p) {
         // The cleared texture is read; the target drawn into is cleared and covered.
         auto other = s.cleared_texture(kBlue);
         com<ID3D11ShaderResourceView> srv;
         ASSERT_EQ(s.d.device->CreateShaderResourceView(other.get(), nullptr, srv.put()), S_OK);
         s.clear(s.rtv.get(), kRed);
         ID3D11ShaderResourceView* view = srv.get();
         ID3D11SamplerState* sampler = s.point.get();
         // Slot 0 for both texture and sampler is where "test.ps.sample" reads.
         s.d.context->PSSetShaderResources(0, 1, &view);
         s.d.context->PSSetSamplers(0, 1, &sampler);
         vertex v[4];
         // Texture and target have the same size and the coordinates run from 0 to 1, so each
         // pixel centre meets one texel centre.
         quad(v, 0, 0, kW, kH, kW, kH);
         s.draw(s.rtv.get(), kW, kH, s.sample.get(), v, 4);
         // Unbinds the texture so that it does not remain a shader input after the draw.
         ID3D11ShaderResourceView* none = nullptr;
         s.d.context->PSSetShaderResources(0, 1, &none);
         p.fill(kBluePx);
     }},
    {"a region copied in",
     [](scene& s, picture& p) {
         auto source = s.cleared_texture(kGreen);
         s.clear(s.rtv.get(), kRed);
         // The box is 3 wide and 2 high, so placed at (5, 6) it ends at (8, 8). The source's green
         // and the target's red are both clears not yet read when the copy starts.
         const D3D11_BOX box{0, 0, 0, 3, 2, 1};
         s.d.context->CopySubresourceRegion(s.target.get(), 0, 5, 6, 0, source.get(), 0, &box);
         p.fill(kRedPx);
         p.fill(5, 6, 8, 8, kGreenPx);
     }},
    {"a whole copy over the clear",
     [](scene& s, picture& p) {
         auto source = s.cleared_texture(kGreen);
         s.clear(s.rtv.get(), kRed);
         // The copy replaces every pixel, so the target's earlier red must neither show nor be
         // written over the green later.
         s.d.context->CopyResource(s.target.get(), source.get());
         p.fill(kGreenPx);
     }},
    {"a box updated from memory",
     [](scene& s, picture& p) {
         s.clear(s.rtv.get(), kRed);
         // Two rows of four blue pixels; the row pitch passed below is therefore 16 bytes.
         const uint8_t rows[2 * 4 * 4] = {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255,
                                          0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255};
         const D3D11_BOX box{10, 1, 0, 14, 3, 1};
         s.d.context->UpdateSubresource(s.target.get(), 0, &box, rows, 16, 0);
         p.fill(kRedPx);
         p.fill(10, 1, 14, 3, kBluePx);
     }},
};

TEST(GpuLazyClear, EveryReaderAndWriterSeesTheClearedPixels) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new scene for each case keeps bindings, blend state and waiting clears from reaching
        // the next one.
        scene s;
        ASSERT_TRUE(s.make());
        picture want;
        c.run(s, want);
        // The picture holds 16 * 12 * 4 = 768 bytes, so the empty result of a failed read-back
        // counts as a mismatch.
        EXPECT_EQ(read_back(s.d, s.target.get()), want.px);
    }
}

// Clears of two levels of one texture: the first is written when the
// second is noted; each level keeps its own colour.
TEST(GpuLazyClear, ClearsOfTwoLevelsKeepEachLevelsColour) {
    device_set d;
    ASSERT_TRUE(d.make());
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = 8;
    desc.Height = 8;
    desc.Format = DXGI_FORMAT_R8_UNORM;
    // Level 0 is 8 x 8 and level 1 is 4 x 4, hence the 64 and 16 bytes expected below.
    desc.MipLevels = 2;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    com<ID3D11Texture2D> t;
    ASSERT_EQ(d.device->CreateTexture2D(&desc, nullptr, t.put()), S_OK);
    com<ID3D11RenderTargetView> level0, level1;
    D3D11_RENDER_TARGET_VIEW_DESC rd;
    rd.Format = DXGI_FORMAT_R8_UNORM;
    ASSERT_EQ(d.device->CreateRenderTargetView(t.get(), &rd, level0.put()), S_OK);
    // The same description serves both views; the level is what differs.
    rd.Texture2D.MipSlice = 1;
    ASSERT_EQ(d.device->CreateRenderTargetView(t.get(), &rd, level1.put()), S_OK);
    // 0.2 * 255 = 51 and 0.6 * 255 = 153, so neither value depends on rounding. An R8 target keeps
    // the first channel.
    const float a[4] = {0.2f, 0, 0, 0}, b[4] = {0.6f, 0, 0, 0};
    // No read or draw comes between these two clears, so a single remembered colour for the whole
    // texture would give one level the wrong value.
    d.context->ClearRenderTargetView(level0.get(), a);
    d.context->ClearRenderTargetView(level1.get(), b);
    EXPECT_EQ(read_back(d, t.get(), 0), std::vector<uint8_t>(64, 51));
    EXPECT_EQ(read_back(d, t.get(), 1), std::vector<uint8_t>(16, 153));
}

// A compute pass reading a cleared texture sees the clear.
TEST(GpuLazyClear, DispatchReadsTheClear) {
    device_set d;
    ASSERT_TRUE(d.make());
    auto in = make_target(d.device.get(), 16, 16, DXGI_FORMAT_R8_UNORM);
    // Described by hand because make_target does not ask for the unordered access binding.
    D3D11_TEXTURE2D_DESC od;
    od.Width = od.Height = 16;
    od.Format = DXGI_FORMAT_R8_UNORM;
    od.BindFlags = D3D11_BIND_UNORDERED_ACCESS;
    com<ID3D11Texture2D> out;
    ASSERT_EQ(d.device->CreateTexture2D(&od, nullptr, out.put()), S_OK);
    com<ID3D11RenderTargetView> rtv;
    com<ID3D11ShaderResourceView> srv;
    com<ID3D11UnorderedAccessView> uav;
    ASSERT_EQ(d.device->CreateRenderTargetView(in.get(), nullptr, rtv.put()), S_OK);
    ASSERT_EQ(d.device->CreateShaderResourceView(in.get(), nullptr, srv.put()), S_OK);
    ASSERT_EQ(d.device->CreateUnorderedAccessView(out.get(), nullptr, uav.put()), S_OK);
    const float grey[4] = {0.2f, 0, 0, 0};
    d.context->ClearRenderTargetView(rtv.get(), grey);
    // 2 x 2 groups of 8 x 8 texels cover the 16 x 16 texture exactly.
    ASSERT_TRUE(dispatch_invert(d, srv.get(), uav.get(), 2, 2));
    // The clear stores 51 and the program writes 1 - 0.2 = 0.8, which is 204, in each of the 256
    // texels; an unwritten clear would give some other value.
    EXPECT_EQ(read_back(d, out.get()), std::vector<uint8_t>(256, 204));
}

}  // namespace
