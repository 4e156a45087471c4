// The Direct3D 9 and 9Ex draw contexts: draw one window through a Direct3D 9
// (or 9Ex) device of the software device's Direct3D 9 face. A context owns
// the device with its windowed swap chain (back buffer of the target
// rectangle's size), the device's capabilities and the pixel-shader table
// 1..16 its pictures share; it decides which processing its pictures may
// use, keeps a lost flag (device lost or hung, window occluded or on another
// adapter's monitor, presentation mode changed) for the render context to
// act on through GetDeviceState, and one sticky failed state for itself and
// its pictures.
//
// Threads: no locks. The context and its pictures are used by the thread
// that draws the window, one call at a time, under the renderer's lock.
#pragma once

#include <cstdint>

#include "compat/gpu/d3d9.h"
#include "compat/window/types.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/windows/module_bindings.h"
#include "orrery/orrery/source/windows/d3d9_shaders.h"
#include "orrery/orrery/source/windows/draw_contracts.h"
#include "orrery/orrery/source/windows/shader_monitor.h"

namespace Orrery {

namespace gpu = compat::gpu;

// One quad draw of a Direct3D 9 picture (SubmitDraw). The arrays belong to the caller.
struct D3d9SamplerState {
    gpu::D3DSAMPLERSTATETYPE type;
    uint32_t value;
};
struct D3d9RenderState {
    gpu::D3DRENDERSTATETYPE type;
    uint32_t value;
};
struct D3d9TextureStage {
    uint32_t stage = 0;
    gpu::IDirect3DTexture9* texture = nullptr;
    uint32_t sampler_state_count = 0;
    const D3d9SamplerState* sampler_states = nullptr;
};
struct D3d9DrawParams {
    gpu::IDirect3DVertexBuffer9* vertex_buffer = nullptr;
    uint32_t stream_offset = 0;
    uint32_t stride = 0;
    uint32_t fvf = 0;
    gpu::IDirect3DPixelShader9* pixel_shader = nullptr;
    uint32_t stage_count = 0;
    const D3d9TextureStage* stages = nullptr;
    uint32_t render_state_count = 0;
    const D3d9RenderState* render_states = nullptr;
    gpu::D3DPRIMITIVETYPE primitive = gpu::D3DPT_TRIANGLESTRIP;
    uint32_t start_vertex = 0;
    uint32_t primitive_count = 2;
};

// Device states of GetDeviceState.
namespace d3d9state {
inline constexpr int32_t ready = 0, skip = 1, recreate = 2, reset = 3, failed = 4;
}

class CDrawCtx_D3d9 : public CKplUnknown,
                      public IDrawContext,
                      public IDrawContextD3d9,
                      public IDrawContext_AlphaMaskSupport {
public:
    CDrawCtx_D3d9();
    ~CDrawCtx_D3d9() override;

    virtual bool Init(compat::win::hwnd window, const OrreryRect* rect, bool wait_for_vblank);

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

    ErrorCode IsDeviceEx(int32_t* ex) override;
    ErrorCode GetDeviceState(int32_t* state) override;
    ErrorCode RecreateDevice() override;
    ErrorCode ResetDevice() override;

    ErrorCode CreateAlphaMaskPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                     const OrreryRect* source_rect, int32_t update_mode, IDrawPicture** out) override;

    // Services of the pictures. SubmitDraw fails only when the draw raised;
    // `result` receives what the draw returned (E_FAIL when it raised).
    bool SubmitDraw(const D3d9DrawParams& params, gpu::HRESULT* result = nullptr);
    // The texture size a width x height plane needs under the device's
    // TextureCaps (powers of two, square textures).
    void GetTextureSizeForCaps(bool mipmapped, uint32_t width, uint32_t height, uint32_t* out_width,
                               uint32_t* out_height) const;
    static void GetTextureSizeForCaps(const gpu::D3DCAPS9& caps, bool mipmapped, uint32_t width, uint32_t height,
                                      uint32_t* out_width, uint32_t* out_height);
    // TL, TR, BL, BR, u before v, of the source rectangle on a W x H texture,
    // rotated (1..3 quarter turns clockwise) and flipped.
    static void MakeQuadTexCoords(int32_t rotation, bool flip_rows, bool flip_columns, const gpu::RECT* source,
                                  uint32_t texture_width, uint32_t texture_height, float out[8]);
    // The processing a request 0..4 gets on this device.
    int32_t ResolveProcessingType(int32_t request) const;

