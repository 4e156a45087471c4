/*
 * Draws a picture in two passes: the parent's own draw fills an intermediate render target as
 * large as its main plane, and a second quad then scales, turns and flips that target into the
 * destination. Init creates the target and the second vertex buffer once the parent has its
 * textures. DoSetDest writes both quads and settles whether the bicubic shader may be used.
 * ExecuteDraw takes the place of the parent's single submission and runs the passes in order, so a
 * destination must be set before drawing.
 */
#include "orrery/orrery/source/windows/draw_d3d9_processing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "orrery/orrery/source/windows/d3d9_safe_calls.h"
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {
namespace {

// Six floats a vertex: 16 bytes of position and 8 for one coordinate pair. The format below and
// the array in WriteSecondPass must keep to the same layout.
constexpr uint32_t kSecondPassStride = 24;
constexpr uint32_t kSecondPassFvf = gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX1;
constexpr int kCopyShader = 11, kBicubicShader = 16;

}  // namespace

template <class Parent>
CDrawPic_D3d9_ProcessingOf<Parent>::CDrawPic_D3d9_ProcessingOf(int32_t update_mode, CDrawCtx_D3d9* context,
                                                               bool mipmap, bool custom_blit)
    : Parent(update_mode, context) {
    mipmap_ = mipmap;
    custom_blit_ = custom_blit;
}

template <class Parent>
CDrawPic_D3d9_ProcessingOf<Parent>::~CDrawPic_D3d9_ProcessingOf() {
    this->ReleaseObject(second_pass_);
    // GetSurfaceLevel gave the surface a reference of its own, so the texture and its surface are
    // each released.
    this->ReleaseObject(intermediate_);
    this->ReleaseObject(intermediate_surface_);
}

template <class Parent>
bool CDrawPic_D3d9_ProcessingOf<Parent>::Init(int32_t format, int32_t range, const int32_t size[2],
                                              const OrreryRect* source) {
    // The RGB twin converts nothing: it takes range 0.
    Parent::Init(format, std::is_same_v<Parent, CDrawPic_D3d9_RGB> ? 0 : range, size, source);
    CDrawCtx_D3d9* c = this->context_;
    // The parent's Init returns true even on failure, so only the context tells whether its
    // textures exist.
    if (c->Failed()) return true;
    const D3d9PlaneTexture* main = this->MainPlane();
    int& exception = this->exception_;
    auto make = [&] {
        // A parent that names no main plane returns null here, and without its size there is no
        // intermediate to make.
        if (!main || !main->desc.Width || !main->desc.Height) return false;
        const gpu::DWORD usage = gpu::D3DUSAGE_RENDERTARGET | (mipmap_ ? gpu::D3DUSAGE_AUTOGENMIPMAP : 0u);
        // Level count 0 asks for the whole mipmap chain, which the runtime regenerates from level
        // 0 after pass 1 has drawn there; without mipmaps a single level is made.
        gpu::HRESULT h = SafeCreateTexture(c->Device(), main->desc.Width, main->desc.Height, mipmap_ ? 0 : 1, usage,
                                           c->BackBufferFormat(), gpu::D3DPOOL_DEFAULT, &intermediate_, &exception);
        if (exception || gpu::FAILED(h) || !intermediate_) return false;
        h = SafeGetLevelDesc(intermediate_, &intermediate_desc_, &exception);
        if (exception || gpu::FAILED(h)) return false;
        if (gpu::FAILED(intermediate_->GetSurfaceLevel(0, &intermediate_surface_)) || !intermediate_surface_)
            return false;
        const gpu::D3DPOOL pool = c->DeviceIsEx() ? gpu::D3DPOOL_DEFAULT : gpu::D3DPOOL_MANAGED;
        h = SafeCreateVertexBuffer(c->Device(), 4 * kSecondPassStride, kSecondPassFvf, pool, &second_pass_, &exception);
        return !exception && gpu::SUCCEEDED(h) && second_pass_;
    };
    if (!make()) c->SetFailed();
    return true;
}

template <class Parent>
bool CDrawPic_D3d9_ProcessingOf<Parent>::WriteSecondPass(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                                         bool flip_columns, const OrreryRect& destination) {
    if (!second_pass_ || !intermediate_desc_.Width || !intermediate_desc_.Height) return false;
    Orrery::RECT d;
    OrreryRectToRECT(destination, &d);
    // Relies on the real odd offsets being back in odd_: the intermediate holds the whole aligned
    // picture, so the source starts that much further in.
    const gpu::RECT s = this->LumaRect(source);
    float uv[8];
    CDrawCtx_D3d9::MakeQuadTexCoords(rotation, flip_rows, flip_columns, &s, intermediate_desc_.Width,
                                     intermediate_desc_.Height, uv);
    const float xs[4] = {d.left - 0.5f, d.right - 0.5f, d.left - 0.5f, d.right - 0.5f};
    const float ys[4] = {d.top - 0.5f, d.top - 0.5f, d.bottom - 0.5f, d.bottom - 0.5f};
    void* mem = nullptr;
    const gpu::HRESULT h = SafeLock(second_pass_, 4 * kSecondPassStride, &mem, &this->exception_);
    if (this->exception_ || gpu::FAILED(h) || !mem) return false;
    for (int v = 0; v < 4; ++v) {
        const float vertex[6] = {xs[v], ys[v], 0.5f, 2.0f, uv[2 * v], uv[2 * v + 1]};
        std::memcpy(static_cast<uint8_t*>(mem) + static_cast<size_t>(v) * kSecondPassStride, vertex, sizeof vertex);
    }
    SafeUnlock(second_pass_, &this->exception_);
    return !this->exception_;
}

// The alpha argument is ignored: the first pass is set up with 255 and the second carries no
// colour.
template <class Parent>
bool CDrawPic_D3d9_ProcessingOf<Parent>::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                                   bool flip_columns, uint8_t, const OrreryRect& destination) {
    const auto wt = static_cast<int32_t>(intermediate_desc_.Width), ht = static_cast<int32_t>(intermediate_desc_.Height);
    // First pass: the whole intermediate, texel for texel, without the odd offsets.
    const int32_t odd[2] = {this->odd_[0], this->odd_[1]};
    // The parent's quad may go through LumaRect, which adds these offsets. With an offset of 1, a
    // 1024 wide intermediate would be filled from texels 1 to 1025 instead of 0 to 1024. They are
    // restored before WriteSecondPass needs them.
    this->odd_[0] = this->odd_[1] = 0;
    const OrreryRect whole{0, 0, wt, ht};
    const bool first = Parent::DoSetDest(whole, 0, false, false, 255, whole);
    this->odd_[0] = odd[0];
    this->odd_[1] = odd[1];
    const bool second = WriteSecondPass(source, rotation, flip_rows, flip_columns, destination);
    const int32_t source_size[2] = {source.width, source.height};
    const int32_t destination_size[2] = {destination.width, destination.height};
    const float r = GetDownscaleRatio(rotation, source_size, destination_size);
    // Bicubic is kept for moderate shrinking. Ratios of 1 or less and of 4 or more, both limits
    // included, take the linear path.
    if (r > 1.0f && r < 4.0f) {
        // Rotations 1 and 3 are quarter turns, so the destination sides swap to match the source
        // axes: 1920 by 1080 shown in 540 by 960 gives 1920, 1080, 960, 540.
        const bool upright = rotation != 1 && rotation != 3;
        const gpu::RECT s = this->LumaRect(source);
        bicubic_[0] = std::fabs(static_cast<float>(source.width));
        bicubic_[1] = std::fabs(static_cast<float>(source.height));
        bicubic_[2] = std::fabs(static_cast<float>(upright ? destination.width : destination.height));
        bicubic_[3] = std::fabs(static_cast<float>(upright ? destination.height : destination.width));
        bicubic_range_[0] = static_cast<float>(std::min(s.left, s.right));
        bicubic_range_[1] = static_cast<float>(std::min(s.top, s.bottom));
        bicubic_range_[2] = static_cast<float>(wt);
        bicubic_range_[3] = static_cast<float>(ht);
        active_ = true;
    } else {
        // The old constants may stay as they are, since ExecuteDraw reads them only while active_
        // is set.
        active_ = false;
    }
    return first && second;
}

