/*
 * Draws one target with Direct3D 11: it finds the adapter behind the target's monitor, builds the
 * device, swap chain, shaders and states on it, and makes the picture objects that upload frames.
 * A frame runs BeginDraw, then the pictures, whose quads go through DrawQuad, then Present. Two
 * members steer the flow: `exception_`, set when a guarded call faults, stops further work and
 * releases, and `revalidate_`, once set, makes Present answer `err::nothing` until GetDeviceState,
 * a resize or a re-creation clears it. Once the context counts as failed, the drawing, resizing
 * and re-creating calls return `err::failed`.
 */
#include "orrery/orrery/source/windows/draw_d3d11.h"

#include <algorithm>
#include <new>
#include <string>

#include "compat/gpu/machine_model.h"
#include "compat/gpu/program.h"
#include "compat/text/utf16.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/window_pos.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/settings.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/windows/d3d11_constant_records.h"
#include "orrery/orrery/source/windows/d3d11_programs.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"
#include "orrery/orrery/source/windows/d3d11_shaders.h"
#include "orrery/orrery/source/windows/draw_d3d11_accel.h"
#include "orrery/orrery/source/windows/draw_d3d11_dcc.h"
#include "orrery/orrery/source/windows/draw_d3d11_packed.h"
#include "orrery/orrery/source/windows/draw_d3d11_processing.h"
#include "orrery/orrery/source/windows/draw_d3d11_yuv.h"

namespace Orrery {
namespace {

namespace win = compat::win;

// Bytes per quad vertex, which must match the input layout in CreateShaderSet: position and colour
// of four floats each, then a texture coordinate of two, so 16 + 16 + 8 = 40.
constexpr gpu::UINT kVertexStride = 40;

// For references a function holds itself, and for the composition target. Unlike
// ReleaseDeviceObject it does not look at `exception_`, and it nulls the pointer, so a second call
// does nothing.
template <class T>
void ReleaseLocal(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

bool IsBasicRender(const gpu::DXGI_ADAPTER_DESC& d) {
    return d.VendorId == gpu::kBasicRenderVendor && d.DeviceId == gpu::kBasicRenderDevice;
}

// The settings' switch: 1 "enable", 2 "disable", else not set.
int32_t SettingSwitch(int32_t SettingsRecord::*field) {
    // Without a settings object the switch reads 0, "not set", and DecideFeatures goes on to its
    // own rules.
    CSettings* settings = COrreryRuntime::Instance().Settings();
    return settings ? settings->Record().*field : 0;
}

// Windows 8 is version 6.2, so 6.1 answers false while 6.2 and 10.0 answer true.
bool IsWindows8OrLater() {
    const gpu::machine_model m = gpu::get_machine_model();
    return m.os_major > 6 || (m.os_major == 6 && m.os_minor >= 2);
}

// The adapter's description as narrow text (the ANSI code page is UTF-8 here).
std::string Narrow(const char16_t (&text)[128]) {
    // The description is a fixed array, so its length is measured with the array's 128 units as
    // the bound.
    return compat::utf16_to_utf8(std::u16string_view(text, compat::utf16_length(text, 128)));
}

}  // namespace

CDrawCtx_D3d11::CDrawCtx_D3d11() = default;

// The device objects go first because the modules that made them are held by the bindings dropped
// afterwards.
CDrawCtx_D3d11::~CDrawCtx_D3d11() {
    ReleaseDeviceObjects();
    d3d11_binding_.Drop();
    dxgi_binding_.Drop();
    dcomp_binding_.Drop();
}

ErrorCode CDrawCtx_D3d11::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IDrawContext) return Answer(static_cast<IDrawContext*>(this), out);
    if (iid == IID_IDrawContextD3d11) return Answer(static_cast<IDrawContextD3d11*>(this), out);
    if (iid == IID_IDrawContextAccel) return Answer(static_cast<IDrawContextAccel*>(this), out);
    if (iid == IID_IDrawContext_AlphaMaskSupport) return Answer(static_cast<IDrawContext_AlphaMaskSupport*>(this), out);
    // The interfaces each derive from IKplUnknown, so a direct cast would be ambiguous. Going
    // through CKplUnknown picks one base and gives the object a single identity pointer.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    *out = nullptr;
    return err::no_interface;
}

bool CDrawCtx_D3d11::Init(win::hwnd window, const OrreryRect* rect, bool wait_for_vblank, int32_t flip_type) {
    // The dxgi and d3d11 (and for composition dcomp) bindings: the software
    // device's modules. A module the scripted machine has lost since it was
    // first loaded counts as missing too.
    const gpu::machine_model m = gpu::get_machine_model();
    // The dcomp module matters to flip type 2 alone, so the other types still start on a machine
    // without it.
    if (m.d3d11_absent || m.dxgi_absent || (flip_type == 2 && m.dcomp_absent) || !rect) return false;
    // A binding acquired before a later one fails is not dropped here; the destructor drops all
    // three.
    if (!dxgi_binding_.Acquire() || !d3d11_binding_.Acquire()) return false;
    if (flip_type == 2 && !dcomp_binding_.Acquire()) return false;
    create_device_ = d3d11_binding_.D3D11CreateDevice();
    create_factory_ = dxgi_binding_.CreateDXGIFactory();
    if (flip_type == 2) create_composition_ = dcomp_binding_.DCompositionCreateDevice();
    if (!create_device_ || !create_factory_ || (flip_type == 2 && !create_composition_)) return false;
    // These members must be set before CreateDeviceObjects, which reads the window, the rectangle
    // and the flip type.
    window_ = window;
    rect_ = *rect;
    wait_for_vblank_ = wait_for_vblank;
    flip_type_ = flip_type;
    return CreateDeviceObjects();
}