    gpu::IDirect3DDevice9* Device() const { return device_; }
    const gpu::D3DCAPS9& Caps() const { return caps_; }
    gpu::D3DFORMAT BackBufferFormat() const { return params_.BackBufferFormat; }
    const gpu::D3DPRESENT_PARAMETERS& PresentParams() const { return params_; }
    gpu::IDirect3DPixelShader9* PixelShader(int number) const {
        return number >= 1 && number <= kD3d9PixelShaders ? shaders_[number - 1] : nullptr;
    }
    bool Failed() const { return failed_ != 0; }
    void SetFailed() { failed_ = 1; }
    bool Lost() const { return lost_ != 0; }
    virtual bool DeviceIsEx() const { return false; }
    bool DccUpsampleAllowed() const { return dcc_allowed_; }
    bool MipmapAllowed() const { return mipmap_allowed_; }
    bool CustomFilterAllowed() const { return custom_allowed_; }
    CShaderMonitor& PassTimer() { return pass_timer_; }

protected:
    // The device for the monitor, size = the back buffer's.
    virtual bool CreateDeviceForMonitor(compat::win::hmonitor monitor, const uint32_t size[2]);
    virtual bool ResetBackBuffer(const uint32_t size[2]);
    virtual bool PresentBackBuffer();
    virtual int32_t CheckDeviceState();
    // Creates the device itself (9: CreateDevice; 9Ex: CreateDeviceEx and the LUID).
    virtual bool MakeDevice(gpu::UINT adapter, gpu::DWORD behavior);
    virtual void ReleaseDevice();

    bool CreateDeviceForWindow();
    compat::win::hmonitor TargetMonitor(bool fallback_to_primary) const;
    gpu::RECT TargetRect() const;
    void FillPresentParams(uint32_t width, uint32_t height);
    template <class T>
    void ReleaseObject(T*& object) {
        if (object) ReleaseUnknown(object);
        object = nullptr;
    }
    void ReleaseUnknown(gpu::IUnknown* object);

    CD3d9Binding binding_;  // held from Init; returned after everything else
    gpu::IDirect3D9* d3d_ = nullptr;
    gpu::IDirect3DDevice9* device_ = nullptr;
    gpu::D3DPRESENT_PARAMETERS params_;
    gpu::D3DCAPS9 caps_;
    compat::win::hwnd window_ = nullptr;
    OrreryRect rect_;
    bool wait_for_vblank_ = false;
    int32_t lost_ = 0;
    int32_t failed_ = 0;
    int exception_ = 0;

private:
    bool IsUsableAdapter(gpu::UINT adapter);
    bool CheckTextureFormats(gpu::UINT adapter);
    bool LoadPixelShaders();
    void ReadProcessingSwitches();
    bool IsMipmapAllowedForAdapter();

    bool dcc_allowed_ = false, mipmap_allowed_ = false, custom_allowed_ = false;
    gpu::IDirect3DPixelShader9* shaders_[kD3d9PixelShaders] = {};
    CShaderMonitor pass_timer_;
};

class CDrawCtx_D3d9Ex final : public CDrawCtx_D3d9 {
public:
    ~CDrawCtx_D3d9Ex() override;
    bool Init(compat::win::hwnd window, const OrreryRect* rect, bool wait_for_vblank) override;
    bool DeviceIsEx() const override { return true; }
    gpu::LUID AdapterLuid() const { return luid_; }

protected:
    bool ResetBackBuffer(const uint32_t size[2]) override;
    bool PresentBackBuffer() override;
    int32_t CheckDeviceState() override;
    bool MakeDevice(gpu::UINT adapter, gpu::DWORD behavior) override;
    void ReleaseDevice() override;

private:
    gpu::IDirect3D9Ex* d3d_ex_ = nullptr;
    gpu::IDirect3DDevice9Ex* device_ex_ = nullptr;
    gpu::LUID luid_;
};

// The draw-context makers of the draw-API choice (SetDirectDrawMakers).
bool MakeDrawCtxD3d9(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t flip_type,
                     IDrawContext** out);
bool MakeDrawCtxD3d9Ex(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t flip_type,
                       IDrawContext** out);

}  // namespace Orrery
