/*
 * Draws, dispatches and reads back on the software device for the tests, with small programs
 * written as C++ functions. device_set::make registers those programs, creates a device and leaves
 * the pass-through vertex program, its input layout, a triangle strip topology and the rasterizer
 * state bound on the context. A test then adds a pixel program, a vertex buffer filled by quad, a
 * viewport and a target before it draws. read_back copies the result through a staging texture
 * into tight rows that can be compared byte by byte. The slot numbers 0, 1 and 2 for position,
 * colour and texture coordinate tie the programs, their signatures and the vertex layout together.
 */
#include <algorithm>
#include <cstring>

#include "tests/compat/gpu/gpu_test_util.h"

namespace gputest {
namespace {

// Slots follow the order of `varyings` below: the pixel programs read colour from in[1] and the
// coordinate from in[2].
void vs_pass(const shader_env&, const float4* in, float4* out) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
}
void ps_sample(const shader_env& env, const float4* in, float4& out) { out = env.sample(0, 0, in[2].x, in[2].y); }
void ps_color(const shader_env&, const float4* in, float4& out) { out = in[1]; }
// Overwriting alpha with 1 is what makes the `opaque` flag of its registration true; the two must
// change together.
void ps_opaque_color(const shader_env&, const float4* in, float4& out) {
    out = in[1];
    out.w = 1;
}
void ps_sample_color(const shader_env& env, const float4* in, float4& out) {
    const float4 t = env.sample(0, 0, in[2].x, in[2].y);
    for (int i = 0; i < 4; ++i) out[i] = t[i] * in[1][i];
}
// gx and gy number the group, so group (1, 0) covers x 8 to 15 and y 0 to 7.
void cs_invert(const shader_env& env, UINT gx, UINT gy, UINT) {
    for (UINT j = 0; j < 8; ++j)
        for (UINT i = 0; i < 8; ++i) {
            const int32_t x = static_cast<int32_t>(gx * 8 + i), y = static_cast<int32_t>(gy * 8 + j);
            const float4 t = env.load(0, x, y, 0);
            env.store(0, x, y, {1 - t.x, 1 - t.y, 1 - t.z, 1 - t.w});
        }
}

}  // namespace

void register_test_programs() {
    // One list serves as vertex outputs and pixel inputs, which keeps the slot numbers equal on
    // both sides.
    const std::vector<signature_element> varyings{{"SV_POSITION"}, {"COLOR"}, {"TEXCOORD", DXGI_FORMAT_R32G32_FLOAT}};
    program_desc vs;
    vs.name = "test.vs.pass";
    vs.stage = program_stage::vertex;
    vs.inputs = {{"POSITION"}, {"COLOR"}, {"TEXCOORD", DXGI_FORMAT_R32G32_FLOAT}};
    vs.outputs = varyings;
    vs.vertex = vs_pass;
    register_program(vs);
    struct pixel_entry {
        const char* name;
        pixel_program fn;
        bool opaque;
    };
    const pixel_entry pixels[] = {{"test.ps.sample", ps_sample, false},
                                  {"test.ps.color", ps_color, false},
                                  {"test.ps.sample_color", ps_sample_color, false},
                                  {"test.ps.opaque_color", ps_opaque_color, true}};
    for (const pixel_entry& e : pixels) {
        program_desc ps;
        ps.name = e.name;
        ps.stage = program_stage::pixel;
        ps.inputs = varyings;
        ps.outputs = {{"SV_TARGET"}};
        // Index of TEXCOORD in `varyings`, the input that the sampling programs use as their
        // coordinate.
        ps.coordinate_input = 2;
        ps.pixel = e.fn;
        ps.opaque = e.opaque;
        register_program(ps);
    }
    program_desc cs;
    cs.name = "test.cs.invert";
    cs.stage = program_stage::compute;
    cs.compute = cs_invert;
    // Must equal the loop bounds in cs_invert, or texels would be skipped or written twice.
    cs.threads[0] = cs.threads[1] = 8;
    register_program(cs);
}

bool device_set::make(bool scissor) {
    // Comes first because program_code below looks the programs up by name.
    register_test_programs();
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1, D3D11_SDK_VERSION,
                                 device.put(), nullptr, context.put())))
        return false;
    // The same code also goes to CreateInputLayout, which matches the elements against the
    // program's inputs.
    const auto code = program_code("test.vs.pass", program_stage::vertex);
    if (FAILED(device->CreateVertexShader(code.data(), code.size(), nullptr, vs.put()))) return false;
    // The appended offsets come to 0, 16 and 32, the layout of `vertex` with its 40 bytes.
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT}};
    if (FAILED(device->CreateInputLayout(elements, 3, code.data(), code.size(), layout.put()))) return false;
    D3D11_RASTERIZER_DESC rs;
    rs.CullMode = D3D11_CULL_NONE;
    rs.ScissorEnable = scissor;
    if (FAILED(device->CreateRasterizerState(&rs, rasterizer.put()))) return false;
    context->IASetInputLayout(layout.get());
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    context->VSSetShader(vs.get(), nullptr, 0);
    context->RSSetState(rasterizer.get());
    return true;
}