// Finds the monitor from the rectangle moved from client to screen coordinates. With the client
// area's origin at (100, 100), a rectangle at (10, 20) of 640 x 480 becomes (110, 120) to (750,
// 600). With the fallback a target outside the desktop gets the primary monitor; without it the
// result is null, which callers read as "not on a monitor".
win::hmonitor CDrawCtx_D3d11::TargetMonitor(bool fallback_to_primary) const {
    win::point origin{rect_.x, rect_.y};
    win::client_to_screen(window_, origin);
    // The additions saturate, so an extreme position or size cannot wrap round to the other side
    // of the desktop.
    const win::rect screen{origin.x, origin.y, win::saturating_add(origin.x, rect_.width),
                           win::saturating_add(origin.y, rect_.height)};
    return win::monitor_from_rect(screen, fallback_to_primary ? win::MONITOR_DEFAULTTOPRIMARY : win::MONITOR_DEFAULTTONULL);
}

// Builds everything that depends on the device. Each failing step breaks out of the single-pass
// loop, so the two local references are released on every path. Members already made stay in place
// after a failure, for ReleaseDeviceObjects in the destructor.
bool CDrawCtx_D3d11::CreateDeviceObjects() {
    // CreateShaderSet fetches its code by program name, so the names have to be registered first.
    if (!RegisterD3d11Programs()) return false;
    gpu::IDXGIFactory* factory = nullptr;
    gpu::IDXGIAdapter* adapter = nullptr;
    bool ok = false;
    do {
        if (gpu::FAILED(create_factory_(gpu::IID_IDXGIFactory, reinterpret_cast<void**>(&factory))) || !factory) break;
        // Falls back to the primary monitor so that a window outside the desktop can still be
        // matched to an adapter.
        const win::hmonitor monitor = TargetMonitor(true);
        // The first adapter with an output on the target's monitor.
        for (gpu::UINT a = 0; !adapter; ++a) {
            gpu::IDXGIAdapter* candidate = nullptr;
            if (factory->EnumAdapters(a, &candidate) == gpu::DXGI_ERROR_NOT_FOUND || !candidate) break;
            // Walks the candidate's outputs until one sits on the target's monitor; running out of
            // outputs moves on to the next adapter.
            for (gpu::UINT o = 0;; ++o) {
                gpu::IDXGIOutput* output = nullptr;
                if (gpu::FAILED(candidate->EnumOutputs(o, &output)) || !output) break;
                gpu::DXGI_OUTPUT_DESC od;
                const bool match = gpu::SUCCEEDED(output->GetDesc(&od)) && od.Monitor == monitor;
                output->Release();
                if (match) {
                    // The reference moves to `adapter`. Clearing `candidate` keeps the release
                    // after the loop from dropping the adapter just chosen, and the outer loop
                    // ends because `adapter` is now set.
                    adapter = candidate;
                    candidate = nullptr;
                    break;
                }
            }
            ReleaseLocal(candidate);
        }
        gpu::DXGI_ADAPTER_DESC ad;
        // The basic render adapter is refused here, so the context fails to start instead of
        // running on it. `ad` is filled only when an adapter was found, which is why the later use
        // of it is under the same condition.
        if (adapter && (gpu::FAILED(adapter->GetDesc(&ad)) || IsBasicRender(ad))) break;
        static constexpr gpu::D3D_FEATURE_LEVEL levels[] = {gpu::D3D_FEATURE_LEVEL_11_1, gpu::D3D_FEATURE_LEVEL_11_0,
                                                            gpu::D3D_FEATURE_LEVEL_10_1, gpu::D3D_FEATURE_LEVEL_10_0};
        // Direct3D 11 rejects an explicit adapter combined with any driver type other than
        // UNKNOWN. HARDWARE is for the case without a match, where the system chooses.
        const gpu::D3D_DRIVER_TYPE type = adapter ? gpu::D3D_DRIVER_TYPE_UNKNOWN : gpu::D3D_DRIVER_TYPE_HARDWARE;
        gpu::D3D_FEATURE_LEVEL level{};
        gpu::HRESULT hr = SafeD3D11CreateDevice(create_device_, adapter, type, 0, levels, 4, &device_, &level, &context_,
                                                &exception_);
        // A runtime that does not know feature level 11_1 rejects the whole list with
        // E_INVALIDARG. The second try starts at `levels + 1` and offers the remaining three;
        // after a fault there is no second try.
        if (hr == gpu::E_INVALIDARG && !exception_)
            hr = SafeD3D11CreateDevice(create_device_, adapter, type, 0, levels + 1, 3, &device_, &level, &context_,
                                       &exception_);
        if (gpu::FAILED(hr) || exception_ || !device_ || !context_) break;
        if (adapter) {
            luid_ = ad.AdapterLuid;
            default_adapter_ = false;
        } else {
            // No adapter matched, so the device is asked which one it got. This supplies the LUID
            // and lets the basic render adapter be refused in this case too.
            gpu::IDXGIDevice* dxgi = nullptr;
            gpu::IDXGIAdapter* own = nullptr;
            gpu::DXGI_ADAPTER_DESC od;
            const bool have = gpu::SUCCEEDED(device_->QueryInterface(gpu::IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi))) &&
                              gpu::SUCCEEDED(dxgi->GetAdapter(&own)) && gpu::SUCCEEDED(own->GetDesc(&od));
            ReleaseLocal(own);
            ReleaseLocal(dxgi);
            if (!have || IsBasicRender(od)) break;
            luid_ = od.AdapterLuid;
            // Makes Present and GetDeviceState skip the check of the adapter's monitors: none of
            // the adapters showed the target's monitor at creation, so the check could only ask
            // for another re-creation.
            default_adapter_ = true;
        }
        if (!CreateSwapChain(factory)) break;
        // Keeps DXGI from acting on the window's messages, such as switching to full screen on
        // Alt+Enter.
        factory->MakeWindowAssociation(window_, gpu::DXGI_MWA_NO_WINDOW_CHANGES);
        gpu::ID3D11Texture2D* back = nullptr;
        if (gpu::FAILED(swap_chain_->GetBuffer(0, gpu::IID_ID3D11Texture2D, reinterpret_cast<void**>(&back))) || !back)
            break;
        const gpu::HRESULT rtv = device_->CreateRenderTargetView(back, nullptr, &target_view_);
        // The view holds its own reference to the buffer. An extra one kept here would later make
        // ResizeBuffers fail.
        back->Release();
        if (gpu::FAILED(rtv)) break;
        if (!CreateShaderSet()) break;
        // Layout and topology are bound once per device; DrawQuad relies on them and does not set
        // them again.
        context_->IASetInputLayout(input_layout_);
        context_->IASetPrimitiveTopology(gpu::D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
        context_->VSSetShader(quad_vs_, nullptr, 0);
        // The canvas size goes into a constant buffer for the vertex stage; ResizeTarget rewrites
        // it whenever the size changes.
        const cbCanvasInfo canvas = CanvasInfo(rect_.width, rect_.height);
        gpu::D3D11_BUFFER_DESC cb;
        cb.ByteWidth = sizeof(cbCanvasInfo);
        cb.BindFlags = gpu::D3D11_BIND_CONSTANT_BUFFER;
        const gpu::D3D11_SUBRESOURCE_DATA init{&canvas, 0, 0};
        if (gpu::FAILED(device_->CreateBuffer(&cb, &init, &canvas_constants_))) break;
        gpu::D3D11_RASTERIZER_DESC rs;
        // Without culling, quads that are flipped or rotated still draw, whichever way their
        // vertices wind.
        rs.CullMode = gpu::D3D11_CULL_NONE;
        // With the scissor test on, the rectangle given to SetClipRect bounds what is drawn.
        rs.ScissorEnable = 1;
        if (gpu::FAILED(device_->CreateRasterizerState(&rs, &rasterizer_))) break;
        context_->RSSetState(rasterizer_);
        gpu::D3D11_BLEND_DESC bd;
        // Premultiplied source: colour = source + target x (1 - alpha). A half-opaque 0.5 arrives
        // as 0.25, and over a target of 1.0 gives 0.25 + 0.5 = 0.75. The alpha factors ONE and
        // ZERO store the source's alpha unchanged.
        auto& rt = bd.RenderTarget[0];
        rt.BlendEnable = 1;
        rt.SrcBlend = gpu::D3D11_BLEND_ONE;
        rt.DestBlend = gpu::D3D11_BLEND_INV_SRC_ALPHA;
        rt.SrcBlendAlpha = gpu::D3D11_BLEND_ONE;
        rt.DestBlendAlpha = gpu::D3D11_BLEND_ZERO;
        if (gpu::FAILED(device_->CreateBlendState(&bd, &premultiplied_blend_))) break;
        // Straight alpha differs in one factor, so the same description is reused: the source
        // colour is now multiplied by its alpha, 0.5 x 0.5 + 0.5 = 0.75 for the same pixel.
        rt.SrcBlend = gpu::D3D11_BLEND_SRC_ALPHA;
        if (gpu::FAILED(device_->CreateBlendState(&bd, &straight_blend_))) break;
        // Has to follow device creation, because the adapter's facts are read through `device_`.
        DecideFeatures();
        revalidate_ = 0;
        // The cache works on this device, so ReleaseDeviceObjects resets it before it releases the
        // device.
        shared_cache_ = std::make_unique<CSharedTextureCache>(device_);
        ok = true;
    } while (false);
    ReleaseLocal(adapter);
    ReleaseLocal(factory);
    return ok;
}

