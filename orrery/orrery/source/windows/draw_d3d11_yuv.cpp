/*
 * Turns YUV frames in system memory into Direct3D 11 quads, one drawer class per plane layout.
 * FrameBytes gives the input size a layout needs, CreateTextures makes the plane textures,
 * DoUpdateData describes where each plane lies in the buffer and uploads the aligned rectangle,
 * and DoDraw binds the plane views with a matching pixel shader. The offsets in DoUpdateData and
 * the sum in FrameBytes describe the same layout and must change together. The order of the views
 * is the order the shader reads them in, so the textures are kept in Y, U, V, alpha order whatever
 * the order in the input.
 */
#include "orrery/orrery/source/windows/draw_d3d11_yuv.h"

#include <cstring>

namespace Orrery {
namespace {

// Shader numbers for full range input. The limited range variant of a shader sits kLimitedTwin
// places later, so 0, 1 and 6 pair with 7, 8 and 13.
constexpr int kPlanarShader = 0, kPlanarAlphaShader = 1, kNv12Shader = 6, kLimitedTwin = 7;

size_t Sz(int32_t v) { return static_cast<size_t>(v); }

// Luma geometry: w x h bytes from the aligned origin, stride W.
PlaneCopy LumaCopy(const CDrawPic_D3d11_Common& p, size_t offset) {
    // The stride and plane fields describe the whole source plane, while the first and row fields
    // select the part to upload. With a 640x480 frame, an origin of (16, 8) and a size of 320x240,
    // that is 240 rows of 320 bytes, starting at row 8, column 16.
    PlaneCopy c;
    c.offset = offset;
    c.stride = Sz(p.frame_size_[0]);
    c.plane_width = Sz(p.frame_size_[0]);
    c.plane_rows = Sz(p.frame_size_[1]);
    c.first_column = Sz(p.aligned_origin_[0]);
    c.first_row = Sz(p.aligned_origin_[1]);
    c.row_bytes = static_cast<uint32_t>(p.aligned_size_[0]);
    c.rows = static_cast<uint32_t>(p.aligned_size_[1]);
    return c;
}

// A 4:2:0 chroma plane: (w/2) x (h/2) bytes, stride W/2, of a (W/2) x (H/2) plane.
PlaneCopy ChromaCopy(const CDrawPic_D3d11_Common& p, size_t offset) {
    // All halves are integer divisions that drop the remainder, so an origin of 5 becomes chroma
    // column 2. The origin must be even for chroma to stay exactly in step with luma.
    PlaneCopy c;
    c.offset = offset;
    c.stride = Sz(p.frame_size_[0] / 2);
    c.plane_width = Sz(p.frame_size_[0] / 2);
    c.plane_rows = Sz(p.frame_size_[1] / 2);
    c.first_column = Sz(p.aligned_origin_[0] / 2);
    c.first_row = Sz(p.aligned_origin_[1] / 2);
    c.row_bytes = static_cast<uint32_t>(p.aligned_size_[0] / 2);
    c.rows = static_cast<uint32_t>(p.aligned_size_[1] / 2);
    return c;
}

// Both factors are widened before multiplying, so the product is not computed in int32_t: 50000 x
// 50000 is 2500000000, past the int32_t limit.
size_t LumaBytes(const CDrawPic_D3d11_Common& p) { return Sz(p.frame_size_[0]) * Sz(p.frame_size_[1]); }

int Shader(const CDrawPic_D3d11_Common& p, int base) { return p.range_ == kColorRangeLimited ? base + kLimitedTwin : base; }

}  // namespace

// ---- I420 / YV12 -----------------------------------------------------------

CDrawPic_D3d11_YUV420Planar::~CDrawPic_D3d11_YUV420Planar() {
    ReleasePlane(luma_);
    ReleasePlane(u_);
    ReleasePlane(v_);
}

// Chroma textures get half the size in each direction, rounded down. The chain stops at the first
// plane that fails, and planes already made stay in their members for the destructor to release.
bool CDrawPic_D3d11_YUV420Planar::CreateTextures(const int32_t s[2]) {
    const auto w = static_cast<uint32_t>(s[0]), h = static_cast<uint32_t>(s[1]);
    return CreatePlane(luma_, w, h, gpu::DXGI_FORMAT_R8_UNORM) && CreatePlane(u_, w / 2, h / 2, gpu::DXGI_FORMAT_R8_UNORM) &&
           CreatePlane(v_, w / 2, h / 2, gpu::DXGI_FORMAT_R8_UNORM);
}

size_t CDrawPic_D3d11_YUV420Planar::FrameBytes() const {
    const size_t y = LumaBytes(*this);
    // The middle term is the distance to the last plane, not the bytes used by the middle one;
    // only the last plane is counted by its real size. For 7x5 that is 35 + 8 + 6 = 49, which is
    // where the read of the plane at offset 43 ends.
    return y + y / 4 + Sz(frame_size_[0] / 2) * Sz(frame_size_[1] / 2);
}

bool CDrawPic_D3d11_YUV420Planar::DoUpdateData(const uint8_t* data) {
    const size_t y = LumaBytes(*this);
    const size_t second = y, third = y + y / 4;
    // Both formats share one layout and differ only in which chroma plane comes first: U for I420,
    // V for YV12. Swapping the offsets here keeps u_ and v_ true to their content, so DoDraw needs
    // no format test. At 640x480 the chroma planes start at 307200 and 384000.
    const bool yv12 = format_ == drawfmt::yv12;
    const PlaneCopy copies[3] = {LumaCopy(*this, 0), ChromaCopy(*this, yv12 ? third : second),
                                 ChromaCopy(*this, yv12 ? second : third)};
    PlaneTexture* planes[3] = {&luma_, &u_, &v_};
    return UploadPlanes(data, planes, copies, 3);
}

bool CDrawPic_D3d11_YUV420Planar::DoDraw() {
    gpu::ID3D11ShaderResourceView* views[3] = {luma_.view, u_.view, v_.view};
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    p.pixel_shader = context_->PixelShader(Shader(*this, kPlanarShader));
    p.view_count = 3;
    p.views = views;
    p.target = context_->BackBufferView();
    return SubmitQuad(&p);
}

// ---- planar 4:4:4 ----------------------------------------------------------

CDrawPic_D3d11_YUV444Planar::~CDrawPic_D3d11_YUV444Planar() {
    for (auto& p : planes_) ReleasePlane(p);
}

// Chroma has full resolution here, so the three textures have equal size and a failure ends the
// loop early.
bool CDrawPic_D3d11_YUV444Planar::CreateTextures(const int32_t s[2]) {
    for (auto& p : planes_)
        if (!CreatePlane(p, static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]), gpu::DXGI_FORMAT_R8_UNORM))
            return false;
    return true;
}

