/*
 * Holds the state and the steps that the picture drawers share: Init fixes the frame geometry and
 * creates the GPU objects, SetDest writes the quad and its placement, and UpdateData moves frame
 * bytes into plane textures. The public calls are thin guards that test the context's failed
 * state, hand the work to an overridable method and turn a false return into that state. Uploads
 * pass through UploadPlanes, which picks the staging or the discard path by the usage mode, and
 * both copy rows with CopyPlaneRows. Init has to run first, since SetDest divides by the aligned
 * size it stores.
 */
#include "orrery/orrery/source/windows/draw_d3d11_picture.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "orrery/orrery/source/core/geometry_color_text.h"
#include "orrery/orrery/source/windows/d3d11_constant_records.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {
namespace {

// Four floats, four floats and two floats make 40 bytes. The vertex buffer and the upload in
// DoSetDest rely on this size, so a new field means changing the 160 in CreateBuffers too.
struct Vertex {
    float position[4];
    float colour[4];
    float tex[2];
};
static_assert(sizeof(Vertex) == 40);

}  // namespace

// The context is kept as a plain pointer with no reference taken here, and the destructor still
// calls through it, so it must outlive the drawer.
CDrawPic_D3d11_Base::CDrawPic_D3d11_Base(int32_t usage_mode, CDrawCtx_D3d11* context) {
    usage_mode_ = usage_mode;
    context_ = context;
}

// Only the two buffers made by CreateBuffers are released here. Planes belong to the derived
// classes, which have to pass them to ReleasePlane while the context pointer is still valid.
CDrawPic_D3d11_Base::~CDrawPic_D3d11_Base() {
    context_->ReleaseDeviceObject(picture_constants_);
    context_->ReleaseDeviceObject(vertex_buffer_);
}

ErrorCode CDrawPic_D3d11_Base::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IDrawPicture) return Answer(static_cast<IDrawPicture*>(this), out);
    // The cast goes through CKplUnknown so that one fixed base path is used and each query for
    // this interface yields the same pointer.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    *out = nullptr;
    return err::no_interface;
}

// With the largest size_t as length, the comparison with FrameBytes cannot reject the frame, so
// the caller vouches for its size.
void CDrawPic_D3d11_Base::UpdateData(const uint8_t* data) { UpdateDataSized(data, std::numeric_limits<size_t>::max()); }

void CDrawPic_D3d11_Base::UpdateDataSized(const uint8_t* data, size_t length) {
    if (context_->Failed()) return;
    // Stored before DoUpdateData runs, so an override can read the length of the frame it is
    // handling. The tests below run left to right: null and short frames are refused before any
    // byte is read.
    frame_length_ = length;
    if (!data || length < FrameBytes() || !DoUpdateData(data)) context_->SetFailed();
}

void CDrawPic_D3d11_Base::SetFlags(int32_t flags) {
    if (!context_->Failed() && !DoSetFlags(flags)) context_->SetFailed();
}

void CDrawPic_D3d11_Base::SetDest(const OrreryRect* src_rect, int32_t rotation, bool flip_rows, bool flip_columns,
                                  uint8_t alpha, const OrreryRect* dst_rect) {
    if (context_->Failed()) return;
    if (!src_rect || !dst_rect || !DoSetDest(*src_rect, rotation, flip_rows, flip_columns, alpha, *dst_rect))
        context_->SetFailed();
}

void CDrawPic_D3d11_Base::SetBlend(bool on) {
    if (!context_->Failed() && !DoSetBlend(on)) context_->SetFailed();
}

void CDrawPic_D3d11_Base::Draw() {
    if (!context_->Failed() && !DoDraw()) context_->SetFailed();
}