// Flip types 0 and 1 present straight to the window, type 2 through DirectComposition; another
// value fails.
bool CDrawCtx_D3d11::CreateSwapChain(gpu::IDXGIFactory* factory) {
    const auto w = static_cast<gpu::UINT>(rect_.width), h = static_cast<gpu::UINT>(rect_.height);
    if (flip_type_ == 0 || flip_type_ == 1) {
        gpu::DXGI_SWAP_CHAIN_DESC d;
        d.BufferDesc.Width = w;
        d.BufferDesc.Height = h;
        d.BufferDesc.Format = gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
        d.BufferUsage = gpu::DXGI_USAGE_RENDER_TARGET_OUTPUT;
        // The flip model needs at least two buffers, while the blit model of type 0 gets by with
        // one.
        d.BufferCount = flip_type_ == 0 ? 1 : 2;
        d.OutputWindow = window_;
        d.Windowed = 1;
        d.SwapEffect = flip_type_ == 0 ? gpu::DXGI_SWAP_EFFECT_DISCARD : gpu::DXGI_SWAP_EFFECT_FLIP_DISCARD;
        gpu::HRESULT hr = SafeCreateSwapChain(factory, device_, &d, &swap_chain_, &exception_);
        // FLIP_DISCARD needs Windows 10, FLIP_SEQUENTIAL only Windows 8, so a refusal is answered
        // with the older effect. A fault is not retried.
        if (gpu::FAILED(hr) && !exception_ && flip_type_ == 1) {
            d.SwapEffect = gpu::DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
            hr = SafeCreateSwapChain(factory, device_, &d, &swap_chain_, &exception_);
        }
        return gpu::SUCCEEDED(hr) && !exception_ && swap_chain_;
    }
    if (flip_type_ != 2) return false;
    gpu::IDXGIFactory2* factory2 = nullptr;
    // Chains for composition can be made only through IDXGIFactory2; a system without it cannot
    // serve flip type 2.
    if (gpu::FAILED(factory->QueryInterface(gpu::IID_IDXGIFactory2, reinterpret_cast<void**>(&factory2)))) return false;
    gpu::DXGI_SWAP_CHAIN_DESC1 d;
    d.Width = w;
    d.Height = h;
    d.Format = gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
    d.BufferUsage = gpu::DXGI_USAGE_RENDER_TARGET_OUTPUT;
    d.BufferCount = 2;
    // Composition chains accept no other scaling mode.
    d.Scaling = gpu::DXGI_SCALING_STRETCH;
    d.SwapEffect = gpu::DXGI_SWAP_EFFECT_FLIP_DISCARD;
    // Lets the desktop behind show through where alpha is below one. BeginDraw clears to alpha 0
    // for this flip type, so areas without a picture stay transparent.
    d.AlphaMode = gpu::DXGI_ALPHA_MODE_PREMULTIPLIED;
    gpu::IDXGISwapChain1* chain = nullptr;
    gpu::HRESULT hr = factory2->CreateSwapChainForComposition(device_, &d, nullptr, &chain);
    if (gpu::FAILED(hr)) {
        d.SwapEffect = gpu::DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
        hr = factory2->CreateSwapChainForComposition(device_, &d, nullptr, &chain);
    }
    // The query added a reference of its own; the caller still releases `factory`.
    factory2->Release();
    if (gpu::FAILED(hr) || !chain) return false;
    // The member takes over the chain's reference, so the chain is released with the other device
    // objects even when the steps below fail.
    swap_chain_ = chain;
    // The window shows the chain through a composition target (kept) whose
    // root visual has the chain as content.
    gpu::IDXGIDevice* dxgi = nullptr;
    gpu::IDCompositionDevice* composition = nullptr;
    gpu::IDCompositionVisual* visual = nullptr;
    // Each step needs the object made by the one before it, and the chain stops at the first
    // failure. Commit comes last because DirectComposition applies the changes only then.
    bool ok = gpu::SUCCEEDED(device_->QueryInterface(gpu::IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi))) &&
              gpu::SUCCEEDED(create_composition_(dxgi, gpu::IID_IDCompositionDevice,
                                                 reinterpret_cast<void**>(&composition))) &&
              gpu::SUCCEEDED(composition->CreateTargetForHwnd(window_, 1, &composition_target_)) &&
              gpu::SUCCEEDED(composition->CreateVisual(&visual)) && gpu::SUCCEEDED(visual->SetContent(swap_chain_)) &&
              gpu::SUCCEEDED(composition_target_->SetRoot(visual)) && gpu::SUCCEEDED(composition->Commit());
    ReleaseLocal(visual);
    ReleaseLocal(composition);
    ReleaseLocal(dxgi);
    return ok;
}

