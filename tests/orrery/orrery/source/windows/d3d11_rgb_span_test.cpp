// The RGB program's one-texel row form (the colour objects' 1 x 1 picture
// filled as whole rows) on the software device, against the same scenes
// shaded pixel by pixel: with the span forms switched off, and with a 2 x 1
// picture of two equal texels (which the row form refuses). Every byte of
// the target must agree, over a noise background, at fractional edges,
// through viewports and scissors, on row threads; and where the row form
// must not run (blending, a partial write mask, a colour changing along the
// row) it must leave the draw to the pixel path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/machine_model.h"
#include "compat/gpu/program.h"
#include "orrery/orrery/source/windows/d3d11_programs.h"
#include "orrery/orrery/source/windows/d3d11_shaders.h"

namespace {

namespace gpu = compat::gpu;
using gpu::UINT;

// Holds one reference and releases it on destruction, so the early returns in draw() leak nothing.
// Copying is disabled because two holders would release the same reference twice. put() does not
// release what is already held, so it is for an empty holder only.
template <class T>
struct owned {
    T* p = nullptr;
    owned() = default;
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;
    ~owned() {
        if (p) p->Release();
    }
    T** put() { return &p; }
    T* get() const { return p; }
    T* operator->() const { return p; }
};

// 40 bytes without padding: position at 0, colour at 16, texture coordinates at 32. The input
// layout in draw() lists the same order with appended offsets, so a change here has to be made
// there too.
struct vertex {
    float pos[4];
    float colour[4];
    float tex[2];
};

// The three registers are position, colour and texture coordinates, in the order in which draw()
// declares the program's inputs and outputs.
void pass(const gpu::shader_env&, const gpu::float4* in, gpu::float4* out) {
    for (int i = 0; i < 3; ++i) out[i] = in[i];
}

constexpr UINT kW = 300, kH = 230;  // 69 000 pixels: a whole-target quad is shared among row threads

// The defaults describe an unblended draw over the full viewport with all channels written, which
// the row form accepts. The name, rectangle, coordinates and colour have no default and must be
// set before use.
struct scene {
    const char* name;
    float x0, y0, x1, y1;    // pixels, before the viewport
    float u0, v0, u1, v1;    // texture coordinates
    float colour[4];         // top-left vertex colour (all four when `gradient` is off)
    bool gradient = false;   // the right vertices' colour is different
    bool linear = true;
    gpu::D3D11_TEXTURE_ADDRESS_MODE address = gpu::D3D11_TEXTURE_ADDRESS_CLAMP;
    gpu::D3D11_VIEWPORT viewport{0, 0, static_cast<float>(kW), static_cast<float>(kH), 0, 1};
    bool scissor = false;
    gpu::D3D11_RECT scissor_rect{0, 0, 0, 0};
    bool blend = false;  // premultiplied over the destination
    uint8_t write_mask = 0xF;
    bool rows_expected = true;  // the one-texel form fills the rows
};

// The target's bytes after drawing `s` with a picture of `texture_width` x 1
// texels of `texel` (BGRA bytes) over a noise background.
std::vector<uint8_t> draw(const scene& s, gpu::DXGI_FORMAT format, UINT texture_width, const uint8_t texel[4]) {
    // Returned empty when a step of the setup fails; the caller asserts on that, since two empty
    // results would otherwise compare as equal.
    std::vector<uint8_t> none;
    // draw() runs for each scene, format and form in one process, so this registration and the one
    // below have to succeed when they are repeated.
    EXPECT_TRUE(Orrery::RegisterD3d11Programs());
    gpu::program_desc vs;
    vs.name = "test.rgb_span.pass";
    vs.stage = gpu::program_stage::vertex;
    vs.inputs = {{"POSITION"}, {"COLOR"}, {"TEXCOORD", gpu::DXGI_FORMAT_R32G32_FLOAT}};
    vs.outputs = {{"SV_POSITION"}, {"COLOR"}, {"TEXCOORD", gpu::DXGI_FORMAT_R32G32_FLOAT}};
    vs.vertex = pass;
    EXPECT_TRUE(gpu::register_program(vs));

    owned<gpu::ID3D11Device> device;
    owned<gpu::ID3D11DeviceContext> ctx;
    const gpu::D3D_FEATURE_LEVEL levels[] = {gpu::D3D_FEATURE_LEVEL_11_0};
    if (gpu::FAILED(gpu::D3D11CreateDevice(nullptr, gpu::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1,
                                           gpu::D3D11_SDK_VERSION, device.put(), nullptr, ctx.put())))
        return none;
    const auto vs_code = gpu::program_code(vs.name, gpu::program_stage::vertex);
    const auto ps_code = gpu::program_code(Orrery::d3d11_programs::kPixel[14], gpu::program_stage::pixel);
    owned<gpu::ID3D11VertexShader> vsh;
    owned<gpu::ID3D11PixelShader> psh;
    owned<gpu::ID3D11InputLayout> layout;
    const gpu::D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, gpu::DXGI_FORMAT_R32G32B32A32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT},
        {"COLOR", 0, gpu::DXGI_FORMAT_R32G32B32A32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT},
        {"TEXCOORD", 0, gpu::DXGI_FORMAT_R32G32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT}};
    if (gpu::FAILED(device->CreateVertexShader(vs_code.data(), vs_code.size(), nullptr, vsh.put())) ||
        gpu::FAILED(device->CreatePixelShader(ps_code.data(), ps_code.size(), nullptr, psh.put())) ||
        gpu::FAILED(device->CreateInputLayout(elements, 3, vs_code.data(), vs_code.size(), layout.put())))
        return none;

    // Target with a noise background.
    gpu::D3D11_TEXTURE2D_DESC td;
    td.Width = kW;
    td.Height = kH;
    td.Format = format;
    td.BindFlags = gpu::D3D11_BIND_RENDER_TARGET;
    std::vector<uint8_t> noise(size_t{kW} * kH * 4);
    // A fixed seed gives each form the same background. Pixels outside the quad can then be
    // compared too, and a row that runs one pixel too far changes a noise byte and is found.
    uint32_t seed = 7;
    for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    const gpu::D3D11_SUBRESOURCE_DATA noise_data{noise.data(), kW * 4, 0};
    owned<gpu::ID3D11Texture2D> target;
    owned<gpu::ID3D11RenderTargetView> rtv;
    if (gpu::FAILED(device->CreateTexture2D(&td, &noise_data, target.put())) ||
        gpu::FAILED(device->CreateRenderTargetView(target.get(), nullptr, rtv.put())))
        return none;

    // The picture: equal texels.
    gpu::D3D11_TEXTURE2D_DESC pd;
    pd.Width = texture_width;
    pd.Height = 1;
    pd.Format = gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
    pd.BindFlags = gpu::D3D11_BIND_SHADER_RESOURCE;
    std::vector<uint8_t> texels;
    // Repeating the texel makes the picture uniform: whatever the coordinates, filter or address
    // mode, a sample gives the same colour at width 1 and at width 2.
    for (UINT i = 0; i < texture_width; ++i) texels.insert(texels.end(), texel, texel + 4);
    const gpu::D3D11_SUBRESOURCE_DATA picture_data{texels.data(), texture_width * 4, 0};
    owned<gpu::ID3D11Texture2D> picture;
    owned<gpu::ID3D11ShaderResourceView> srv;
    if (gpu::FAILED(device->CreateTexture2D(&pd, &picture_data, picture.put())) ||
        gpu::FAILED(device->CreateShaderResourceView(picture.get(), nullptr, srv.put())))
        return none;

    gpu::D3D11_SAMPLER_DESC sd;
    sd.Filter = s.linear ? gpu::D3D11_FILTER_MIN_MAG_MIP_LINEAR : gpu::D3D11_FILTER_MIN_MAG_MIP_POINT;
    sd.AddressU = sd.AddressV = s.address;
    owned<gpu::ID3D11SamplerState> sampler;
    gpu::D3D11_RASTERIZER_DESC rd;
    // Without culling the quad is drawn whichever way its triangles wind.
    rd.CullMode = gpu::D3D11_CULL_NONE;
    rd.ScissorEnable = s.scissor;
    owned<gpu::ID3D11RasterizerState> rasterizer;
    gpu::D3D11_BLEND_DESC bd;
    // The destination factor matters only while blending is enabled; the write mask applies in
    // either case.
    bd.RenderTarget[0].BlendEnable = s.blend;
    bd.RenderTarget[0].DestBlend = gpu::D3D11_BLEND_INV_SRC_ALPHA;
    bd.RenderTarget[0].RenderTargetWriteMask = s.write_mask;
    owned<gpu::ID3D11BlendState> blend;
    if (gpu::FAILED(device->CreateSamplerState(&sd, sampler.put())) ||
        gpu::FAILED(device->CreateRasterizerState(&rd, rasterizer.put())) ||
        gpu::FAILED(device->CreateBlendState(&bd, blend.put())))
        return none;

    // The quad in clip space of the viewport.
    const float right_colour[4] = {s.colour[3], s.colour[2], s.colour[1], s.colour[0]};
    // Inverts the viewport transform, so scenes can be written in target pixels. With the viewport
    // at 20.5 and 200.3 wide, x = 30.5 becomes 10 / 200.3 * 2 - 1 = -0.900, which the rasterizer
    // maps back to 30.5. The y form is flipped because clip space points up.
    auto nx = [&](float x) { return (x - s.viewport.TopLeftX) / s.viewport.Width * 2 - 1; };
    auto ny = [&](float y) { return 1 - (y - s.viewport.TopLeftY) / s.viewport.Height * 2; };
    // Corner order top left, top right, bottom left, bottom right, as a triangle strip needs it.
    // Odd indices are therefore the right-hand side, which the choice of the gradient colour
    // relies on.
    const float xs[4] = {s.x0, s.x1, s.x0, s.x1}, ys[4] = {s.y0, s.y0, s.y1, s.y1};
    const float us[4] = {s.u0, s.u1, s.u0, s.u1}, vs4[4] = {s.v0, s.v0, s.v1, s.v1};
    vertex quad[4];
    for (int i = 0; i < 4; ++i) {
        const float* c = s.gradient && (i % 2) ? right_colour : s.colour;
        quad[i] = vertex{{nx(xs[i]), ny(ys[i]), 0.5f, 1}, {c[0], c[1], c[2], c[3]}, {us[i], vs4[i]}};
    }
    gpu::D3D11_BUFFER_DESC vd;
    vd.ByteWidth = sizeof(quad);
    vd.BindFlags = gpu::D3D11_BIND_VERTEX_BUFFER;
    const gpu::D3D11_SUBRESOURCE_DATA quad_data{quad, 0, 0};
    owned<gpu::ID3D11Buffer> vb;
    if (gpu::FAILED(device->CreateBuffer(&vd, &quad_data, vb.put()))) return none;

    gpu::ID3D11Buffer* buffers[] = {vb.get()};
    const UINT stride = sizeof(vertex), offset = 0;
    ctx->IASetInputLayout(layout.get());
    ctx->IASetPrimitiveTopology(gpu::D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    ctx->IASetVertexBuffers(0, 1, buffers, &stride, &offset);
    ctx->VSSetShader(vsh.get(), nullptr, 0);
    ctx->PSSetShader(psh.get(), nullptr, 0);
    gpu::ID3D11ShaderResourceView* views[] = {srv.get()};
    gpu::ID3D11SamplerState* samplers[] = {sampler.get()};
    ctx->PSSetShaderResources(0, 1, views);
    ctx->PSSetSamplers(0, 1, samplers);
    ctx->RSSetState(rasterizer.get());
    ctx->RSSetViewports(1, &s.viewport);
    if (s.scissor) ctx->RSSetScissorRects(1, &s.scissor_rect);
    gpu::ID3D11RenderTargetView* targets[] = {rtv.get()};
    ctx->OMSetRenderTargets(1, targets, nullptr);
    ctx->OMSetBlendState(blend.get(), nullptr, 0xFFFFFFFF);
    ctx->Draw(4, 0);

    // Read back through a staging copy.
    gpu::D3D11_TEXTURE2D_DESC rd2 = td;
    rd2.Usage = gpu::D3D11_USAGE_STAGING;
    rd2.BindFlags = 0;
    rd2.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_READ;
    owned<gpu::ID3D11Texture2D> staging;
    if (gpu::FAILED(device->CreateTexture2D(&rd2, nullptr, staging.put()))) return none;
    ctx->CopyResource(staging.get(), target.get());
    gpu::D3D11_MAPPED_SUBRESOURCE m;
    if (gpu::FAILED(ctx->Map(staging.get(), 0, gpu::D3D11_MAP_READ, 0, &m))) return none;
    std::vector<uint8_t> out(size_t{kW} * kH * 4);
    // Copied row by row because the mapped RowPitch may be larger than the 1200 bytes of a row;
    // the result is always tightly packed.
    for (UINT y = 0; y < kH; ++y)
        std::memcpy(out.data() + size_t{y} * kW * 4, static_cast<const uint8_t*>(m.pData) + size_t{y} * m.RowPitch, kW * 4);
    ctx->Unmap(staging.get(), 0);
    return out;
}

