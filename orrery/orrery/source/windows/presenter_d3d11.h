// The Direct3D 11 presenter: a device, an immediate context and a
// single-buffered swap chain on the window, kept at the target's size; each
// frame is uploaded into textures of its format, converted by the pixel
// programs through a quad placed with the layout, rotation and mirrors, and
// presented with the overlay pictures and the cursor (premultiplied-alpha
// blending). A cursor or the mipmap option draws the picture through an
// intermediate target first.
//
// Threads: used from one thread at a time. The device is created and resized
// only on the window's thread; a call from another thread that needs either
// skips (answers 1) and invalidates the window so that its thread repaints.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/dxgi.h"
#include "compat/window/display.h"
#include "orrery/orrery/source/core/geometry_color_text.h"
#include "orrery/orrery/source/windows/module_bindings.h"
#include "orrery/orrery/source/windows/presenter_base.h"
#include "orrery/orrery/source/windows/shader_monitor.h"

namespace Orrery {

// CheckDevice's answers.
namespace presenterdevice {
inline constexpr int32_t ready = 0, skip = 1, failed = 2;
}

class CRenderObject_Direct3D11 : public CRenderObjectBaseImp {
public:
    CRenderObject_Direct3D11(compat::win::hwnd window, IFrameConverter* converter, const PresenterOptions& options);
    ~CRenderObject_Direct3D11() override;

    // The d3d11 and dxgi modules and the window's thread; no device yet.
    bool Validate();
    // Teardown (the destructor runs it): the cursor, the overlays and every
    // device object go, then the modules and the window's thread.
    void Uninit();

    int32_t Draw(const RenderFrameDesc* frame, const OrreryRect* dirty, uint32_t count,
                 const int32_t* cursorSpace) override;
    int32_t Redraw() override;
    void ReleaseDeviceObjects() override;
    void SetHighQualityScaling(int32_t on) override { high_quality_ = on; }
    int32_t SetTargetRect(const OrreryRect* rect) override;
    int32_t IsAccelerated() override { return 1; }
    void ReleaseOverlayResources(OverlayRecord* record) override;
    void ReleaseCursorResources(CursorRecord* record) override;

    int32_t CheckDevice();
    // The thread that created the window: 0 until Validate, and again once
    // the presenter is gone.
    uint32_t WindowThread() const { return window_thread_; }
    bool HasDevice() const { return device_ != nullptr; }
    bool HasIntermediate() const { return intermediate_.texture != nullptr; }
    // Whether the last drawn frame was copied with the custom downscale program.
    bool UsedCustomDownscale() const { return custom_used_; }
    CShaderMonitor& PassTimer() { return pass_timer_; }
    // Whether the last drawn frame's luma was doubled, and how often it was.
    bool UsedLumaDoubling() const { return doubling_used_; }
    int32_t Doublings() const { return doublings_; }

    // A quad: its vertex buffer, picture constants and what they hold.
    struct Quad {
        compat::gpu::ID3D11Buffer* vertices = nullptr;
        compat::gpu::ID3D11Buffer* placement = nullptr;
        float uv[4][2] = {};
        OrreryRect destination;
        uint8_t alpha = 255;
    };

private:
    struct Texture {
        compat::gpu::ID3D11Texture2D* texture = nullptr;
        compat::gpu::ID3D11ShaderResourceView* view = nullptr;
        compat::gpu::ID3D11RenderTargetView* target = nullptr;
    };

    bool CreateDeviceForMonitor(compat::win::hmonitor monitor, int32_t width, int32_t height);
    bool ResizeBackBuffer(int32_t width, int32_t height);
    bool PresentBackBuffer();
    void ClearBackBuffer();
    void ReleaseDeviceResources();
    void ReleaseDevice();
    bool CreateShaders();
    void ReleaseShaders();
    compat::win::hmonitor TargetMonitor() const;

    bool PrepareOverlays(const OrreryRect& target);
    bool PrepareCursor(const int32_t* cursorSpace);
    bool PrepareFrameTextures(const RenderFrameDesc& frame, bool* fullUpload);
    bool UpdateMainQuad(const OrreryRect& target, int32_t rotation);
    bool UploadFrame(const RenderFrameDesc& frame);
    bool DrawPasses(int32_t mode);
    void ReleaseFrameResources();
    bool EnsureLumaDoubling(int32_t width, int32_t height);
    void ReleaseLumaDoubling();
    bool WantsLumaDoubling() const;
    void RunLumaDoubling();

