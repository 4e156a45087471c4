/*
 * Draws planar YUV frames by keeping each plane in its own 8-bit texture and letting a pixel
 * shader combine them. The path is the same for each picture: CreateTextures sizes the planes,
 * UploadFrame says where each plane lies in the packed frame and copies it, DoSetDest gives the
 * quad one texture rectangle per plane, and DoDraw selects the shader by colour range. The 4:2:0
 * class supplies the shared part; the others add a full-size alpha or mask plane, or replace the
 * half-size chroma with full-size planes. The plane order must agree in all four steps.
 */
#include "orrery/orrery/source/windows/draw_d3d9_yuv.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {
namespace {

constexpr D3d9RenderState kOpaque[] = {{gpu::D3DRS_ALPHABLENDENABLE, 0}};

}  // namespace

CDrawPic_D3d9_YUV420Planar::~CDrawPic_D3d9_YUV420Planar() {
    for (auto& p : planes_) ReleasePlane(p);
}

bool CDrawPic_D3d9_YUV420Planar::CreateTextures(const int32_t aligned_size[2]) {
    uint32_t sizes[3][2];
    const auto w = static_cast<uint32_t>(aligned_size[0]), h = static_cast<uint32_t>(aligned_size[1]);
    GetTextureSize(w, h, &sizes[0][0], &sizes[0][1]);
    // Chroma has half the columns and rows: an aligned 6 x 4 picture asks for 3 x 2 texels before
    // GetTextureSize adjusts it.
    GetTextureSize(w / 2, h / 2, &sizes[1][0], &sizes[1][1]);
    sizes[2][0] = sizes[1][0];
    sizes[2][1] = sizes[1][1];
    D3d9PlaneTexture* const planes[3] = {&planes_[0], &planes_[1], &planes_[2]};
    const gpu::D3DFORMAT formats[3] = {gpu::D3DFMT_L8, gpu::D3DFMT_L8, gpu::D3DFMT_L8};
    return CreatePlanes(planes, sizes, formats, 3);
}

// Halves are rounded down, so a 5 x 3 frame has 15 luma bytes and two chroma planes of 2 x 1, 19
// bytes in all.
size_t CDrawPic_D3d9_YUV420Planar::FrameBytes() const {
    const size_t W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    return W * H + 2 * ((W / 2) * (H / 2));
}

// Fills one record per plane: offset in the frame, bytes per row, the column and row where
// readable samples end, the first column and row, and the extent to write. The extent may pass the
// readable end; the difference is made up by repeating the edge.
void CDrawPic_D3d9_YUV420Planar::PlanarCopies(PlaneCopy copies[3]) const {
    const size_t W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    const auto x = static_cast<size_t>(aligned_origin_[0]), y = static_cast<size_t>(aligned_origin_[1]);
    const auto w = static_cast<uint32_t>(aligned_size_[0]), h = static_cast<uint32_t>(aligned_size_[1]);
    uint32_t right = 0, bottom = 0;
    EdgeRepeat(planes_[0], &right, &bottom);
    // The picture's own edge stands for the plane's: samples past it (the
    // aligned copy of an odd edge, the repeat into a larger texture) repeat
    // its last column and row, never read outside the frame.
    copies[0] = {0, W, std::min(W, x + w), std::min(H, y + h), x, y, w + right, h + bottom, 1};
    const size_t cw = W / 2, ch = H / 2, first = W * H, second = W * H + cw * ch;
    // Chroma ends at its own edge: for a 5-wide frame aligned to 6, cw is 2 while (0 + 6) / 2 is
    // 3, so the third column repeats the second.
    const size_t chroma_cols = std::min(cw, (x + w) / 2), chroma_rows = std::min(ch, (y + h) / 2);
    const bool yv12 = format_ == drawfmt::yv12;
    // YV12 stores V before U. Swapping the offsets here keeps planes_[1] as U and planes_[2] as V,
    // so the draw needs no change. For 4 x 4 the chroma planes start at 16 and 20, and YV12 takes
    // U from 20.
    copies[1] = {yv12 ? second : first, cw, chroma_cols, chroma_rows, x / 2, y / 2, w / 2 + right / 2,
                 h / 2 + bottom / 2, 1};
    copies[2] = copies[1];
    copies[2].offset = yv12 ? first : second;
}

