/*
 * Draws a planar 4:2:0 picture with its luma first enlarged on the GPU to twice the width and
 * height. Uploading a frame marks the doubled luma as stale, setting the destination records the
 * rectangles and fills the quads of the passes, and each draw then chooses between the doubled
 * path and the base class's planar draw. The doubled path keeps its result, so later draws of the
 * same frame repeat only the final conversion. Init has to come first because it makes the targets
 * and quads, and the destination must be set before a draw because it writes the vertices.
 */
#include "orrery/orrery/source/windows/draw_d3d9_dcc.h"

#include <cstdlib>
#include <cstring>

#include "orrery/orrery/source/windows/d3d9_safe_calls.h"

namespace Orrery {
namespace {

// Ten floats per vertex: x, y, z, rhw and three pairs of texture coordinates, so 10 * 4 = 40
// bytes. Must agree with kPassFvf and with the array written in WritePassQuad.
constexpr uint32_t kPassStride = 40;
constexpr uint32_t kPassFvf = gpu::D3DFVF_XYZRHW | gpu::D3DFVF_TEX3;
constexpr int32_t kDoublingFlag = 8;
constexpr int64_t kLargestDoubledArea = 518400;  // 960 x 540
constexpr int kDifferencesShader = 13, kDiagonalShader = 14, kDoubleShader = 15;

}  // namespace

CDrawPic_D3d9_YUV420Planar_WithDcc::~CDrawPic_D3d9_YUV420Planar_WithDcc() {
    ReleaseObject(quad_small_);
    ReleaseObject(quad_large_);
    ReleaseObject(differences_);
    ReleaseObject(diagonal_);
    ReleaseObject(doubled_);
}

// Reports trouble through the context's failed state; the return value is true on every path.
bool CDrawPic_D3d9_YUV420Planar_WithDcc::Init(int32_t format, int32_t range, const int32_t size[2],
                                              const OrreryRect* source) {
    CDrawPic_D3d9_YUV420Planar::Init(format, range, size, source);
    if (context_->Failed()) return true;
    gpu::IDirect3DDevice9* device = context_->Device();
    // The passes cover the whole luma texture, which can be larger than the picture, so the
    // targets take their size from the texture's description.
    size_[0] = planes_[0].desc.Width;
    size_[1] = planes_[0].desc.Height;
    auto target = [&](uint32_t w, uint32_t h, gpu::IDirect3DTexture9** out) {
        const gpu::HRESULT r = SafeCreateTexture(device, w, h, 1, gpu::D3DUSAGE_RENDERTARGET, gpu::D3DFMT_A8R8G8B8,
                                                 gpu::D3DPOOL_DEFAULT, out, &exception_);
        return !exception_ && gpu::SUCCEEDED(r) && *out;
    };
    bool ok = true;
    // Without the first pass's shader the three targets stay null and ok stays true: the picture
    // remains usable and WantsDoubling turns the doubled path down.
    if (context_->PixelShader(kDifferencesShader))
        ok = target(size_[0], size_[1], &differences_) && target(size_[0], size_[1], &diagonal_) &&
             target(2 * size_[0], 2 * size_[1], &doubled_);
    if (ok) {
        // A 9Ex device does not accept the managed pool, so its quads go into the default pool.
        const gpu::D3DPOOL pool = context_->DeviceIsEx() ? gpu::D3DPOOL_DEFAULT : gpu::D3DPOOL_MANAGED;
        for (gpu::IDirect3DVertexBuffer9** quad : {&quad_small_, &quad_large_}) {
            const gpu::HRESULT r = SafeCreateVertexBuffer(device, 4 * kPassStride, kPassFvf, pool, quad, &exception_);
            if (exception_ || gpu::FAILED(r) || !*quad) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) context_->SetFailed();
    return true;
}

// Each call replaces the earlier choice: flags 9 contain bit value 8 and ask for doubling, flags 4
// do not and switch it off again.
bool CDrawPic_D3d9_YUV420Planar_WithDcc::SetOptions(int32_t flags) {
    wanted_ = (flags & kDoublingFlag) != 0;
    return true;
}

// Only a successful upload marks the doubled luma stale; after a failed one dirty_ keeps its
// value.
bool CDrawPic_D3d9_YUV420Planar_WithDcc::UploadFrame(const uint8_t* frame) {
    if (!CDrawPic_D3d9_YUV420Planar::UploadFrame(frame)) return false;
    dirty_ = true;
    return true;
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::WritePassQuad(gpu::IDirect3DVertexBuffer9* buffer, uint32_t width,
                                                       uint32_t height) {
    if (!buffer) return false;
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    // Direct3D 9 puts pixel centres at whole coordinates, so the quad is shifted by half a pixel
    // to make texel and pixel centres meet. With w = 4 it spans -0.5 to 3.5, and pixel 0 gets u =
    // 0.5 / 4 = 0.125, the centre of texel 0. Without the shift, point sampling would fall on
    // texel borders.
    const float corners[4][2] = {{-0.5f, -0.5f}, {w - 0.5f, -0.5f}, {-0.5f, h - 0.5f}, {w - 0.5f, h - 0.5f}};
    const float uv[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    void* mem = nullptr;
    const gpu::HRESULT r = SafeLock(buffer, 4 * kPassStride, &mem, &exception_);
    if (exception_ || gpu::FAILED(r) || !mem) return false;
    for (int v = 0; v < 4; ++v) {
        // The position is already in target pixels, and the equal rhw at all corners keeps the
        // interpolation linear. The same u, v pair fills all three coordinate sets.
        const float vertex[10] = {corners[v][0], corners[v][1], 0.5f,     2.0f,     uv[v][0],
                                  uv[v][1],      uv[v][0],      uv[v][1], uv[v][0], uv[v][1]};
        std::memcpy(static_cast<uint8_t*>(mem) + static_cast<size_t>(v) * kPassStride, vertex, sizeof vertex);
    }
    SafeUnlock(buffer, &exception_);
    return !exception_;
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                                   bool flip_columns, uint8_t alpha, const OrreryRect& destination) {
    if (!CDrawPic_D3d9_YUV420Planar::DoSetDest(source, rotation, flip_rows, flip_columns, alpha, destination))
        return false;
    // Without the passes (a device below ps_3_0) the quads are still made, as the planar draw ignores them.
    if (!WritePassQuad(quad_small_, size_[0], size_[1]) || !WritePassQuad(quad_large_, 2 * size_[0], 2 * size_[1]))
        return false;
    // Stored only once everything above has succeeded, so WantsDoubling compares the rectangles of
    // the last destination that was fully set.
    source_rect_ = source;
    destination_rect_ = destination;
    return true;
}

// Compares areas, not sides, in 64 bits and without regard to sign. A 640 x 360 source (230400)
// shown at 1280 x 720 (921600) qualifies; a 1280 x 720 source exceeds the limit at any destination
// size. Equal areas do not count as enlarged.
bool CDrawPic_D3d9_YUV420Planar_WithDcc::WantsDoubling() const {
    const int64_t destination_area = std::llabs(int64_t{destination_rect_.width} * destination_rect_.height);
    const int64_t source_area = std::llabs(int64_t{source_rect_.width} * source_rect_.height);
    return context_->PassTimer().IsPathAllowed() && destination_area > source_area &&
           source_area <= kLargestDoubledArea && wanted_ && context_->PixelShader(kDifferencesShader) && differences_;
}

// Stops at the first call that fails and returns false. The render target, shader and sampler
// states it sets stay on the device, so the caller has to put back the target and viewport.
bool CDrawPic_D3d9_YUV420Planar_WithDcc::RunPass(gpu::IDirect3DTexture9* target, int shader, const float* constants,
                                                 uint32_t constant_registers, gpu::IDirect3DTexture9* const* stages,
                                                 uint32_t stage_count, gpu::IDirect3DVertexBuffer9* quad) {
    gpu::IDirect3DDevice9* device = context_->Device();
    gpu::IDirect3DSurface9* surface = nullptr;
    if (target->GetSurfaceLevel(0, &surface) != gpu::D3D_OK || !surface) return false;
    // SetRenderTarget also sets the viewport to the full new target, which is why the passes need
    // no viewport of their own.
    bool ok = device->SetRenderTarget(0, surface) == gpu::D3D_OK &&
              device->SetPixelShader(context_->PixelShader(shader)) == gpu::D3D_OK &&
              device->SetRenderState(gpu::D3DRS_ALPHABLENDENABLE, 0) == gpu::D3D_OK &&
              device->SetPixelShaderConstantF(0, constants, constant_registers) == gpu::D3D_OK;
    for (uint32_t s = 0; ok && s < stage_count; ++s) {
        // Point sampling hands the shader unblended texel values, and clamping repeats the border
        // texels for reads beyond the edge.
        ok = device->SetTexture(s, stages[s]) == gpu::D3D_OK &&
             device->SetSamplerState(s, gpu::D3DSAMP_MAGFILTER, gpu::D3DTEXF_POINT) == gpu::D3D_OK &&
             device->SetSamplerState(s, gpu::D3DSAMP_MINFILTER, gpu::D3DTEXF_POINT) == gpu::D3D_OK &&
             device->SetSamplerState(s, gpu::D3DSAMP_MIPFILTER, gpu::D3DTEXF_NONE) == gpu::D3D_OK &&
             device->SetSamplerState(s, gpu::D3DSAMP_ADDRESSU, gpu::D3DTADDRESS_CLAMP) == gpu::D3D_OK &&
             device->SetSamplerState(s, gpu::D3DSAMP_ADDRESSV, gpu::D3DTADDRESS_CLAMP) == gpu::D3D_OK &&
             device->SetSamplerState(s, gpu::D3DSAMP_ADDRESSW, gpu::D3DTADDRESS_CLAMP) == gpu::D3D_OK;
    }
    ok = ok && device->SetStreamSource(0, quad, 0, kPassStride) == gpu::D3D_OK &&
         device->SetFVF(kPassFvf) == gpu::D3D_OK;
    if (ok) {
        const gpu::HRESULT r = SafeDrawPrimitive(device, gpu::D3DPT_TRIANGLESTRIP, 0, 2, &exception_);
        ok = !exception_ && !gpu::FAILED(r);
    }
    ReleaseObject(surface);
    return ok;
}

// Runs the passes if the frame is new, returns to the window's target and draws the conversion.
// Any false return leaves dirty_ as it was, so a frame not yet drawn is doubled again at the next
// attempt.
bool CDrawPic_D3d9_YUV420Planar_WithDcc::DrawDoubled() {
    gpu::IDirect3DDevice9* device = context_->Device();
    context_->PassTimer().MarkPassMeasured();
    gpu::IDirect3DSurface9* saved = nullptr;
    gpu::D3DVIEWPORT9 viewport;
    // GetRenderTarget adds a reference, so each way out from here on must release saved.
    if (device->GetRenderTarget(0, &saved) != gpu::D3D_OK || !saved) return false;
    if (device->GetViewport(&viewport) != gpu::D3D_OK) {
        ReleaseObject(saved);
        return false;
    }
    // A changed destination alone does not bring the passes back, because their output depends on
    // the luma texture only. A frame drawn by the planar path stays dirty and is doubled when the
    // choice first turns to this path.
    if (dirty_) {
        const double W = size_[0], H = size_[1];
        const float c1[4] = {static_cast<float>(W), static_cast<float>(H), static_cast<float>(1 / W),
                             static_cast<float>(1 / H)};
        const float c2[4] = {static_cast<float>(1 / W), static_cast<float>(1 / H), static_cast<float>(2 / W),
                             static_cast<float>(2 / H)};
        // Offsets in texture coordinates: 0.25 / W is half a texel of a 2W wide texture, and the
        // others are 1.5, 2.5 and 3.5 such texels. With W = 640 the first is about 0.00039.
        const float c3[8] = {static_cast<float>(0.25 / W), static_cast<float>(0.25 / H), static_cast<float>(0.75 / W),
                             static_cast<float>(0.75 / H), static_cast<float>(1.25 / W), static_cast<float>(1.25 / H),
                             static_cast<float>(1.75 / W), static_cast<float>(1.75 / H)};
        gpu::IDirect3DTexture9* const luma[1] = {planes_[0].texture};
        gpu::IDirect3DTexture9* const luma_and_differences[2] = {planes_[0].texture, differences_};
        gpu::IDirect3DTexture9* const diagonal[1] = {diagonal_};
        // The order is fixed: the second pass reads the differences written by the first, and the
        // third reads the diagonal samples written by the second. Only the last one draws the
        // large quad.
        const bool passes = RunPass(differences_, kDifferencesShader, c1, 1, luma, 1, quad_small_) &&
                            RunPass(diagonal_, kDiagonalShader, c2, 1, luma_and_differences, 2, quad_small_) &&
                            RunPass(doubled_, kDoubleShader, c3, 2, diagonal, 1, quad_large_);
        if (!passes) {
            ReleaseObject(saved);
            return false;
        }
        ++doublings_;
    }
    const bool restored = device->SetRenderTarget(0, saved) == gpu::D3D_OK;
    ReleaseObject(saved);
    if (!restored) return false;
    // Setting the target back has reset the viewport to the whole surface, so the saved one must
    // be applied after it, not before.
    device->SetViewport(&viewport);
    // The planar draw with the doubled luma: the luma coordinates, made for
    // the W x H texture, address the same area of the 2W x 2H one.
    static const D3d9SamplerState kLinear[] = {
        {gpu::D3DSAMP_MAGFILTER, gpu::D3DTEXF_LINEAR}, {gpu::D3DSAMP_MINFILTER, gpu::D3DTEXF_LINEAR},
        {gpu::D3DSAMP_MIPFILTER, gpu::D3DTEXF_LINEAR}, {gpu::D3DSAMP_ADDRESSU, gpu::D3DTADDRESS_CLAMP},
        {gpu::D3DSAMP_ADDRESSV, gpu::D3DTADDRESS_CLAMP}, {gpu::D3DSAMP_ADDRESSW, gpu::D3DTADDRESS_CLAMP}};
    static const D3d9RenderState kOpaque[] = {{gpu::D3DRS_ALPHABLENDENABLE, 0}};
    const D3d9TextureStage stages[3] = {
        {0, doubled_, 6, kLinear}, {1, planes_[1].texture, 6, kLinear}, {2, planes_[2].texture, 6, kLinear}};
    D3d9DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.stride = VertexStride();
    p.fvf = Fvf();
    p.pixel_shader = context_->PixelShader(range_ == kColorRangeLimited ? 6 : 1);
    p.stage_count = 3;
    p.stages = stages;
    p.render_state_count = 1;
    p.render_states = kOpaque;
    // Unlike the other pictures' draws, a draw that merely fails fails the picture too.
    gpu::HRESULT drawn = gpu::E_FAIL;
    if (!context_->SubmitDraw(p, &drawn) || gpu::FAILED(drawn)) return false;
    // Cleared only after the final draw has succeeded; until the next upload, draws then reuse
    // doubled_.
    dirty_ = false;
    return true;
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::DoDraw() {
    return WantsDoubling() ? DrawDoubled() : CDrawPic_D3d9_YUV420Planar::DoDraw();
}

}  // namespace Orrery
