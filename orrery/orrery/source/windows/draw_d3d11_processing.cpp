/*
 * Adds a two-pass draw to a parent drawer: the parent's conversion is rendered into an RGB texture
 * of the aligned picture size, and that texture is then drawn with the parent's own quad and
 * target. CreateExtras builds the texture, its views and the constants at the end of Init.
 * DoSetDest decides from the downscale ratio whether the custom blit applies and records this in
 * blit_active_. SubmitQuad reads that flag, so a destination must be set before the blit can be
 * chosen.
 */
#include "orrery/orrery/source/windows/draw_d3d11_processing.h"

#include <cmath>

#include "orrery/orrery/source/windows/d3d11_constant_records.h"

namespace Orrery {
namespace {

constexpr uint32_t kBlitSampler = 8;
constexpr int kRgb = 14, kCustomBlit = 18;

}  // namespace

// The two options are independent flags, and one processing value turns on both. Any other value
// leaves both off, yet the picture still takes the two passes.
template <class Parent>
CDrawPic_D3d11_ProcessingOf<Parent>::CDrawPic_D3d11_ProcessingOf(int32_t usage_mode, CDrawCtx_D3d11* context,
                                                                int32_t processing)
    : Parent(usage_mode, context) {
    mipmap_ = processing == drawproc::mipmap || processing == drawproc::mipmap_custom;
    custom_blit_ = processing == drawproc::custom_filter || processing == drawproc::mipmap_custom;
}

template <class Parent>
CDrawPic_D3d11_ProcessingOf<Parent>::~CDrawPic_D3d11_ProcessingOf() {
    CDrawCtx_D3d11* c = this->context_;
    c->ReleaseDeviceObject(intermediate_);
    c->ReleaseDeviceObject(intermediate_view_);
    c->ReleaseDeviceObject(intermediate_target_);
    c->ReleaseDeviceObject(quad_);
    c->ReleaseDeviceObject(intermediate_picture_);
    c->ReleaseDeviceObject(intermediate_canvas_);
    c->ReleaseDeviceObject(blit_constants_);
}

// Reads aligned_size_, so it depends on Init having set the geometry. A failure midway leaves
// earlier objects in their members for the destructor.
template <class Parent>
bool CDrawPic_D3d11_ProcessingOf<Parent>::CreateExtras() {
    gpu::ID3D11Device* device = this->context_->Device();
    const auto w = static_cast<uint32_t>(this->aligned_size_[0]), h = static_cast<uint32_t>(this->aligned_size_[1]);
    gpu::D3D11_TEXTURE2D_DESC d;
    d.Width = w;
    d.Height = h;
    d.Format = gpu::DXGI_FORMAT_B8G8R8X8_UNORM;
    d.BindFlags = gpu::D3D11_BIND_SHADER_RESOURCE | gpu::D3D11_BIND_RENDER_TARGET;
    // Zero asks Direct3D for the full chain down to 1x1: 11 levels for 1920x1080. Generating mips
    // needs the flag below and both bind flags above.
    d.MipLevels = mipmap_ ? 0 : 1;
    d.MiscFlags = mipmap_ ? static_cast<gpu::UINT>(gpu::D3D11_RESOURCE_MISC_GENERATE_MIPS) : 0u;
    if (gpu::FAILED(device->CreateTexture2D(&d, nullptr, &intermediate_)) ||
        gpu::FAILED(device->CreateShaderResourceView(intermediate_, nullptr, &intermediate_view_)) ||
        gpu::FAILED(device->CreateRenderTargetView(intermediate_, nullptr, &intermediate_target_)))
        return false;
    // Same ten-float layout as the base's vertices: position, colour, texture coordinates. It
    // covers the whole texture unrotated with colour 1, because rotation, flips and alpha sit in
    // the parent's vertex buffer and must take effect only once, in the second pass.
    const float quad[4][10] = {{-1, 1, 0.5f, 1, 1, 1, 1, 1, 0, 0},
                               {1, 1, 0.5f, 1, 1, 1, 1, 1, 1, 0},
                               {-1, -1, 0.5f, 1, 1, 1, 1, 1, 0, 1},
                               {1, -1, 0.5f, 1, 1, 1, 1, 1, 1, 1}};
    const cbPicInfo picture = PicInfo(0, 0, w, h);
    const cbCanvasInfo canvas = CanvasInfo(w, h);
    auto buffer = [&](uint32_t bytes, uint32_t bind, const void* init, gpu::ID3D11Buffer** out) {
        gpu::D3D11_BUFFER_DESC b;
        b.ByteWidth = bytes;
        b.BindFlags = bind;
        const gpu::D3D11_SUBRESOURCE_DATA data{init, 0, 0};
        return gpu::SUCCEEDED(device->CreateBuffer(&b, init ? &data : nullptr, out));
    };
    // The blit constants start without data; DoSetDest fills their 16 bytes, four floats, before
    // it sets blit_active_.
    if (!buffer(sizeof(quad), gpu::D3D11_BIND_VERTEX_BUFFER, quad, &quad_) ||
        !buffer(sizeof(picture), gpu::D3D11_BIND_CONSTANT_BUFFER, &picture, &intermediate_picture_) ||
        !buffer(sizeof(canvas), gpu::D3D11_BIND_CONSTANT_BUFFER, &canvas, &intermediate_canvas_) ||
        !buffer(16, gpu::D3D11_BIND_CONSTANT_BUFFER, nullptr, &blit_constants_))
        return false;
    intermediate_size_[0] = w;
    intermediate_size_[1] = h;
    return true;
}

template <class Parent>
bool CDrawPic_D3d11_ProcessingOf<Parent>::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                                   bool flip_columns, uint8_t alpha, const OrreryRect& destination) {
    if (!Parent::DoSetDest(source, rotation, flip_rows, flip_columns, alpha, destination)) return false;
    const int32_t size[2] = {static_cast<int32_t>(intermediate_size_[0]), static_cast<int32_t>(intermediate_size_[1])};
    const int32_t dst[2] = {destination.width, destination.height};
    const float r = GetDownscaleRatio(rotation, size, dst);
    // Both bounds are exclusive: ratios of exactly 1 or 4 take the other branch and leave the old
    // constants in place, unread.
    if (r > 1.0f && r < 4.0f) {
        // The kernel runs along the texture's axes: for quarter turns those are
        // the destination's other axes, so its two sizes are exchanged.
        const bool upright = (rotation & ~2) == 0;
        // Clearing bit 1 maps rotations 0 and 2 to 0 and 1 and 3 to 1. For rotation 1 and a
        // 640x360 destination, dw is 360 and dh is 640.
        const float dw = std::fabs(static_cast<float>(upright ? destination.width : destination.height));
        const float dh = std::fabs(static_cast<float>(upright ? destination.height : destination.width));
        const float params[4] = {static_cast<float>(size[0]), static_cast<float>(size[1]), dw, dh};
        this->context_->Immediate()->UpdateSubresource(blit_constants_, 0, nullptr, params, 0, 0);
        for (int i = 0; i < 4; ++i) blit_params_[i] = params[i];
        blit_active_ = 1;
    } else {
        blit_active_ = 0;
    }
    return true;
}