// Reached from the parent's draw with its finished parameters. The target and viewport found on
// entry are where pass 2 has to land, so both are read before anything changes.
template <class Parent>
bool CDrawPic_D3d9_ProcessingOf<Parent>::ExecuteDraw(const D3d9DrawParams& params) {
    CDrawCtx_D3d9* c = this->context_;
    gpu::IDirect3DDevice9* device = c->Device();
    gpu::IDirect3DSurface9* saved = nullptr;
    gpu::D3DVIEWPORT9 viewport;
    if (device->GetRenderTarget(0, &saved) != gpu::D3D_OK || !saved) return false;
    // GetRenderTarget added a reference to the surface, which has to be dropped on each way out
    // from here on.
    auto drop_saved = [&] { this->ReleaseObject(saved); };
    if (device->GetViewport(&viewport) != gpu::D3D_OK) {
        drop_saved();
        return false;
    }
    // Pass 1: the picture's own draw into the intermediate.
    const gpu::D3DVIEWPORT9 whole{0, 0, intermediate_desc_.Width, intermediate_desc_.Height, 0.0f, 1.0f};
    // Submits through the context, because calling ExecuteDraw for pass 1 would come back here
    // without end.
    if (device->SetRenderTarget(0, intermediate_surface_) != gpu::D3D_OK || device->SetViewport(&whole) != gpu::D3D_OK ||
        !c->SubmitDraw(params)) {
        drop_saved();
        return false;
    }
    // SetRenderTarget resets the viewport to the full new target, so the saved viewport goes in
    // second. The switch must also come before pass 2, which samples the intermediate and so
    // cannot have it bound as the target.
    const bool restored = device->SetRenderTarget(0, saved) == gpu::D3D_OK && device->SetViewport(&viewport) == gpu::D3D_OK;
    drop_saved();
    if (!restored) return false;
    // Pass 2: the intermediate into the destination, opaque.
    const bool bicubic = custom_blit_ && active_;
    gpu::IDirect3DPixelShader9* shader = c->PixelShader(bicubic ? kBicubicShader : kCopyShader);
    if (bicubic) {
        // Two registers of four floats: the source and destination sizes, then the source origin
        // and the intermediate's size.
        float constants[8];
        std::memcpy(constants, bicubic_, sizeof bicubic_);
        std::memcpy(constants + 4, bicubic_range_, sizeof bicubic_range_);
        if (device->SetPixelShaderConstantF(0, constants, 2) != gpu::D3D_OK) return false;
    }
    // Point sampling hands the bicubic shader unblended texels; the copy shader leaves the scaling
    // to the linear filter.
    const gpu::DWORD filter = bicubic ? gpu::D3DTEXF_POINT : gpu::D3DTEXF_LINEAR;
    const D3d9SamplerState samplers[] = {
        {gpu::D3DSAMP_MAGFILTER, filter},          {gpu::D3DSAMP_MINFILTER, filter},
        {gpu::D3DSAMP_MIPFILTER, filter},          {gpu::D3DSAMP_ADDRESSU, gpu::D3DTADDRESS_CLAMP},
        {gpu::D3DSAMP_ADDRESSV, gpu::D3DTADDRESS_CLAMP}, {gpu::D3DSAMP_ADDRESSW, gpu::D3DTADDRESS_CLAMP}};
    const D3d9TextureStage stage{0, intermediate_, 6, samplers};
    static const D3d9RenderState kOpaque[] = {{gpu::D3DRS_ALPHABLENDENABLE, 0}};
    D3d9DrawParams show;
    show.vertex_buffer = second_pass_;
    show.stride = kSecondPassStride;
    show.fvf = kSecondPassFvf;
    show.pixel_shader = shader;
    show.stage_count = 1;
    show.stages = &stage;
    show.render_state_count = 1;
    show.render_states = kOpaque;
    const bool ok = c->SubmitDraw(show);
    // Counts only second passes that were submitted successfully, each under the filter it used.
    if (ok) ++(bicubic ? bicubic_draws_ : linear_draws_);
    return ok;
}

// The member bodies live in this source file, so each parent needs its instantiation here; a new
// one without it would fail to link.
template class CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_RGB>;
template class CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_YUV420Planar>;
template class CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_YUV444Planar>;

}  // namespace Orrery
