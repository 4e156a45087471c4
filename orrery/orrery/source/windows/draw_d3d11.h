// The Direct3D 11 draw context: draws one window through a Direct3D 11 device
// and a DXGI swap chain (the software device of compat/gpu here). It owns the
// device, the swap chain and its render target, the shader set, samplers and
// blend states its pictures share, a canvas constant buffer with the target
// size and a draw-pass timer; it decides which processing its pictures may
// use on this machine and keeps one sticky failed state for itself and them.
//
// Threads: no locks. The context and its pictures are used by the thread
// that draws the window, one call at a time, under the renderer's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/dcomp.h"
#include "compat/gpu/dxgi.h"
#include "compat/window/types.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/windows/draw_contracts.h"
#include "orrery/orrery/source/windows/module_bindings.h"
#include "orrery/orrery/source/windows/shader_monitor.h"

namespace Orrery {

class CSharedTextureCache;

namespace gpu = compat::gpu;

// One quad draw of a picture (the draw context's DrawQuad).
struct D3d11DrawParams {
    gpu::ID3D11Buffer* vertex_buffer = nullptr;
    gpu::ID3D11Buffer* picture_constants = nullptr;  // vertex constant buffer 1
    gpu::ID3D11Buffer* canvas_constants = nullptr;   // vertex constant buffer 0
    uint32_t sampler_slot = 0;
    gpu::ID3D11SamplerState* sampler = nullptr;
    gpu::ID3D11BlendState* blend = nullptr;  // null: no blending
    gpu::ID3D11PixelShader* pixel_shader = nullptr;
    uint32_t view_count = 0;
    gpu::ID3D11ShaderResourceView* const* views = nullptr;
    gpu::ID3D11RenderTargetView* target = nullptr;
};

// Device states of GetDeviceState.
namespace d3d11state {
inline constexpr int32_t drawable = 0, skip = 1, recreate = 2, failed = 3;
}

class CDrawCtx_D3d11 final : public CKplUnknown,
                             public IDrawContext,
                             public IDrawContextD3d11,
                             public IDrawContextAccel,
                             public IDrawContext_AlphaMaskSupport {
public:
    static constexpr int kPixelShaders = 19;

    CDrawCtx_D3d11();
    ~CDrawCtx_D3d11() override;

    // flip_type 0: a DISCARD swap chain; 1: FLIP_DISCARD (FLIP_SEQUENTIAL
    // where unknown); 2: a composition swap chain.
    bool Init(compat::win::hwnd window, const OrreryRect* rect, bool wait_for_vblank, int32_t flip_type);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetRect(const OrreryRect* rect) override;
    ErrorCode CreatePicture(int32_t format, int32_t color_range, const int32_t size[2], const OrreryRect* source_rect,
                            int32_t update_mode, int32_t processing, IDrawPicture** out) override;
    ErrorCode FillRect(const OrreryRect* rect, const uint8_t rgb[3]) override;
    ErrorCode SetClipRect(const OrreryRect* rect) override;
    ErrorCode BeginDraw() override;
    ErrorCode Present() override;

    ErrorCode GetDeviceState(int32_t* state) override;
    ErrorCode RecreateDevice() override;

    ErrorCode GetAdapterLuid(uint32_t* high, uint32_t* low) override;
    ErrorCode CreateAccelPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                 const OrreryRect* source_rect, int32_t processing, IDrawPicture** out) override;
    ErrorCode CreateAlphaMaskPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                     const OrreryRect* source_rect, int32_t update_mode, IDrawPicture** out) override;

    // Services of the pictures.
    bool DrawQuad(const D3d11DrawParams* params);
    // Released through SafeRelease, or left alone once a guarded call faulted.
    void ReleaseDeviceObject(gpu::IUnknown* object);
    template <class T>
    void ReleaseDeviceObject(T*& object) {
        if (object) ReleaseDeviceObject(static_cast<gpu::IUnknown*>(object));
        object = nullptr;
    }
    bool Failed() const { return failed_ != 0; }
    void SetFailed() { failed_ = 1; }
    int* ExceptionFlag() { return &exception_; }
    bool Faulted() const { return exception_ != 0; }
    gpu::ID3D11Device* Device() const { return device_; }
    gpu::ID3D11DeviceContext* Immediate() const { return context_; }
    gpu::ID3D11PixelShader* PixelShader(int index) const {
        return index >= 0 && index < kPixelShaders ? pixel_shaders_[index] : nullptr;
    }
    gpu::ID3D11ComputeShader* ComputeShader() const { return compute_shader_; }
    gpu::ID3D11VertexShader* QuadVertexShader() const { return quad_vs_; }
    gpu::ID3D11VertexShader* FullScreenVertexShader() const { return full_vs_; }
    gpu::ID3D11SamplerState* LinearSampler() const { return linear_sampler_; }
    gpu::ID3D11SamplerState* PointSampler() const { return point_sampler_; }
    gpu::ID3D11BlendState* PremultipliedBlend() const { return premultiplied_blend_; }
    gpu::ID3D11BlendState* StraightBlend() const { return straight_blend_; }
    gpu::ID3D11Buffer* CanvasConstants() const { return canvas_constants_; }
    gpu::ID3D11RenderTargetView* BackBufferView() const { return target_view_; }
    CShaderMonitor& PassTimer() { return pass_timer_; }
    // The textures the hardware-frame pictures opened; null without a device.
    CSharedTextureCache* SharedTextures() const { return shared_cache_.get(); }

    bool DccUpsampleAllowed() const { return dcc_allowed_; }
    bool MipmapAllowed() const { return mipmap_allowed_; }
    bool CustomFilterAllowed() const { return custom_allowed_; }
    // Binds again what the context's own drawing expects (its target, the
    // viewport at the target rectangle, the last clip rectangle, the quad
    // vertex program) after a picture drew elsewhere.
    void RestoreDrawState();
    // The processing a request 0..4 gets on this machine.
    int32_t ResolveProcessing(int32_t request) const;
    int32_t FlipType() const { return flip_type_; }