// Both pointers must be valid, as they are read without a test. Success has to be judged by the
// context's failed state, not by the result.
bool CDrawPic_D3d11_Base::Init(int32_t format, int32_t range, const int32_t frame_size[2],
                               const OrreryRect* valid_rect) {
    if (context_->Failed()) return true;
    format_ = format;
    range_ = range;
    frame_size_[0] = frame_size[0];
    frame_size_[1] = frame_size[1];
    valid_rect_ = *valid_rect;
    // The shown part must lie inside the frame (sums taken in 64 bits).
    const OrreryRect& v = *valid_rect;
    // Zero or negative extents are refused as well. In a 1920 wide frame, x 1900 with width 20
    // passes, while width 21 fails.
    const bool inside = v.x >= 0 && v.y >= 0 && v.width > 0 && v.height > 0 &&
                        int64_t{v.x} + v.width <= frame_size[0] && int64_t{v.y} + v.height <= frame_size[1];
    if (!inside) {
        context_->SetFailed();
        return true;
    }
    // Has to precede the creation calls, which take their size from aligned_size_. DoSetDest later
    // adds align_offset_ to source positions, because the textures start at the aligned origin and
    // not at the valid rectangle.
    GetChromaAlignedRect(format, v, aligned_origin_, aligned_size_, align_offset_);
    // Evaluation stops at the first failure, so CreateExtras can count on the textures and buffers
    // being there.
    if (!CreateTextures(aligned_size_) || !CreateBuffers() || !CreateExtras()) context_->SetFailed();
    return true;
}

bool CDrawPic_D3d11_Base::CreateBuffers() {
    gpu::D3D11_BUFFER_DESC vb;
    // Room for four vertices of 40 bytes, the array DoSetDest uploads whole.
    vb.ByteWidth = 160;
    vb.BindFlags = gpu::D3D11_BIND_VERTEX_BUFFER;
    if (gpu::FAILED(context_->Device()->CreateBuffer(&vb, nullptr, &vertex_buffer_))) return false;
    gpu::D3D11_BUFFER_DESC cb;
    cb.ByteWidth = sizeof(cbPicInfo);
    cb.BindFlags = gpu::D3D11_BIND_CONSTANT_BUFFER;
    return gpu::SUCCEEDED(context_->Device()->CreateBuffer(&cb, nullptr, &picture_constants_));
}

