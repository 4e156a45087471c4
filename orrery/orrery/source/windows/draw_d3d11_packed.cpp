/*
 * Uploads packed 4:2:2 and RGB frames and draws each as one quad. The 4:2:2 drawers share one
 * description of the source bytes and one shader choice; they differ in whether the device expands
 * the pixel pairs or the shader rebuilds them from two views of the same bytes. The RGB drawer
 * maps its texture itself and converts row by row, because its source may be 24-bit or stored
 * bottom-up. The textures hold only the aligned region, while source offsets and strides come from
 * the full frame size.
 */
#include "orrery/orrery/source/windows/draw_d3d11_packed.h"

#include "orrery/orrery/source/windows/pixel_converters.h"

namespace Orrery {
namespace {

// Base positions in the context's shader set. kRgb is used as it stands: 14 + 7 would lie outside
// the 19 shaders.
constexpr int kTwoViews = 2, kPacked = 4, kRgb = 14, kLimitedTwin = 7;

size_t Sz(int32_t v) { return static_cast<size_t>(v); }

// h rows of 2 w bytes from the aligned origin, stride 2 W.
PlaneCopy PackedCopy(const CDrawPic_D3d11_Common& p) {
    // For a frame 1920 pixels wide with origin (16, 8) and region 640 x 360, the stride is 3840
    // bytes, the first column 32, the first row 8, and 360 rows of 1280 bytes are copied.
    PlaneCopy c;
    c.stride = 2 * Sz(p.frame_size_[0]);
    c.plane_width = 2 * Sz(p.frame_size_[0]);
    c.plane_rows = Sz(p.frame_size_[1]);
    c.first_column = 2 * Sz(p.aligned_origin_[0]);
    c.first_row = Sz(p.aligned_origin_[1]);
    c.row_bytes = static_cast<uint32_t>(2 * p.aligned_size_[0]);
    c.rows = static_cast<uint32_t>(p.aligned_size_[1]);
    // Four bytes carry two pixels, with two luma samples and one of each chroma, so a group must
    // not be split.
    c.group = 4;
    return c;
}

int Shader(const CDrawPic_D3d11_Common& p, int base) {
    // UYVY takes the shader after the base and limited range adds 7. Base 4 therefore gives 4 or 5
    // for full range and 11 or 12 for limited; base 2 gives 2, 3, 9 or 10.
    const int s = base + (p.format_ == drawfmt::uyvy ? 1 : 0);
    return p.range_ == kColorRangeLimited ? s + kLimitedTwin : s;
}

}  // namespace

// ---- packed 4:2:2, expanded by the device -------------------------------------

CDrawPic_D3d11_YUV422Packed::~CDrawPic_D3d11_YUV422Packed() { ReleasePlane(packed_); }

bool CDrawPic_D3d11_YUV422Packed::CreateTextures(const int32_t s[2]) {
    // The format names the byte order in memory: R8G8_B8G8 has chroma first, as UYVY does, and
    // G8R8_G8B8 has luma first. Either way the shader finds luma in green and chroma in red and
    // blue. The width is in pixels and must be even.
    const gpu::DXGI_FORMAT f =
        format_ == drawfmt::uyvy ? gpu::DXGI_FORMAT_R8G8_B8G8_UNORM : gpu::DXGI_FORMAT_G8R8_G8B8_UNORM;
    return CreatePlane(packed_, static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]), f);
}

size_t CDrawPic_D3d11_YUV422Packed::FrameBytes() const { return 2 * Sz(frame_size_[0]) * Sz(frame_size_[1]); }

bool CDrawPic_D3d11_YUV422Packed::DoUpdateData(const uint8_t* data) {
    const PlaneCopy copy = PackedCopy(*this);
    PlaneTexture* planes[1] = {&packed_};
    return UploadPlanes(data, planes, &copy, 1);
}

bool CDrawPic_D3d11_YUV422Packed::DoDraw() {
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    p.pixel_shader = context_->PixelShader(Shader(*this, kPacked));
    p.view_count = 1;
    p.views = &packed_.view;
    p.target = context_->BackBufferView();
    return context_->DrawQuad(&p);
}

// ---- packed 4:2:2 through two views ---------------------------------------------

CDrawPic_D3d11_YUV422Packed_Legacy::~CDrawPic_D3d11_YUV422Packed_Legacy() {
    ReleasePlane(pair_);
    ReleasePlane(quad_);
}

bool CDrawPic_D3d11_YUV422Packed_Legacy::CreateTextures(const int32_t s[2]) {
    const auto w = static_cast<uint32_t>(s[0]), h = static_cast<uint32_t>(s[1]);
    // Both textures take the same bytes, as 2 w equals 4 (w / 2). The first has one texel per
    // pixel, luma with one chroma byte; the second has one texel per pixel pair and so holds both
    // chroma values together.
    return CreatePlane(pair_, w, h, gpu::DXGI_FORMAT_R8G8_UNORM) &&
           CreatePlane(quad_, w / 2, h, gpu::DXGI_FORMAT_B8G8R8A8_UNORM);
}