// Receives the parent's draw parameters and uses them twice, each time as a copy with some fields
// replaced, so the caller's block stays unchanged.
template <class Parent>
bool CDrawPic_D3d11_ProcessingOf<Parent>::SubmitQuad(const D3d11DrawParams* block) {
    CDrawCtx_D3d11* c = this->context_;
    gpu::ID3D11DeviceContext* ctx = c->Immediate();
    const float w = static_cast<float>(intermediate_size_[0]), h = static_cast<float>(intermediate_size_[1]);
    const gpu::D3D11_VIEWPORT vp{0, 0, w, h, 0, 1};
    ctx->RSSetViewports(1, &vp);
    const gpu::D3D11_RECT scissor{0, 0, static_cast<int32_t>(intermediate_size_[0]),
                                  static_cast<int32_t>(intermediate_size_[1])};
    ctx->RSSetScissorRects(1, &scissor);
    // Pass 1: the conversion, texel for texel, into the intermediate.
    D3d11DrawParams convert = *block;
    convert.vertex_buffer = quad_;
    convert.picture_constants = intermediate_picture_;
    convert.canvas_constants = intermediate_canvas_;
    convert.sampler_slot = 0;
    convert.sampler = c->PointSampler();
    // No blending, so the pass overwrites what the previous frame left in the intermediate.
    convert.blend = nullptr;
    convert.target = intermediate_target_;
    if (!c->DrawQuad(&convert)) return false;
    // Has to follow the first pass, which writes only the top level, and precede the second, which
    // may sample the smaller ones.
    if (mipmap_) ctx->GenerateMips(intermediate_view_);
    // The viewport and scissor set above fit the intermediate, not the window, hence the restore
    // between the passes.
    c->RestoreDrawState();
    // Pass 2: the intermediate onto the window.
    D3d11DrawParams show = *block;
    show.view_count = 1;
    show.views = &intermediate_view_;
    // With both options on, the blit wins while the ratio is in its range; at ratio 5, say, the
    // plain RGB shader draws with the sampler from the parent's block.
    if (custom_blit_ && blit_active_) {
        ctx->PSSetConstantBuffers(0, 1, &blit_constants_);
        show.sampler_slot = kBlitSampler;
        show.sampler = c->PointSampler();
        show.blend = nullptr;
        show.pixel_shader = c->PixelShader(kCustomBlit);
    } else {
        show.pixel_shader = c->PixelShader(kRgb);
    }
    return c->DrawQuad(&show);
}

// The member bodies live in this source file, so each parent needs its instantiation here, paired
// with the extern declaration in the header; a new parent without one fails to link.
template class CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_RGB>;
template class CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_YUV420Planar>;
template class CDrawPic_D3d11_ProcessingOf<CDrawPic_D3d11_YUV444Planar>;

}  // namespace Orrery