// Gives an empty string for equal pictures, otherwise the place of the first differing byte. Index
// 1207 is pixel 301, so with 300 pixels to a row it reads as pixel (1, 1), byte 3.
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "pixel (" + std::to_string(i / 4 % kW) + ", " + std::to_string(i / 4 / kW) + ") byte " +
                   std::to_string(i % 4) + ": " + std::to_string(a[i]) + " and " + std::to_string(b[i]);
    return "";
}

TEST(D3d11RgbSpan, OneTexelRowsEqualPixelByPixelShadingToTheByte) {
    const float white[4] = {1, 1, 1, 1};
    const float tint[4] = {0.5f, 0.25f, 1, 0.75f};
    auto make = [&](const char* name, float x0, float y0, float x1, float y1, const float* colour) {
        scene s;
        s.name = name;
        s.x0 = x0, s.y0 = y0, s.x1 = x1, s.y1 = y1;
        s.u0 = 0, s.v0 = 0, s.u1 = 1, s.v1 = 1;
        std::memcpy(s.colour, colour, sizeof(s.colour));
        return s;
    };
    std::vector<scene> scenes;
    scenes.push_back(make("whole target", 0, 0, kW, kH, white));
    scenes.push_back(make("fractional edges", 3.3f, 2.7f, 290.6f, 201.5f, tint));
    // Edges exactly on pixel centres test the top-left rule: column 10 and row 20 are covered,
    // column 110 and row 60 are not, which leaves 100 x 40 pixels. A row form that rounded its
    // ends differently would be one pixel off.
    scenes.push_back(make("centres on the edges", 10.5f, 20.5f, 110.5f, 60.5f, white));
    scenes.push_back(make("hanging over the top left", -10.2f, -5.5f, 40.25f, 30.75f, tint));
    scenes.push_back(make("hanging over the bottom right", 250.4f, 200.6f, 400, 300, white));
    {
        scene s = make("mirrored and turned coordinates, wrapping", 5, 5, 200, 100, tint);
        // u falls from 3.25 to -2.5 along the row, so it runs backwards and crosses several wraps;
        // with a single texel none of that may change the colour.
        s.u0 = 3.25f, s.u1 = -2.5f, s.v0 = -7, s.v1 = 1.5f;
        s.address = gpu::D3D11_TEXTURE_ADDRESS_WRAP;
        scenes.push_back(s);
    }
    {
        scene s = make("point filter", 1.25f, 9.75f, 299.9f, 229.1f, tint);
        s.linear = false;
        scenes.push_back(s);
    }
    {
        scene s = make("offset viewport", 30.5f, 12.25f, 280.75f, 220, white);
        // The viewport ends at x = 220.8 and y = 160.85, short of the quad's 280.75 and 220, so
        // this scene also tests that rows are cut at the viewport.
        s.viewport = {20.5f, 10.25f, 200.3f, 150.6f, 0, 1};
        scenes.push_back(s);
    }
    {
        scene s = make("scissor", 0, 0, kW, kH, tint);
        s.scissor = true;
        // Right and bottom are exclusive: columns 17 to 250 and rows 23 to 198 may change, and the
        // noise outside must stay.
        s.scissor_rect = {17, 23, 251, 199};
        scenes.push_back(s);
    }
    {
        scene s = make("premultiplied blending over noise", 3.3f, 2.7f, 290.6f, 201.5f, tint);
        s.blend = true;
        // The row form is expected to fill nothing here, but the pictures of all four forms are
        // still compared.
        s.rows_expected = false;
        scenes.push_back(s);
    }
    {
        scene s = make("colour channels only", 3.3f, 2.7f, 290.6f, 201.5f, tint);
        // Red, green and blue without alpha, so each covered pixel has to keep the alpha byte of
        // the noise.
        s.write_mask = 0x7;
        s.rows_expected = false;
        scenes.push_back(s);
    }
    {
        scene s = make("colour changing along the row", 3.3f, 2.7f, 290.6f, 201.5f, tint);
        s.gradient = true;
        s.rows_expected = false;
        scenes.push_back(s);
    }
    // Four different bytes, so channels swapped in either target format change the picture.
    const uint8_t texel[4] = {0x31, 0x9C, 0xE7, 0xC8};  // B, G, R, A
    for (const scene& s : scenes)
        for (gpu::DXGI_FORMAT format : {gpu::DXGI_FORMAT_B8G8R8A8_UNORM, gpu::DXGI_FORMAT_R8G8B8A8_UNORM}) {
            SCOPED_TRACE(std::string(s.name) + (format == gpu::DXGI_FORMAT_B8G8R8A8_UNORM ? ", BGRA" : ", RGBA"));
            // Forms: one texel as rows, on three row threads, pixel by pixel; two equal texels.
            struct form {
                bool by_pixel;
                unsigned threads;
                UINT width;
            };
            // Entry 2 is the reference, shaded pixel by pixel. Entry 1 repeats entry 0 on three
            // row threads, and entry 3 keeps the span forms on but uses the two-texel picture.
            const form forms[] = {{false, 1, 1}, {false, 3, 1}, {true, 1, 1}, {false, 1, 2}};
            std::vector<uint8_t> out[4];
            uint64_t rows[4];
            for (int i = 0; i < 4; ++i) {
                // Starts from the current model and changes only these two settings. The scoped
                // object holds them until the end of the iteration, so it covers the device
                // creation, the draw and the second reading of the counter.
                gpu::machine_model m = gpu::get_machine_model();
                m.pixel_by_pixel = forms[i].by_pixel;
                m.row_threads = forms[i].threads;
                gpu::scoped_machine_model scoped(m);
                // The counter keeps adding up over draws, so only the difference around this one
                // draw says how many rows the one-texel form filled.
                const uint64_t before = Orrery::d3d11_shaders::OneTexelSpanRows();
                out[i] = draw(s, format, forms[i].width, texel);
                rows[i] = Orrery::d3d11_shaders::OneTexelSpanRows() - before;
                ASSERT_FALSE(out[i].empty());
            }
            // Byte equality alone would also hold if the row form never ran. This line ties each
            // scene to the path it is meant to take.
            EXPECT_EQ(rows[0] > 0, s.rows_expected);
            // Splitting the work among threads must neither drop rows nor count them twice.
            EXPECT_EQ(rows[1], rows[0]);
            EXPECT_EQ(rows[2], 0u);
            EXPECT_EQ(rows[3], 0u);
            EXPECT_EQ(first_difference(out[0], out[2]), "") << "rows against pixel by pixel";
            EXPECT_EQ(first_difference(out[1], out[2]), "") << "row threads against pixel by pixel";
            EXPECT_EQ(first_difference(out[0], out[3]), "") << "one texel against two equal texels";
        }
}

}  // namespace