size_t CDrawPic_D3d11_YUV444Planar::FrameBytes() const { return 3 * LumaBytes(*this); }

bool CDrawPic_D3d11_YUV444Planar::DoUpdateData(const uint8_t* data) {
    const size_t y = LumaBytes(*this);
    // Each plane has luma geometry, so only the offset changes. At 640x480 the planes start at 0,
    // 307200 and 614400.
    const PlaneCopy copies[3] = {LumaCopy(*this, 0), LumaCopy(*this, y), LumaCopy(*this, 2 * y)};
    PlaneTexture* planes[3] = {&planes_[0], &planes_[1], &planes_[2]};
    return UploadPlanes(data, planes, copies, 3);
}

bool CDrawPic_D3d11_YUV444Planar::DoDraw() {
    gpu::ID3D11ShaderResourceView* views[3] = {planes_[0].view, planes_[1].view, planes_[2].view};
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    // The same shader as for 4:2:0 serves here, because normalized texture coordinates do not
    // depend on the size of the chroma planes.
    p.pixel_shader = context_->PixelShader(Shader(*this, kPlanarShader));
    p.view_count = 3;
    p.views = views;
    p.target = context_->BackBufferView();
    // A failed draw is a failure here too, so a faulted device stops drawing.
    return SubmitQuad(&p);
}