// Creates samplers, input layout and programs. Each step runs only while `ok` holds, so the first
// failure skips the rest and reaches the clean-up at the end.
bool CDrawCtx_D3d11::CreateShaderSet() {
    auto code = [](const char* name, gpu::program_stage stage) { return gpu::program_code(name, stage); };
    const auto quad = code(d3d11_programs::kQuadVertex, gpu::program_stage::vertex);
    const auto full = code(d3d11_programs::kFullScreenVertex, gpu::program_stage::vertex);
    bool ok = true;
    gpu::D3D11_SAMPLER_DESC s;
    s.Filter = gpu::D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    ok = ok && gpu::SUCCEEDED(device_->CreateSamplerState(&s, &linear_sampler_));
    s.Filter = gpu::D3D11_FILTER_MIN_MAG_MIP_POINT;
    ok = ok && gpu::SUCCEEDED(device_->CreateSamplerState(&s, &point_sampler_));
    const gpu::D3D11_INPUT_ELEMENT_DESC layout[] = {
        {"POSITION", 0, gpu::DXGI_FORMAT_R32G32B32A32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT},
        {"COLOR", 0, gpu::DXGI_FORMAT_R32G32B32A32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT},
        {"TEXCOORD", 0, gpu::DXGI_FORMAT_R32G32_FLOAT, 0, gpu::D3D11_APPEND_ALIGNED_ELEMENT}};
    // Direct3D checks the layout against the input signature of the vertex program that will read
    // it, hence the quad program's code. The appended offsets come to 0, 16 and 32.
    ok = ok && gpu::SUCCEEDED(device_->CreateInputLayout(layout, 3, quad.data(), quad.size(), &input_layout_));
    ok = ok && gpu::SUCCEEDED(SafeCreateVertexShader(device_, quad.data(), quad.size(), &quad_vs_, &exception_)) && !exception_;
    ok = ok && gpu::SUCCEEDED(SafeCreateVertexShader(device_, full.data(), full.size(), &full_vs_, &exception_)) && !exception_;
    // Pixel programs 14, then 0..13 must exist; 15..18 and the compute program may be missing.
    const int mandatory[] = {14, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    for (int i : mandatory) {
        if (!ok) break;
        const auto ps = code(d3d11_programs::kPixel[i], gpu::program_stage::pixel);
        ok = gpu::SUCCEEDED(SafeCreatePixelShader(device_, ps.data(), ps.size(), &pixel_shaders_[i], &exception_)) &&
             !exception_;
    }
    // The result code is ignored on purpose: a program that cannot be made leaves its slot empty,
    // and ResolveProcessing tests the slots before choosing work that needs them. A fault still
    // fails the whole set.
    for (int i = 15; ok && i < kPixelShaders; ++i) {
        const auto ps = code(d3d11_programs::kPixel[i], gpu::program_stage::pixel);
        SafeCreatePixelShader(device_, ps.data(), ps.size(), &pixel_shaders_[i], &exception_);
        ok = !exception_;
    }
    if (ok) {
        SafeCreateComputeShader(device_, &compute_shader_, &exception_);
        ok = !exception_;
    }
    // Undoes a partial set. If the cause was a fault, ReleaseDeviceObject leaves the objects
    // alone.
    if (!ok) {
        for (auto*& ps : pixel_shaders_) ReleaseDeviceObject(ps);
        ReleaseDeviceObject(compute_shader_);
        ReleaseDeviceObject(full_vs_);
        ReleaseDeviceObject(quad_vs_);
        ReleaseDeviceObject(input_layout_);
        ReleaseDeviceObject(point_sampler_);
        ReleaseDeviceObject(linear_sampler_);
    }
    return ok;
}

// Reads the description and driver version of the adapter the device really runs on. `year` may be
// null; when it is asked for, an adapter missing from the machine model makes the whole call fail.
bool CDrawCtx_D3d11::ReadAdapterFacts(gpu::DXGI_ADAPTER_DESC* desc, int64_t* version, int* year) {
    gpu::IDXGIDevice* dxgi = nullptr;
    gpu::IDXGIAdapter* adapter = nullptr;
    bool ok = device_ && gpu::SUCCEEDED(device_->QueryInterface(gpu::IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi))) &&
              gpu::SUCCEEDED(dxgi->GetAdapter(&adapter)) && gpu::SUCCEEDED(adapter->GetDesc(desc)) &&
              gpu::SUCCEEDED(adapter->CheckInterfaceSupport(gpu::IID_IDXGIDevice, version));
    gpu::adapter_model model;
    if (ok && year) {
        ok = gpu::find_adapter(desc->AdapterLuid, model);
        *year = model.driver_year;
    }
    ReleaseLocal(adapter);
    ReleaseLocal(dxgi);
    return ok;
}

