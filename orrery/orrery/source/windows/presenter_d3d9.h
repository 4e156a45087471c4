// The Direct3D 9 and 9Ex presenters: one device whose back buffer has the
// target's size; each frame is uploaded into textures of its format (or,
// without pixel shaders, into an offscreen surface of a FOURCC layout the
// device accepts, converted by StretchRect) and drawn with the layout,
// rotation and mirrors, the cursor and the overlay pictures. Only changed
// rectangles are uploaded; staging textures pass them as dirty rectangles,
// so UpdateTexture copies only those. A cursor, the mipmap option or the
// downscale program draws the picture through an intermediate target first.
//
// The plain device is watched with TestCooperativeLevel (a lost device
// skips drawing until it can be reset); the 9Ex device with CheckDeviceState
// (occlusion skips, a mode change resets keeping every texture, a hang
// re-creates everything).
//
// Threads: used from one thread at a time. The device is created, reset and
// tested only on the window's thread; a call from another thread that needs
// one of these skips (answers 1) and invalidates the window (the plain
// presenter, while its device is lost, only on a composited desktop).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compat/gpu/d3d9.h"
#include "compat/window/display.h"
#include "orrery/orrery/source/windows/module_bindings.h"
#include "orrery/orrery/source/windows/presenter_base.h"
#include "orrery/orrery/source/windows/rect_transforms.h"
#include "orrery/orrery/source/windows/shader_monitor.h"

namespace Orrery {

class CRenderObject_Direct3D9 : public CRenderObjectBaseImp {
public:
    CRenderObject_Direct3D9(compat::win::hwnd window, IFrameConverter* converter, const PresenterOptions& options);
    ~CRenderObject_Direct3D9() override;

    // The Direct3D 9 object and the window's thread; no device yet.
    bool Validate();

    int32_t Draw(const RenderFrameDesc* frame, const OrreryRect* dirty, uint32_t count,
                 const int32_t* cursorSpace) override;
    int32_t Redraw() override;
    void ReleaseDeviceObjects() override;
    void SetHighQualityScaling(int32_t on) override { high_quality_ = on; }
    int32_t SetTargetRect(const OrreryRect* rect) override;
    int32_t IsAccelerated() override { return 1; }
    void GetMaxTextureSize(int32_t out[2]) override;
    void ReleaseOverlayResources(OverlayRecord* record) override;
    void ReleaseCursorResources(CursorRecord* record) override;

    // The calling thread is the window's recorded thread.
    bool IsOnWindowThread() const;
    // The shaders are ready (the shader path draws; else the surface path).
    bool HasShaderPath() const { return shaders_ready_; }

    // Rows of a picture into a texture: (source, source stride, destination,
    // destination pitch, width, height, status); status 1 on failure.
    using PictureRowConverter = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t*);
    // A one-level texture of a width x height picture, sized by the device's
    // rules (without mipmaps), its rows written by `convert`; false, with
    // nothing made, when a step fails or the converter reports status 1.
    virtual bool CreatePictureTexture(int32_t width, int32_t height, PictureRowConverter convert, const uint8_t* pixels,
                                      int32_t stride, bool alpha, compat::gpu::IDirect3DTexture9** out,
                                      compat::gpu::D3DSURFACE_DESC* desc);

    // For tests.
    compat::gpu::IDirect3DDevice9* Device() const { return device_; }
    compat::gpu::IDirect3DTexture9* PlaneTexture(int i) const { return planes_[i].texture; }
    compat::gpu::IDirect3DSurface9* FrameSurface() const { return surface_; }
    compat::gpu::D3DFORMAT FrameSurfaceFormat() const { return surface_desc_.Format; }
    bool HasIntermediate() const { return intermediate_ != nullptr; }
    bool UsedDownscale() const { return downscale_used_; }
    // Luma doublings run, and whether the last frame was drawn with the doubled luma.
    int32_t Doublings() const { return doublings_; }
    bool UsedDoubling() const { return doubling_used_; }
    int32_t Presents() const { return presents_; }
    // An overlay picture's texture (null until a draw made it).
    compat::gpu::IDirect3DTexture9* OverlayTexture(uint32_t id) const;

protected:
    struct Plane {
        compat::gpu::IDirect3DTexture9* texture = nullptr;
        compat::gpu::IDirect3DTexture9* staging = nullptr;
        compat::gpu::D3DSURFACE_DESC desc;
    };