    bool MakeTexture(Texture* t, uint32_t w, uint32_t h, compat::gpu::DXGI_FORMAT format, bool dynamic,
                     const void* initial, uint32_t pitch, bool render_target, bool mipmapped);
    void ReleaseTexture(Texture* t);
    bool MakeQuad(Quad* q, const OrreryRect& destination, const float uv[4][2], uint8_t alpha);
    bool UpdateQuad(Quad* q, const OrreryRect& destination, const float uv[4][2], uint8_t alpha);
    void ReleaseQuad(Quad* q);
    bool DrawQuad(const Quad& q, compat::gpu::ID3D11Buffer* canvas, compat::gpu::ID3D11PixelShader* program,
                  compat::gpu::ID3D11ShaderResourceView* const* views, uint32_t view_count, bool blend);
    void SetTarget(compat::gpu::ID3D11RenderTargetView* target, float width, float height);
    void Release(compat::gpu::IUnknown* object);
    template <class T>
    void ReleaseObject(T*& object) {
        Release(object);
        object = nullptr;
    }

    // The runtime's dxgi and d3d11 bindings, held from Validate to Uninit.
    CDxgiBinding dxgi_binding_;
    CD3d11Binding d3d11_binding_;
    compat::gpu::IDXGISwapChain* swap_chain_ = nullptr;
    compat::gpu::ID3D11Device* device_ = nullptr;
    compat::win::hmonitor monitor_ = nullptr;
    int32_t back_width_ = 0;
    int32_t back_height_ = 0;
    compat::gpu::ID3D11DeviceContext* context_ = nullptr;
    compat::gpu::ID3D11RenderTargetView* back_view_ = nullptr;
    compat::gpu::ID3D11RasterizerState* rasterizer_ = nullptr;
    compat::gpu::ID3D11BlendState* blend_ = nullptr;
    compat::gpu::ID3D11PixelShader* programs_[19] = {};
    compat::gpu::ID3D11SamplerState* linear_ = nullptr;
    compat::gpu::ID3D11SamplerState* point_ = nullptr;
    compat::gpu::ID3D11VertexShader* quad_vs_ = nullptr;
    compat::gpu::ID3D11InputLayout* layout_input_ = nullptr;
    compat::gpu::ID3D11Buffer* canvas_ = nullptr;
    compat::gpu::ID3D11Buffer* downscale_params_ = nullptr;  // texture w, h, destination w, h
    float downscale_values_[4] = {};
    bool custom_used_ = false;
    // Luma doubling: the pass-through vertex program, the compute program
    // (optional), three targets (gradients, diagonals, doubled luma) or one
    // doubled texture written by the compute program, the pass quad and the
    // constants A, B, C.
    compat::gpu::ID3D11VertexShader* pass_vs_ = nullptr;
    compat::gpu::ID3D11ComputeShader* compute_ = nullptr;
    Texture doubling_[3];
    compat::gpu::ID3D11UnorderedAccessView* doubled_uav_ = nullptr;
    compat::gpu::ID3D11Buffer* pass_quad_ = nullptr;
    compat::gpu::ID3D11Buffer* doubling_constants_[3] = {};
    int32_t doubling_size_[2] = {0, 0};
    bool doubling_stale_ = true;
    bool doubling_used_ = false;
    int32_t doublings_ = 0;

    Texture planes_[3];
    int32_t format_ = -1;
    uint32_t color_range_ = 0;
    OrreryRect aligned_;
    int32_t texture_size_[2] = {0, 0};
    Texture intermediate_;
    bool intermediate_mipmapped_ = false;
    Quad intermediate_quad_;
    compat::gpu::ID3D11Buffer* intermediate_canvas_ = nullptr;
    Quad main_;
    bool have_main_ = false;
    RenderFrameDesc last_frame_;

    uint32_t window_thread_ = 0;
    bool occluded_ = false;
    PresenterOptions options_;
    int32_t high_quality_ = 0;
    int32_t rotation_ = 0;
    CShaderMonitor pass_timer_;
    int exception_ = 0;
};

// BGRA pixels of a cursor shape (the Direct3D presenters' cursor textures):
// 32 bits per pixel premultiplied by alpha; 1 bit per pixel by the AND/XOR
// table (both set: opaque black). Null for shapes that cannot be drawn.
std::unique_ptr<uint32_t[]> PresenterCursorPixels(const RenderCursorShape& s);

// The Direct3D 11 back-end of the presenter factories: null when the modules
// are missing.
CRenderObject* MakeD3d11Presenter(compat::win::hwnd window, IFrameConverter* converter, const PresenterOptions& options);

// 1 when the calling thread is the presenter's window thread, else 0.
inline int32_t IsOnWindowThread(const CRenderObject_Direct3D11& presenter) {
    return IsOnWindowThread(presenter.WindowThread());
}

}  // namespace Orrery