// Settles which processing kinds are allowed. An explicit setting wins, then Windows 8 or later
// allows, and only on older systems do the adapter and its driver decide.
void CDrawCtx_D3d11::DecideFeatures() {
    const int32_t dcc = SettingSwitch(&SettingsRecord::dc_upsample);
    const int32_t mip = SettingSwitch(&SettingsRecord::mipmap);
    const int32_t custom = SettingSwitch(&SettingsRecord::custom_blt);
    bool read = false, have = false;
    gpu::DXGI_ADAPTER_DESC desc;
    int64_t version = 0;
    // Queries the adapter at most once for the three decisions and remembers a failure as well. It
    // is not called at all when settings or the system version settle everything.
    auto facts = [&] {
        if (!read) {
            have = ReadAdapterFacts(&desc, &version, nullptr);
            read = true;
        }
        return have;
    };
    // The driver version packs four 16-bit parts with the first on top. For 8.15.10.1749, part(0)
    // shifts by 48 and gives 8, and part(3) shifts by 0 and gives 1749.
    auto part = [&](int i) { return static_cast<uint64_t>(version) >> (48 - 16 * i) & 0xFFFF; };
    // `unset` runs only after the facts were read, so it may use `desc` and `version` freely.
    // Facts that cannot be read mean the feature is not allowed.
    auto decide = [&](int32_t setting, auto unset) {
        if (setting == 1) return true;
        if (setting == 2) return false;
        if (IsWindows8OrLater()) return true;
        return facts() && unset();
    };
    dcc_allowed_ = decide(dcc, [&] {
        const std::string name = Narrow(desc.Description);
        const bool intel_hd = name == "Intel(R) HD Graphics 4000" || name == "Intel(R) HD Graphics";
        const bool old_driver = part(0) <= 8 && part(1) <= 15 && part(2) <= 10;
        std::string cpu;
        // The system information object may be absent or have no name; the machine model's
        // processor brand then stands in.
        if (CSystemInfo* info = COrreryRuntime::Instance().SystemInfo()) cpu = info->GetCPUName();
        if (cpu.empty()) cpu = gpu::get_machine_model().cpu_brand;
        const bool slow_cpu = cpu.find("i3-4030U") != std::string::npos || cpu.find("i3-4330") != std::string::npos;
        return !((intel_hd && old_driver) || slow_cpu);
    });
    // One rule for mipmaps and the custom filter: it turns down Intel adapters with driver
    // 8.15.10.1749 exactly and accepts the rest.
    auto intel_1749 = [&] {
        const std::string name = Narrow(desc.Description);
        return !(name.find("Intel(R)") != std::string::npos && part(0) == 8 && part(1) == 15 && part(2) == 10 &&
                 part(3) == 1749);
    };
    mipmap_allowed_ = decide(mip, intel_1749);
    custom_allowed_ = decide(custom, intel_1749);
}

// Reduces a request to what this device can do: first by the permissions from DecideFeatures, then
// by the programs that exist. A combined request keeps the half that is allowed, so
// `mipmap_custom` with only mipmaps permitted becomes `mipmap`.
int32_t CDrawCtx_D3d11::ResolveProcessing(int32_t request) const {
    int32_t p = drawproc::none;
    switch (request) {
        case drawproc::dcc_upsample: p = dcc_allowed_ ? request : drawproc::none; break;
        case drawproc::mipmap: p = mipmap_allowed_ ? request : drawproc::none; break;
        case drawproc::custom_filter: p = custom_allowed_ ? request : drawproc::none; break;
        case drawproc::mipmap_custom:
            p = mipmap_allowed_ && custom_allowed_ ? drawproc::mipmap_custom
                : mipmap_allowed_                  ? drawproc::mipmap
                : custom_allowed_                  ? drawproc::custom_filter
                                                   : drawproc::none;
            break;
        default: break;
    }
    // Upsampling can run through the compute program or through all three pixel passes, so it is
    // dropped only when both ways are missing.
    const bool passes = pixel_shaders_[15] && pixel_shaders_[16] && pixel_shaders_[17];
    if (p == drawproc::dcc_upsample && !compute_shader_ && !passes) p = drawproc::none;
    if (p == drawproc::custom_filter && !pixel_shaders_[18]) p = drawproc::none;
    // Reaching this point as `mipmap_custom` means mipmaps are allowed, so losing the filter
    // program still leaves them.
    if (p == drawproc::mipmap_custom && !pixel_shaders_[18]) p = drawproc::mipmap;
    return p;
}

// After a fault nothing more is released: the objects are given up instead of calling again into a
// device that has just faulted.
void CDrawCtx_D3d11::ReleaseDeviceObject(gpu::IUnknown* object) {
    if (object && !exception_) SafeRelease(object, &exception_);
}

void CDrawCtx_D3d11::ReleaseDeviceObjects() {
    // The composition target is released plainly; everything else is left
    // alone once a guarded call faulted.
    ReleaseLocal(composition_target_);
    ReleaseDeviceObject(canvas_constants_);
    ReleaseDeviceObject(quad_vs_);
    ReleaseDeviceObject(full_vs_);
    ReleaseDeviceObject(input_layout_);
    ReleaseDeviceObject(linear_sampler_);
    ReleaseDeviceObject(point_sampler_);
    for (auto*& ps : pixel_shaders_) ReleaseDeviceObject(ps);
    ReleaseDeviceObject(compute_shader_);
    // Goes before the device it was built on.
    shared_cache_.reset();
    ReleaseDeviceObject(straight_blend_);
    ReleaseDeviceObject(premultiplied_blend_);
    ReleaseDeviceObject(rasterizer_);
    ReleaseDeviceObject(target_view_);
    ReleaseDeviceObject(context_);
    ReleaseDeviceObject(swap_chain_);
    ReleaseDeviceObject(device_);
}