    // 0 ready, 1 skip, 2 failed; the back buffer when asked for.
    virtual int32_t CheckDevice(compat::gpu::IDirect3DSurface9** back_buffer);
    virtual int32_t PresentBackBuffer();
    virtual compat::gpu::HRESULT CreateDeviceForMonitor(compat::win::hmonitor monitor, int32_t width, int32_t height);
    virtual void ReleaseDevice();
    virtual bool InitD3D9Object();
    virtual void UninitD3D9Object();
    virtual compat::gpu::HRESULT ResetDevice(int32_t width, int32_t height);

    void Uninit();
    void ReleaseDeviceResources();
    compat::win::hmonitor TargetMonitor() const;
    compat::gpu::UINT AdapterFor(compat::win::hmonitor monitor) const;
    bool IsUsableAdapter(compat::gpu::UINT adapter) const;
    compat::gpu::HRESULT CheckTextureFormats(compat::gpu::UINT adapter, compat::gpu::D3DFORMAT format) const;
    // Shaders, render states; the common tail of device creation.
    compat::gpu::HRESULT SetUpDevice(compat::gpu::UINT adapter);
    void CreatePixelShaders();
    void ReleasePixelShaders();
    void Release(compat::gpu::IUnknown* object);
    template <class T>
    void ReleaseObject(T*& object) {
        if (object) Release(object);
        object = nullptr;
    }
    bool IsCompositionEnabled() const;
    void GetTextureSize(bool mipmapped, uint32_t width, uint32_t height, uint32_t* out_width, uint32_t* out_height) const;
    void FillPresentParams(int32_t width, int32_t height, compat::gpu::D3DFORMAT format, bool device_clip);

    CD3d9Binding binding_;  // held from InitD3D9Object to UninitD3D9Object
    compat::gpu::IDirect3D9* d3d_ = nullptr;
    compat::gpu::IDirect3DDevice9* device_ = nullptr;
    compat::win::hmonitor monitor_ = nullptr;
    compat::gpu::D3DPRESENT_PARAMETERS params_;
    compat::gpu::D3DCAPS9 caps_;
    bool lost_ = false;
    int exception_ = 0;
    int32_t presents_ = 0;

private:
    bool PrepareOverlayTextures();
    bool PrepareCursorTexture();
    // The device record of an overlay bitmap (a DIB section or bitmap read as
    // 32-bit top-down rows; alpha only for a 32-bit DIB section) or of a
    // cursor shape; null when it cannot be made.
    std::unique_ptr<PresenterDeviceRecord> CreateOverlayTexture(compat::win::gdi::hbitmap bitmap);
    std::unique_ptr<PresenterDeviceRecord> CreateCursorTexture(const RenderCursorShape& shape);
    bool PrepareFrameTextures(const RenderFrameDesc& frame, bool* recreated);
    bool PrepareFrameSurface(const RenderFrameDesc& frame, bool* recreated);
    bool PrepareIntermediateTarget(uint32_t width, uint32_t height, bool mip);
    bool UploadFrameToTextures(const RenderFrameDesc& frame, const OrreryRect* rects, uint32_t count);
    bool UploadFrameToSurface(const RenderFrameDesc& frame, const OrreryRect* rects, uint32_t count);
    void ReleaseFrameResources();
    bool MakePlane(Plane* plane, uint32_t width, uint32_t height, compat::gpu::D3DFORMAT format, bool dynamic);
    void ReleasePlane(Plane* plane);
    int PlaneCount() const;