bool CDrawPic_D3d9_YUV420Planar::UploadFrame(const uint8_t* frame) {
    PlaneCopy copies[3];
    PlanarCopies(copies);
    D3d9PlaneTexture* const planes[3] = {&planes_[0], &planes_[1], &planes_[2]};
    return UploadPlanes(frame, planes, copies, 3);
}

// The global alpha is ignored: this vertex format has no diffuse colour, so WriteQuad gets null
// for it.
bool CDrawPic_D3d9_YUV420Planar::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                           bool flip_columns, uint8_t, const OrreryRect& destination) {
    const gpu::RECT luma = LumaRect(source);
    const gpu::RECT chroma{luma.left / 2, luma.top / 2, luma.right / 2, luma.bottom / 2};
    const gpu::RECT rects[3] = {luma, chroma, chroma};
    const D3d9PlaneTexture* const planes[3] = {&planes_[0], &planes_[1], &planes_[2]};
    return WriteQuad(destination, rotation, flip_rows, flip_columns, rects, planes, 3, nullptr);
}

// Never blends, whatever the blend flag says. The 4:4:4 picture inherits this, since full-size
// chroma changes the texture rectangles and not the choice of shader.
bool CDrawPic_D3d9_YUV420Planar::DoDraw() {
    D3d9PlaneTexture* const planes[3] = {&planes_[0], &planes_[1], &planes_[2]};
    return DrawPlanes(context_->PixelShader(range_ == kColorRangeLimited ? 6 : 1), planes, 3, kOpaque, 1);
}

bool CDrawPic_D3d9_YUV444Planar::CreateTextures(const int32_t aligned_size[2]) {
    uint32_t sizes[3][2];
    GetTextureSize(static_cast<uint32_t>(aligned_size[0]), static_cast<uint32_t>(aligned_size[1]), &sizes[0][0],
                   &sizes[0][1]);
    for (int i = 1; i < 3; ++i) sizes[i][0] = sizes[0][0], sizes[i][1] = sizes[0][1];
    D3d9PlaneTexture* const planes[3] = {&planes_[0], &planes_[1], &planes_[2]};
    const gpu::D3DFORMAT formats[3] = {gpu::D3DFMT_L8, gpu::D3DFMT_L8, gpu::D3DFMT_L8};
    return CreatePlanes(planes, sizes, formats, 3);
}

size_t CDrawPic_D3d9_YUV444Planar::FrameBytes() const {
    return 3 * static_cast<size_t>(frame_size_[0]) * static_cast<size_t>(frame_size_[1]);
}

// The three planes follow one another at 0, W x H and 2 x W x H, and are copied from the same
// place. Unlike 4:2:0, the written extent is the aligned size with nothing added for EdgeRepeat.
bool CDrawPic_D3d9_YUV444Planar::UploadFrame(const uint8_t* frame) {
    const size_t W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    const auto x = static_cast<size_t>(aligned_origin_[0]), y = static_cast<size_t>(aligned_origin_[1]);
    const auto w = static_cast<uint32_t>(aligned_size_[0]), h = static_cast<uint32_t>(aligned_size_[1]);
    PlaneCopy copies[3];
    for (int i = 0; i < 3; ++i)
        copies[i] = {static_cast<size_t>(i) * W * H, W, W, H, x, y, w, h, 1};
    D3d9PlaneTexture* const planes[3] = {&planes_[0], &planes_[1], &planes_[2]};
    return UploadPlanes(frame, planes, copies, 3);
}

bool CDrawPic_D3d9_YUV444Planar::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                           bool flip_columns, uint8_t, const OrreryRect& destination) {
    const gpu::RECT r = LumaRect(source);
    const gpu::RECT rects[3] = {r, r, r};
    const D3d9PlaneTexture* const planes[3] = {&planes_[0], &planes_[1], &planes_[2]};
    return WriteQuad(destination, rotation, flip_rows, flip_columns, rects, planes, 3, nullptr);
}

CDrawPic_D3d9_AYUV420Planar::~CDrawPic_D3d9_AYUV420Planar() { ReleasePlane(alpha_); }