// ---- I420 with an alpha plane ------------------------------------------------

CDrawPic_D3d11_AYUV420Planar::~CDrawPic_D3d11_AYUV420Planar() {
    for (auto& p : planes_) ReleasePlane(p);
}

bool CDrawPic_D3d11_AYUV420Planar::CreateTextures(const int32_t s[2]) {
    const auto w = static_cast<uint32_t>(s[0]), h = static_cast<uint32_t>(s[1]);
    return CreatePlane(planes_[0], w, h, gpu::DXGI_FORMAT_R8_UNORM) &&
           CreatePlane(planes_[1], w / 2, h / 2, gpu::DXGI_FORMAT_R8_UNORM) &&
           CreatePlane(planes_[2], w / 2, h / 2, gpu::DXGI_FORMAT_R8_UNORM) &&
           CreatePlane(planes_[3], w, h, gpu::DXGI_FORMAT_R8_UNORM);
}

size_t CDrawPic_D3d11_AYUV420Planar::FrameBytes() const {
    const size_t y = LumaBytes(*this);
    // Alpha is a second full-size plane behind both chroma planes. At 640x480 the sum is 307200 +
    // 153600 + 307200 = 768000.
    return y + 2 * (y / 4) + y;
}

bool CDrawPic_D3d11_AYUV420Planar::DoUpdateData(const uint8_t* data) {
    const size_t y = LumaBytes(*this);
    // Alpha starts after two chroma steps of y / 4 each, the same rounding as in FrameBytes. At
    // 640x480 the offsets are 0, 307200, 384000 and 460800.
    const PlaneCopy copies[4] = {LumaCopy(*this, 0), ChromaCopy(*this, y), ChromaCopy(*this, y + y / 4),
                                 LumaCopy(*this, y + 2 * (y / 4))};
    PlaneTexture* planes[4] = {&planes_[0], &planes_[1], &planes_[2], &planes_[3]};
    return UploadPlanes(data, planes, copies, 4);
}

bool CDrawPic_D3d11_AYUV420Planar::DoDraw() {
    gpu::ID3D11ShaderResourceView* views[4] = {planes_[0].view, planes_[1].view, planes_[2].view, planes_[3].view};
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    // The straight blend state fits colour that is not premultiplied by alpha. With blend_ off no
    // blend state is passed, although the shader still gets the alpha plane.
    p.blend = blend_ ? context_->StraightBlend() : nullptr;
    p.pixel_shader = context_->PixelShader(Shader(*this, kPlanarAlphaShader));
    p.view_count = 4;
    p.views = views;
    p.target = context_->BackBufferView();
    return SubmitQuad(&p);
}

// ---- NV12 ------------------------------------------------------------------

CDrawPic_D3d11_NV12::~CDrawPic_D3d11_NV12() {
    ReleasePlane(luma_);
    ReleasePlane(chroma_);
}

bool CDrawPic_D3d11_NV12::CreateTextures(const int32_t s[2]) {
    const auto w = static_cast<uint32_t>(s[0]), h = static_cast<uint32_t>(s[1]);
    return CreatePlane(luma_, w, h, gpu::DXGI_FORMAT_R8_UNORM) &&
           CreatePlane(chroma_, w / 2, h / 2, gpu::DXGI_FORMAT_R8G8_UNORM);
}

// Interleaved chroma rows are as long as luma rows, but there are half as many: 640x480 needs
// 307200 + 640 * 240 = 460800 bytes.
size_t CDrawPic_D3d11_NV12::FrameBytes() const { return LumaBytes(*this) + Sz(frame_size_[0]) * Sz(frame_size_[1] / 2); }