    // mode 0: the frame, cursor and overlays; 1: background and overlays.
    bool DrawScene(compat::gpu::IDirect3DSurface9* back_buffer, int32_t mode, int32_t rotation,
                   const int32_t* cursorSpace);
    bool FillBackground(compat::gpu::IDirect3DSurface9* back_buffer);
    bool DrawOverlays(bool shaders);
    bool DrawFrameWithShaders(const XFORM* transform, const OrreryRect& destination, const OrreryRect& source);
    // One quad: the destination, the source rectangle over each stage's texture.
    bool DrawQuad(const OrreryRect& destination, const XFORM* transform, const OrreryRect* sources,
                  const compat::gpu::D3DSURFACE_DESC* const* textures, int sets, const uint32_t* diffuse);
    // The quad's vertices, packed for their FVF: positions with the half-pixel
    // shift, an optional diffuse colour, one coordinate pair per set.
    static void BuildQuad(const OrreryRect& destination, const XFORM* transform, const OrreryRect* sources,
                          const compat::gpu::D3DSURFACE_DESC* const* textures, int sets, const uint32_t* diffuse,
                          std::vector<float>* vertices, compat::gpu::DWORD* fvf);
    // The corners (top-left, top-right, bottom-left, bottom-right) of a source
    // rectangle over a texture of width x height, its edges swapped where the
    // destination is mirrored, through the transform when there is one.
    static void ComputeTexCoords(const OrreryRect& source, uint32_t width, uint32_t height, bool swap_x, bool swap_y,
                                 const XFORM* transform, float out[4][2]);
    bool BindStage(compat::gpu::DWORD stage, compat::gpu::IDirect3DTexture9* texture, bool linear);
    bool DrawWithProgram(int program, const OrreryRect& destination, const XFORM* transform,
                         const OrreryRect* sources, compat::gpu::IDirect3DTexture9* const* textures,
                         const compat::gpu::D3DSURFACE_DESC* const* descs, int stages, int sets, bool linear,
                         bool blend, const uint32_t* diffuse);
    bool DrawTextureFixed(compat::gpu::IDirect3DTexture9* texture, const compat::gpu::D3DSURFACE_DESC& desc,
                          const OrreryRect& destination, const XFORM* transform, const OrreryRect& source,
                          uint8_t alpha, bool blend = false);
    // The drawing routines of the shader path, each one quad.
    // Program 1 (copy), linear, no blending.
    bool DrawTextureCopy(compat::gpu::IDirect3DTexture9* texture, const compat::gpu::D3DSURFACE_DESC& desc,
                         const OrreryRect& destination, const XFORM* transform, const OrreryRect& source);
    // Program 11 (bicubic downscale) with its two constant registers, point sampling.
    bool DrawTextureDownscaled(compat::gpu::IDirect3DTexture9* texture, const compat::gpu::D3DSURFACE_DESC& desc,
                               const OrreryRect& destination, const XFORM* transform, const OrreryRect& source,
                               const float constants[8]);
    // Program 2 with the alpha as diffuse colour, blended (ONE, INVSRCALPHA).
    bool DrawTextureWithOverlayShader(compat::gpu::IDirect3DTexture9* texture,
                                      const compat::gpu::D3DSURFACE_DESC& desc, const OrreryRect& destination,
                                      const XFORM* transform, const OrreryRect& source, uint8_t alpha);
    // Planar 4:2:0 (programs 3 / 7): luma from `luma` (the Y plane unless the
    // doubled luma is given), chroma over halved rectangles.
    bool DrawPlanarYUV(const XFORM* transform, const OrreryRect& destination, const OrreryRect& source,
                       compat::gpu::IDirect3DTexture9* luma = nullptr);
    bool DrawI444(const XFORM* transform, const OrreryRect& destination, const OrreryRect& source);
    bool DrawNV12(const XFORM* transform, const OrreryRect& destination, const OrreryRect& source);
    // Packed 4:2:2 with `program`: one texel holds two pixels.
    bool DrawPacked422(int program, const XFORM* transform, const OrreryRect& destination, const OrreryRect& source);
    // Fixed function, blended (ONE, INVSRCALPHA): texture alpha, times the alpha below 255.
    bool DrawTextureBlended(compat::gpu::IDirect3DTexture9* texture, const compat::gpu::D3DSURFACE_DESC& desc,
                            const OrreryRect& destination, const XFORM* transform, const OrreryRect& source,
                            uint8_t alpha);
    bool Layout(int32_t rotation, OrreryRect* source, OrreryRect* destination, XFORM* transform, bool* has_transform,
                bool* covers);
    bool SetRenderTarget(compat::gpu::IDirect3DSurface9* surface);
    bool PrepareDoublingTargets(uint32_t width, uint32_t height, bool* recreated);
    void ReleaseDoublingTargets();
    bool WantsDoubling(const OrreryRect& destination, const OrreryRect& source) const;
    bool RunDoublingPass(int program, int target, const float* constants, uint32_t registers,
                         compat::gpu::IDirect3DTexture9* const* stages, int stage_count);
    bool DrawPlanarYUVDoubled(const XFORM* transform, const OrreryRect& destination, const OrreryRect& source);