bool CDrawPic_D3d9_AYUV420Planar::CreateTextures(const int32_t aligned_size[2]) {
    uint32_t sizes[4][2];
    const auto w = static_cast<uint32_t>(aligned_size[0]), h = static_cast<uint32_t>(aligned_size[1]);
    GetTextureSize(w, h, &sizes[0][0], &sizes[0][1]);
    GetTextureSize(w / 2, h / 2, &sizes[1][0], &sizes[1][1]);
    sizes[2][0] = sizes[1][0], sizes[2][1] = sizes[1][1];
    sizes[3][0] = sizes[0][0], sizes[3][1] = sizes[0][1];
    D3d9PlaneTexture* const planes[4] = {&planes_[0], &planes_[1], &planes_[2], &alpha_};
    const gpu::D3DFORMAT formats[4] = {gpu::D3DFMT_L8, gpu::D3DFMT_L8, gpu::D3DFMT_L8, gpu::D3DFMT_L8};
    return CreatePlanes(planes, sizes, formats, 4);
}

size_t CDrawPic_D3d9_AYUV420Planar::FrameBytes() const {
    const size_t W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    return 2 * W * H + 2 * ((W / 2) * (H / 2));
}

bool CDrawPic_D3d9_AYUV420Planar::UploadFrame(const uint8_t* frame) {
    PlaneCopy copies[4];
    PlanarCopies(copies);
    const size_t W = static_cast<size_t>(frame_size_[0]), H = static_cast<size_t>(frame_size_[1]);
    copies[3] = copies[0];
    // Alpha lies after both chroma planes: at byte 24 of a 4 x 4 frame, which has 40 bytes. It is
    // otherwise copied like luma, edge repeat included.
    copies[3].offset = W * H + 2 * ((W / 2) * (H / 2));
    D3d9PlaneTexture* const planes[4] = {&planes_[0], &planes_[1], &planes_[2], &alpha_};
    return UploadPlanes(frame, planes, copies, 4);
}

bool CDrawPic_D3d9_AYUV420Planar::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                            bool flip_columns, uint8_t, const OrreryRect& destination) {
    const gpu::RECT luma = LumaRect(source);
    const gpu::RECT chroma{luma.left / 2, luma.top / 2, luma.right / 2, luma.bottom / 2};
    const gpu::RECT rects[4] = {luma, chroma, chroma, luma};
    const D3d9PlaneTexture* const planes[4] = {&planes_[0], &planes_[1], &planes_[2], &alpha_};
    return WriteQuad(destination, rotation, flip_rows, flip_columns, rects, planes, 4, nullptr);
}

namespace {
// Weights the picture by its alpha and the target by the rest, so the colours must not already be
// multiplied by alpha.
constexpr D3d9RenderState kStraightAlpha[] = {{gpu::D3DRS_ALPHABLENDENABLE, 1},
                                              {gpu::D3DRS_SRCBLEND, gpu::D3DBLEND_SRCALPHA},
                                              {gpu::D3DRS_DESTBLEND, gpu::D3DBLEND_INVSRCALPHA}};
}  // namespace

bool CDrawPic_D3d9_AYUV420Planar::DoDraw() {
    D3d9PlaneTexture* const planes[4] = {&planes_[0], &planes_[1], &planes_[2], &alpha_};
    return DrawPlanes(context_->PixelShader(range_ == kColorRangeLimited ? 7 : 2), planes, 4,
                      blend_ ? kStraightAlpha : kOpaque, blend_ ? 3 : 1);
}

CDrawPic_D3d9_YUV420Planar_WithAlphaMask::~CDrawPic_D3d9_YUV420Planar_WithAlphaMask() { ReleasePlane(mask_); }

ErrorCode CDrawPic_D3d9_YUV420Planar_WithAlphaMask::QueryInterface(const IID& iid, void** out) {
    if (out && iid == IID_IDrawPicture_AlphaMask) return Answer(static_cast<IDrawPicture_AlphaMask*>(this), out);
    return CDrawPic_D3d9_YUV420Planar::QueryInterface(iid, out);
}

