#include "orrery/orrery/source/windows/presenter_d3d11.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "compat/gpu/machine_model.h"
#include "compat/gpu/program.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/windows/d3d11_programs.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"
#include "orrery/orrery/source/windows/d3d11_shaders.h"
#include "orrery/orrery/source/windows/presenter_layout.h"
#include "orrery/orrery/source/windows/presenter_writers.h"
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {

namespace win = compat::win;
namespace gdi = compat::win::gdi;

namespace {

constexpr SafeCallSite kReleaseInPresenter{"orrery/orrery/source/windows/rodirect3d11", 90};
constexpr gpu::UINT kVertexStride = 40;
// Pixel programs of the shader table.
constexpr int kPlanarFull = 0, kYuy2Full = 2, kUyvyFull = 3, kNv12Full = 6, kLimitedTwin = 7, kRgb = 14,
              kCustomDownscale = 18, kLumaPass1 = 15, kLumaPass2 = 16, kLumaPass3 = 17;
// Luma doubling runs for enlarged pictures up to this many pixels.
constexpr int64_t kLargestDoubledArea = 518400;
// The custom downscale program reads its point sampler from this slot.
constexpr gpu::UINT kDownscaleSamplerSlot = 8;

struct Vertex {
    float position[4];
    float colour[4];
    float tex[2];
};
static_assert(sizeof(Vertex) == 40);

void FillVertices(Vertex out[4], const float uv[4][2], uint8_t alpha) {
    static constexpr float positions[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
    const float a = static_cast<float>(alpha) / 255.0f;
    for (int i = 0; i < 4; ++i)
        out[i] = Vertex{{positions[i][0], positions[i][1], 0.5f, 1}, {a, a, a, a}, {uv[i][0], uv[i][1]}};
}

constexpr float kFullUv[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

// A texture, its view and its quad: an overlay picture or the cursor.
struct D3dPictureRecord final : PresenterDeviceRecord {
    ~D3dPictureRecord() override {
        int flag = 0;
        for (gpu::IUnknown* o : {static_cast<gpu::IUnknown*>(quad.placement), static_cast<gpu::IUnknown*>(quad.vertices),
                                 static_cast<gpu::IUnknown*>(view), static_cast<gpu::IUnknown*>(texture)})
            if (o) SafeRelease(o, &flag, kReleaseInPresenter);
    }
    int32_t width = 0, height = 0;
    gpu::ID3D11Texture2D* texture = nullptr;
    gpu::ID3D11ShaderResourceView* view = nullptr;
    CRenderObject_Direct3D11::Quad quad;
};

}  // namespace

// BGRA pixels of a cursor shape with premultiplied alpha; empty for shapes
// that cannot be drawn.
std::unique_ptr<uint32_t[]> PresenterCursorPixels(const RenderCursorShape& s) {
    if (s.width <= 0 || s.height <= 0 || s.planes != 1 || !s.xor_bits) return nullptr;
    const uint64_t w = static_cast<uint32_t>(s.width);
    if (s.bits_pixel == 32 ? s.row_bytes < 4 * w : s.bits_pixel == 1 ? (!s.and_mask || s.row_bytes < (w + 7) / 8) : true)
        return nullptr;
    std::unique_ptr<uint32_t[]> out(new (std::nothrow) uint32_t[size_t(s.width) * size_t(s.height)]);
    if (!out) return nullptr;
    for (int32_t y = 0; y < s.height; ++y)
        for (int32_t x = 0; x < s.width; ++x) {
            uint32_t px;
            if (s.bits_pixel == 32) {
                const uint8_t* p = s.xor_bits + int64_t{y} * s.row_bytes + int64_t{x} * 4;
                const uint32_t a = p[3];
                px = (p[0] * a >> 8) | (p[1] * a >> 8) << 8 | (p[2] * a >> 8) << 16 | a << 24;
            } else {
                const int64_t at = int64_t{y} * s.row_bytes + x / 8;
                const int bit = 7 - (x & 7);
                const bool and_bit = (s.and_mask[at] >> bit) & 1, xor_bit = (s.xor_bits[at] >> bit) & 1;
                px = !and_bit ? (xor_bit ? 0xFFFFFFFFu : 0xFF000000u) : (xor_bit ? 0xFF000000u : 0u);
            }
            out[size_t(y) * size_t(s.width) + x] = px;
        }
    return out;
}

CRenderObject_Direct3D11::CRenderObject_Direct3D11(win::hwnd window, IFrameConverter* converter,
                                                   const PresenterOptions& options)
    : CRenderObjectBaseImp(window, converter), options_(options) {}

CRenderObject_Direct3D11::~CRenderObject_Direct3D11() { Uninit(); }

void CRenderObject_Direct3D11::Uninit() {
    DelCursor();
    ReleaseObjects(1);
    ReleaseDeviceResources();
    d3d11_binding_.Drop();
    dxgi_binding_.Drop();
    window_thread_ = 0;
}

bool CRenderObject_Direct3D11::Validate() {
    const gpu::machine_model m = gpu::get_machine_model();
    if (m.dxgi_absent || m.d3d11_absent) return false;
    if (!dxgi_binding_.Acquire() || !d3d11_binding_.Acquire()) return false;
    if (!dxgi_binding_.CreateDXGIFactory() || !d3d11_binding_.D3D11CreateDevice()) return false;
    window_thread_ = win::get_window_thread_id(window_);
    return true;
}

void CRenderObject_Direct3D11::Release(gpu::IUnknown* object) {
    if (object) SafeRelease(object, &exception_, kReleaseInPresenter);
}

win::hmonitor CRenderObject_Direct3D11::TargetMonitor() const {
    win::point origin{target_.x, target_.y};
    win::client_to_screen(window_, origin);
    const win::rect screen{origin.x, origin.y, win::saturating_add(origin.x, target_.width),
                           win::saturating_add(origin.y, target_.height)};
    return win::monitor_from_rect(screen, win::MONITOR_DEFAULTTONULL);
}

int32_t CRenderObject_Direct3D11::CheckDevice() {
    const win::hmonitor monitor = TargetMonitor();
    if (!monitor) return presenterdevice::skip;
    bool resize = false;
    if (device_) {
        if (occluded_) {
            int flag = 0;
            const gpu::HRESULT hr = SafePresent(swap_chain_, 0, gpu::DXGI_PRESENT_TEST, &flag);
            if (flag || gpu::FAILED(hr)) return presenterdevice::failed;
            if (hr == gpu::DXGI_STATUS_OCCLUDED) return presenterdevice::skip;
            occluded_ = false;
        }
        if (back_width_ == target_.width && back_height_ == target_.height) return presenterdevice::ready;
        resize = true;
    }
    if (IsOnWindowThread(*this) == 0) {
        if (win::is_window_visible(window_)) win::invalidate_rect(window_, nullptr, false);
        return presenterdevice::skip;
    }
    if (resize) return ResizeBackBuffer(target_.width, target_.height) ? presenterdevice::ready : presenterdevice::failed;
    ReleaseDeviceResources();
    if (CreateDeviceForMonitor(monitor, target_.width, target_.height)) return presenterdevice::ready;
    ReleaseDeviceResources();
    return presenterdevice::failed;
}

namespace {

bool IsUsableAdapter(gpu::IDXGIAdapter* adapter) {
    if (!adapter) return true;
    gpu::DXGI_ADAPTER_DESC d;
    if (gpu::FAILED(adapter->GetDesc(&d))) return true;
    static constexpr char16_t kBasic[] = u"microsoft basic render driver";
    size_t i = 0;
    for (; d.Description[i] && kBasic[i]; ++i) {
        char16_t c = d.Description[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kBasic[i]) return true;
    }
    return !(d.Description[i] == 0 && kBasic[i] == 0);
}

gpu::IDXGIAdapter* FindAdapterForMonitor(gpu::IDXGIFactory* factory, win::hmonitor monitor) {
    for (gpu::UINT a = 0;; ++a) {
        gpu::IDXGIAdapter* adapter = nullptr;
        if (factory->EnumAdapters(a, &adapter) == gpu::DXGI_ERROR_NOT_FOUND || !adapter) return nullptr;
        for (gpu::UINT o = 0;; ++o) {
            gpu::IDXGIOutput* output = nullptr;
            if (adapter->EnumOutputs(o, &output) == gpu::DXGI_ERROR_NOT_FOUND || !output) break;
            gpu::DXGI_OUTPUT_DESC d;
            const bool match = gpu::SUCCEEDED(output->GetDesc(&d)) && d.Monitor == monitor;
            output->Release();
            if (match) return adapter;
        }
        adapter->Release();
    }
}

}  // namespace

bool CRenderObject_Direct3D11::CreateDeviceForMonitor(win::hmonitor monitor, int32_t width, int32_t height) {
    const CDxgiBinding::CreateFactory create_factory = dxgi_binding_.CreateDXGIFactory();
    const gpu::PFN_D3D11_CREATE_DEVICE create_device = d3d11_binding_.D3D11CreateDevice();
    if (!create_factory || !create_device || !RegisterD3d11Programs()) return false;
    gpu::IDXGIFactory* factory = nullptr;
    gpu::IDXGIAdapter* adapter = nullptr;
    bool ok = false;
    do {
        if (gpu::FAILED(create_factory(gpu::IID_IDXGIFactory, reinterpret_cast<void**>(&factory))) || !factory) break;
        adapter = FindAdapterForMonitor(factory, monitor);
        if (!IsUsableAdapter(adapter)) break;
        static constexpr gpu::D3D_FEATURE_LEVEL levels[] = {gpu::D3D_FEATURE_LEVEL_11_1, gpu::D3D_FEATURE_LEVEL_11_0,
                                                            gpu::D3D_FEATURE_LEVEL_10_1, gpu::D3D_FEATURE_LEVEL_10_0};
        const gpu::D3D_DRIVER_TYPE type = adapter ? gpu::D3D_DRIVER_TYPE_UNKNOWN : gpu::D3D_DRIVER_TYPE_HARDWARE;
        gpu::D3D_FEATURE_LEVEL level{};
        int flag = 0;
        gpu::HRESULT hr =
            SafeD3D11CreateDevice(create_device, adapter, type, 0, levels, 4, &device_, &level, &context_, &flag);
        if (hr == gpu::E_INVALIDARG && !flag)
            hr = SafeD3D11CreateDevice(create_device, adapter, type, 0, levels + 1, 3, &device_, &level, &context_,
                                       &flag);
        if (flag || gpu::FAILED(hr) || !device_ || !context_) break;
        if (!adapter) {
            gpu::IDXGIDevice* dxgi = nullptr;
            gpu::IDXGIAdapter* own = nullptr;
            const bool have =
                gpu::SUCCEEDED(device_->QueryInterface(gpu::IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi))) &&
                gpu::SUCCEEDED(dxgi->GetAdapter(&own));
            const bool usable = have && IsUsableAdapter(own);
            if (own) own->Release();
            if (dxgi) dxgi->Release();
            if (!usable) break;
        }
        gpu::DXGI_SWAP_CHAIN_DESC d;
        d.BufferDesc.Width = static_cast<gpu::UINT>(width);
        d.BufferDesc.Height = static_cast<gpu::UINT>(height);
        d.BufferDesc.Format = gpu::DXGI_FORMAT_R8G8B8A8_UNORM;
        d.BufferUsage = gpu::DXGI_USAGE_RENDER_TARGET_OUTPUT;
        d.BufferCount = 1;
        d.OutputWindow = window_;
        d.Windowed = 1;
        d.SwapEffect = gpu::DXGI_SWAP_EFFECT_DISCARD;
        if (gpu::FAILED(factory->CreateSwapChain(device_, &d, &swap_chain_)) || !swap_chain_) break;
        factory->MakeWindowAssociation(window_, gpu::DXGI_MWA_NO_WINDOW_CHANGES);
        gpu::ID3D11Texture2D* back = nullptr;
        if (gpu::FAILED(swap_chain_->GetBuffer(0, gpu::IID_ID3D11Texture2D, reinterpret_cast<void**>(&back))) || !back)
            break;
        const gpu::HRESULT rtv = device_->CreateRenderTargetView(back, nullptr, &back_view_);
        back->Release();
        if (gpu::FAILED(rtv)) break;
        const gpu::D3D11_VIEWPORT vp{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
        context_->RSSetViewports(1, &vp);
        if (!CreateShaders()) break;
        context_->IASetInputLayout(layout_input_);
        context_->IASetPrimitiveTopology(gpu::D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
        context_->VSSetShader(quad_vs_, nullptr, 0);
        const float canvas[4] = {static_cast<float>(width), static_cast<float>(height), 0, 0};
        gpu::D3D11_BUFFER_DESC cb;
        cb.ByteWidth = 16;
        cb.BindFlags = gpu::D3D11_BIND_CONSTANT_BUFFER;
        const gpu::D3D11_SUBRESOURCE_DATA init{canvas, 0, 0};
        if (gpu::FAILED(device_->CreateBuffer(&cb, &init, &canvas_))) break;
        gpu::D3D11_RASTERIZER_DESC rs;
        rs.CullMode = gpu::D3D11_CULL_NONE;
        if (gpu::FAILED(device_->CreateRasterizerState(&rs, &rasterizer_))) break;
        context_->RSSetState(rasterizer_);
        gpu::D3D11_BLEND_DESC bd;
        auto& rt = bd.RenderTarget[0];
        rt.BlendEnable = 1;
        rt.SrcBlend = gpu::D3D11_BLEND_ONE;
        rt.DestBlend = gpu::D3D11_BLEND_INV_SRC_ALPHA;
        rt.SrcBlendAlpha = gpu::D3D11_BLEND_ONE;
        rt.DestBlendAlpha = gpu::D3D11_BLEND_ZERO;
        if (gpu::FAILED(device_->CreateBlendState(&bd, &blend_))) break;
        monitor_ = monitor;
        back_width_ = width;
        back_height_ = height;
        occluded_ = false;
        ok = true;
    } while (false);
    if (adapter) adapter->Release();
    if (factory) factory->Release();
    return ok;
}

bool CRenderObject_Direct3D11::CreateShaders() {
    auto code = [](const char* name, gpu::program_stage stage) { return gpu::program_code(name, stage); };
    gpu::D3D11_SAMPLER_DESC s;
    s.Filter = gpu::D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    bool ok = gpu::SUCCEEDED(device_->CreateSamplerState(&s, &linear_));
    s.Filter = gpu::D3D11_FILTER_MIN_MAG_MIP_POINT;
    ok = ok && gpu::SUCCEEDED(device_->CreateSamplerState(&s, &point_));
    const auto quad = code(d3d11_programs::kQuadVertex, gpu::program_stage::vertex);
    const gpu::D3D11_INPUT_ELEMENT_DESC layout[] = {
        {"POSITION", 0, gpu::DXGI_FORMAT_R32G32B32A32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT},
        {"COLOR", 0, gpu::DXGI_FORMAT_R32G32B32A32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT},
        {"TEXCOORD", 0, gpu::DXGI_FORMAT_R32G32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT}};
    ok = ok && gpu::SUCCEEDED(device_->CreateInputLayout(layout, 3, quad.data(), quad.size(), &layout_input_));
    ok = ok && gpu::SUCCEEDED(device_->CreateVertexShader(quad.data(), quad.size(), nullptr, &quad_vs_));
    // The eight conversion programs (full and limited range of four layouts) and the RGB program.
    for (int i : {kPlanarFull, kYuy2Full, kUyvyFull, kNv12Full, kPlanarFull + kLimitedTwin, kYuy2Full + kLimitedTwin,
                  kUyvyFull + kLimitedTwin, kNv12Full + kLimitedTwin, kRgb}) {
        if (!ok) break;
        const auto ps = code(d3d11_programs::kPixel[i], gpu::program_stage::pixel);
        ok = gpu::SUCCEEDED(device_->CreatePixelShader(ps.data(), ps.size(), nullptr, &programs_[i]));
    }
    if (ok && options_.custom_downscale == 1) {
        const auto ps = code(d3d11_programs::kPixel[kCustomDownscale], gpu::program_stage::pixel);
        ok = gpu::SUCCEEDED(device_->CreatePixelShader(ps.data(), ps.size(), nullptr, &programs_[kCustomDownscale]));
    }
    if (ok && options_.luma_doubling == 1) {
        for (int i : {kLumaPass1, kLumaPass2, kLumaPass3}) {
            if (!ok) break;
            const auto ps = code(d3d11_programs::kPixel[i], gpu::program_stage::pixel);
            ok = gpu::SUCCEEDED(device_->CreatePixelShader(ps.data(), ps.size(), nullptr, &programs_[i]));
        }
        const auto pass = code(d3d11_programs::kFullScreenVertex, gpu::program_stage::vertex);
        ok = ok && gpu::SUCCEEDED(device_->CreateVertexShader(pass.data(), pass.size(), nullptr, &pass_vs_));
        // Without the compute program the pixel passes double the luma.
        const auto cs = code(d3d11_programs::kUpsampleCompute, gpu::program_stage::compute);
        if (ok && gpu::FAILED(device_->CreateComputeShader(cs.data(), cs.size(), nullptr, &compute_))) compute_ = nullptr;
    }
    if (!ok) ReleaseShaders();
    return ok;
}

void CRenderObject_Direct3D11::ReleaseShaders() {
    for (auto*& p : programs_) ReleaseObject(p);
    ReleaseObject(compute_);
    ReleaseObject(pass_vs_);
    ReleaseObject(quad_vs_);
    ReleaseObject(layout_input_);
    ReleaseObject(point_);
    ReleaseObject(linear_);
}

bool CRenderObject_Direct3D11::ResizeBackBuffer(int32_t width, int32_t height) {
    gpu::ID3D11RenderTargetView* none = nullptr;
    context_->OMSetRenderTargets(1, &none, nullptr);
    ReleaseObject(back_view_);
    int flag = 0;
    if (gpu::FAILED(SafeResizeBuffers(swap_chain_, static_cast<gpu::UINT>(width), static_cast<gpu::UINT>(height), &flag)) ||
        flag)
        return false;
    gpu::ID3D11Texture2D* back = nullptr;
    if (gpu::FAILED(swap_chain_->GetBuffer(0, gpu::IID_ID3D11Texture2D, reinterpret_cast<void**>(&back))) || !back)
        return false;
    const gpu::HRESULT rtv = device_->CreateRenderTargetView(back, nullptr, &back_view_);
    back->Release();
    if (gpu::FAILED(rtv)) return false;
    const float canvas[4] = {static_cast<float>(width), static_cast<float>(height), 0, 0};
    SafeUpdateSubresource(context_, canvas_, canvas, &flag);
    if (flag) return false;
    back_width_ = width;
    back_height_ = height;
    occluded_ = false;
    return true;
}

bool CRenderObject_Direct3D11::PresentBackBuffer() {
    int flag = 0;
    const gpu::HRESULT hr = SafePresent(swap_chain_, 0, 0, &flag);
    if (flag || gpu::FAILED(hr)) return false;
    if (hr == gpu::DXGI_STATUS_OCCLUDED) occluded_ = true;
    return true;
}

void CRenderObject_Direct3D11::ClearBackBuffer() {
    const float rgba[4] = {static_cast<float>(background_ & 0xFF) / 255.0f,
                           static_cast<float>((background_ >> 8) & 0xFF) / 255.0f,
                           static_cast<float>((background_ >> 16) & 0xFF) / 255.0f, 1.0f};
    context_->ClearRenderTargetView(back_view_, rgba);
}

void CRenderObject_Direct3D11::ReleaseDevice() {
    monitor_ = nullptr;
    ReleaseObject(canvas_);
    ReleaseShaders();
    ReleaseObject(blend_);
    ReleaseObject(rasterizer_);
    ReleaseObject(back_view_);
    ReleaseObject(context_);
    ReleaseObject(swap_chain_);
    ReleaseObject(device_);
    back_width_ = back_height_ = 0;
}

void CRenderObject_Direct3D11::ReleaseDeviceResources() {
    if (cursor_) ReleaseCursorResources(cursor_.get());
    ReleaseObjects(0);
    ReleaseFrameResources();
    ReleaseDevice();
}

void CRenderObject_Direct3D11::ReleaseDeviceObjects() {
    ReleaseFrameResources();
    tracker_.ResetUpdateRegion();
}

void CRenderObject_Direct3D11::ReleaseOverlayResources(OverlayRecord* record) {
    if (record) record->device.reset();
}

void CRenderObject_Direct3D11::ReleaseCursorResources(CursorRecord* record) {
    if (record) record->device.reset();
}

int32_t CRenderObject_Direct3D11::SetTargetRect(const OrreryRect* rect) {
    if (rect) target_ = *rect;
    if (target_.width != 0 && target_.height != 0 && CheckDevice() == presenterdevice::failed) return 0;
    return 1;
}

// ---- textures and quads ------------------------------------------------------------

bool CRenderObject_Direct3D11::MakeTexture(Texture* t, uint32_t w, uint32_t h, gpu::DXGI_FORMAT format, bool dynamic,
                                           const void* initial, uint32_t pitch, bool render_target, bool mipmapped) {
    gpu::D3D11_TEXTURE2D_DESC d;
    d.Width = w;
    d.Height = h;
    d.Format = format;
    d.BindFlags = gpu::D3D11_BIND_SHADER_RESOURCE | (render_target ? gpu::D3D11_BIND_RENDER_TARGET : 0u);
    if (dynamic) {
        d.Usage = gpu::D3D11_USAGE_DYNAMIC;
        d.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_WRITE;
    }
    if (mipmapped) {
        d.MipLevels = 0;
        d.MiscFlags = gpu::D3D11_RESOURCE_MISC_GENERATE_MIPS;
    }
    const gpu::D3D11_SUBRESOURCE_DATA init{initial, pitch, 0};
    if (gpu::FAILED(device_->CreateTexture2D(&d, initial ? &init : nullptr, &t->texture))) return false;
    if (gpu::FAILED(device_->CreateShaderResourceView(t->texture, nullptr, &t->view))) return false;
    if (render_target && gpu::FAILED(device_->CreateRenderTargetView(t->texture, nullptr, &t->target))) return false;
    return true;
}

void CRenderObject_Direct3D11::ReleaseTexture(Texture* t) {
    ReleaseObject(t->target);
    ReleaseObject(t->view);
    ReleaseObject(t->texture);
}

bool CRenderObject_Direct3D11::MakeQuad(Quad* q, const OrreryRect& destination, const float uv[4][2], uint8_t alpha) {
    Vertex v[4];
    FillVertices(v, uv, alpha);
    gpu::D3D11_BUFFER_DESC vb;
    vb.ByteWidth = 160;
    vb.BindFlags = gpu::D3D11_BIND_VERTEX_BUFFER;
    const gpu::D3D11_SUBRESOURCE_DATA vinit{v, 0, 0};
    if (gpu::FAILED(device_->CreateBuffer(&vb, &vinit, &q->vertices))) return false;
    const float placement[4] = {static_cast<float>(destination.x), static_cast<float>(destination.y),
                                static_cast<float>(destination.width), static_cast<float>(destination.height)};
    gpu::D3D11_BUFFER_DESC cb;
    cb.ByteWidth = 16;
    cb.BindFlags = gpu::D3D11_BIND_CONSTANT_BUFFER;
    const gpu::D3D11_SUBRESOURCE_DATA cinit{placement, 0, 0};
    if (gpu::FAILED(device_->CreateBuffer(&cb, &cinit, &q->placement))) return false;
    std::memcpy(q->uv, uv, sizeof(q->uv));
    q->destination = destination;
    q->alpha = alpha;
    return true;
}

bool CRenderObject_Direct3D11::UpdateQuad(Quad* q, const OrreryRect& destination, const float uv[4][2], uint8_t alpha) {
    bool moved = alpha != q->alpha;
    for (int i = 0; i < 4 && !moved; ++i)
        moved = std::fabs(uv[i][0] - q->uv[i][0]) >= 0.01f || std::fabs(uv[i][1] - q->uv[i][1]) >= 0.01f;
    int flag = 0;
    if (moved) {
        Vertex v[4];
        FillVertices(v, uv, alpha);
        SafeUpdateSubresource(context_, q->vertices, v, &flag);
        std::memcpy(q->uv, uv, sizeof(q->uv));
        q->alpha = alpha;
    }
    if (!destination.Equals(q->destination)) {
        const float placement[4] = {static_cast<float>(destination.x), static_cast<float>(destination.y),
                                    static_cast<float>(destination.width), static_cast<float>(destination.height)};
        SafeUpdateSubresource(context_, q->placement, placement, &flag);
        q->destination = destination;
    }
    return flag == 0;
}

void CRenderObject_Direct3D11::ReleaseQuad(Quad* q) {
    ReleaseObject(q->placement);
    ReleaseObject(q->vertices);
    *q = Quad{};
}

void CRenderObject_Direct3D11::ReleaseFrameResources() {
    for (Texture& t : planes_) ReleaseTexture(&t);
    ReleaseTexture(&intermediate_);
    ReleaseQuad(&intermediate_quad_);
    ReleaseObject(intermediate_canvas_);
    ReleaseQuad(&main_);
    ReleaseObject(downscale_params_);
    ReleaseLumaDoubling();
    have_main_ = false;
    format_ = -1;
    texture_size_[0] = texture_size_[1] = 0;
}

// ---- preparation -------------------------------------------------------------------

bool CRenderObject_Direct3D11::PrepareFrameTextures(const RenderFrameDesc& frame, bool* fullUpload) {
    *fullUpload = false;
    OrreryRect aligned;
    int32_t size[2];
    GetAlignedFrameRect(static_cast<int32_t>(frame.format), frame.valid, &aligned, size);
    const int32_t format = static_cast<int32_t>(frame.format);
    if (planes_[0].texture && format != format_) {
        for (Texture& t : planes_) ReleaseTexture(&t);
        ReleaseLumaDoubling();
    } else if (planes_[0].texture &&
               (frame.valid.width != aligned_.width || frame.valid.height != aligned_.height)) {
        *fullUpload = true;
    }
    if (planes_[0].texture && (size[0] != texture_size_[0] || size[1] != texture_size_[1]))
        for (Texture& t : planes_) ReleaseTexture(&t);
    if (!planes_[0].texture) {
        const auto w = static_cast<uint32_t>(size[0]), h = static_cast<uint32_t>(size[1]);
        bool ok;
        switch (format) {
            case presfmt::rgb32:
            case presfmt::rgb24:
                ok = MakeTexture(&planes_[0], w, h, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, true, nullptr, 0, false, false);
                break;
            case presfmt::i420:
            case presfmt::yv12:
                ok = MakeTexture(&planes_[0], w, h, gpu::DXGI_FORMAT_R8_UNORM, true, nullptr, 0, false, false) &&
                     MakeTexture(&planes_[1], w / 2, h / 2, gpu::DXGI_FORMAT_R8_UNORM, true, nullptr, 0, false, false) &&
                     MakeTexture(&planes_[2], w / 2, h / 2, gpu::DXGI_FORMAT_R8_UNORM, true, nullptr, 0, false, false);
                break;
            case presfmt::yuy2:
            case presfmt::uyvy:
                ok = MakeTexture(&planes_[0], w, h, gpu::DXGI_FORMAT_R8G8_UNORM, true, nullptr, 0, false, false) &&
                     MakeTexture(&planes_[1], w / 2, h, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, true, nullptr, 0, false, false);
                break;
            case presfmt::nv12:
                ok = MakeTexture(&planes_[0], w, h, gpu::DXGI_FORMAT_R8_UNORM, true, nullptr, 0, false, false) &&
                     MakeTexture(&planes_[1], w / 2, h / 2, gpu::DXGI_FORMAT_R8G8_UNORM, true, nullptr, 0, false, false);
                break;
            case presfmt::i444:
                ok = true;
                for (Texture& t : planes_)
                    ok = ok && MakeTexture(&t, w, h, gpu::DXGI_FORMAT_R8_UNORM, true, nullptr, 0, false, false);
                break;
            default:
                ok = false;
                break;
        }
        if (!ok) {
            for (Texture& t : planes_) ReleaseTexture(&t);
            return false;
        }
        *fullUpload = true;
    }
    if ((format == presfmt::i420 || format == presfmt::yv12) && options_.luma_doubling == 1 && pass_vs_ &&
        !EnsureLumaDoubling(size[0], size[1]))
        return false;
    const bool wants_intermediate = options_.mipmap == 1 || cursor_ != nullptr || programs_[kCustomDownscale];
    if (wants_intermediate) {
        const bool mipmapped = options_.mipmap == 1;
        if (intermediate_.texture &&
            (size[0] != texture_size_[0] || size[1] != texture_size_[1] || mipmapped != intermediate_mipmapped_)) {
            ReleaseTexture(&intermediate_);
            ReleaseQuad(&intermediate_quad_);
            ReleaseObject(intermediate_canvas_);
        }
        if (!intermediate_.texture) {
            const auto w = static_cast<uint32_t>(size[0]), h = static_cast<uint32_t>(size[1]);
            OrreryRect whole;
            whole.SetFromSize(size[0], size[1]);
            const float canvas[4] = {static_cast<float>(w), static_cast<float>(h), 0, 0};
            gpu::D3D11_BUFFER_DESC cb;
            cb.ByteWidth = 16;
            cb.BindFlags = gpu::D3D11_BIND_CONSTANT_BUFFER;
            const gpu::D3D11_SUBRESOURCE_DATA init{canvas, 0, 0};
            if (!MakeTexture(&intermediate_, w, h, gpu::DXGI_FORMAT_B8G8R8X8_UNORM, false, nullptr, 0, true, mipmapped) ||
                !MakeQuad(&intermediate_quad_, whole, kFullUv, 255) ||
                gpu::FAILED(device_->CreateBuffer(&cb, &init, &intermediate_canvas_))) {
                ReleaseTexture(&intermediate_);
                ReleaseQuad(&intermediate_quad_);
                ReleaseObject(intermediate_canvas_);
                return false;
            }
            intermediate_mipmapped_ = mipmapped;
        }
    } else if (intermediate_.texture) {
        ReleaseTexture(&intermediate_);
        ReleaseQuad(&intermediate_quad_);
        ReleaseObject(intermediate_canvas_);
    }
    format_ = format;
    texture_size_[0] = size[0];
    texture_size_[1] = size[1];
    aligned_ = aligned;
    return true;
}

bool CRenderObject_Direct3D11::UpdateMainQuad(const OrreryRect& target, int32_t rotation) {
    OrreryRect source, destination;
    MapRectForRotation(layout_, rotation, aligned_, target, &source, &destination);
    XFORM t;
    if (rotation == 1)
        BuildRotationXform(3, mirror_vertical_, mirror_horizontal_, &t);
    else if (rotation == 3)
        BuildRotationXform(1, mirror_vertical_, mirror_horizontal_, &t);
    else
        BuildRotationXform(rotation, mirror_horizontal_, mirror_vertical_, &t);
    RECT e;
    OrreryRectToRECT(source, &e);
    const float W = static_cast<float>(texture_size_[0]), H = static_cast<float>(texture_size_[1]);
    const float L = static_cast<float>(e.left) / W, R = static_cast<float>(e.right) / W;
    const float T = static_cast<float>(e.top) / H, B = static_cast<float>(e.bottom) / H;
    const float corners[4][2] = {{L, T}, {R, T}, {L, B}, {R, B}};
    float uv[4][2];
    for (int i = 0; i < 4; ++i) {
        const float u = corners[i][0], v = corners[i][1];
        uv[i][0] = u * t.m11 + v * t.m21 + R * t.dx;
        uv[i][1] = u * t.m12 + v * t.m22 + B * t.dy;
    }
    rotation_ = rotation;
    // The downscale kernel runs along the texture's axes: under a quarter
    // turn those are the destination's other axes.
    const bool quarter = rotation == 1 || rotation == 3;
    const float params[4] = {W, H, std::fabs(static_cast<float>(quarter ? destination.height : destination.width)),
                             std::fabs(static_cast<float>(quarter ? destination.width : destination.height))};
    if (options_.custom_downscale == 1) {
        if (!downscale_params_) {
            gpu::D3D11_BUFFER_DESC cb;
            cb.ByteWidth = 16;
            cb.BindFlags = gpu::D3D11_BIND_CONSTANT_BUFFER;
            const gpu::D3D11_SUBRESOURCE_DATA init{params, 0, 0};
            if (gpu::FAILED(device_->CreateBuffer(&cb, &init, &downscale_params_))) return false;
            std::memcpy(downscale_values_, params, sizeof(params));
        } else if (!std::equal(std::begin(params), std::end(params), downscale_values_)) {
            int flag = 0;
            SafeUpdateSubresource(context_, downscale_params_, params, &flag);
            if (flag) return false;
            std::memcpy(downscale_values_, params, sizeof(params));
        }
    }
    if (!have_main_) {
        if (!MakeQuad(&main_, destination, uv, 255)) {
            ReleaseQuad(&main_);
            return false;
        }
        have_main_ = true;
        return true;
    }
    return UpdateQuad(&main_, destination, uv, 255);
}

bool CRenderObject_Direct3D11::PrepareOverlays(const OrreryRect& target) {
    for (auto& [id, record] : overlays_) {
        OverlayPlacement placement;
        placement.flags = record.desc.flags & 0xF;
        placement.x1 = record.desc.x1, placement.y1 = record.desc.y1;
        placement.x2 = record.desc.x2, placement.y2 = record.desc.y2;
        OrreryRect place;
        PlaceOverlayRect(target, placement, &place);
        if (auto* r = static_cast<D3dPictureRecord*>(record.device.get())) {
            if (!UpdateQuad(&r->quad, place, kFullUv, record.desc.alpha)) return false;
            continue;
        }
        int32_t width = 0, height = 0;
        bool alpha = false;
        std::unique_ptr<uint8_t[]> pixels(ReadOverlayPixels(record.desc.bitmap, &width, &height, &alpha));
        if (!pixels) return false;
        auto made = std::make_unique<D3dPictureRecord>();
        made->width = width;
        made->height = height;
        Texture t;
        const bool ok = MakeTexture(&t, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                    alpha ? gpu::DXGI_FORMAT_B8G8R8A8_UNORM : gpu::DXGI_FORMAT_B8G8R8X8_UNORM, false,
                                    pixels.get(), static_cast<uint32_t>(width) * 4, false, false);
        made->texture = t.texture;
        made->view = t.view;
        if (!ok || !MakeQuad(&made->quad, place, kFullUv, record.desc.alpha)) return false;
        record.device = std::move(made);
    }
    return true;
}

bool CRenderObject_Direct3D11::PrepareCursor(const int32_t* cursorSpace) {
    if (!cursor_ || !cursorSpace) return true;
    const int32_t picture[2] = {last_frame_.valid.width, last_frame_.valid.height};
    OrreryRect scaled;
    ScaleRect(cursorSpace, cursor_->position, picture, &scaled);
    // Placed on the intermediate target, where the picture starts at the
    // aligned origin.
    scaled.x += aligned_.x;
    scaled.y += aligned_.y;
    if (auto* r = static_cast<D3dPictureRecord*>(cursor_->device.get())) return UpdateQuad(&r->quad, scaled, kFullUv, 255);
    std::unique_ptr<uint32_t[]> pixels = PresenterCursorPixels(cursor_->shape);
    if (!pixels) return false;
    auto made = std::make_unique<D3dPictureRecord>();
    made->width = cursor_->shape.width;
    made->height = cursor_->shape.height;
    Texture t;
    const bool ok = MakeTexture(&t, static_cast<uint32_t>(made->width), static_cast<uint32_t>(made->height),
                                gpu::DXGI_FORMAT_B8G8R8A8_UNORM, false, pixels.get(),
                                static_cast<uint32_t>(made->width) * 4, false, false);
    made->texture = t.texture;
    made->view = t.view;
    if (!ok || !MakeQuad(&made->quad, scaled, kFullUv, 255)) return false;
    cursor_->device = std::move(made);
    return true;
}

// ---- upload and passes -------------------------------------------------------------

bool CRenderObject_Direct3D11::UploadFrame(const RenderFrameDesc& frame) {
    const int32_t format = static_cast<int32_t>(frame.format);
    OrreryRect origin = frame.valid, destination;
    destination.Set(aligned_.x, aligned_.y, frame.valid.width, frame.valid.height);
    int32_t size[2] = {frame.valid.width, frame.valid.height};
    AlignRectsForChroma(format, format, &origin, &destination, size);
    gpu::D3D11_MAPPED_SUBRESOURCE m[3];
    int mapped = 0;
    const int planes = format == presfmt::yuy2 || format == presfmt::uyvy || format == presfmt::nv12 ? 2
                       : format == presfmt::rgb32 || format == presfmt::rgb24                         ? 1
                                                                                                      : 3;
    bool ok = true;
    for (; mapped < planes && ok; ++mapped)
        ok = gpu::SUCCEEDED(context_->Map(planes_[mapped].texture, 0, gpu::D3D11_MAP_WRITE_DISCARD, 0, &m[mapped]));
    if (ok) {
        int32_t status = 0;
        auto at = [&](int i) { return static_cast<uint8_t*>(m[i].pData); };
        auto pitch = [&](int i) { return static_cast<int32_t>(m[i].RowPitch); };
        switch (format) {
            case presfmt::rgb32:
            case presfmt::rgb24:
                ConvertFrameToRGB32(converter_, frame, origin, size, at(0), pitch(0), &status);
                break;
            case presfmt::i420:
            case presfmt::yv12:
                ConvertFrameToPlanar420(frame, origin, size, at(0), at(1), at(2), pitch(0), pitch(1), pitch(2), &status);
                doubling_stale_ = true;
                break;
            case presfmt::nv12:
                status = pitch(0) == pitch(1) ? 0 : 1;
                if (status == 0) ConvertFrameToNV12(frame, origin, size, at(0), at(1), pitch(0), &status);
                break;
            case presfmt::yuy2:
            case presfmt::uyvy: {
                auto write = format == presfmt::yuy2 ? &ConvertFrameToYUY2 : &ConvertFrameToUYVY;
                write(converter_, frame, origin, size, at(0), pitch(0), &status);
                if (status == 0) write(converter_, frame, origin, size, at(1), pitch(1), &status);
                break;
            }
            case presfmt::i444: {
                FramePlanes p;
                status = LocateFrameRect(frame, origin.x, origin.y, &p) ? 0 : 1;
                for (int i = 0; i < 3 && status == 0; ++i)
                    for (int32_t r = 0; r < size[1]; ++r)
                        std::memcpy(at(i) + int64_t{r} * pitch(i), p.plane[i] + int64_t{r} * p.pitch[i],
                                    static_cast<size_t>(size[0]));
                break;
            }
            default:
                status = 1;
                break;
        }
        ok = status == 0;
    }
    for (int i = 0; i < mapped; ++i) context_->Unmap(planes_[i].texture, 0);
    color_range_ = frame.color_range;
    return ok;
}

void CRenderObject_Direct3D11::SetTarget(gpu::ID3D11RenderTargetView* target, float width, float height) {
    context_->OMSetRenderTargets(1, &target, nullptr);
    const gpu::D3D11_VIEWPORT vp{0, 0, width, height, 0, 1};
    context_->RSSetViewports(1, &vp);
}

bool CRenderObject_Direct3D11::DrawQuad(const Quad& q, gpu::ID3D11Buffer* canvas, gpu::ID3D11PixelShader* program,
                                        gpu::ID3D11ShaderResourceView* const* views, uint32_t view_count, bool blend) {
    if (!program) return false;
    gpu::ID3D11Buffer* vb = q.vertices;
    const gpu::UINT stride = kVertexStride, offset = 0;
    context_->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    gpu::ID3D11Buffer* constants[2] = {canvas, q.placement};
    context_->VSSetConstantBuffers(0, 2, constants);
    int flag = 0;
    SafePSSetShaderResources(context_, view_count, views, &flag);
    gpu::ID3D11SamplerState* sampler = linear_;
    context_->PSSetSamplers(0, 1, &sampler);
    context_->PSSetShader(program, nullptr, 0);
    context_->OMSetBlendState(blend ? blend_ : nullptr, nullptr, 0xFFFFFFFF);
    context_->Draw(4, 0);
    gpu::ID3D11ShaderResourceView* nulls[3] = {nullptr, nullptr, nullptr};
    SafePSSetShaderResources(context_, view_count, nulls, &flag);
    return flag == 0;
}

bool CRenderObject_Direct3D11::DrawPasses(int32_t mode) {
    const float bw = static_cast<float>(back_width_), bh = static_cast<float>(back_height_);
    bool ok = true;
    if (mode == 0) {
        const int range = color_range_ == 1 ? kLimitedTwin : 0;
        gpu::ID3D11PixelShader* program = nullptr;
        uint32_t count = 3;
        switch (format_) {
            case presfmt::rgb32:
            case presfmt::rgb24: program = programs_[kRgb], count = 1; break;
            case presfmt::i420:
            case presfmt::i444: program = programs_[kPlanarFull + range]; break;
            case presfmt::yv12: program = programs_[kPlanarFull + range]; break;
            case presfmt::nv12: program = programs_[kNv12Full + range], count = 2; break;
            case presfmt::yuy2: program = programs_[kYuy2Full + range], count = 2; break;
            case presfmt::uyvy: program = programs_[kUyvyFull + range], count = 2; break;
            default: return false;
        }
        gpu::ID3D11ShaderResourceView* views[3] = {planes_[0].view, planes_[1].view, planes_[2].view};
        doubling_used_ = (format_ == presfmt::i420 || format_ == presfmt::yv12) && WantsLumaDoubling();
        if (doubling_used_) {
            pass_timer_.MarkPassMeasured();
            if (doubling_stale_) RunLumaDoubling();
            views[0] = doubling_[compute_ ? 0 : 2].view;
        }
        if (intermediate_.texture) {
            SetTarget(intermediate_.target, static_cast<float>(texture_size_[0]), static_cast<float>(texture_size_[1]));
            ok = DrawQuad(intermediate_quad_, intermediate_canvas_, program, views, count, false);
            if (ok && cursor_ && cursor_->device) {
                auto* r = static_cast<D3dPictureRecord*>(cursor_->device.get());
                ok = DrawQuad(r->quad, intermediate_canvas_, programs_[kRgb], &r->view, 1, true);
            }
            if (ok && intermediate_mipmapped_) context_->GenerateMips(intermediate_.view);
            SetTarget(back_view_, bw, bh);
            // Ratio of texture to destination along the texture's axes.
            const float r = std::min(downscale_values_[2] > 0 ? downscale_values_[0] / downscale_values_[2] : 0.0f,
                                     downscale_values_[3] > 0 ? downscale_values_[1] / downscale_values_[3] : 0.0f);
            custom_used_ = programs_[kCustomDownscale] && downscale_params_ && high_quality_ == 1 &&
                           pass_timer_.IsPathAllowed() && r > 1.0f && r < 4.0f;
            if (custom_used_) {
                pass_timer_.MarkPassMeasured();
                context_->PSSetConstantBuffers(0, 1, &downscale_params_);
                gpu::ID3D11SamplerState* sampler = point_;
                context_->PSSetSamplers(kDownscaleSamplerSlot, 1, &sampler);
                ok = ok && DrawQuad(main_, canvas_, programs_[kCustomDownscale], &intermediate_.view, 1, false);
            } else {
                ok = ok && DrawQuad(main_, canvas_, programs_[kRgb], &intermediate_.view, 1, false);
            }
        } else {
            custom_used_ = false;
            SetTarget(back_view_, bw, bh);
            ok = DrawQuad(main_, canvas_, program, views, count, false);
        }
    } else {
        SetTarget(back_view_, bw, bh);
    }
    for (auto& [id, record] : overlays_) {
        if (!ok) break;
        if ((record.desc.flags & kOverlayHidden) || !record.device) continue;
        auto* r = static_cast<D3dPictureRecord*>(record.device.get());
        ok = DrawQuad(r->quad, canvas_, programs_[kRgb], &r->view, 1, true);
    }
    gpu::ID3D11RenderTargetView* none = nullptr;
    context_->OMSetRenderTargets(1, &none, nullptr);
    return ok;
}

// ---- luma doubling -----------------------------------------------------------------

void CRenderObject_Direct3D11::ReleaseLumaDoubling() {
    for (Texture& t : doubling_) ReleaseTexture(&t);
    ReleaseObject(doubled_uav_);
    ReleaseObject(pass_quad_);
    for (auto*& b : doubling_constants_) ReleaseObject(b);
    doubling_size_[0] = doubling_size_[1] = 0;
    doubling_stale_ = true;
}

bool CRenderObject_Direct3D11::EnsureLumaDoubling(int32_t width, int32_t height) {
    if (pass_quad_ && doubling_size_[0] == width && doubling_size_[1] == height) return true;
    ReleaseLumaDoubling();
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    Vertex quad[4];
    FillVertices(quad, kFullUv, 255);
    gpu::D3D11_BUFFER_DESC vb;
    vb.ByteWidth = sizeof(quad);
    vb.BindFlags = gpu::D3D11_BIND_VERTEX_BUFFER;
    const gpu::D3D11_SUBRESOURCE_DATA vinit{quad, 0, 0};
    bool ok = gpu::SUCCEEDED(device_->CreateBuffer(&vb, &vinit, &pass_quad_));
    const float a[4] = {w, h, 1 / w, 1 / h};
    const float b[4] = {1 / w, 1 / h, 2 / w, 2 / h};
    const float c[8] = {0.25f / w, 0.25f / h, 0.75f / w, 0.75f / h, 1.25f / w, 1.25f / h, 1.75f / w, 1.75f / h};
    const float* values[3] = {a, b, c};
    const gpu::UINT bytes[3] = {16, 16, 32};
    for (int i = 0; i < 3 && ok; ++i) {
        gpu::D3D11_BUFFER_DESC cb;
        cb.ByteWidth = bytes[i];
        cb.BindFlags = gpu::D3D11_BIND_CONSTANT_BUFFER;
        const gpu::D3D11_SUBRESOURCE_DATA init{values[i], 0, 0};
        ok = gpu::SUCCEEDED(device_->CreateBuffer(&cb, &init, &doubling_constants_[i]));
    }
    const auto uw = static_cast<uint32_t>(width), uh = static_cast<uint32_t>(height);
    if (ok && compute_) {
        gpu::D3D11_TEXTURE2D_DESC d;
        d.Width = 2 * uw;
        d.Height = 2 * uh;
        d.Format = gpu::DXGI_FORMAT_R8_UNORM;
        d.BindFlags = gpu::D3D11_BIND_SHADER_RESOURCE | gpu::D3D11_BIND_UNORDERED_ACCESS;
        ok = gpu::SUCCEEDED(device_->CreateTexture2D(&d, nullptr, &doubling_[0].texture)) &&
             gpu::SUCCEEDED(device_->CreateShaderResourceView(doubling_[0].texture, nullptr, &doubling_[0].view)) &&
             gpu::SUCCEEDED(device_->CreateUnorderedAccessView(doubling_[0].texture, nullptr, &doubled_uav_));
    } else if (ok) {
        ok = MakeTexture(&doubling_[0], uw, uh, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, false, nullptr, 0, true, false) &&
             MakeTexture(&doubling_[1], uw, uh, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, false, nullptr, 0, true, false) &&
             MakeTexture(&doubling_[2], 2 * uw, 2 * uh, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, false, nullptr, 0, true, false);
    }
    if (!ok) {
        ReleaseLumaDoubling();
        return false;
    }
    doubling_size_[0] = width;
    doubling_size_[1] = height;
    doubling_stale_ = true;
    return true;
}

bool CRenderObject_Direct3D11::WantsLumaDoubling() const {
    if (!pass_quad_ || !last_frame_.luma_doubling || !pass_timer_.IsPathAllowed()) return false;
    const int64_t destination = std::llabs(int64_t{main_.destination.width} * main_.destination.height);
    const int64_t texture = int64_t{texture_size_[0]} * texture_size_[1];
    return destination > texture && texture <= kLargestDoubledArea;
}

void CRenderObject_Direct3D11::RunLumaDoubling() {
    const int32_t w = doubling_size_[0], h = doubling_size_[1];
    if (compute_) {
        const int32_t size[4] = {w - 1, h - 1, 0, 0};
        context_->UpdateSubresource(doubling_constants_[0], 0, nullptr, size, 0, 0);
        context_->CSSetShaderResources(0, 1, &planes_[0].view);
        context_->CSSetUnorderedAccessViews(0, 1, &doubled_uav_, nullptr);
        context_->CSSetConstantBuffers(0, 1, &doubling_constants_[0]);
        context_->CSSetShader(compute_, nullptr, 0);
        context_->Dispatch(static_cast<uint32_t>(w + 15) / 16, static_cast<uint32_t>(h + 15) / 16, 1);
        gpu::ID3D11ShaderResourceView* no_views[1] = {};
        gpu::ID3D11UnorderedAccessView* no_uavs[1] = {};
        context_->CSSetShaderResources(0, 1, no_views);
        context_->CSSetUnorderedAccessViews(0, 1, no_uavs, nullptr);
        // Buffer A holds the pixel passes' constants again.
        const float a[4] = {static_cast<float>(w), static_cast<float>(h), 1.0f / static_cast<float>(w),
                            1.0f / static_cast<float>(h)};
        context_->UpdateSubresource(doubling_constants_[0], 0, nullptr, a, 0, 0);
    } else {
        const uint32_t stride = kVertexStride, offset = 0;
        context_->IASetVertexBuffers(0, 1, &pass_quad_, &stride, &offset);
        context_->VSSetShader(pass_vs_, nullptr, 0);
        struct Pass {
            int target, constants, program;
            float scale;
            gpu::ID3D11ShaderResourceView* inputs[2];
            uint32_t input_count;
        };
        const Pass passes[3] = {{0, 0, kLumaPass1, 1, {planes_[0].view, nullptr}, 1},
                                {1, 1, kLumaPass2, 1, {planes_[0].view, doubling_[0].view}, 2},
                                {2, 2, kLumaPass3, 2, {doubling_[1].view, nullptr}, 1}};
        gpu::ID3D11SamplerState* point = point_;
        for (const Pass& p : passes) {
            SetTarget(doubling_[p.target].target, static_cast<float>(w) * p.scale, static_cast<float>(h) * p.scale);
            context_->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
            context_->PSSetSamplers(8, 1, &point);
            context_->PSSetConstantBuffers(0, 1, &doubling_constants_[p.constants]);
            context_->PSSetShader(programs_[p.program], nullptr, 0);
            context_->PSSetShaderResources(0, p.input_count, p.inputs);
            context_->Draw(4, 0);
            gpu::ID3D11ShaderResourceView* none[2] = {};
            context_->PSSetShaderResources(0, 2, none);
        }
        gpu::ID3D11RenderTargetView* no_target = nullptr;
        context_->OMSetRenderTargets(1, &no_target, nullptr);
        context_->VSSetShader(quad_vs_, nullptr, 0);
    }
    doubling_stale_ = false;
    ++doublings_;
}

// ---- draw --------------------------------------------------------------------------

int32_t CRenderObject_Direct3D11::Draw(const RenderFrameDesc* frame, const OrreryRect* dirty, uint32_t count,
                                       const int32_t* cursorSpace) {
    if (!frame) return 1;
    last_frame_ = *frame;
    OrreryRect client;
    client.SetFromSize(frame->valid.width, frame->valid.height);
    tracker_.SetClientRect(client);
    tracker_.AddUpdateRects(dirty, count);
    if (target_.width == 0 || target_.height == 0) return 1;
    // A picture of an unlisted format, empty or lying outside its buffer
    // cannot be drawn.
    if (!frame->data || FrameByteSize(frame->format, frame->width, frame->height) == 0 || frame->valid.width <= 0 ||
        frame->valid.height <= 0 || !ValidRectInside(frame->valid, frame->width, frame->height))
        return 0;
    pass_timer_.BeginPass();
    const int32_t state = CheckDevice();
    if (state == presenterdevice::skip) return 1;
    if (state == presenterdevice::failed) return 0;
    OrreryRect space;
    space.SetFromSize(target_.width, target_.height);
    const int32_t rotation = frame->rotation >= 1 && frame->rotation <= 3 ? frame->rotation : 0;
    // The cursor is placed after the frame textures: it sits on the
    // intermediate target at the picture's aligned origin, which they fix.
    bool fullUpload = false;
    if (!PrepareOverlays(space) || !PrepareFrameTextures(*frame, &fullUpload) || !PrepareCursor(cursorSpace) ||
        !UpdateMainQuad(space, rotation))
        return 0;
    uint32_t n = 0;
    tracker_.GetUpdateRects(&n, nullptr);
    if ((fullUpload || n > 0) && !UploadFrame(*frame)) return 0;
    tracker_.ResetUpdateRegion();
    ClearBackBuffer();
    if (!DrawPasses(0) || !PresentBackBuffer()) return 0;
    pass_timer_.EndPass();
    return 1;
}

int32_t CRenderObject_Direct3D11::Redraw() {
    if (target_.width == 0 || target_.height == 0) return 1;
    const int32_t state = CheckDevice();
    if (state == presenterdevice::skip) return 1;
    if (state == presenterdevice::failed) return 0;
    OrreryRect space;
    space.SetFromSize(target_.width, target_.height);
    if (!PrepareOverlays(space)) return 0;
    ClearBackBuffer();
    return DrawPasses(1) && PresentBackBuffer() ? 1 : 0;
}

CRenderObject* MakeD3d11Presenter(win::hwnd window, IFrameConverter* converter, const PresenterOptions& options) {
    auto* p = new (std::nothrow) CRenderObject_Direct3D11(window, converter, options);
    if (p && !p->Validate()) {
        delete p;
        return nullptr;
    }
    return p;
}

}  // namespace Orrery
