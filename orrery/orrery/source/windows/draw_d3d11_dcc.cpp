/*
 * Puts a luma-doubling stage between the planar drawer's upload and its final quad. Uploading
 * marks the frame dirty, SetDest stores the rectangles and pass constants, and the draw decides
 * whether doubling applies. If it does, a dirty frame goes through the dispatch or the three
 * passes, and the result takes the place of the luma view beside the unchanged chroma views;
 * otherwise the base class draws. Textures must exist before SetDest, since the pass constants are
 * computed from the size that CreateTextures stores.
 */
#include "orrery/orrery/source/windows/draw_d3d11_dcc.h"

#include <cstdlib>

namespace Orrery {
namespace {

// The passes bind their sampler at slot 8, so slot 0, which the final quad uses by default, is
// left alone.
constexpr uint32_t kPassSampler = 8;
// 518400 pixels of source area: 640 x 360 (230400) qualifies, 1280 x 720 (921600) does not.
constexpr int64_t kLargestDoubledArea = 960 * 540;
constexpr int kPass1 = 15, kPass2 = 16, kPass3 = 17, kPlanar = 0, kLimitedTwin = 7;

gpu::ID3D11Buffer* ConstantBuffer(gpu::ID3D11Device* device, uint32_t bytes) {
    gpu::D3D11_BUFFER_DESC d;
    d.ByteWidth = bytes;
    d.BindFlags = gpu::D3D11_BIND_CONSTANT_BUFFER;
    gpu::ID3D11Buffer* b = nullptr;
    // The caller owns the returned buffer; null means creation failed. D3D11 requires the byte
    // width of a constant buffer to be a multiple of 16.
    return gpu::SUCCEEDED(device->CreateBuffer(&d, nullptr, &b)) ? b : nullptr;
}

}  // namespace

CDrawPic_D3d11_YUV420Planar_WithDcc::~CDrawPic_D3d11_YUV420Planar_WithDcc() {
    // Only one set of objects, for the dispatch or for the passes, gets created;
    // ReleaseDeviceObject skips the null pointers of the other.
    for (int i = 0; i < 3; ++i) {
        context_->ReleaseDeviceObject(views_[i]);
        context_->ReleaseDeviceObject(targets_[i]);
        context_->ReleaseDeviceObject(textures_[i]);
    }
    context_->ReleaseDeviceObject(uav_);
    context_->ReleaseDeviceObject(pass_quad_);
    context_->ReleaseDeviceObject(constants_a_);
    context_->ReleaseDeviceObject(constants_b_);
    context_->ReleaseDeviceObject(constants_c_);
    dirty_ = 1;
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::CreateTextures(const int32_t s[2]) {
    if (!CDrawPic_D3d11_YUV420Planar::CreateTextures(s)) return false;
    gpu::ID3D11Device* device = context_->Device();
    const auto w = static_cast<uint32_t>(s[0]), h = static_cast<uint32_t>(s[1]);
    // Creates texture i and its shader view straight into the members, so whatever was made before
    // a failure is still released by the destructor.
    auto make = [&](int i, uint32_t tw, uint32_t th, gpu::DXGI_FORMAT format, uint32_t bind) {
        gpu::D3D11_TEXTURE2D_DESC d;
        d.Width = tw;
        d.Height = th;
        d.Format = format;
        d.BindFlags = bind;
        return gpu::SUCCEEDED(device->CreateTexture2D(&d, nullptr, &textures_[i])) &&
               gpu::SUCCEEDED(device->CreateShaderResourceView(textures_[i], nullptr, &views_[i]));
    };
    bool ok;
    // The dispatch needs a single R8 target at twice the size, the passes two intermediates at
    // picture size and one doubled target. For 640 x 360 the doubled texture is 1280 x 720.
    if (compute()) {
        ok = make(0, 2 * w, 2 * h, gpu::DXGI_FORMAT_R8_UNORM,
                  gpu::D3D11_BIND_SHADER_RESOURCE | gpu::D3D11_BIND_UNORDERED_ACCESS) &&
             gpu::SUCCEEDED(device->CreateUnorderedAccessView(textures_[0], nullptr, &uav_));
    } else {
        const uint32_t bind = gpu::D3D11_BIND_SHADER_RESOURCE | gpu::D3D11_BIND_RENDER_TARGET;
        ok = make(0, w, h, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, bind) && make(1, w, h, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, bind) &&
             make(2, 2 * w, 2 * h, gpu::DXGI_FORMAT_B8G8R8A8_UNORM, bind);
        for (int i = 0; ok && i < 3; ++i)
            ok = gpu::SUCCEEDED(device->CreateRenderTargetView(textures_[i], nullptr, &targets_[i]));
    }
    // This size, not the source rectangle of SetDest, later drives the constants, viewports and
    // group counts, because the whole uploaded texture is doubled.
    picture_size_[0] = s[0];
    picture_size_[1] = s[1];
    return ok;
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::CreateBuffers() {
    return CDrawPic_D3d11_YUV420Planar::CreateBuffers() && CreateDccBuffers();
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::CreateDccBuffers() {
    // The full-target quad of the passes: positions, colour 1, coordinates (0, 0)..(1, 1).
    const float quad[4][10] = {{-1, 1, 0.5f, 1, 1, 1, 1, 1, 0, 0},
                               {1, 1, 0.5f, 1, 1, 1, 1, 1, 1, 0},
                               {-1, -1, 0.5f, 1, 1, 1, 1, 1, 0, 1},
                               {1, -1, 0.5f, 1, 1, 1, 1, 1, 1, 1}};
    // Each vertex is 10 floats, 40 bytes, which has to match the stride in RunPasses. The order
    // top left, top right, bottom left, bottom right suits a triangle strip.
    gpu::D3D11_BUFFER_DESC d;
    d.ByteWidth = sizeof(quad);
    d.BindFlags = gpu::D3D11_BIND_VERTEX_BUFFER;
    const gpu::D3D11_SUBRESOURCE_DATA init{quad, 0, 0};
    if (gpu::FAILED(context_->Device()->CreateBuffer(&d, &init, &pass_quad_))) return false;
    // A and B hold one float4 (`Param`), C two (`Param` and `Param2`).
    constants_a_ = ConstantBuffer(context_->Device(), 16);
    if (!constants_a_) return false;
    constants_b_ = ConstantBuffer(context_->Device(), 16);
    if (!constants_b_) return false;
    constants_c_ = ConstantBuffer(context_->Device(), 32);
    return constants_c_ != nullptr;
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::UpdateDccConstants(const int32_t size[2]) {
    const float w = static_cast<float>(std::abs(size[0])), h = static_cast<float>(std::abs(size[1]));
    // For 640 x 360, A is (640, 360, 1/640, 1/360) and B holds one and two source texel steps. C
    // holds offsets of 0.5, 1.5, 2.5 and 3.5 texels of the doubled target, so its first value is
    // 0.5/1280 = 0.000390625. Both sides are divisors and must not be zero.
    const float a[4] = {w, h, 1 / w, 1 / h};
    const float b[4] = {1 / w, 1 / h, 2 / w, 2 / h};
    const float c[8] = {0.5f / (2 * w), 0.5f / (2 * h), 1.5f / (2 * w), 1.5f / (2 * h),
                        2.5f / (2 * w), 2.5f / (2 * h), 3.5f / (2 * w), 3.5f / (2 * h)};
    gpu::ID3D11DeviceContext* ctx = context_->Immediate();
    ctx->UpdateSubresource(constants_a_, 0, nullptr, a, 0, 0);
    ctx->UpdateSubresource(constants_b_, 0, nullptr, b, 0, 0);
    ctx->UpdateSubresource(constants_c_, 0, nullptr, c, 0, 0);
    return true;
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                                   bool flip_columns, uint8_t alpha, const OrreryRect& destination) {
    if (!CDrawPic_D3d11_YUV420Planar::DoSetDest(source, rotation, flip_rows, flip_columns, alpha, destination))
        return false;
    // Also replaces the integers a dispatch left in buffer A. The frame is not marked dirty, so a
    // new destination reuses luma that is already doubled.
    if (!UpdateDccConstants(picture_size_)) return false;
    source_ = source;
    destination_ = destination;
    return true;
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::DoUpdateData(const uint8_t* data) {
    if (!CDrawPic_D3d11_YUV420Planar::DoUpdateData(data)) return false;
    // Set only after a successful upload, so after a failed one an earlier doubled result is not
    // recomputed.
    dirty_ = 1;
    return true;
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::DoSetFlags(int32_t flags) {
    // Only this bit counts, and the choice holds until the next call.
    requested_ = (flags & 8) ? 1 : 0;
    return true;
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::WantsDoubling() const {
    // Widths and heights are multiplied in 64 bits so large rectangles cannot overflow, and the
    // absolute value accepts negative sides. Areas decide, not single sides: 320 x 240 shown at
    // 640 x 100 is wider but covers 64000 against 76800 pixels, so it is not doubled.
    const int64_t destination_area = std::llabs(int64_t{destination_.width} * destination_.height);
    const int64_t source_area = std::llabs(int64_t{source_.width} * source_.height);
    return context_->PassTimer().IsPathAllowed() && destination_area > source_area &&
           source_area <= kLargestDoubledArea && requested_;
}

void CDrawPic_D3d11_YUV420Planar_WithDcc::RunDispatch() {
    gpu::ID3D11DeviceContext* ctx = context_->Immediate();
    const int32_t w = std::abs(picture_size_[0]), h = std::abs(picture_size_[1]);
    // `picSize` of the compute program: the last valid luma coordinates. It
    // stays in A until the next SetDest writes the pass constants again.
    const int32_t picSize[4] = {w - 1, h - 1, 0, 0};
    ctx->UpdateSubresource(constants_a_, 0, nullptr, picSize, 0, 0);
    ctx->CSSetShaderResources(0, 1, &luma_.view);
    ctx->CSSetUnorderedAccessViews(0, 1, &uav_, nullptr);
    ctx->CSSetConstantBuffers(0, 1, &constants_a_);
    ctx->CSSetShader(context_->ComputeShader(), nullptr, 0);
    // Rounds up to one group per started 16 x 16 block: 640 x 360 gives 40 by 23 groups, and the
    // last row of groups reaches past the picture edge.
    ctx->Dispatch(static_cast<uint32_t>(w + 15) / 16, static_cast<uint32_t>(h + 15) / 16, 1);
    // The doubled texture must leave its unordered-access slot before the final quad reads it;
    // D3D11 binds null in place of a shader view whose texture is still bound for output.
    gpu::ID3D11ShaderResourceView* no_views[3] = {};
    gpu::ID3D11UnorderedAccessView* no_uavs[3] = {};
    ctx->CSSetShaderResources(0, 3, no_views);
    ctx->CSSetUnorderedAccessViews(0, 3, no_uavs, nullptr);
}

void CDrawPic_D3d11_YUV420Planar_WithDcc::RunPasses() {
    gpu::ID3D11DeviceContext* ctx = context_->Immediate();
    const uint32_t stride = 40, offset = 0;
    ctx->IASetVertexBuffers(0, 1, &pass_quad_, &stride, &offset);
    ctx->VSSetShader(context_->FullScreenVertexShader(), nullptr, 0);
    const float w = static_cast<float>(picture_size_[0]), h = static_cast<float>(picture_size_[1]);
    struct Pass {
        int target;
        gpu::ID3D11Buffer* constants;
        float scale;
        int shader;
        gpu::ID3D11ShaderResourceView* inputs[2];
        uint32_t input_count;
    };
    // The order is fixed by the data: pass 2 reads the output of pass 1 beside the original luma,
    // and pass 3 reads the output of pass 2 and writes at double size.
    const Pass passes[3] = {{0, constants_a_, 1, kPass1, {luma_.view, nullptr}, 1},
                            {1, constants_b_, 1, kPass2, {luma_.view, views_[0]}, 2},
                            {2, constants_c_, 2, kPass3, {views_[1], nullptr}, 1}};
    gpu::ID3D11SamplerState* point = context_->PointSampler();
    for (const Pass& p : passes) {
        // Binding the new target first unbinds the previous one, which this pass may read as
        // input. With the inputs set first, D3D11 would bind null for that texture.
        ctx->OMSetRenderTargets(1, &targets_[p.target], nullptr);
        const gpu::D3D11_VIEWPORT vp{0, 0, w * p.scale, h * p.scale, 0, 1};
        ctx->RSSetViewports(1, &vp);
        const gpu::D3D11_RECT scissor{0, 0, static_cast<int32_t>(w * p.scale), static_cast<int32_t>(h * p.scale)};
        ctx->RSSetScissorRects(1, &scissor);
        // No blending, so each pass overwrites what the last frame left in its target.
        ctx->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
        ctx->PSSetSamplers(kPassSampler, 1, &point);
        ctx->PSSetConstantBuffers(0, 1, &p.constants);
        ctx->PSSetShader(context_->PixelShader(p.shader), nullptr, 0);
        ctx->PSSetShaderResources(0, p.input_count, p.inputs);
        ctx->Draw(4, 0);
        // Clears the inputs so that no texture is still bound for reading when a later pass or
        // frame renders into it.
        gpu::ID3D11ShaderResourceView* none[3] = {};
        ctx->PSSetShaderResources(0, 3, none);
    }
    // Also takes the doubled texture off the output, without which the final quad could not sample
    // it.
    context_->RestoreDrawState();
}

bool CDrawPic_D3d11_YUV420Planar_WithDcc::DoDraw() {
    // The dirty mark survives this path, so a later draw that does want doubling still processes
    // the current frame.
    if (!WantsDoubling()) return CDrawPic_D3d11_YUV420Planar::DoDraw();
    context_->PassTimer().MarkPassMeasured();
    if (dirty_) {
        if (compute())
            RunDispatch();
        else
            RunPasses();
        ++doublings_;
    }
    gpu::ID3D11ShaderResourceView* views[3] = {DoubledLumaView(), u_.view, v_.view};
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    p.pixel_shader = context_->PixelShader(range_ == kColorRangeLimited ? kPlanar + kLimitedTwin : kPlanar);
    p.view_count = 3;
    p.views = views;
    p.target = context_->BackBufferView();
    context_->DrawQuad(&p);
    // Redraws of the same frame now skip the doubling and reuse the stored result.
    dirty_ = 0;
    return true;
}

}  // namespace Orrery