bool CDrawPic_D3d11_NV12::DoUpdateData(const uint8_t* data) {
    PlaneCopy uv;
    uv.offset = LumaBytes(*this);
    // Rows step by the full frame width even if it is odd: a width of 7 gives a stride of 7, of
    // which 6 bytes hold pairs.
    uv.stride = Sz(frame_size_[0]);
    uv.plane_width = Sz(frame_size_[0] / 2) * 2;  // whole U, V pairs
    uv.plane_rows = Sz(frame_size_[1] / 2);
    // A pair covers two luma columns and takes two bytes, so the luma column is also the byte
    // column: luma column 16 is pair 8 at byte 16. An odd origin would start on a V byte and
    // exchange U and V.
    uv.first_column = Sz(aligned_origin_[0]);
    uv.first_row = Sz(aligned_origin_[1] / 2);
    uv.row_bytes = static_cast<uint32_t>(aligned_size_[0] / 2 * 2);
    uv.rows = static_cast<uint32_t>(aligned_size_[1] / 2);
    // Two bytes form one texel, to match the R8G8 chroma texture.
    uv.group = 2;
    const PlaneCopy copies[2] = {LumaCopy(*this, 0), uv};
    PlaneTexture* planes[2] = {&luma_, &chroma_};
    return UploadPlanes(data, planes, copies, 2);
}

bool CDrawPic_D3d11_NV12::DoDraw() {
    gpu::ID3D11ShaderResourceView* views[2] = {luma_.view, chroma_.view};
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    p.pixel_shader = context_->PixelShader(Shader(*this, kNv12Shader));
    p.view_count = 2;
    p.views = views;
    p.target = context_->BackBufferView();
    return context_->DrawQuad(&p);
}

// ---- I420 with a separate alpha mask ------------------------------------------

CDrawPic_D3d11_YUV420Planar_WithAlphaMask::~CDrawPic_D3d11_YUV420Planar_WithAlphaMask() { ReleasePlane(mask_); }

// Adds the mask interface to those the base picture answers, so a caller can reach UpdateAlphaMask
// through a query.
ErrorCode CDrawPic_D3d11_YUV420Planar_WithAlphaMask::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IDrawPicture_AlphaMask) return Answer(static_cast<IDrawPicture_AlphaMask*>(this), out);
    return CDrawPic_D3d11_YUV420Planar::QueryInterface(iid, out);
}

bool CDrawPic_D3d11_YUV420Planar_WithAlphaMask::CreateTextures(const int32_t s[2]) {
    return CDrawPic_D3d11_YUV420Planar::CreateTextures(s) &&
           CreatePlane(mask_, static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]), gpu::DXGI_FORMAT_R8_UNORM);
}

void CDrawPic_D3d11_YUV420Planar_WithAlphaMask::UpdateAlphaMask(const uint8_t* mask) {
    if (context_->Failed()) return;
    PlaneCopy c;
    // The mask holds just the aligned rectangle, not the whole frame. Its stride therefore equals
    // the row length and, unlike the frame planes, it needs no origin.
    c.stride = Sz(aligned_size_[0]);
    c.plane_width = Sz(aligned_size_[0]);
    c.plane_rows = Sz(aligned_size_[1]);
    c.row_bytes = static_cast<uint32_t>(aligned_size_[0]);
    c.rows = static_cast<uint32_t>(aligned_size_[1]);
    PlaneTexture* planes[1] = {&mask_};
    // The method returns nothing, so a null mask or a failed upload is reported by marking the
    // whole context as failed.
    if (!mask || !UploadPlanes(mask, planes, &c, 1)) context_->SetFailed();
}

bool CDrawPic_D3d11_YUV420Planar_WithAlphaMask::DoDraw() {
    gpu::ID3D11ShaderResourceView* views[4] = {luma_.view, u_.view, v_.view, mask_.view};
    D3d11DrawParams p;
    p.vertex_buffer = vertex_buffer_;
    p.picture_constants = picture_constants_;
    p.canvas_constants = context_->CanvasConstants();
    p.sampler = context_->LinearSampler();
    // The mask takes the fourth view, as the alpha plane does in the four-plane drawer, so the
    // same shader works. Blending is unconditional here.
    p.blend = context_->StraightBlend();
    p.pixel_shader = context_->PixelShader(Shader(*this, kPlanarAlphaShader));
    p.view_count = 4;
    p.views = views;
    p.target = context_->BackBufferView();
    return SubmitQuad(&p);
}

}  // namespace Orrery