// Stores the rectangle even on a failed context, then resizes the chain to it. A failed resize
// fails the context for good.
ErrorCode CDrawCtx_D3d11::SetRect(const OrreryRect* rect) {
    if (!rect) return err::invalid_argument;
    rect_ = *rect;
    if (Failed()) return err::failed;
    if (!ResizeTarget(rect->width, rect->height)) {
        SetFailed();
        return err::failed;
    }
    return err::ok;
}

bool CDrawCtx_D3d11::ResizeTarget(int32_t width, int32_t height) {
    // A zero side (a minimised window's client area) is the platform's "take
    // the window's own size": the chain follows the window and the context
    // keeps working. A negative side is no size at all.
    if (width < 0 || height < 0) return false;
    // ResizeBuffers refuses to work while anything still refers to the back buffer, so the target
    // is unbound and its view released first.
    context_->OMSetRenderTargets(0, nullptr, nullptr);
    ReleaseDeviceObject(target_view_);
    if (exception_) return false;
    const gpu::HRESULT hr =
        SafeResizeBuffers(swap_chain_, static_cast<gpu::UINT>(width), static_cast<gpu::UINT>(height), &exception_);
    if (gpu::FAILED(hr) || exception_) return false;
    gpu::ID3D11Texture2D* back = nullptr;
    if (gpu::FAILED(swap_chain_->GetBuffer(0, gpu::IID_ID3D11Texture2D, reinterpret_cast<void**>(&back))) || !back)
        return false;
    const gpu::HRESULT rtv = device_->CreateRenderTargetView(back, nullptr, &target_view_);
    back->Release();
    if (gpu::FAILED(rtv)) return false;
    // The new view must be bound again, since the old binding was taken away above.
    context_->OMSetRenderTargets(1, &target_view_, nullptr);
    const cbCanvasInfo canvas = CanvasInfo(width, height);
    // The quads are placed by the canvas size, so the constants must follow the new buffers.
    SafeUpdateSubresource(context_, canvas_constants_, &canvas, &exception_);
    if (exception_) return false;
    // An earlier occlusion or monitor result no longer counts; the next Present judges the resized
    // chain afresh.
    revalidate_ = 0;
    return true;
}

// Shared end of the creation methods. It takes the unchecked result of a non-throwing `new`, so
// null here means out of memory.
ErrorCode CDrawCtx_D3d11::MakePicture(CDrawPic_D3d11_Base* picture, int32_t format, int32_t color_range,
                                      const int32_t size[2], const OrreryRect* source_rect, IDrawPicture** out) {
    if (!picture) return err::out_of_memory;
    // Holds the picture through Init and the query. The query adds the caller's reference and the
    // Release below drops this one, so a picture whose query fails is destroyed.
    picture->AddRef();
    // A null source rectangle stands for the full frame.
    const OrreryRect whole{0, 0, size[0], size[1]};
    picture->Init(format, color_range, size, source_rect ? source_rect : &whole);
    const ErrorCode rc = picture->QueryInterface(IID_IDrawPicture, reinterpret_cast<void**>(out));
    picture->Release();
    return rc;
}

ErrorCode CDrawCtx_D3d11::CreatePicture(int32_t format, int32_t color_range, const int32_t size[2],
                                        const OrreryRect* source_rect, int32_t update_mode, int32_t processing,
                                        IDrawPicture** out) {
    // All codes are checked before anything is allocated; the switch below depends on the format
    // range.
    if (!out || !size || format < drawfmt::first || format > drawfmt::last) return err::invalid_argument;
    if (update_mode != drawupdate::staged && update_mode != drawupdate::dynamic) return err::invalid_argument;
    if (processing < drawproc::none || processing > drawproc::mipmap_custom) return err::invalid_argument;
    // From here on only the resolved kind counts. Upsampling has a picture class for I420 and YV12
    // alone; I444 and RGB fall to their plain class because `processed` leaves it out.
    const int32_t kind = ResolveProcessing(processing);
    const bool processed = kind == drawproc::mipmap || kind == drawproc::custom_filter || kind == drawproc::mipmap_custom;
    CDrawPic_D3d11_Base* p = nullptr;
    switch (format) {
        case drawfmt::i420:
        case drawfmt::yv12:
            if (kind == drawproc::dcc_upsample)
                p = new (std::nothrow) CDrawPic_D3d11_YUV420Planar_WithDcc(update_mode, this);
            else if (processed)
                p = new (std::nothrow) CDrawPic_D3d11_YUV420Planar_Processing(update_mode, this, kind);
            else
                p = new (std::nothrow) CDrawPic_D3d11_YUV420Planar(update_mode, this);
            break;
        case drawfmt::nv12: p = new (std::nothrow) CDrawPic_D3d11_NV12(update_mode, this); break;
        case drawfmt::i444:
            if (processed)
                p = new (std::nothrow) CDrawPic_D3d11_YUV444Planar_Processing(update_mode, this, kind);
            else
                p = new (std::nothrow) CDrawPic_D3d11_YUV444Planar(update_mode, this);
            break;
        case drawfmt::i420a: p = new (std::nothrow) CDrawPic_D3d11_AYUV420Planar(update_mode, this); break;
        case drawfmt::yuy2:
        case drawfmt::uyvy: {
            // Drivers dated before 2018 sample the packed 4:2:2 formats badly.
            gpu::DXGI_ADAPTER_DESC desc;
            int64_t version = 0;
            int year = 0;
            // When the facts cannot be read the driver is treated as recent and the direct class
            // is used.
            if (ReadAdapterFacts(&desc, &version, &year) && year < 2018)
                p = new (std::nothrow) CDrawPic_D3d11_YUV422Packed_Legacy(update_mode, this);
            else
                p = new (std::nothrow) CDrawPic_D3d11_YUV422Packed(update_mode, this);
            break;
        }
        // The range check above leaves only the RGB layouts for this branch.
        default:  // 1..5
            if (processed)
                p = new (std::nothrow) CDrawPic_D3d11_RGB_Processing(update_mode, this, kind);
            else
                p = new (std::nothrow) CDrawPic_D3d11_RGB(update_mode, this);
            break;
    }
    return MakePicture(p, format, color_range, size, source_rect, out);
}