    PresenterOptions options_;
    compat::gpu::IDirect3DPixelShader9* programs_[14] = {};
    bool shaders_ready_ = false;
    compat::gpu::IDirect3DTexture9* intermediate_ = nullptr;
    compat::gpu::IDirect3DSurface9* intermediate_surface_ = nullptr;
    compat::gpu::D3DSURFACE_DESC intermediate_desc_;
    int32_t format_ = -1;
    uint32_t color_range_ = 0;
    OrreryRect source_;           // the picture within the prepared frame
    int32_t prepared_[2] = {0, 0};
    compat::gpu::IDirect3DSurface9* surface_ = nullptr;
    compat::gpu::D3DSURFACE_DESC surface_desc_;
    Plane planes_[3];
    // Luma doubling: differences, diagonal samples, the doubled luma.
    compat::gpu::IDirect3DTexture9* doubling_[3] = {};
    compat::gpu::D3DSURFACE_DESC doubling_desc_[3];
    bool doubling_stale_ = true;  // a frame was uploaded since the last doubling
    bool doubling_used_ = false;
    int32_t doublings_ = 0;
    RenderFrameDesc last_frame_;
    uint32_t window_thread_ = 0;
    int32_t high_quality_ = 0;
    bool downscale_used_ = false;
    CShaderMonitor pass_timer_;
};

class CRenderObject_Direct3D9Ex final : public CRenderObject_Direct3D9 {
public:
    using CRenderObject_Direct3D9::CRenderObject_Direct3D9;
    ~CRenderObject_Direct3D9Ex() override;

    // The caller's pixels back the staging texture, uncopied, when the size
    // stays, the rows are packed and the converter is the plain copy.
    bool CreatePictureTexture(int32_t width, int32_t height, PictureRowConverter convert, const uint8_t* pixels,
                              int32_t stride, bool alpha, compat::gpu::IDirect3DTexture9** out,
                              compat::gpu::D3DSURFACE_DESC* desc) override;

protected:
    int32_t CheckDevice(compat::gpu::IDirect3DSurface9** back_buffer) override;
    int32_t PresentBackBuffer() override;
    compat::gpu::HRESULT CreateDeviceForMonitor(compat::win::hmonitor monitor, int32_t width, int32_t height) override;
    void ReleaseDevice() override;
    bool InitD3D9Object() override;
    void UninitD3D9Object() override;
    compat::gpu::HRESULT ResetDevice(int32_t width, int32_t height) override;

private:
    compat::gpu::IDirect3D9Ex* d3d_ex_ = nullptr;
    compat::gpu::IDirect3DDevice9Ex* device_ex_ = nullptr;
    bool present_state_ = false;  // PresentEx reported loss, a hang, a mode change or occlusion
};

// The Direct3D 9Ex and 9 back-ends of the presenter factories: null when the
// module (or 9Ex) is missing.
CRenderObject* MakeD3d9ExPresenter(compat::win::hwnd window, IFrameConverter* converter,
                                   const PresenterOptions& options);
CRenderObject* MakeD3d9Presenter(compat::win::hwnd window, IFrameConverter* converter, const PresenterOptions& options);

}  // namespace Orrery