private:
    bool CreateDeviceObjects();
    void ReleaseDeviceObjects();
    bool CreateShaderSet();
    bool CreateSwapChain(gpu::IDXGIFactory* factory);
    void DecideFeatures();
    bool ResizeTarget(int32_t width, int32_t height);
    // The monitor of the target rectangle on the desktop; null when none.
    compat::win::hmonitor TargetMonitor(bool fallback_to_primary) const;
    bool AdapterShowsMonitor(compat::win::hmonitor monitor, bool* enumerated);
    bool ReadAdapterFacts(gpu::DXGI_ADAPTER_DESC* desc, int64_t* version, int* year);
    ErrorCode MakePicture(class CDrawPic_D3d11_Base* picture, int32_t format, int32_t color_range,
                          const int32_t size[2], const OrreryRect* source_rect, IDrawPicture** out);

    bool dcc_allowed_ = false, mipmap_allowed_ = false, custom_allowed_ = false;
    // The runtime's bindings, held from Init to destruction.
    CDxgiBinding dxgi_binding_;
    CD3d11Binding d3d11_binding_;
    CDcompBinding dcomp_binding_;
    gpu::PFN_D3D11_CREATE_DEVICE create_device_ = nullptr;
    decltype(&gpu::CreateDXGIFactory) create_factory_ = nullptr;
    gpu::IDXGISwapChain* swap_chain_ = nullptr;
    gpu::ID3D11Device* device_ = nullptr;
    gpu::ID3D11DeviceContext* context_ = nullptr;
    gpu::ID3D11RenderTargetView* target_view_ = nullptr;
    gpu::ID3D11RasterizerState* rasterizer_ = nullptr;
    gpu::ID3D11BlendState* premultiplied_blend_ = nullptr;
    gpu::ID3D11BlendState* straight_blend_ = nullptr;
    gpu::LUID luid_;
    bool default_adapter_ = false;
    compat::win::hwnd window_ = nullptr;
    OrreryRect rect_;
    gpu::D3D11_RECT clip_{0, 0, 0, 0};
    bool wait_for_vblank_ = false;
    int32_t flip_type_ = 0;
    gpu::ID3D11PixelShader* pixel_shaders_[kPixelShaders] = {};
    gpu::ID3D11ComputeShader* compute_shader_ = nullptr;
    gpu::ID3D11SamplerState* linear_sampler_ = nullptr;
    gpu::ID3D11SamplerState* point_sampler_ = nullptr;
    gpu::ID3D11VertexShader* quad_vs_ = nullptr;
    gpu::ID3D11VertexShader* full_vs_ = nullptr;
    gpu::ID3D11InputLayout* input_layout_ = nullptr;
    gpu::ID3D11Buffer* canvas_constants_ = nullptr;
    decltype(&gpu::DCompositionCreateDevice) create_composition_ = nullptr;
    gpu::IDCompositionTarget* composition_target_ = nullptr;
    int exception_ = 0;
    int revalidate_ = 0;
    int failed_ = 0;
    // The monitor this device's adapter was last found to show, and the
    // machine and display models of that answer: presents on the same
    // monitor ask the adapter again only when a model moves.
    compat::win::hmonitor shown_monitor_ = nullptr;
    uint64_t shown_machine_ = 0, shown_display_ = 0;
    CShaderMonitor pass_timer_;
    std::unique_ptr<CSharedTextureCache> shared_cache_;
};

// The draw-context maker of the draw-API choice (SetDirectDrawMakers).
bool MakeDrawCtxD3d11(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t flip_type,
                      IDrawContext** out);

}  // namespace Orrery