// Takes hardware frames in two layouts, BGRX and NV12. The processing request is ignored, and for
// BGRX the colour range is passed as 0 because it has no YUV to convert.
ErrorCode CDrawCtx_D3d11::CreateAccelPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                             const OrreryRect* source_rect, int32_t, IDrawPicture** out) {
    if (!out || !size) return err::invalid_argument;
    if (format == drawfmt::bgrx32)
        return MakePicture(new (std::nothrow) CDrawPic_D3d11_RGB_Accel(drawupdate::dynamic, this), format, 0, size,
                           source_rect, out);
    if (format == drawfmt::nv12)
        return MakePicture(new (std::nothrow) CDrawPic_D3d11_NV12_Accel(drawupdate::dynamic, this), format,
                           color_range, size, source_rect, out);
    return err::invalid_argument;
}

ErrorCode CDrawCtx_D3d11::CreateAlphaMaskPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                                 const OrreryRect* source_rect, int32_t update_mode, IDrawPicture** out) {
    // Masks are supported for I420 frames only.
    if (!out || !size || format != drawfmt::i420) return err::invalid_argument;
    if (update_mode != drawupdate::staged && update_mode != drawupdate::dynamic) return err::invalid_argument;
    return MakePicture(new (std::nothrow) CDrawPic_D3d11_YUV420Planar_WithAlphaMask(update_mode, this), format,
                       color_range, size, source_rect, out);
}

ErrorCode CDrawCtx_D3d11::FillRect(const OrreryRect*, const uint8_t*) { return Failed() ? err::failed : err::ok; }

ErrorCode CDrawCtx_D3d11::SetClipRect(const OrreryRect* rect) {
    if (Failed()) return err::failed;
    if (!rect) return err::invalid_argument;
    // Turns position and size into edges: (5, 5) with 100 x 50 becomes (5, 5) to (105, 55). The
    // result is kept because RestoreDrawState sets it again.
    clip_ = {rect->x, rect->y, win::saturating_add(rect->x, rect->width), win::saturating_add(rect->y, rect->height)};
    context_->RSSetScissorRects(1, &clip_);
    return err::ok;
}

// Puts back target, viewport, scissor and vertex program after work that bound its own. Pixel
// program, sampler slot and blend state are not restored, as DrawQuad sets them for each quad.
void CDrawCtx_D3d11::RestoreDrawState() {
    context_->OMSetRenderTargets(1, &target_view_, nullptr);
    const gpu::D3D11_VIEWPORT vp{static_cast<float>(rect_.x), static_cast<float>(rect_.y),
                                 static_cast<float>(rect_.width), static_cast<float>(rect_.height), 0, 1};
    context_->RSSetViewports(1, &vp);
    context_->RSSetScissorRects(1, &clip_);
    context_->VSSetShader(quad_vs_, nullptr, 0);
}

ErrorCode CDrawCtx_D3d11::BeginDraw() {
    if (Failed()) return err::failed;
    // Old shared textures are dropped once per frame, judged by the current tick count.
    if (shared_cache_) shared_cache_->PurgeSharedTextures(GetTickCountMs());
    // Flip type 2 clears to transparent because its chain is blended with the desktop; the others
    // clear to opaque black.
    const float black[4] = {0, 0, 0, flip_type_ == 2 ? 0.0f : 1.0f};
    context_->ClearRenderTargetView(target_view_, black);
    context_->OMSetRenderTargets(1, &target_view_, nullptr);
    const gpu::D3D11_VIEWPORT vp{static_cast<float>(rect_.x), static_cast<float>(rect_.y),
                                 static_cast<float>(rect_.width), static_cast<float>(rect_.height), 0, 1};
    context_->RSSetViewports(1, &vp);
    // Opens the timing that Present closes with EndPass.
    pass_timer_.BeginPass();
    return err::ok;
}

// Tells whether the device's adapter has an output on the monitor. `enumerated` separates a
// certain "no" from a walk that broke off, and callers act on a false result only when it is true.
bool CDrawCtx_D3d11::AdapterShowsMonitor(win::hmonitor monitor, bool* enumerated) {
    *enumerated = false;
    gpu::IDXGIDevice* dxgi = nullptr;
    gpu::IDXGIAdapter* adapter = nullptr;
    bool shows = false;
    if (gpu::SUCCEEDED(device_->QueryInterface(gpu::IID_IDXGIDevice, reinterpret_cast<void**>(&dxgi))) &&
        gpu::SUCCEEDED(dxgi->GetAdapter(&adapter))) {
        for (gpu::UINT o = 0;; ++o) {
            gpu::IDXGIOutput* output = nullptr;
            const gpu::HRESULT hr = adapter->EnumOutputs(o, &output);
            // Only NOT_FOUND marks the real end of the list, so only then is the answer complete.
            if (hr == gpu::DXGI_ERROR_NOT_FOUND) {
                *enumerated = true;
                break;
            }
            if (gpu::FAILED(hr) || !output) break;
            gpu::DXGI_OUTPUT_DESC od;
            const bool match = gpu::SUCCEEDED(output->GetDesc(&od)) && od.Monitor == monitor;
            output->Release();
            if (match) {
                shows = true;
                *enumerated = true;
                break;
            }
        }
    }
    ReleaseLocal(adapter);
    ReleaseLocal(dxgi);
    return shows;
}