// The HRESULT is not passed on; a caller that cares tests the returned pointer, as scene::make
// does.
com<ID3D11PixelShader> device_set::pixel_shader(const char* name) {
    com<ID3D11PixelShader> ps;
    const auto code = program_code(name, program_stage::pixel);
    device->CreatePixelShader(code.data(), code.size(), nullptr, ps.put());
    return ps;
}

com<ID3D11Buffer> device_set::vertices(const vertex* v, size_t n) {
    com<ID3D11Buffer> b;
    D3D11_BUFFER_DESC d;
    d.ByteWidth = static_cast<UINT>(n * sizeof(vertex));
    d.BindFlags = D3D11_BIND_VERTEX_BUFFER;
    D3D11_SUBRESOURCE_DATA init{v, 0, 0};
    device->CreateBuffer(&d, &init, b.put());
    return b;
}

com<ID3D11Texture2D> make_target(ID3D11Device* device, UINT w, UINT h, DXGI_FORMAT format) {
    com<ID3D11Texture2D> t;
    D3D11_TEXTURE2D_DESC d;
    d.Width = w;
    d.Height = h;
    d.Format = format;
    d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    device->CreateTexture2D(&d, nullptr, t.put());
    return t;
}

// Returns an empty vector when the staging texture cannot be made or mapped, so a comparison with
// expected pixels fails. `level` doubles as the subresource index, which holds for the first array
// slice.
std::vector<uint8_t> read_back(device_set& d, ID3D11Texture2D* texture, UINT level) {
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    // CopyResource needs equal size, format and level count, so the description is copied; a
    // staging texture may have no bind flags.
    D3D11_TEXTURE2D_DESC sd = desc;
    sd.Usage = D3D11_USAGE_STAGING;
    sd.BindFlags = 0;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    sd.MiscFlags = 0;
    com<ID3D11Texture2D> staging;
    if (FAILED(d.device->CreateTexture2D(&sd, nullptr, staging.put()))) return {};
    d.context->CopyResource(staging.get(), texture);
    D3D11_MAPPED_SUBRESOURCE m;
    if (FAILED(d.context->Map(staging.get(), level, D3D11_MAP_READ, 0, &m))) return {};
    const UINT w = std::max(1u, desc.Width >> level), h = std::max(1u, desc.Height >> level);
    UINT bpp = desc.Format == DXGI_FORMAT_R8_UNORM ? 1 : desc.Format == DXGI_FORMAT_R8G8_UNORM ? 2 : 4;
    UINT rows = h, row_bytes = w * bpp;
    // Luma rows are followed by half as many rows of interleaved chroma, each also w bytes: 16 x
    // 10 gives 15 rows of 16 bytes.
    if (desc.Format == DXGI_FORMAT_NV12) {
        rows = h + h / 2;
        row_bytes = w;
    } else if (desc.Format == DXGI_FORMAT_R8G8_B8G8_UNORM || desc.Format == DXGI_FORMAT_G8R8_G8B8_UNORM) {
        // Two pixels share four bytes in these formats.
        row_bytes = w * 2;
    }
    std::vector<uint8_t> out(static_cast<size_t>(rows) * row_bytes);
    // Copied row by row because RowPitch may be larger than row_bytes.
    for (UINT y = 0; y < rows; ++y)
        std::memcpy(out.data() + size_t{y} * row_bytes, static_cast<uint8_t*>(m.pData) + size_t{y} * m.RowPitch, row_bytes);
    d.context->Unmap(staging.get(), level);
    return out;
}

// The program and both views stay bound on the context afterwards.
bool dispatch_invert(device_set& d, ID3D11ShaderResourceView* in, ID3D11UnorderedAccessView* out, UINT gx, UINT gy) {
    com<ID3D11ComputeShader> cs;
    const auto code = program_code("test.cs.invert", program_stage::compute);
    if (FAILED(d.device->CreateComputeShader(code.data(), code.size(), nullptr, cs.put()))) return false;
    d.context->CSSetShader(cs.get(), nullptr, 0);
    d.context->CSSetShaderResources(0, 1, &in);
    d.context->CSSetUnorderedAccessViews(0, 1, &out, nullptr);
    d.context->Dispatch(gx, gy, 1);
    return true;
}

// Corners go top left, top right, bottom left, bottom right, so a strip forms two triangles
// sharing the diagonal from corner 1 to corner 2.
void quad(vertex out[4], float x0, float y0, float x1, float y1, UINT w, UINT h, float u0, float v0, float u1,
          float v1, const float color[4]) {
    // With w = 16, x = 4 gives -0.5; coordinates outside the target simply land beyond -1 or 1.
    auto nx = [&](float x) { return x / static_cast<float>(w) * 2 - 1; };
    // Clip space points up while pixel rows count down, hence the flip: with h = 12, y = 3 gives
    // 0.5.
    auto ny = [&](float y) { return 1 - y / static_cast<float>(h) * 2; };
    const float c[4] = {color ? color[0] : 1, color ? color[1] : 1, color ? color[2] : 1, color ? color[3] : 1};
    const float xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
    const float us[4] = {u0, u1, u0, u1}, vs[4] = {v0, v0, v1, v1};
    for (int i = 0; i < 4; ++i) {
        out[i] = vertex{{nx(xs[i]), ny(ys[i]), 0.5f, 1}, {c[0], c[1], c[2], c[3]}, {us[i], vs[i]}};
    }
}

}  // namespace gputest