// Turns the source rectangle into texture coordinates, assigns them to the quad's corners by
// rotation and flips, then uploads vertices and placement. Edges at 480 and 1440 in a 1920 wide
// texture give uL 0.25 and uR 0.75.
bool CDrawPic_D3d11_Base::DoSetDest(const OrreryRect& src_rect, int32_t rotation, bool flip_rows, bool flip_columns,
                                    uint8_t alpha, const OrreryRect& dst_rect) {
    OrreryRect source = src_rect;
    source.x += align_offset_[0];
    source.y += align_offset_[1];
    RECT edges;
    OrreryRectToRECT(source, &edges);
    const float W = static_cast<float>(aligned_size_[0]), H = static_cast<float>(aligned_size_[1]);
    const float uL = static_cast<float>(edges.left) / W, uR = static_cast<float>(edges.right) / W;
    const float vT = static_cast<float>(edges.top) / H, vB = static_cast<float>(edges.bottom) / H;
    // Corners top-left, top-right, bottom-left, bottom-right.
    float uv[4][2];
    auto set = [&](const float (&a)[2], const float (&b)[2], const float (&c)[2], const float (&d)[2]) {
        std::memcpy(uv[0], a, sizeof(a));
        std::memcpy(uv[1], b, sizeof(b));
        std::memcpy(uv[2], c, sizeof(c));
        std::memcpy(uv[3], d, sizeof(d));
    };
    const float TL[2] = {uL, vT}, TR[2] = {uR, vT}, BL[2] = {uL, vB}, BR[2] = {uR, vB};
    // Each case lists which source corner appears at the screen's top-left, top-right, bottom-left
    // and bottom-right. In case 1 the source's top-left lands at the top-right, a quarter turn
    // clockwise; 2 is a half turn, 3 a quarter turn counterclockwise, and other values leave the
    // picture upright.
    switch (rotation) {
        case 1: set(BL, TL, BR, TR); break;
        case 2: set(BR, BL, TR, TL); break;
        case 3: set(TR, BR, TL, BL); break;
        default: set(TL, TR, BL, BR); break;
    }
    auto swap_corners = [&](int a, int b) {
        std::swap(uv[a][0], uv[b][0]);
        std::swap(uv[a][1], uv[b][1]);
    };
    // Flips come after the rotation and so act along the screen's axes. Rotation 1 with flip_rows
    // turns BL, TL, BR, TR into BR, TR, BL, TL. Swapping the order would mirror quarter-turned
    // pictures along the other axis.
    if (flip_rows) {
        swap_corners(0, 2);
        swap_corners(1, 3);
    }
    if (flip_columns) {
        swap_corners(0, 1);
        swap_corners(2, 3);
    }
    // Maps 0..255 to 0..1, so 51 becomes 0.2; the same value fills all four colour components.
    const float a = static_cast<float>(alpha) / 255.0f;
    // The corners always span the full clip square. The destination rectangle travels separately,
    // in the picture constants written below.
    const float positions[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
    Vertex vertices[4];
    for (int i = 0; i < 4; ++i)
        vertices[i] = Vertex{{positions[i][0], positions[i][1], 0.5f, 1}, {a, a, a, a}, {uv[i][0], uv[i][1]}};
    SafeUpdateSubresource(context_->Immediate(), vertex_buffer_, vertices, context_->ExceptionFlag());
    if (context_->Faulted()) return false;
    const cbPicInfo placement = PicInfo(dst_rect.x, dst_rect.y, dst_rect.width, dst_rect.height);
    SafeUpdateSubresource(context_->Immediate(), picture_constants_, &placement, context_->ExceptionFlag());
    return !context_->Faulted();
}

// On failure, objects already created stay in the plane, where ReleasePlane can reach them.
bool CDrawPic_D3d11_Base::CreatePlane(PlaneTexture& plane, uint32_t width, uint32_t height, gpu::DXGI_FORMAT format) {
    gpu::D3D11_TEXTURE2D_DESC d;
    d.Width = width;
    d.Height = height;
    d.Format = format;
    d.BindFlags = gpu::D3D11_BIND_SHADER_RESOURCE;
    if (usage_mode_ == drawupdate::dynamic) {
        d.Usage = gpu::D3D11_USAGE_DYNAMIC;
        d.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_WRITE;
    }
    if (gpu::FAILED(context_->Device()->CreateTexture2D(&d, nullptr, &plane.texture))) return false;
    if (gpu::FAILED(SafeCreateShaderResourceView(context_->Device(), plane.texture, nullptr, &plane.view,
                                                 context_->ExceptionFlag())) ||
        context_->Faulted())
        return false;
    if (usage_mode_ != drawupdate::dynamic) {
        gpu::D3D11_TEXTURE2D_DESC s = d;
        s.Usage = gpu::D3D11_USAGE_STAGING;
        // Direct3D 11 refuses bind flags on a staging texture, so the flag copied from the default
        // texture must be cleared.
        s.BindFlags = 0;
        s.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_WRITE;
        if (gpu::FAILED(context_->Device()->CreateTexture2D(&s, nullptr, &plane.staging))) return false;
    }
    return true;
}

void CDrawPic_D3d11_Base::ReleasePlane(PlaneTexture& plane) {
    context_->ReleaseDeviceObject(plane.view);
    context_->ReleaseDeviceObject(plane.staging);
    context_->ReleaseDeviceObject(plane.texture);
}

bool CopyPlaneRows(const uint8_t* frame, const PlaneCopy& c, uint8_t* destination, uint32_t pitch) {
    // Rows and columns past the plane repeat its last ones, so an aligned
    // copy of an odd-sized frame never reads outside the plane.
    if (c.plane_width == 0 || c.plane_rows == 0 || c.first_column >= c.plane_width || c.first_row >= c.plane_rows)
        return false;
    // With row_bytes 8, plane_width 7, first_column 0 and group 2, this gives 7, which the next
    // step cuts to 6; bytes 6 and 7 are then repeated from 4 and 5.
    size_t inside = std::min<size_t>(c.row_bytes, c.plane_width - c.first_column);
    // Whole groups only, so a repeated group keeps its byte order.
    if (inside < c.row_bytes && inside >= c.group) inside -= inside % c.group;
    for (uint32_t r = 0; r < c.rows; ++r) {
        // A plane of 3 rows copied as 4 rows reads rows 0, 1, 2 and 2.
        const size_t row = std::min<size_t>(c.first_row + r, c.plane_rows - 1);
        const uint8_t* src = frame + c.offset + row * c.stride + c.first_column;
        // The pitch is the driver's and may exceed row_bytes. The cast makes the product a size_t
        // one, not a 32-bit one.
        uint8_t* dst = destination + static_cast<size_t>(r) * pitch;
        std::memcpy(dst, src, inside);
        for (size_t x = inside; x < c.row_bytes; ++x) dst[x] = dst[x - c.group];
    }
    return true;
}

bool CDrawPic_D3d11_Base::CopyPlane(const uint8_t* frame, const PlaneCopy& c, uint8_t* destination, uint32_t pitch) {
    return CopyPlaneRows(frame, c, destination, pitch);
}

bool CDrawPic_D3d11_Base::UploadPlanes(const uint8_t* frame, PlaneTexture* const* planes, const PlaneCopy* copies,
                                       int count) {
    return usage_mode_ == drawupdate::dynamic ? DoUpdateData_Dynamic(frame, planes, copies, count)
                                              : DoUpdateData_Default(frame, planes, copies, count);
}

// Two separate loops keep the planes of a frame together: if the second plane's map fails, no
// texture has been touched yet.
bool CDrawPic_D3d11_Base::DoUpdateData_Default(const uint8_t* frame, PlaneTexture* const* planes,
                                               const PlaneCopy* copies, int count) {
    gpu::ID3D11DeviceContext* ctx = context_->Immediate();
    for (int i = 0; i < count; ++i) {
        gpu::ID3D11Texture2D* staging = planes[i]->staging;
        if (!staging) return false;
        gpu::D3D11_MAPPED_SUBRESOURCE m;
        if (gpu::FAILED(ctx->Map(staging, 0, gpu::D3D11_MAP_WRITE, 0, &m))) return false;
        const bool copied = CopyPlane(frame, copies[i], static_cast<uint8_t*>(m.pData), m.RowPitch);
        // Unmapped before the result is tested, so a refused copy does not leave the texture
        // mapped.
        ctx->Unmap(staging, 0);
        if (!copied) return false;
    }
    for (int i = 0; i < count; ++i) ctx->CopyResource(planes[i]->texture, planes[i]->staging);
    return true;
}

// Here planes are replaced one by one, so a failure at the second leaves the first already new.
// UpdateDataSized then latches the failed state, which keeps Draw from showing the mix.
bool CDrawPic_D3d11_Base::DoUpdateData_Dynamic(const uint8_t* frame, PlaneTexture* const* planes,
                                               const PlaneCopy* copies, int count) {
    gpu::ID3D11DeviceContext* ctx = context_->Immediate();
    for (int i = 0; i < count; ++i) {
        gpu::ID3D11Texture2D* texture = planes[i]->texture;
        if (!texture) return false;
        gpu::D3D11_MAPPED_SUBRESOURCE m;
        // Discard hands out memory with undefined contents, so the copy has to fill the whole
        // plane, not just changed rows.
        if (gpu::FAILED(ctx->Map(texture, 0, gpu::D3D11_MAP_WRITE_DISCARD, 0, &m))) return false;
        const bool copied = CopyPlane(frame, copies[i], static_cast<uint8_t*>(m.pData), m.RowPitch);
        ctx->Unmap(texture, 0);
        if (!copied) return false;
    }
    return true;
}

}  // namespace Orrery