// Shows the frame, then checks whether the device still suits the window. It returns
// `err::nothing` when the owner should ask GetDeviceState what to do.
ErrorCode CDrawCtx_D3d11::Present() {
    if (Failed()) return err::failed;
    gpu::ID3D11RenderTargetView* none = nullptr;
    context_->OMSetRenderTargets(1, &none, nullptr);
    const gpu::HRESULT hr = SafePresent(swap_chain_, wait_for_vblank_ ? 1 : 0, 0, &exception_);
    if (exception_ || gpu::FAILED(hr)) {
        SetFailed();
        return err::failed;
    }
    // Occlusion is a success code, so it passes the FAILED test above and has to be looked for by
    // itself.
    if (hr == gpu::DXGI_STATUS_OCCLUDED) revalidate_ = 1;
    pass_timer_.EndPass();
    if (revalidate_) return err::nothing;
    const win::hmonitor monitor = TargetMonitor(false);
    if (!monitor) {
        revalidate_ = 1;
        return err::nothing;
    }
    if (default_adapter_) return err::ok;
    // Listing outputs for every frame would be wasteful. The last positive answer holds while the
    // monitor and both model generations are unchanged; a negative one is not remembered.
    const uint64_t machine = gpu::machine_model_generation(), display = win::display_model_generation();
    if (monitor == shown_monitor_ && machine == shown_machine_ && display == shown_display_) return err::ok;
    bool enumerated = false;
    if (AdapterShowsMonitor(monitor, &enumerated)) {
        shown_monitor_ = monitor;
        shown_machine_ = machine;
        shown_display_ = display;
        return err::ok;
    }
    // An incomplete walk proves nothing, so the frame counts as shown properly and the next
    // Present asks again.
    if (!enumerated) return err::ok;
    revalidate_ = 1;
    return err::nothing;
}

// The tests run from the most to the least final: failed, on no monitor, then the pending doubt
// from Present. The state is returned as well as stored, so `state` may be null.
ErrorCode CDrawCtx_D3d11::GetDeviceState(int32_t* state) {
    int32_t s = d3d11state::drawable;
    if (Failed()) {
        s = d3d11state::failed;
    } else if (!TargetMonitor(false)) {
        s = d3d11state::skip;
    } else if (revalidate_) {
        bool enumerated = false;
        // Only a complete walk that did not find the monitor asks for a new device; an
        // inconclusive one goes on to the test present.
        if (!default_adapter_ && !AdapterShowsMonitor(TargetMonitor(false), &enumerated) && enumerated) {
            s = d3d11state::recreate;
        } else {
            // A test present shows nothing and only reports the chain's status, so it can be
            // repeated while the window is covered.
            const gpu::HRESULT hr = SafePresent(swap_chain_, 1, gpu::DXGI_PRESENT_TEST, &exception_);
            if (exception_ || gpu::FAILED(hr)) {
                SetFailed();
                s = d3d11state::failed;
            } else if (hr == gpu::DXGI_STATUS_OCCLUDED) {
                s = d3d11state::skip;
            } else {
                // The chain can be seen again, so Present resumes its normal answers.
                revalidate_ = 0;
            }
        }
    }
    if (state) *state = s;
    return s;
}

ErrorCode CDrawCtx_D3d11::RecreateDevice() {
    if (Failed()) return err::failed;
    // The old objects must go before new ones are made: a window takes only one flip-model chain,
    // and only one composition target of a kind, at a time.
    ReleaseDeviceObjects();
    if (!CreateDeviceObjects()) {
        SetFailed();
        return err::failed;
    }
    return err::ok;
}

// Identifies the adapter in use, so that hardware frames can be matched to it. Either half may be
// left out with null.
ErrorCode CDrawCtx_D3d11::GetAdapterLuid(uint32_t* high, uint32_t* low) {
    if (Failed()) return err::failed;
    if (high) *high = static_cast<uint32_t>(luid_.HighPart);
    if (low) *low = luid_.LowPart;
    return err::ok;
}

// Draws one quad from a parameter record without taking ownership of anything in it. Layout,
// topology, vertex program, viewport and scissor must already be in place, from device creation,
// BeginDraw or RestoreDrawState.
bool CDrawCtx_D3d11::DrawQuad(const D3d11DrawParams* p) {
    if (!p) return false;
    gpu::ID3D11RenderTargetView* target = p->target;
    context_->OMSetRenderTargets(1, &target, nullptr);
    gpu::ID3D11Buffer* vb = p->vertex_buffer;
    const gpu::UINT stride = kVertexStride, offset = 0;
    context_->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    // Vertex constants: slot 0 holds the canvas size, slot 1 the values of the picture.
    gpu::ID3D11Buffer* constants[2] = {p->canvas_constants, p->picture_constants};
    context_->VSSetConstantBuffers(0, 2, constants);
    SafePSSetShaderResources(context_, p->view_count, p->views, &exception_);
    if (exception_) return false;
    gpu::ID3D11SamplerState* sampler = p->sampler;
    context_->PSSetSamplers(p->sampler_slot, 1, &sampler);
    context_->PSSetShader(p->pixel_shader, nullptr, 0);
    context_->OMSetBlendState(p->blend, nullptr, 0xFFFFFFFF);
    // Four vertices as a triangle strip make the two triangles of the quad.
    context_->Draw(4, 0);
    // Unbound again without allocating (a device has 128 input slots).
    gpu::ID3D11ShaderResourceView* const nulls[128] = {};
    // A texture still bound as input could not serve as the target of a later pass, so the views
    // are taken off again. The count is capped at the length of `nulls`.
    SafePSSetShaderResources(context_, std::min<uint32_t>(p->view_count, 128), nulls, &exception_);
    return !exception_;
}

// Makes a context and hands its one reference to the caller. `out` is written only on success.
bool MakeDrawCtxD3d11(win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t flip_type, IDrawContext** out) {
    if (!out) return false;
    auto* context = new (std::nothrow) CDrawCtx_D3d11();
    if (!context) return false;
    context->AddRef();
    if (!context->Init(window, rect, flag != 0, flip_type)) {
        // Dropping the only reference destroys the half-built context, and its destructor releases
        // whatever Init had made.
        context->Release();
        return false;
    }
    *out = static_cast<IDrawContext*>(context);
    return true;
}

}  // namespace Orrery
