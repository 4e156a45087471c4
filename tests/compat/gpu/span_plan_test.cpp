// A span program's once-a-draw set-up: the device calls `span_prepare` once
// for a rectangle draw, before its rows, and every row (on every row thread)
// gets the plan it made; a draw it declines gets rows without a plan. The
// plan's texel rows (shader_env::texel_rows) are the bound texture's rows:
// a span that copies them through the plan draws the texture itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "tests/compat/gpu/gpu_test_util.h"

namespace {

using namespace gputest;

std::atomic<int> g_prepares{0}, g_planned_rows{0}, g_plain_rows{0};
std::atomic<bool> g_decline{false};

struct copy_plan {
    shader_env::texel_plane plane;
    uint32_t marker = 0;
};

bool prepare_copy(const shader_env& env, const pixel_span& first, span_plan& plan) {
    ++g_prepares;
    copy_plan p;
    if (g_decline || first.format != DXGI_FORMAT_R8G8B8A8_UNORM || !env.texel_rows(0, 0, p.plane)) return false;
    p.marker = 0x5EED;
    std::memcpy(plan.bytes, &p, sizeof(p));
    return true;
}

// Copies texel row y (columns x ..) of t0 straight into the run.
bool span_copy(const shader_env& env, const pixel_span& s) {
    copy_plan p;
    if (s.plan) {
        std::memcpy(&p, s.plan->bytes, sizeof(p));
        if (p.marker != 0x5EED) return false;
        ++g_planned_rows;
    } else {
        if (!env.texel_rows(0, 0, p.plane)) return false;
        ++g_plain_rows;
    }
    const uint8_t* row = p.plane.first + static_cast<size_t>(s.y) * p.plane.pitch;
    std::memcpy(s.out, row + static_cast<size_t>(s.x) * 4, static_cast<size_t>(s.count) * 4);
    return true;
}

void ps_load(const shader_env& env, const float4* in, float4& out) {
    out = env.load(0, static_cast<int32_t>(in[0].x), static_cast<int32_t>(in[0].y), 0);
}

void register_copy_program() {
    program_desc ps;
    ps.name = "test.ps.planned_copy";
    ps.stage = program_stage::pixel;
    ps.inputs = {{"SV_POSITION"}, {"COLOR"}, {"TEXCOORD", DXGI_FORMAT_R32G32_FLOAT}};
    ps.outputs = {{"SV_TARGET"}};
    ps.pixel = ps_load;
    ps.span = span_copy;
    ps.span_prepare = prepare_copy;
    register_program(ps);
}

TEST(GpuSpanPlan, PreparedOnceADrawAndSeenByEveryRow) {
    // Large enough (>= 65536 pixels) for the rows to be shared among threads.
    constexpr UINT kW = 301, kH = 240;
    struct run {
        const char* what;
        unsigned threads;
        bool decline;
    };
    const run runs[] = {{"one row thread", 1, false}, {"three row threads", 3, false}, {"plan declined", 3, true}};
    for (const run& r : runs) {
        SCOPED_TRACE(r.what);
        machine_model m = get_machine_model();
        m.row_threads = r.threads;
        scoped_machine_model scoped(m);
        device_set d;
        ASSERT_TRUE(d.make());
        register_copy_program();
        auto ps = d.pixel_shader("test.ps.planned_copy");
        ASSERT_TRUE(ps);
        // The source: a texture of noise whose rows the plan hands out.
        std::vector<uint8_t> noise(size_t{kW} * kH * 4);
        uint32_t seed = 7;
        for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        D3D11_TEXTURE2D_DESC td;
        td.Width = kW;
        td.Height = kH;
        td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        const D3D11_SUBRESOURCE_DATA init{noise.data(), kW * 4, 0};
        com<ID3D11Texture2D> source;
        ASSERT_EQ(d.device->CreateTexture2D(&td, &init, source.put()), S_OK);
        com<ID3D11ShaderResourceView> srv;
        ASSERT_EQ(d.device->CreateShaderResourceView(source.get(), nullptr, srv.put()), S_OK);
        auto target = make_target(d.device.get(), kW, kH, DXGI_FORMAT_R8G8B8A8_UNORM);
        com<ID3D11RenderTargetView> rtv;
        ASSERT_EQ(d.device->CreateRenderTargetView(target.get(), nullptr, rtv.put()), S_OK);

        g_prepares = g_planned_rows = g_plain_rows = 0;
        g_decline = r.decline;
        vertex v[4];
        quad(v, 0, 0, kW, kH, kW, kH);
        auto buffer = d.vertices(v, 4);
        ID3D11Buffer* b = buffer.get();
        const UINT stride = sizeof(vertex), offset = 0;
        d.context->IASetVertexBuffers(0, 1, &b, &stride, &offset);
        d.context->PSSetShader(ps.get(), nullptr, 0);
        ID3D11ShaderResourceView* view = srv.get();
        d.context->PSSetShaderResources(0, 1, &view);
        const D3D11_VIEWPORT vp{0, 0, static_cast<float>(kW), static_cast<float>(kH), 0, 1};
        d.context->RSSetViewports(1, &vp);
        ID3D11RenderTargetView* rt = rtv.get();
        d.context->OMSetRenderTargets(1, &rt, nullptr);
        d.context->Draw(4, 0);

        EXPECT_EQ(g_prepares.load(), 1);
        EXPECT_EQ(g_planned_rows.load(), r.decline ? 0 : static_cast<int>(kH));
        EXPECT_EQ(g_plain_rows.load(), r.decline ? static_cast<int>(kH) : 0);
        ID3D11RenderTargetView* none = nullptr;
        d.context->OMSetRenderTargets(1, &none, nullptr);
        EXPECT_TRUE(read_back(d, target.get()) == noise) << "the rows read through the plan are not the texture's";
        g_decline = false;
    }
}

}  // namespace