bool CDrawPic_D3d9_YUV420Planar_WithAlphaMask::CreateTextures(const int32_t aligned_size[2]) {
    uint32_t sizes[4][2];
    const auto w = static_cast<uint32_t>(aligned_size[0]), h = static_cast<uint32_t>(aligned_size[1]);
    GetTextureSize(w, h, &sizes[0][0], &sizes[0][1]);
    GetTextureSize(w / 2, h / 2, &sizes[1][0], &sizes[1][1]);
    sizes[2][0] = sizes[1][0], sizes[2][1] = sizes[1][1];
    // The mask asks the context directly, with the mipmap flag off, so it does not pass through
    // the virtual GetTextureSize.
    context_->GetTextureSizeForCaps(false, w, h, &sizes[3][0], &sizes[3][1]);
    D3d9PlaneTexture* const planes[4] = {&planes_[0], &planes_[1], &planes_[2], &mask_};
    const gpu::D3DFORMAT formats[4] = {gpu::D3DFMT_L8, gpu::D3DFMT_L8, gpu::D3DFMT_L8, gpu::D3DFMT_L8};
    if (!CreatePlanes(planes, sizes, formats, 4)) return false;
    // Transparent until the first mask arrives.
    const std::vector<uint8_t> zeros(size_t{w} * h, 0);
    // WriteMask takes its size from aligned_size_, not from the argument, so the member must
    // already hold the same size. The mask texture has to exist too, hence the call after
    // CreatePlanes.
    return WriteMask(zeros.data());
}

// Mask bytes are packed without row padding and land at the texture's first texel, with no edge
// repeat.
bool CDrawPic_D3d9_YUV420Planar_WithAlphaMask::WriteMask(const uint8_t* mask) {
    const auto w = static_cast<size_t>(aligned_size_[0]), h = static_cast<size_t>(aligned_size_[1]);
    PlaneCopy c{0, w, w, h, 0, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    D3d9PlaneTexture* const planes[1] = {&mask_};
    return UploadPlanes(mask, planes, &c, 1);
}

// No length is known here, so the largest possible one is passed; the caller must supply the full
// aligned width x height bytes.
void CDrawPic_D3d9_YUV420Planar_WithAlphaMask::UpdateAlphaMask(const uint8_t* mask) {
    UpdateAlphaMaskSized(mask, std::numeric_limits<size_t>::max());
}

// An already failed context leaves the mask as it is. A null or short mask is rejected before a
// byte is read: 6 x 4 aligned needs 24.
void CDrawPic_D3d9_YUV420Planar_WithAlphaMask::UpdateAlphaMaskSized(const uint8_t* mask, size_t length) {
    if (context_->Failed()) return;
    const size_t need = static_cast<size_t>(aligned_size_[0]) * static_cast<size_t>(aligned_size_[1]);
    if (!mask || length < need || !WriteMask(mask)) context_->SetFailed();
}

bool CDrawPic_D3d9_YUV420Planar_WithAlphaMask::DoSetDest(const OrreryRect& source, int32_t rotation, bool flip_rows,
                                                         bool flip_columns, uint8_t, const OrreryRect& destination) {
    const gpu::RECT luma = LumaRect(source);
    const gpu::RECT chroma{luma.left / 2, luma.top / 2, luma.right / 2, luma.bottom / 2};
    // The mask lies under the picture without the odd offsets.
    Orrery::RECT m;
    OrreryRectToRECT(source, &m);
    const gpu::RECT rects[4] = {luma, chroma, chroma, {m.left, m.top, m.right, m.bottom}};
    const D3d9PlaneTexture* const planes[4] = {&planes_[0], &planes_[1], &planes_[2], &mask_};
    return WriteQuad(destination, rotation, flip_rows, flip_columns, rects, planes, 4, nullptr);
}

// The blend flag is not consulted: without blending, the mask could not let the target show
// through.
bool CDrawPic_D3d9_YUV420Planar_WithAlphaMask::DoDraw() {
    D3d9PlaneTexture* const planes[4] = {&planes_[0], &planes_[1], &planes_[2], &mask_};
    return DrawPlanes(context_->PixelShader(range_ == kColorRangeLimited ? 7 : 2), planes, 4, kStraightAlpha, 3);
}

}  // namespace Orrery