size_t CDrawPic_D3d11_YUV422Packed_Legacy::FrameBytes() const { return 2 * Sz(frame_size_[0]) * Sz(frame_size_[1]); }

bool CDrawPic_D3d11_YUV422Packed_Legacy::DoUpdateData(const uint8_t* data) {
    // Two identical descriptions, one per texture, since the frame is uploaded twice.
    const PlaneCopy copies[2] = {PackedCopy(*this), PackedCopy(*this)};
    PlaneTexture* planes[2] = {&pair_, &quad_};
    return UploadPlanes(data, planes, copies, 2);
}

bool CDrawPic_D3d11_YUV422Packed_Legacy::DoDraw() {
    gpu::ID3D11ShaderResourceView* views[2] = {pair_.view, quad_.view};
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    p.pixel_shader = context_->PixelShader(Shader(*this, kTwoViews));
    p.view_count = 2;
    p.views = views;
    p.target = context_->BackBufferView();
    return context_->DrawQuad(&p);
}

// ---- RGB ---------------------------------------------------------------------

CDrawPic_D3d11_RGB::~CDrawPic_D3d11_RGB() { ReleasePlane(texture_); }

bool CDrawPic_D3d11_RGB::CreateTextures(const int32_t s[2]) {
    return CreatePlane(texture_, static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]),
                       gpu::DXGI_FORMAT_B8G8R8A8_UNORM);
}

size_t CDrawPic_D3d11_RGB::FrameBytes() const {
    const bool packed24 = format_ == drawfmt::bgr24 || format_ == drawfmt::bgr24_bottom_up;
    // DoUpdateData finds its rows with the same Stride24 or 4-byte stride, so the two must change
    // together.
    return (packed24 ? Stride24(frame_size_[0]) : 4 * Sz(frame_size_[0])) * Sz(frame_size_[1]);
}

bool CDrawPic_D3d11_RGB::DoUpdateData(const uint8_t* data) {
    gpu::ID3D11DeviceContext* ctx = context_->Immediate();
    // A dynamic texture is mapped directly, and WRITE_DISCARD drops its old content, so the full
    // region has to be written. Other modes write the staging texture and copy it over afterwards.
    const bool dynamic = usage_mode_ == drawupdate::dynamic;
    gpu::ID3D11Texture2D* target = dynamic ? texture_.texture : texture_.staging;
    if (!target) return false;
    gpu::D3D11_MAPPED_SUBRESOURCE m;
    if (gpu::FAILED(ctx->Map(target, 0, dynamic ? gpu::D3D11_MAP_WRITE_DISCARD : gpu::D3D11_MAP_WRITE, 0, &m)))
        return false;
    auto* dst = static_cast<uint8_t*>(m.pData);
    const int32_t pitch = static_cast<int32_t>(m.RowPitch);
    const auto w = static_cast<uint32_t>(aligned_size_[0]), h = static_cast<uint32_t>(aligned_size_[1]);
    const size_t x = Sz(aligned_origin_[0]), y = Sz(aligned_origin_[1]);
    const size_t W = Sz(frame_size_[0]), H = Sz(frame_size_[1]);
    int32_t* fault = context_->ExceptionFlag();
    switch (format_) {
        case drawfmt::bgrx32:
        case drawfmt::bgra32:
        case drawfmt::pbgra32:
            RowCvt_RGB32(data + 4 * W * y + 4 * x, static_cast<int32_t>(4 * W), dst, pitch, w, h, fault);
            break;
        case drawfmt::bgr24: {
            const size_t s = Stride24(frame_size_[0]);
            RowCvt_RGB24(data + s * y + 3 * x, static_cast<int32_t>(s), dst, pitch, w, h, fault);
            break;
        }
        case drawfmt::bgr24_bottom_up: {
            const size_t s = Stride24(frame_size_[0]);
            // Starts at the row that is y from the top of the picture and walks backwards through
            // memory. With H 4 and y 1 it begins at stored row 2, then reads row 1.
            RowCvt_RGB24(data + (H - 1) * s - s * y + 3 * x, -static_cast<int32_t>(s), dst, pitch, w, h, fault);
            break;
        }
        default: break;
    }
    // Runs even when a converter reported a fault, and has to precede the copy, because a mapped
    // resource cannot be used by the device. The fault only turns the result into false.
    ctx->Unmap(target, 0);
    if (!dynamic) ctx->CopyResource(texture_.texture, texture_.staging);
    return !context_->Faulted();
}

bool CDrawPic_D3d11_RGB::DoDraw() {
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    // bgrx32 and the 24-bit formats stay opaque even with blend_ set, because p.blend is then left
    // null.
    if (blend_ && format_ == drawfmt::bgra32) p.blend = context_->StraightBlend();
    if (blend_ && format_ == drawfmt::pbgra32) p.blend = context_->PremultipliedBlend();
    p.pixel_shader = context_->PixelShader(kRgb);
    p.view_count = 1;
    p.views = &texture_.view;
    p.target = context_->BackBufferView();
    return SubmitQuad(&p);
}

}  // namespace Orrery
